// The practice default for documenting sent SMS in the Zanto chart (settings
// tab "Dokumentation"), and the Zanto session state the send view needs for
// it. The document is per practice group; the session is asked again every
// 30 s while the page is visible, so a session that ended disables the
// default before a send relies on it.
import { savedDialog, settingsHost } from './consent-ui.mjs';

// The page's element builder (icons.js), read at call time.
const el = (...args) => window.KELVOUI.element(...args);

const CHECK_MS = 30000;
const TEXTS = Object.freeze({
  failed: 'Dokumentation nicht geladen. Bitte die Verbindung prüfen. Falls das Problem bleibt, wenden Sie sich an Ihren Administrator.',
  signIn: 'Eine gültige Anmeldung im Client ist erforderlich.',
  saved: 'Dokumentationseinstellung gespeichert.',
  notSaved: 'Nicht gespeichert. Ihr Entwurf bleibt erhalten. Einstellung neu laden; möglicherweise wurde sie zwischenzeitlich geändert.',
  lost: 'Zanto-Sitzung nicht erreichbar. Erneut anmelden.',
});

export const chartSettingsPath = (groupId) => `/v1/zanto/chart-settings?group=${encodeURIComponent(groupId)}`;

export function validateChartSettings(doc) {
  if (!doc || typeof doc !== 'object' || !Number.isSafeInteger(doc.version) || doc.version < 0 || typeof doc.enabled !== 'boolean') {
    throw new Error('chart_settings_invalid');
  }
  return Object.freeze({ version: doc.version, enabled: doc.enabled });
}

export function mountChart(bridge, { host, dialog = () => window.KELVODialog, checkMs = CHECK_MS } = {}) {
  const root = settingsHost(host, ['documentation-settings'], 'chart_host_missing');
  let group = null;
  let doc = null;
  let loadedFor = null;
  let session = { authenticated: false, username: '' };
  let seq = 0;
  let saving = false;
  let message = '';
  const listeners = new Set();

  const box = el('input', { type: 'checkbox', id: 'chart-default' });
  const save = el('button', { type: 'button', class: 'primary-button', text: 'Einstellung speichern' });
  const status = el('p', { class: 'chart-status', role: 'status' });
  const section = el('section', { class: 'chart-settings', 'aria-labelledby': 'chart-settings-heading' }, [
    el('h3', { id: 'chart-settings-heading', text: 'Dokumentation in Zanto' }),
    el('label', { class: 'chart-default' }, [box, document.createTextNode(' Gesendete SMS standardmäßig in der Patientenakte dokumentieren')]),
    el('div', { class: 'chart-actions' }, [save]), status,
    el('p', { class: 'ui-supporting', text: 'Für die Praxis gespeichert. Die Dokumentation kann pro Nachricht abgewählt werden.' }),
    el('p', { class: 'ui-supporting', text: 'Für die Dokumentation wird dieselbe Zanto-Anmeldung wie im Client verwendet.' }),
  ]);
  root.replaceChildren(section);

  const loadedNow = () => doc !== null && loadedFor === bridge.actor && bridge.actor !== null;
  const state = () => Object.freeze({
    groupId: group, enabled: loadedNow() ? doc.enabled : false, authenticated: session.authenticated, writeReady: false,
  });

  function render() {
    box.disabled = !group || saving || !session.authenticated || !loadedNow();
    save.disabled = box.disabled || box.checked === doc.enabled;
    if (message) status.textContent = message;
    else status.textContent = session.authenticated
      ? `Aktenspeicherung als ${session.username} · dieselbe Zanto-Sitzung wie im Client.` : TEXTS.signIn;
    const snap = state();
    for (const listener of [...listeners]) {
      try { listener(snap); } catch { /* one listener cannot stop the others */ }
    }
  }

  async function setGroup(groupId) {
    seq += 1;
    const mine = seq;
    group = typeof groupId === 'string' && groupId !== '' ? groupId : null;
    doc = null;
    loadedFor = null;
    session = { authenticated: false, username: '' };
    message = '';
    box.checked = false;
    render();
    const actor = bridge.actor;
    if (!group || !bridge.native) return;
    const asked = group;
    try {
      const read = validateChartSettings(await bridge.request(chartSettingsPath(asked)));
      if (mine !== seq || bridge.actor !== actor) return;
      const reply = await bridge.chartStatus(asked);
      if (mine !== seq || bridge.actor !== actor) return;
      doc = read;
      loadedFor = actor;
      box.checked = read.enabled;
      session = { authenticated: reply?.authenticated === true, username: typeof reply?.username === 'string' ? reply.username : '' };
    } catch {
      if (mine !== seq || bridge.actor !== actor) return;
      group = null;
      message = TEXTS.failed;
    }
    render();
  }

  async function saveDefault() {
    if (save.disabled) return;
    const mine = seq;
    const actor = bridge.actor;
    const enabled = box.checked;
    saving = true;
    message = 'Wird gespeichert …';
    render();
    try {
      const saved = validateChartSettings(await bridge.request(chartSettingsPath(group), { version: doc.version, enabled }));
      if (mine !== seq || bridge.actor !== actor) return;
      doc = saved;
      box.checked = saved.enabled;
      message = TEXTS.saved;
      saving = false;
      render();
      savedDialog(dialog(), {
        title: 'Dokumentationseinstellung gespeichert',
        message: saved.enabled ? 'Die Dokumentation gesendeter SMS ist standardmäßig ausgewählt.'
          : 'Die Dokumentation gesendeter SMS ist standardmäßig abgewählt.',
        detail: 'Gilt für diese Praxis. Pro Nachricht können Sie die Auswahl ändern.',
      });
      if (!save.disabled) save.focus();
      return;
    } catch {
      if (mine !== seq || bridge.actor !== actor) return;
      message = TEXTS.notSaved;
    }
    saving = false;
    render();
  }

  // The session check: only while it can matter and someone can see it.
  async function check() {
    // Only for the actor the settings were read for: a changed actor is
    // read anew, not checked under the old session.
    if (!group || saving || !session.authenticated || document.visibilityState !== 'visible' || !loadedNow()) return;
    const mine = seq;
    const actor = bridge.actor;
    let ok = false;
    let reply = null;
    try {
      reply = await bridge.chartStatus(group);
      ok = reply?.authenticated === true;
    } catch { ok = false; }
    if (mine !== seq || bridge.actor !== actor || saving) return;
    if (ok) {
      session = { authenticated: true, username: typeof reply.username === 'string' ? reply.username : session.username };
    } else {
      session = { authenticated: false, username: '' };
      message = TEXTS.lost;
    }
    render();
  }
  const timer = setInterval(check, checkMs);
  window.addEventListener('pagehide', () => clearInterval(timer), { once: true });

  box.addEventListener('change', () => {
    if (message === TEXTS.saved) message = '';
    render();
  });
  save.addEventListener('click', saveDefault);

  const published = Object.freeze({
    setGroup,
    subscribe(listener) {
      listeners.add(listener);
      try { listener(state()); } catch { /* see render */ }
      return () => listeners.delete(listener);
    },
    state,
  });
  window.KELVOChart = published;
  bridge.onConnection?.(() => setGroup(null));
  render();
  Promise.resolve(bridge.ready).then(() => {
    if (bridge.siteSettings !== undefined && bridge.actor?.groupId) setGroup(bridge.actor.groupId);
  }, () => {});
  return published;
}

if (typeof window !== 'undefined' && window.KELVO
  && (document.getElementById('documentation-settings') || document.getElementById('settings-view'))) {
  mountChart(window.KELVO);
}
