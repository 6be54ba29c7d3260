// The practice default for documenting sent SMS in the Zanto chart (settings
// tab "Dokumentation"), and the Zanto session state the send view needs for
// it. The document is per practice group; the session is asked again every
// 30 s while the page is visible, so a session that ended disables the
// default before a send relies on it.
import { savedDialog, settingsHost } from './consent-ui.mjs';
import { UNCLEAR_WRITE_TEXT, WRITE_NOT_ARRIVED_TEXT, isUnclearWrite } from './request-feedback.mjs';

// The page's element builder (icons.js), read at call time.
const el = (...args) => window.KELVOUI.element(...args);
const patch = (...args) => window.KELVOUI.patch(...args);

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
  const S = {
    group: null,
    // The group last asked for: a failed read clears `group`, "Neu laden" asks again.
    asked: null,
    doc: null,
    loadedFor: null,
    session: { authenticated: false, username: '' },
    seq: 0,
    saving: false,
    message: '',
    // A save whose reply was lost: {actor, group, version, enabled}, until a
    // read shows whether it landed. Saving stays off meanwhile.
    unclear: null,
    inFlight: null,
  };
  const listeners = new Set();
  const view = chartPanel(root);
  const loadedNow = () => S.doc !== null && S.loadedFor === bridge.actor && bridge.actor !== null;
  const state = () => Object.freeze({
    groupId: S.group, enabled: loadedNow() ? S.doc.enabled : false, authenticated: S.session.authenticated, writeReady: false,
  });
  const render = () => renderChart(view, S, { loadedNow, publish: () => publishTo(listeners, state()) });
  const read = chartReadPart(bridge, S, view, render);
  const saveDefault = chartSavePart(bridge, S, view, { render, loadedNow, dialog, read });
  const check = chartSessionPart(bridge, S, { render, loadedNow });

  const timer = setInterval(check, checkMs);
  window.addEventListener('pagehide', () => clearInterval(timer), { once: true });
  view.box.addEventListener('change', () => {
    if (S.message === TEXTS.saved || S.message === WRITE_NOT_ARRIVED_TEXT) S.message = '';
    render();
  });
  view.save.addEventListener('click', saveDefault);
  // No question before reloading: an unsaved choice is one checkbox, and a
  // reload after an unclear save brings that choice back if it did not land.
  view.reload.addEventListener('click', () => { if (!S.saving && S.asked) read(S.asked); });

  const published = Object.freeze({
    setGroup: read,
    subscribe(listener) {
      listeners.add(listener);
      try { listener(state()); } catch { /* see publishTo */ }
      return () => listeners.delete(listener);
    },
    state,
  });
  window.KELVOChart = published;
  bridge.onConnection?.(() => read(null));
  render();
  Promise.resolve(bridge.ready).then(() => {
    if (bridge.siteSettings !== undefined && bridge.actor?.groupId) read(bridge.actor.groupId);
  }, () => {});
  return published;
}

function publishTo(listeners, snap) {
  for (const listener of [...listeners]) {
    try { listener(snap); } catch { /* one listener cannot stop the others */ }
  }
}

// The panel's elements, in the order the settings tab shows them.
function chartPanel(root) {
  const box = el('input', { type: 'checkbox', id: 'chart-default' });
  const save = el('button', { type: 'button', class: 'primary-button', text: 'Einstellung speichern' });
  const reload = el('button', { type: 'button', class: 'ghost-button', 'aria-label': 'Dokumentation neu laden', text: 'Neu laden' });
  const status = el('p', { class: 'chart-status', role: 'status' });
  root.replaceChildren(el('section', { class: 'chart-settings', 'aria-labelledby': 'chart-settings-heading' }, [
    el('h3', { id: 'chart-settings-heading', text: 'Dokumentation in Zanto' }),
    el('label', { class: 'chart-default chart-toggle' }, [box, document.createTextNode(' Gesendete SMS standardmäßig in der Patientenakte dokumentieren')]),
    el('div', { class: 'chart-actions' }, [reload, save]), status,
    el('p', { class: 'ui-supporting', text: 'Für die Praxis gespeichert. Die Dokumentation kann pro Nachricht abgewählt werden.' }),
    el('p', { class: 'ui-supporting', text: 'Für die Dokumentation wird dieselbe Zanto-Anmeldung wie im Client verwendet.' }),
  ]));
  return { box, save, reload, status };
}

// Writes only what changed: the session check every 30 s mostly finds
// everything as it was, and rewriting the same flags and text would still
// restyle and redraw the panel.
function renderChart({ box, save, reload, status }, S, { loadedNow, publish }) {
  const boxOff = !S.group || S.saving || !S.session.authenticated || !loadedNow();
  patch(box, { disabled: boxOff });
  patch(save, { disabled: boxOff || S.unclear !== null || box.checked === S.doc.enabled });
  patch(reload, { disabled: S.saving || !S.asked });
  patch(status, { text: S.message || (S.session.authenticated
    ? `Aktenspeicherung als ${S.session.username} · dieselbe Zanto-Sitzung wie im Client.` : TEXTS.signIn) });
  publish();
}

// The read of a group's document and its Zanto session (`setGroup`). The
// first read after an unclear save of that group decides it, once.
function chartReadPart(bridge, S, { box }, render) {
  return async function setGroup(groupId) {
    S.seq += 1;
    const mine = S.seq;
    S.group = typeof groupId === 'string' && groupId !== '' ? groupId : null;
    S.asked = S.group;
    S.doc = null;
    S.loadedFor = null;
    S.session = { authenticated: false, username: '' };
    // A save still under way is dropped with this new read: its outcome is
    // open, and this read decides it like one whose reply was lost.
    if (S.saving) S.unclear = S.inFlight;
    S.saving = false;
    const actor = bridge.actor;
    if (S.unclear && (S.unclear.actor !== actor || S.unclear.group !== S.group)) S.unclear = null;
    S.message = S.unclear ? UNCLEAR_WRITE_TEXT : '';
    box.checked = false;
    render();
    if (!S.group || !bridge.native) return;
    const asked = S.group;
    try {
      const read = validateChartSettings(await bridge.request(chartSettingsPath(asked)));
      if (mine !== S.seq || bridge.actor !== actor) return;
      const reply = await bridge.chartStatus(asked);
      if (mine !== S.seq || bridge.actor !== actor) return;
      S.doc = read;
      S.loadedFor = actor;
      box.checked = read.enabled;
      S.session = { authenticated: reply?.authenticated === true, username: typeof reply?.username === 'string' ? reply.username : '' };
      if (S.unclear) settle(read);
    } catch {
      if (mine !== S.seq || bridge.actor !== actor) return;
      S.group = null;
      S.message = S.unclear ? UNCLEAR_WRITE_TEXT : TEXTS.failed;
    }
    render();
  };

  // A newer version holding the choice sent means the save landed; else the
  // choice comes back as the draft and may be saved again. A read sent while
  // the save still ran may predate it: it tells only that it landed, and the
  // save reads again once it ended.
  function settle(read) {
    const pending = S.unclear;
    S.unclear = null;
    if (read.version > pending.version && read.enabled === pending.enabled) {
      S.message = TEXTS.saved;
      return;
    }
    box.checked = pending.enabled;
    if (pending.running) {
      S.unclear = pending;
      S.message = UNCLEAR_WRITE_TEXT;
      return;
    }
    S.message = WRITE_NOT_ARRIVED_TEXT;
  }
}

function chartSavePart(bridge, S, { box, save }, { render, loadedNow, dialog, read }) {
  // A save overtaken by a read (`setGroup`) that could not tell whether it
  // landed is settled by a read sent now that it ended.
  const overtaken = (attempt) => {
    attempt.running = false;
    if (S.unclear === attempt && bridge.actor === attempt.actor && S.group === attempt.group) read(attempt.group);
  };
  return async function saveDefault() {
    if (save.disabled || !loadedNow() || S.unclear) return;
    const mine = S.seq;
    const actor = bridge.actor;
    const group = S.group;
    const body = { version: S.doc.version, enabled: box.checked };
    const attempt = { actor, group, ...body, running: true };
    S.inFlight = attempt;
    S.saving = true;
    S.message = 'Wird gespeichert …';
    render();
    let answered = false;
    try {
      const reply = await bridge.request(chartSettingsPath(group), body);
      answered = true;
      const saved = validateChartSettings(reply);
      if (mine !== S.seq || bridge.actor !== actor) { overtaken(attempt); return; }
      attempt.running = false;
      S.doc = saved;
      box.checked = saved.enabled;
      S.message = TEXTS.saved;
      S.saving = false;
      render();
      savedDialog(dialog(), {
        title: 'Dokumentationseinstellung gespeichert',
        message: saved.enabled ? 'Die Dokumentation gesendeter SMS ist standardmäßig ausgewählt.'
          : 'Die Dokumentation gesendeter SMS ist standardmäßig abgewählt.',
        detail: 'Gilt für diese Praxis. Pro Nachricht können Sie die Auswahl ändern.',
      });
      if (!save.disabled) save.focus();
      return;
    } catch (error) {
      if (mine !== S.seq || bridge.actor !== actor) { overtaken(attempt); return; }
      attempt.running = false;
      // A reply that came but is no chart document is as good as lost.
      if (answered || isUnclearWrite(error)) {
        S.unclear = S.inFlight;
        S.message = UNCLEAR_WRITE_TEXT;
      } else {
        S.message = TEXTS.notSaved;
      }
    }
    S.saving = false;
    render();
  };
}

// The session check: only while it can matter and someone can see it.
function chartSessionPart(bridge, S, { render, loadedNow }) {
  return async function check() {
    // Only for the actor the settings were read for: a changed actor is
    // read anew, not checked under the old session.
    if (!S.group || S.saving || !S.session.authenticated || document.visibilityState !== 'visible' || !loadedNow()) return;
    const mine = S.seq;
    const actor = bridge.actor;
    let ok = false;
    let reply = null;
    try {
      reply = await bridge.chartStatus(S.group);
      ok = reply?.authenticated === true;
    } catch { ok = false; }
    if (mine !== S.seq || bridge.actor !== actor || S.saving) return;
    if (ok) {
      S.session = { authenticated: true, username: typeof reply.username === 'string' ? reply.username : S.session.username };
    } else {
      S.session = { authenticated: false, username: '' };
      // An open save outcome stays the first thing the panel says.
      if (!S.unclear) S.message = TEXTS.lost;
    }
    render();
  };
}

if (typeof window !== 'undefined' && window.KELVO
  && (document.getElementById('documentation-settings') || document.getElementById('settings-view'))) {
  mountChart(window.KELVO);
}
