// The settings category "E-Mail": sender and route (the provided mail domain
// or the practice's own SMTP server) and the mail layout with a live local
// preview. Sender and layout are saved separately into one versioned
// settings document; a save of one part keeps the unsaved edits of the other.
//
// The SMTP password lives only in its field and in the body of a sender save
// (taken out again after the request): never in a baseline, a draft check,
// storage or a message.
import {
  PRACTICE_LOGO_UPLOAD_MAX_BYTES, defaultMailLayout, defaultMailTheme, mailFontOptions,
  checkTheme, normalizePracticeLogo, praxisMailDomain, validPracticeLogo, renderPracticeMailPreview, showPreviewFrame, siteLayoutValues, siteMailSender,
} from './email-core.mjs';
import { mountMailDelivery } from './email-delivery-ui.mjs';
import { toDisplay, toWire } from './message-placeholders.mjs';
import { dismissNotification, notify as defaultNotify } from './notifications.mjs';
import { mountPlaceholderChips } from './placeholder-chips.mjs';
import { practiceCapability, practiceCapabilityReason } from './practice-context.mjs';
import { UNCLEAR_WRITE_TEXT, WRITE_NOT_ARRIVED_TEXT, isUnclearWrite } from './request-feedback.mjs';

const STORED_LOGO_INVALID = 'Das gespeicherte Praxislogo ist beschädigt oder passt nicht zum Dateityp. Logo entfernen oder erneut als PNG, JPEG oder WebP hochladen.';

// The page's element builder (icons.js), read at call time.
const element = (...args) => window.KELVOUI.element(...args);
const patch = (...args) => window.KELVOUI.patch(...args);

const SETTINGS_PATH = '/v1/zanto/email-settings';
const PROFILE_PATH = '/v1/zanto/practice';
const LOGO_TYPES = Object.freeze(['image/png', 'image/jpeg', 'image/webp']);
const PREFIX_PATTERN = '[a-z0-9][a-z0-9-]{1,46}[a-z0-9]';
const COLOUR = /^#[0-9a-fA-F]{6}$/;
const COLOURS = Object.freeze([
  ['accentColor', 'Akzent'], ['headingColor', 'Überschriften & Praxisdaten'], ['textColor', 'Nachrichtentext'],
  ['backgroundColor', 'Mail-Hintergrund'],
]);
const TEXTS = Object.freeze({
  reloaded: 'E-Mail-Einstellungen neu geladen.',
  unavailable: 'E-Mail-Einstellungen nicht verfügbar. Bitte wenden Sie sich an Ihren Administrator.',
  previewFailed: 'Vorschau nicht verfügbar. Kopf, Fuß und Praxislogo prüfen.',
  replyRequired: 'Bitte die Antwortadresse Ihrer Praxis eintragen. Antworten auf Velquaris-Mails gehen an diese Adresse.',
  localOnly: 'SMTP-Passwort bitte direkt am Server über die lokale Verbindung hinterlegen.',
  notSaved: 'Nicht gespeichert. Felder und Verbindung prüfen; bei parallelen Änderungen neu laden.',
  statusAfterSave: 'Einstellungen gespeichert. Adressstatus konnte nicht geprüft werden; bitte neu laden.',
  logoRefused: 'Logo nicht übernommen. Erlaubt sind PNG, JPEG oder WebP bis 1 MiB.',
  logoWorking: 'Praxislogo wird für den Mailversand optimiert …',
  logoRemoved: 'Praxislogo entfernt. Bitte speichern.',
  defaultRestored: 'Standardlayout wiederhergestellt. Bitte speichern.',
});
const LOGO_ERRORS = Object.freeze({
  practice_logo_too_large: 'Die Datei ist größer als 1 MiB.',
  practice_logo_compression_failed: 'Das Logo konnte nicht auf eine mailtaugliche Größe komprimiert werden.',
});
const PREVIEW_TEXT = 'Diese Testmail bestätigt die technische Anbindung Ihrer Praxis.\n\nEs wurden keine Patientendaten versendet.\nBitte prüfen Sie auch den Spam-Ordner.';

// --- the panel ------------------------------------------------------------------

const DEFAULTS = Object.freeze({
  notify: defaultNotify,
  dismiss: dismissNotification,
  dialog: () => globalThis.KELVODialog,
  drafts: () => globalThis.KELVODrafts,
  normalizeLogo: normalizePracticeLogo,
});

// Header and footer are edited in display form ({Praxis}) and kept in the
// draft in the stored wire form ({{KV_GRUPPE}}); unknown tokens stay as
// typed, so the layout check can name them.
const displayForm = (text) => toDisplay(text, 'mailLayout').text;
const wireForm = (text) => toWire(text, 'mailLayout').text;

/** Builds the panel into `host` (#email-settings) for the bridge. */
export function mountEmailSettings(host, bridge, options = {}) {
  if (!host) throw new Error('email_settings_host_missing');
  if (!bridge) throw new Error('email_settings_bridge_missing');
  const opts = { ...DEFAULTS, ...options };
  const notify = (message, type) => opts.notify({ id: 'email', message, type });
  const link = connectorLink(bridge);
  const view = buildPanel(host);
  const delivery = mountMailDelivery({
    api: bridge, form: view.form, test: view.testButton, actions: view.sender.actions, managedPanel: view.sender.managedPanel,
    setStatus: (text, type) => notify(text, type), dialog: opts.dialog, storage: opts.storage,
  });
  const state = newPanelState();

  // Showing the document ------------------------------------------------------------
  // A key in "Kopf" or "Fuß" redraws its state and preview at once, the keys
  // of a burst once a frame (typing waits for nothing); a full render, and a
  // save, take a pending one along.
  const typed = window.KELVOUI.perFrame(() => renderDraftText(view, state, link), { leading: true });
  const render = () => { typed.cancel(); renderPanel(view, state, link, delivery); };
  // After every fill the delivery part takes the document. Edits of the other
  // part that survive a save count as unsaved for it too.
  function afterFill() {
    render();
    view.form.dispatchEvent(new CustomEvent('mail-settings-loaded', { detail: state.doc }));
    if (senderChanged(view.sender, state) || layoutChanged(state)) view.form.dispatchEvent(new Event('change'));
  }
  function fill(d) {
    showDocument(view, state, d);
    afterFill();
  }
  function clearAll({ keepTest = false } = {}) {
    emptyPanel(view, state);
    opts.dismiss('email');
    delivery.reset({ keepTest });
    render();
  }
  const showDraft = () => showLayoutDraft(view.layout, state);

  // Reading and saving --------------------------------------------------------------
  const settle = (settings) => settleUnclear(view, state, settings, { render, notify });
  const load = (how) => loadSettings(state, link, how, { clearAll, fill, settle, notify });
  const saveSettings = (part) => {
    typed.flush();
    return saveSettingsPart(part, { view, state, link, delivery, dialog: opts.dialog, dismiss: opts.dismiss },
      { render, afterFill, notify });
  };
  const takeLogo = (file) => takeLogoFile(file, state, link, { normalizeLogo: opts.normalizeLogo, render, notify });

  // Events --------------------------------------------------------------------------
  wireSenderEvents(view.sender, state, render);
  wireLayoutEvents(view.layout, state, {
    render, showDraft, notify, renderDraftText: typed.schedule,
  });
  wireThemeEvents(view.layout.theme, state, { render, showDraft });
  wireLogoEvents(view.layout.logo, state, { takeLogo, render, notify });
  wireSaveAndReload(view, state, { saveSettings, load, dialog: opts.dialog });

  bridge.onConnection?.(() => {
    state.epoch += 1;
    state.unclear = null;
    clearAll();
  });
  opts.drafts()?.register?.('email', () => !!state.busy || !!state.unclear
    || (!!state.doc && (layoutChanged(state) || senderChanged(view.sender, state))));
  watchSettingsTab(state, load);
  render();
  Promise.resolve(bridge.ready).then(() => load(), () => load());

  return { load, saveSettings, get document() { return state.doc; } };
}

// The few things of the connection the panel reads, always read live: the
// user and the practice context change under a mounted panel.
function connectorLink(bridge) {
  return {
    request: (path, body) => bridge.request(path, body),
    actor: () => bridge.actor,
    native: () => bridge.native === true,
    practiceContext: () => bridge.practiceContext,
    siteScoped: () => bridge.siteSettings !== undefined,
    capability: () => practiceCapability(bridge, 'email'),
  };
}

// What the panel's parts share and change, one record per mounted panel.
function newPanelState() {
  return {
    epoch: 0,
    doc: null,
    layoutKey: 'layout',
    profile: null, // {groupName, sites, defaultSiteId}
    route: 'kelvo',
    draft: null, // {header, footer, siteId, practiceLogo, theme: {colour fields as typed, font}}
    lastValidTheme: { ...defaultMailTheme },
    baseLayout: '',
    baseSender: '',
    clearPassword: false,
    logoJob: null,
    busy: null, // 'sender' | 'layout'
    // A save whose reply was lost or unreadable: {part, version, body, kept}.
    // Saving stays off until the next read tells whether it landed.
    unclear: null,
    loadedFor: null,
    lastPreview: '',
    waitingForTab: false,
  };
}

const themeOffered = (state) => state.doc?.emailTheme === true;
const sitesOf = (state) => state.profile?.sites ?? [];
const defaultSiteId = (state) => state.profile?.defaultSiteId ?? '';
const themeCheck = (state) => checkTheme(state.draft?.theme ?? defaultMailTheme);
const isLocked = (state, cap) => !state.doc || !!state.busy || cap.state !== 'available';

// --- building the panel -------------------------------------------------------------

// Labels are tied to their controls by id; the ids count up per panel.
function fieldBuilder() {
  let fieldCount = 0;
  return function field(label, control, help) {
    control.id ||= `email-field-${++fieldCount}`;
    const caption = element('span', { class: 'email-field-label', text: label });
    const node = element('div', { class: 'email-field' }, element('label', { for: control.id }, caption), control,
      help ? element('p', { class: 'email-help', text: help }) : null);
    return { node, caption, control };
  };
}
const input = (props) => element('input', { type: 'text', autocomplete: 'off', ...props });

function buildPanel(host) {
  const field = fieldBuilder();
  const readonlyNotice = element('p', { class: 'email-readonly-notice', role: 'status', hidden: true });
  const sender = buildSenderSection(field);
  const layout = buildLayoutSection(field);
  const testButton = element('button', { type: 'button', class: 'primary-button' });
  const form = element('form', { class: 'email-settings-form', noValidate: true },
    readonlyNotice, sender.section, layout.section,
    element('p', { class: 'email-test-note', text: 'Testmails werden erst nach Ihrer Bestätigung gesendet.' }));
  host.replaceChildren(form);
  return { readonlyNotice, sender, layout, testButton, form };
}

function buildSenderSection(field) {
  const routeButtons = [
    ['kelvo', 'Velquaris-Adresse', 'Einfacher Start über unsere Domain.'],
    ['smtp', 'Eigener Mailserver', 'SMTP-Zugang Ihrer Praxis verwenden.'],
  ].map(([value, title, text]) => element('button', { type: 'button', class: 'email-route-option', 'data-route': value, 'aria-pressed': 'false' },
    element('strong', { text: title }), element('span', { text })));
  const routeGroup = element('div', { class: 'email-route', role: 'group', 'aria-label': 'E-Mail-Versandweg' }, ...routeButtons);

  const senderName = field('Absendername', input({ maxLength: 80, required: true, placeholder: 'Praxis Dr. Beispiel' }),
    'Für den Praxisversand gilt dieser Name. Beim Versand für eine Betriebsstätte gilt deren Name.');
  const replyTo = field('Antwortadresse Ihrer Praxis (optional)', input({ type: 'email', maxLength: 254, placeholder: 'empfang@praxis-beispiel.de' }));
  const prefix = field('Wunschpräfix', input({ maxLength: 48, pattern: PREFIX_PATTERN, required: true, placeholder: 'praxis-beispiel' }),
    '3–48 Zeichen: Kleinbuchstaben, Ziffern und Bindestriche. Nach dem Speichern bieten wir die Registrierung an. Antworten gehen an die hinterlegte Praxisadresse; die Versandadresse ist kein Praxispostfach.');
  const domainLine = element('p', { class: 'email-domain', text: `Neue Adressen enden auf @${praxisMailDomain}.` });
  const managedPanel = element('div', { class: 'email-managed' }, prefix.node, domainLine);
  const smtp = buildSmtpPanel(field);

  const reload = element('button', { type: 'button', class: 'ghost-button', text: 'Neu laden', 'aria-label': 'E-Mail-Einstellungen neu laden' });
  const save = element('button', { type: 'submit', class: 'primary-button', text: 'Absender speichern' });
  const actions = element('div', { class: 'email-actions' }, reload, save);
  const section = element('section', { class: 'email-section email-sender', 'aria-labelledby': 'email-sender-title' },
    element('h3', { id: 'email-sender-title', text: 'Absender und Versandweg' }),
    element('p', { text: 'Velquaris-Adresse oder eigener Mailserver. Absender und Layout speichern Sie unabhängig voneinander.' }),
    routeGroup, senderName.node, replyTo.node, managedPanel, smtp.smtpPanel, actions);
  return { routeButtons, senderName, replyTo, prefix, managedPanel, ...smtp, reload, save, actions, section };
}

function buildSmtpPanel(field) {
  const smtpHost = field('SMTP-Server', input({ maxLength: 253, placeholder: 'smtp.praxis-beispiel.de' }));
  const smtpPort = field('Verschlüsselung', element('select', {},
    element('option', { value: '587', text: 'STARTTLS · Port 587' }), element('option', { value: '465', text: 'TLS · Port 465' })));
  const smtpUser = field('SMTP-Benutzername', input({ maxLength: 254 }));
  const smtpFrom = field('Absender-E-Mail', input({ type: 'email', maxLength: 254 }));
  const password = field('SMTP-Passwort', input({ type: 'password', maxLength: 1024, autocomplete: 'new-password' }));
  const passwordHelp = element('p', { class: 'email-help email-password-help' });
  const passwordRemove = element('button', { type: 'button', class: 'ghost-button' });
  const smtpPanel = element('div', { class: 'email-smtp' }, smtpHost.node, smtpPort.node, smtpUser.node, smtpFrom.node,
    password.node, passwordHelp, passwordRemove,
    element('p', { class: 'email-note', text: 'Der Velquaris Server verwendet TLS mit Zertifikatsprüfung. HTTPS schützt zusätzlich die Verbindung vom Arbeitsplatz zum Velquaris Server. Bei einer Änderung von Server, Port, Benutzername oder Absender bitte das Passwort erneut eingeben.' }),
    element('p', { class: 'email-note', text: 'Das Passwort wird verschlüsselt auf dem Praxisserver gespeichert. Nach einem Serverwechsel erneut eingeben.' }));
  return { smtpHost, smtpPort, smtpUser, smtpFrom, password, passwordHelp, passwordRemove, smtpPanel };
}

function buildLayoutSection(field) {
  const header = layoutEditor('email-layout-header', 'Kopf', 'Wird oberhalb des Nachrichtentextes angezeigt.');
  const footer = layoutEditor('email-layout-footer', 'Fuß', 'Wird unterhalb des Nachrichtentextes angezeigt.');
  const theme = buildThemeBlock(field);
  const logo = buildLogoBlock();
  const siteSelect = field('Betriebsstätte für Platzhalter', element('select', { id: 'email-layout-site' }),
    'Adresse, Telefon und E-Mail Ihrer Vorlage stammen von der ausgewählten Betriebsstätte.');
  const preview = buildPreviewBlock();
  const defaultReset = element('button', { type: 'button', class: 'ghost-button', text: 'Auf Standard zurücksetzen' });
  const defaultBlock = element('div', { class: 'email-default' },
    element('h4', { text: 'Standardlayout' }),
    element('p', { text: 'Der Standard verwendet alle verfügbaren Ortsdaten und lässt den festen Velquaris-Hinweis außerhalb des editierbaren Fußes.' }),
    element('pre', { class: 'email-default-text', text: displayForm(defaultMailLayout.header) }),
    element('pre', { class: 'email-default-text', text: displayForm(defaultMailLayout.footer) }),
    defaultReset);
  const save = element('button', { type: 'button', class: 'primary-button', text: 'Layout speichern' });
  const saveState = element('p', { class: 'email-layout-state', role: 'status', text: 'Layout nicht geladen.' });
  const section = element('section', { class: 'email-section email-layout', 'aria-labelledby': 'email-layout-title' },
    element('h3', { id: 'email-layout-title', text: 'E-Mail-Layout' }),
    element('p', { class: 'email-kicker', text: 'Kopf und Fuß selbst gestalten' }),
    element('p', { text: 'Nur Text bleibt gut lesbar und sicher. Platzhalter werden beim Versand aus der ausgewählten Betriebsstätte gefüllt.' }),
    element('div', { class: 'email-layout-grid' },
      element('div', { class: 'email-layout-edit' }, header.node, footer.node, theme.node, logo.node, siteSelect.node, defaultBlock),
      preview.node),
    element('p', { class: 'email-fixed-note' }, element('strong', { text: 'Fester Hinweis' }),
      ' „Mit Velquaris gesendet“ wird immer ergänzt und kann nicht entfernt werden.'),
    element('div', { class: 'email-actions' }, save, saveState));
  return { header, footer, theme, logo, siteSelect, preview, defaultReset, save, saveState, section };
}

// The field limits what the layout check limits: characters (code points)
// of the stored form, in which a placeholder is longer than it is shown and
// an emoji is one character. A plain maxLength would count the shown form in
// UTF-16 units and let through a text the save then refuses.
const LAYOUT_TEXT_MAX = 2000;
const fitsLayoutText = (text) => [...wireForm(text)].length <= LAYOUT_TEXT_MAX;

// An edit past the limit keeps only as much of what was typed or pasted
// before the cursor as still fits, as maxLength would.
function limitLayoutText(area) {
  area.addEventListener('input', () => {
    if (fitsLayoutText(area.value)) return;
    const before = [...area.value.slice(0, area.selectionStart)];
    const after = area.value.slice(area.selectionEnd);
    let low = 0;
    let high = before.length;
    while (low < high) {
      const drop = (low + high) >> 1;
      if (fitsLayoutText(before.slice(0, before.length - drop).join('') + after)) high = drop;
      else low = drop + 1;
    }
    const kept = before.slice(0, before.length - low).join('');
    area.value = kept + after;
    area.setSelectionRange(kept.length, kept.length);
  });
}

function layoutEditor(id, label, help) {
  const area = element('textarea', { id, rows: 6, spellcheck: false });
  limitLayoutText(area);
  const chips = mountPlaceholderChips({ area: 'mailLayout', fields: [area], fits: fitsLayoutText });
  const node = element('div', { class: 'email-field email-layout-editor' },
    element('label', { for: id }, element('span', { class: 'email-field-label', text: label }), element('span', { class: 'ui-badge', text: 'Nur Text' })),
    element('p', { class: 'email-help', text: help }), area, chips.node);
  return { node, area, chips };
}

function buildThemeBlock(field) {
  const support = element('p', { class: 'email-help' });
  const colourFields = COLOURS.map(([key, title]) => {
    const picker = element('input', { type: 'color', 'aria-label': `${title} auswählen` });
    const text = input({ maxLength: 7, placeholder: '#123456', 'aria-label': title });
    const error = element('p', { class: 'email-field-error', role: 'alert', hidden: true, text: `${title}: Bitte # und sechs Hex-Zeichen (0–9, A–F) eingeben.` });
    const node = element('div', { class: 'email-colour' }, element('span', { class: 'email-field-label', text: title }), picker, text, error);
    return { key, picker, text, error, node };
  });
  const font = field('Schrift in der Mail', element('select', {}, ...mailFontOptions.map((f) => element('option', { value: f.value, text: f.label }))));
  const contrast = element('p', { id: 'email-theme-contrast', class: 'email-contrast', role: 'status' });
  const reset = element('button', { type: 'button', class: 'ghost-button', text: 'Farben und Schrift zurücksetzen' });
  const node = element('div', { class: 'email-theme' },
    element('h4', { text: 'Farben und Schrift' }),
    element('p', { text: 'Gestalten Sie die Mail passend zu Ihrer Praxis. Änderungen erscheinen direkt in der Vorschau und werden mit „Layout speichern“ übernommen.' }),
    support, element('div', { class: 'email-theme-grid' }, ...colourFields.map((c) => c.node)), font.node, contrast, reset);
  return { support, colourFields, font, contrast, reset, node };
}

function buildLogoBlock() {
  const fileInput = element('input', { type: 'file', id: 'email-practice-logo', accept: LOGO_TYPES.join(','), class: 'email-logo-input' });
  const choose = element('label', { for: 'email-practice-logo', class: 'ghost-button email-logo-choose', role: 'button', tabIndex: 0, text: 'Bild auswählen' });
  const image = element('img', { class: 'email-logo-preview', alt: 'Vorschau des Praxislogos', hidden: true });
  const status = element('p', { class: 'email-logo-status', text: 'Noch kein Praxislogo ausgewählt.' });
  const remove = element('button', { type: 'button', class: 'ghost-button', text: 'Logo entfernen' });
  const node = element('div', { class: 'email-logo' },
    element('h4', { text: 'Praxislogo im Kopf' }),
    element('p', { class: 'email-help', text: 'Optional: PNG, JPEG oder WebP bis 1 MiB. Das Logo wird automatisch auf maximal 1200 Pixel und eine mailtaugliche Größe komprimiert.' }),
    element('div', { class: 'email-logo-row' }, fileInput, choose, image, status, remove),
    element('p', { class: 'email-help', text: 'Ihr Logo wird in der E-Mail-Vorlage gespeichert; der feste Velquaris-Hinweis bleibt erhalten.' }));
  return { input: fileInput, choose, image, status, remove, node };
}

function buildPreviewBlock() {
  const frame = element('iframe', { class: 'email-preview-frame', title: 'Lokale Vorschau des E-Mail-Layouts' });
  const status = element('p', { class: 'email-preview-status', role: 'status', hidden: true });
  const node = element('div', { class: 'email-preview' },
    element('h4', { text: 'Vorschau' }), element('p', { class: 'email-preview-title', text: 'So erscheint das Layout' }),
    element('p', { class: 'email-help', text: 'Ihre Änderungen erscheinen sofort. Die Vorschau bleibt lokal und lädt keine Inhalte aus dem Internet.' }),
    status, frame);
  return { frame, status, node };
}

// --- the sender part ------------------------------------------------------------------

// The sender as typed; the baseline and an unclear save keep it (never the password).
function senderValues(s, state) {
  return {
    route: state.route, clearPassword: state.clearPassword,
    senderName: s.senderName.control.value, replyTo: s.replyTo.control.value, prefix: s.prefix.control.value,
    host: s.smtpHost.control.value, port: s.smtpPort.control.value, username: s.smtpUser.control.value, fromAddress: s.smtpFrom.control.value,
  };
}
const senderChanged = (s, state) => !!state.doc
  && (JSON.stringify(senderValues(s, state)) !== state.baseSender || s.password.control.value !== '');

function fillSender(s, state, d) {
  state.route = d.mode === 'smtp' ? 'smtp' : 'kelvo';
  s.senderName.control.value = typeof d.senderName === 'string' ? d.senderName : '';
  s.replyTo.control.value = typeof d.replyTo === 'string' ? d.replyTo : '';
  s.prefix.control.value = typeof d.prefix === 'string' ? d.prefix : '';
  const smtp = d.smtp && typeof d.smtp === 'object' ? d.smtp : {};
  s.smtpHost.control.value = typeof smtp.host === 'string' ? smtp.host : '';
  s.smtpPort.control.value = String(smtp.port) === '465' ? '465' : '587';
  s.smtpUser.control.value = typeof smtp.username === 'string' ? smtp.username : '';
  s.smtpFrom.control.value = typeof smtp.fromAddress === 'string' ? smtp.fromAddress : '';
  s.password.control.value = '';
  state.clearPassword = false;
}

function putBackSender(s, state, kept) {
  state.route = kept.route;
  state.clearPassword = kept.clearPassword;
  s.senderName.control.value = kept.senderName;
  s.replyTo.control.value = kept.replyTo;
  s.prefix.control.value = kept.prefix;
  s.smtpHost.control.value = kept.host;
  s.smtpPort.control.value = kept.port;
  s.smtpUser.control.value = kept.username;
  s.smtpFrom.control.value = kept.fromAddress;
}

function renderSender(s, state, locked) {
  const { route, doc, busy } = state;
  for (const b of s.routeButtons) patch(b, { 'aria-pressed': String(b.dataset.route === route), disabled: locked });
  patch(s.managedPanel, { hidden: route !== 'kelvo' });
  patch(s.smtpPanel, { hidden: route !== 'smtp' });
  patch(s.replyTo.caption, { text: route === 'kelvo' ? 'Antwortadresse Ihrer Praxis' : 'Antwortadresse Ihrer Praxis (optional)' });
  patch(s.replyTo.control, { required: route === 'kelvo' });
  for (const control of [s.senderName.control, s.replyTo.control, s.prefix.control, s.smtpHost.control, s.smtpPort.control,
    s.smtpUser.control, s.smtpFrom.control, s.password.control]) patch(control, { disabled: locked });
  const hasPassword = doc?.hasPassword === true;
  patch(s.passwordHelp, {
    text: state.clearPassword ? 'Das gespeicherte Passwort wird beim Speichern entfernt.'
      : hasPassword ? 'Passwort gespeichert. Leer lassen, um es unverändert zu behalten.' : 'Noch kein SMTP-Passwort gespeichert.',
  });
  patch(s.passwordRemove, {
    hidden: !hasPassword, text: state.clearPassword ? 'Entfernen zurücknehmen' : 'Gespeichertes Passwort entfernen', disabled: locked,
  });
  patch(s.reload, { disabled: !!busy });
  patch(s.save, { disabled: locked || !!state.unclear || !senderChanged(s, state), text: busy === 'sender' ? 'Wird gespeichert …' : 'Absender speichern' });
}

function wireSenderEvents(s, state, render) {
  for (const b of s.routeButtons) {
    b.addEventListener('click', () => {
      if (b.disabled) return;
      state.route = b.dataset.route;
      render();
      if (state.route === 'smtp') s.smtpHost.control.focus(); else s.prefix.control.focus();
    });
  }
  for (const control of [s.senderName.control, s.replyTo.control, s.prefix.control, s.smtpHost.control, s.smtpUser.control, s.smtpFrom.control]) {
    control.addEventListener('input', () => render());
  }
  s.smtpPort.control.addEventListener('change', () => render());
  s.password.control.addEventListener('input', () => {
    if (s.password.control.value) state.clearPassword = false;
    render();
  });
  s.passwordRemove.addEventListener('click', () => {
    state.clearPassword = !state.clearPassword;
    if (state.clearPassword) s.password.control.value = '';
    render();
  });
}

// --- the layout draft ------------------------------------------------------------------

function storedLayout(d) {
  const raw = d.mailLayout !== undefined ? d.mailLayout : d.layout;
  return raw && typeof raw === 'object' ? raw : {};
}

// The draft of a stored layout: a site no longer offered falls back to the
// default site, a theme this view would not accept to the default theme.
function draftFrom(state, raw) {
  const offered = new Set(sitesOf(state).map((s) => s.id));
  const siteId = typeof raw.siteId === 'string' ? raw.siteId : typeof raw.site_id === 'string' ? raw.site_id : '';
  let theme = { ...defaultMailTheme };
  if (themeOffered(state) && raw.theme && typeof raw.theme === 'object') {
    const given = { ...defaultMailTheme, ...raw.theme };
    if (checkTheme(given).valid && mailFontOptions.some((f) => f.value === given.font)) {
      theme = Object.fromEntries(Object.keys(defaultMailTheme).map((k) => [k, k === 'font' ? given.font : given[k].toLowerCase()]));
    }
  }
  return {
    header: typeof raw.header === 'string' ? raw.header : defaultMailLayout.header,
    footer: typeof raw.footer === 'string' ? raw.footer : defaultMailLayout.footer,
    siteId: offered.has(siteId) ? siteId : defaultSiteId(state),
    // Only an image data URL of an allowed type ever becomes an image
    // source; anything else the connector holds shows no logo.
    practiceLogo: validPracticeLogo(raw.practiceLogo) ? raw.practiceLogo : '',
    practiceLogoInvalid: raw.practiceLogo !== undefined && raw.practiceLogo !== null && !validPracticeLogo(raw.practiceLogo),
    theme,
  };
}

const layoutValue = (state) => JSON.stringify(state.draft ? {
  header: state.draft.header, footer: state.draft.footer, siteId: state.draft.siteId, practiceLogo: state.draft.practiceLogo,
  theme: themeOffered(state) ? state.draft.theme : null,
} : null);
const layoutChanged = (state) => !!state.doc && layoutValue(state) !== state.baseLayout;

function showLayoutDraft(l, state) {
  const { draft } = state;
  const sites = sitesOf(state);
  l.header.area.value = draft ? displayForm(draft.header) : '';
  l.footer.area.value = draft ? displayForm(draft.footer) : '';
  for (const c of l.theme.colourFields) {
    const value = draft?.theme[c.key] ?? defaultMailTheme[c.key];
    c.text.value = value;
    if (COLOUR.test(value)) c.picker.value = value.toLowerCase();
  }
  l.theme.font.control.value = draft?.theme.font ?? defaultMailTheme.font;
  l.siteSelect.control.replaceChildren(...(sites.length
    ? sites.map((s) => element('option', { value: s.id, text: `${s.name || 'Betriebsstätte'}${s.bsnr ? ` · BSNR ${s.bsnr}` : ''}` }))
    : [element('option', { value: '', disabled: true, text: 'Keine verfügbaren Betriebsstätten vom Server geladen' })]));
  l.siteSelect.control.value = draft?.siteId ?? '';
}

// --- the document in the panel ------------------------------------------------------

function takeDocument(s, state, d) {
  state.doc = d;
  state.layoutKey = d.mailLayout !== undefined ? 'mailLayout' : 'layout';
  state.baseSender = JSON.stringify(senderValues(s, state));
}

function showDocument(view, state, d) {
  fillSender(view.sender, state, d);
  takeDocument(view.sender, state, d);
  state.draft = draftFrom(state, storedLayout(d));
  state.lastValidTheme = { ...state.draft.theme };
  state.baseLayout = layoutValue(state);
  showLayoutDraft(view.layout, state);
}

function emptyPanel(view, state) {
  Object.assign(state, { doc: null, profile: null, draft: null, logoJob: null, busy: null, baseLayout: '', baseSender: '' });
  fillSender(view.sender, state, {});
  showLayoutDraft(view.layout, state);
  view.layout.preview.frame.removeAttribute('srcdoc');
  state.lastPreview = '';
}

// --- rendering ------------------------------------------------------------------------

function renderPanel(view, state, link, delivery) {
  const cap = link.capability();
  const reason = cap.state === 'available' ? '' : practiceCapabilityReason(cap, 'E-Mail-Einstellungen');
  patch(view.readonlyNotice, { hidden: !reason, text: reason });
  const locked = isLocked(state, cap);
  const l = view.layout;
  renderSender(view.sender, state, locked);
  for (const control of [l.header.area, l.footer.area, l.siteSelect.control]) patch(control, { disabled: locked });
  l.header.chips.setDisabled(locked);
  l.footer.chips.setDisabled(locked);
  const offered = themeOffered(state);
  const check = themeCheck(state);
  renderTheme(l.theme, state, locked, offered, check);
  renderLogo(l.logo, state.draft, locked || !!state.logoJob);
  renderLayoutState(l, state, locked, offered, check);
  renderPreview(view, state, link);
  delivery.render();
}

function renderTheme(t, state, locked, offered, check) {
  patch(t.support, {
    text: offered || !state.doc ? 'Farben als # plus sechs Hex-Zeichen. Die Schrift gilt nur für die Mail.'
      : 'Eigene Farben und Schrift sind gerade nicht verfügbar. Bitte wenden Sie sich an Ihren Administrator. Kopf, Fuß, Logo und Betriebsstätte bleiben bearbeitbar.',
  });
  for (const c of t.colourFields) {
    const bad = offered && check.invalid.includes(c.key);
    patch(c.error, { hidden: !bad });
    patch(c.text, { 'aria-invalid': String(bad), disabled: locked || !offered });
    patch(c.picker, { disabled: locked || !offered });
  }
  patch(t.font.control, { disabled: locked || !offered });
  patch(t.reset, { disabled: locked || !offered });
  const loaded = !!state.doc;
  patch(t.contrast, { hidden: !offered || !loaded, text: offered && loaded ? check.text : '', 'data-tone': check.ok ? 'success' : 'error' });
}

function renderLogo(logoView, draft, logoLocked) {
  const logo = draft?.practiceLogo ?? '';
  patch(logoView.image, { hidden: !logo, src: logo || null });
  patch(logoView.status, {
    text: logo ? 'Praxislogo ausgewählt.' : draft?.practiceLogoInvalid ? STORED_LOGO_INVALID : 'Noch kein Praxislogo ausgewählt.',
  });
  patch(logoView.input, { disabled: logoLocked });
  patch(logoView.choose, { 'aria-disabled': String(logoLocked) });
  patch(logoView.remove, { hidden: !logo, disabled: logoLocked });
}

// What the layout draft decides besides the preview: the reset to the
// standard layout, "Layout speichern" and the save state line.
function renderLayoutState(l, state, locked, offered, check) {
  const { doc, draft, busy } = state;
  const isDefault = !!draft && draft.header === defaultMailLayout.header && draft.footer === defaultMailLayout.footer
    && !draft.practiceLogo && draft.siteId === defaultSiteId(state) && JSON.stringify(draft.theme) === JSON.stringify(defaultMailTheme);
  patch(l.defaultReset, {
    disabled: locked || isDefault,
    title: isDefault ? 'Das Standardlayout ist bereits aktiv' : 'Kopf, Fuß, Logo, Farben und Schrift auf Standard zurücksetzen',
  });
  const layoutDirty = layoutChanged(state);
  patch(l.save, { disabled: locked || !!state.unclear || !layoutDirty || (offered && !check.ok), text: busy === 'layout' ? 'Wird gespeichert …' : 'Layout speichern' });
  patch(l.saveState, {
    text: !doc ? 'Layout nicht geladen.' : busy ? 'Einstellungen werden gespeichert …'
      : layoutDirty ? 'Ungespeicherte Layoutänderungen.' : 'Layout gespeichert.',
  });
}

// A keystroke in "Kopf" or "Fuß" changes only the draft's text: its save
// state and the preview, nothing else of the panel (the delivery part
// hears the input itself). The preview follows every keystroke.
function renderDraftText(view, state, link) {
  renderLayoutState(view.layout, state, isLocked(state, link.capability()), themeOffered(state), themeCheck(state));
  renderPreview(view, state, link);
}

function previewSender(s, state, scoped) {
  if (scoped && state.doc?.site) return siteMailSender(state.doc.site) || 'Ihre Praxis';
  return s.senderName.control.value.trim() || s.prefix.control.value.trim() || 'Ihre Praxis';
}

// The preview keeps the last valid theme while a colour is half typed.
function renderPreview(view, state, link) {
  const { doc, draft } = state;
  if (!doc || !draft) return;
  const { frame, status } = view.layout.preview;
  const check = themeCheck(state);
  if (check.valid) state.lastValidTheme = { ...draft.theme };
  const site = sitesOf(state).find((s) => s.id === draft.siteId) ?? null;
  try {
    const { html } = renderPracticeMailPreview({
      subject: 'Ihre Velquaris-Testmail', text: PREVIEW_TEXT, senderName: previewSender(view.sender, state, link.siteScoped()),
      layout: {
        header: draft.header, footer: draft.footer, siteId: draft.siteId, practiceLogo: draft.practiceLogo,
        theme: themeOffered(state) ? state.lastValidTheme : defaultMailTheme,
      },
      layoutValues: siteLayoutValues(site, state.profile?.groupName),
    });
    if (html !== state.lastPreview) {
      state.lastPreview = html;
      showPreviewFrame(frame, html);
    }
    patch(status, { hidden: true });
  } catch {
    patch(status, { hidden: false, text: TEXTS.previewFailed });
  }
}

// --- loading ------------------------------------------------------------------------

// The practice's sites the user's group may use, and its billing site as the
// default. A reply without the group, or without its list of sites, offers
// none: never the sites of every group.
function profileFrom(reply, groupId) {
  const groups = Array.isArray(reply?.groups) ? reply.groups : [];
  const group = groups.find((g) => g && g.id === groupId) ?? null;
  const allowed = new Set(Array.isArray(group?.site_ids) ? group.site_ids.filter((id) => typeof id === 'string') : []);
  const list = (Array.isArray(reply?.sites) ? reply.sites : [])
    .filter((s) => s && typeof s.id === 'string' && allowed.has(s.id));
  const billing = list.find((s) => s.id === group?.billing_site_id);
  return { groupName: typeof group?.name === 'string' ? group.name : '', sites: list, defaultSiteId: (billing ?? list[0])?.id ?? '' };
}

// A site-bound user gets the settings of the bound site only; a reply for any
// other site (or a binding that changed meanwhile) is refused.
function boundSiteProfile(settings, ctx, stillScoped) {
  const site = settings.site && typeof settings.site === 'object' ? settings.site : null;
  if (!ctx?.site || !site || site.id !== ctx.site.id || settings.bsnr !== ctx.bsnr || !stillScoped) {
    throw new Error('email_site_scope_invalid');
  }
  return { groupName: typeof site.practiceName === 'string' ? site.practiceName : '', sites: [site], defaultSiteId: site.id };
}

function mayLoad(state, link) {
  const tab = document.getElementById('settings-tab-email');
  state.waitingForTab = !!tab && tab.hidden;
  return link.native() && !!link.actor()?.groupId && !state.waitingForTab;
}

async function loadSettings(state, link, { announce = false } = {}, { clearAll, fill, settle, notify }) {
  const mine = ++state.epoch;
  // A reload for the same user keeps an open test mail; another user's does not.
  clearAll({ keepTest: state.loadedFor !== null && state.loadedFor === link.actor() });
  if (!mayLoad(state, link)) return false;
  const who = link.actor();
  const scoped = link.siteScoped();
  try {
    const [settings, practice] = await Promise.all([
      link.request(SETTINGS_PATH, null),
      scoped ? Promise.resolve(null) : link.request(PROFILE_PATH, null),
    ]);
    if (mine !== state.epoch || who !== link.actor()) return false;
    if (!settings || typeof settings !== 'object' || !Number.isSafeInteger(settings.version)) throw new Error('email_settings_invalid');
    state.profile = scoped ? boundSiteProfile(settings, link.practiceContext(), link.siteScoped() === scoped)
      : profileFrom(practice, who?.groupId);
    if (state.loadedFor !== null && state.loadedFor !== who) state.unclear = null;
    state.loadedFor = who;
    fill(settings);
    if (state.unclear) settle(settings);
    else if (announce) notify(TEXTS.reloaded, 'success');
    return true;
  } catch {
    if (mine !== state.epoch) return false;
    clearAll();
    // Also with e-mail unavailable: the notice above the form says why it
    // cannot be edited, this one that nothing could be read.
    notify(TEXTS.unavailable, 'error');
    return false;
  }
}

// The tab may be hidden at start; the panel loads when it is first shown.
function watchSettingsTab(state, load) {
  const tab = document.getElementById('settings-tab-email');
  if (tab && typeof MutationObserver === 'function') {
    new MutationObserver(() => { if (!tab.hidden && state.waitingForTab) load(); }).observe(tab, { attributes: true, attributeFilter: ['hidden'] });
  }
}

// Whether the document the connector now holds carries the unclear save: a
// newer version that holds every field the save sent, the other part's
// stored values included. A save from elsewhere that changed any of them
// leaves open whether this one landed, so the draft comes back to be saved
// again (the version check stops a stale second write). The layout is
// compared under whichever key each side carries: a connector update
// between the save and the read may have renamed it.
function unclearLanded({ version, body, passwordSent }, settings) {
  const same = (a, b) => JSON.stringify(a ?? null) === JSON.stringify(b ?? null);
  const senderOf = (d) => [d.mode ?? null, d.prefix ?? '', d.senderName ?? '', d.replyTo ?? ''];
  const smtpOf = (d) => (d.smtp && typeof d.smtp === 'object'
    ? { host: d.smtp.host, port: Number(d.smtp.port), username: d.smtp.username, fromAddress: d.smtp.fromAddress } : null);
  const themeOf = (raw) => (raw.theme && typeof raw.theme === 'object' ? Object.keys(defaultMailTheme).map((k) => {
    const v = raw.theme[k];
    return k !== 'font' && typeof v === 'string' ? v.toLowerCase() : v;
  }) : null);
  const sent = storedLayout(body);
  const layoutOf = (raw) => ({
    header: raw.header, footer: raw.footer, siteId: raw.siteId ?? raw.site_id, practiceLogo: raw.practiceLogo ?? '',
    ...(sent.theme !== undefined ? { theme: themeOf(raw) } : {}),
  });
  const password = settings.hasPassword === true;
  return settings.version > version && same(senderOf(settings), senderOf(body)) && same(smtpOf(settings), smtpOf(body))
    && same(layoutOf(storedLayout(settings)), layoutOf(sent))
    && !(body.clearPassword && password) && !(passwordSent && !password);
}

// The read after an unclear save says once whether it landed; if not, the
// edits that were sent come back into the panel.
function settleUnclear(view, state, settings, { render, notify }) {
  const unclear = state.unclear;
  const { part, kept } = unclear;
  state.unclear = null;
  if (unclearLanded(unclear, settings)) {
    notify(part === 'layout' ? 'Das E-Mail-Layout wurde gespeichert.' : 'Absender und Versandweg wurden gespeichert.', 'success');
    return;
  }
  if (part === 'layout') {
    state.draft = kept.draft;
    showLayoutDraft(view.layout, state);
  } else {
    // A removal mark comes back only while a password is stored to remove.
    putBackSender(view.sender, state, { ...kept.sender, clearPassword: kept.sender.clearPassword && settings.hasPassword === true });
  }
  render();
  notify(WRITE_NOT_ARRIVED_TEXT, 'warning');
}

// --- saving ----------------------------------------------------------------------------

// Whether a save of `part` may start now; a missing reply address or a
// theme that fails its check is said, any other reason is silent.
function mayStartSave(part, view, state, link, notify) {
  const { busy, unclear, doc } = state;
  if (busy || unclear || !doc || link.capability().state !== 'available' || state.loadedFor !== link.actor()) return false;
  if (part === 'sender' ? view.sender.save.disabled : view.layout.save.disabled) return false;
  const replyTo = view.sender.replyTo.control;
  if (part === 'sender' && state.route === 'kelvo' && !replyTo.value.trim()) {
    notify(TEXTS.replyRequired, 'error');
    replyTo.focus();
    return false;
  }
  if (part === 'layout' && themeOffered(state)) {
    const check = themeCheck(state);
    if (!check.ok) { notify(check.text, 'error'); return false; }
  }
  return true;
}

// The whole document to post: the saved part as edited, the other as stored.
function saveBody(part, s, state) {
  const stored = state.doc;
  const route = state.route;
  const ownServer = part === 'sender' && route === 'smtp';
  const body = {
    version: stored.version,
    mode: part === 'sender' ? route : stored.mode,
    prefix: part === 'sender' && route === 'kelvo' ? s.prefix.control.value.trim() : stored.prefix ?? '',
    senderName: part === 'sender' ? s.senderName.control.value.trim() : stored.senderName ?? '',
    replyTo: part === 'sender' ? s.replyTo.control.value.trim() : stored.replyTo ?? '',
    smtp: ownServer ? {
      host: s.smtpHost.control.value.trim(), port: Number(s.smtpPort.control.value), username: s.smtpUser.control.value.trim(),
      fromAddress: s.smtpFrom.control.value.trim(),
    } : stored.smtp ?? null,
    password: ownServer ? s.password.control.value : '',
    clearPassword: ownServer && state.clearPassword,
  };
  body[state.layoutKey] = part === 'layout' ? draftLayoutBody(state) : storedLayoutBody(state);
  return body;
}

function draftLayoutBody(state) {
  const { draft } = state;
  return {
    header: draft.header, footer: draft.footer, siteId: draft.siteId, practiceLogo: draft.practiceLogo,
    ...(themeOffered(state) ? { theme: { ...draft.theme, ...Object.fromEntries(COLOURS.map(([k]) => [k, draft.theme[k].toLowerCase()])) } } : {}),
  };
}

// The stored layout goes back as it is: a site no longer offered or a
// theme this view would not accept is the connector's to judge, not a
// reason to overwrite it with defaults on a sender save. With none stored
// the default layout goes, its theme included where colours are offered.
function storedLayoutBody(state) {
  const raw = storedLayout(state.doc);
  const { theme, ...rest } = Object.keys(raw).length ? raw
    : { ...defaultMailLayout, siteId: defaultSiteId(state), practiceLogo: '' };
  return { ...rest, ...(themeOffered(state) && theme !== undefined ? { theme } : {}) };
}

async function saveSettingsPart(part, { view, state, link, delivery, dialog, dismiss }, { render, afterFill, notify }) {
  if (!mayStartSave(part, view, state, link, notify)) return false;
  const mine = state.epoch;
  const password = view.sender.password.control;
  const kept = { sender: senderValues(view.sender, state), draft: state.draft };
  const body = saveBody(part, view.sender, state);
  const passwordSent = body.password !== '';
  state.busy = part;
  render();
  notify(part === 'layout' ? 'Layout wird gespeichert …' : 'Absender wird gespeichert …', 'loading');
  let reply;
  try {
    reply = await link.request(SETTINGS_PATH, body);
  } catch (error) {
    if (mine === state.epoch) {
      password.value = '';
      state.busy = null;
      const text = String(error?.message ?? error ?? '');
      const localOnly = text.includes('SMTP-Passwort bitte direkt am Server') || text === 'email_secret_local_only';
      if (!localOnly && isUnclearWrite(error)) markUnclear(state, part, body, kept, passwordSent);
      render();
      notify(localOnly ? TEXTS.localOnly : state.unclear ? UNCLEAR_WRITE_TEXT : TEXTS.notSaved, 'error');
    }
    return false;
  } finally {
    delete body.password;
  }
  if (mine !== state.epoch) return false;
  state.busy = null;
  if (!reply || typeof reply !== 'object' || !Number.isSafeInteger(reply.version)) {
    // The post was delivered; a reply that cannot be read may hide a save.
    password.value = '';
    markUnclear(state, part, body, kept, passwordSent);
    render();
    notify(UNCLEAR_WRITE_TEXT, 'error');
    return false;
  }
  takeSavedReply(part, reply, kept, view, state);
  afterFill();
  const others = part === 'layout' ? senderChanged(view.sender, state) : layoutChanged(state);
  dismiss('email');
  await announceSaved(part, others, dialog);
  if (part === 'sender' && mine === state.epoch) {
    try {
      await delivery.afterSave();
    } catch {
      if (mine === state.epoch) notify(TEXTS.statusAfterSave, 'warning');
    }
  }
  return true;
}

// What the read after an unclear save compares (never the password itself).
function markUnclear(state, part, body, kept, passwordSent) {
  const { password: _secret, ...sent } = body;
  state.unclear = { part, version: body.version, body: sent, passwordSent, kept };
}

// The reply is the document now; the other part's edits go back in.
function takeSavedReply(part, reply, kept, view, state) {
  const s = view.sender;
  const typed = s.password.control.value;
  fillSender(s, state, reply);
  takeDocument(s, state, reply);
  state.draft = draftFrom(state, storedLayout(reply));
  if (part === 'layout') {
    state.lastValidTheme = { ...state.draft.theme };
    state.baseLayout = layoutValue(state);
    putBackSender(s, state, kept.sender);
    s.password.control.value = typed;
  } else {
    state.baseLayout = layoutValue(state);
    state.draft = kept.draft;
  }
  showLayoutDraft(view.layout, state);
}

function announceSaved(part, others, dialog) {
  return Promise.resolve(dialog()?.saved?.({
    title: part === 'layout' ? 'E-Mail-Layout gespeichert' : 'E-Mail-Absender gespeichert',
    message: part === 'layout' ? 'Das E-Mail-Layout wurde gespeichert.' : 'Absender und Versandweg wurden gespeichert.',
    detail: others ? 'Ihre weiteren ungespeicherten Änderungen bleiben erhalten.' : 'Speichern versendet keine Nachricht.',
  })).catch(() => {});
}

// --- the practice logo ------------------------------------------------------------------

// Shrinks a chosen image for mail; the result lands only in the draft it was
// chosen for (same read, user and site).
async function takeLogoFile(file, state, link, { normalizeLogo, render, notify }) {
  if (!file || !state.draft || state.logoJob) return;
  if (!LOGO_TYPES.includes(file.type) || file.size > PRACTICE_LOGO_UPLOAD_MAX_BYTES) {
    notify(TEXTS.logoRefused, 'error');
    return;
  }
  const job = {};
  state.logoJob = job;
  const mine = state.epoch;
  const who = link.actor();
  const target = state.draft;
  const site = target.siteId;
  render();
  notify(TEXTS.logoWorking, 'loading');
  try {
    const logo = await normalizeLogo(file);
    if (state.logoJob !== job || mine !== state.epoch || who !== link.actor() || state.draft !== target || state.draft.siteId !== site) return;
    state.draft.practiceLogo = logo.dataUrl;
    notify(`Praxislogo optimiert (${Math.round(logo.bytes / 1024)} KiB). Bitte speichern.`, 'success');
  } catch (error) {
    if (state.logoJob !== job || mine !== state.epoch) return;
    const code = String(error?.message ?? '');
    notify(LOGO_ERRORS[code] ?? 'Das Logo konnte nicht verarbeitet werden. Bitte PNG, JPEG oder WebP verwenden.', 'error');
  } finally {
    if (state.logoJob === job) state.logoJob = null;
    render();
  }
}

// --- events of the layout part -----------------------------------------------------------

function wireLayoutEvents(l, state, { render, renderDraftText, showDraft, notify }) {
  l.header.area.addEventListener('input', () => { if (state.draft) { state.draft.header = wireForm(l.header.area.value); renderDraftText(); } });
  l.footer.area.addEventListener('input', () => { if (state.draft) { state.draft.footer = wireForm(l.footer.area.value); renderDraftText(); } });
  l.siteSelect.control.addEventListener('change', () => { if (state.draft) { state.draft.siteId = l.siteSelect.control.value; render(); } });
  l.defaultReset.addEventListener('click', () => {
    if (!state.draft) return;
    state.logoJob = null;
    state.draft = { ...defaultMailLayout, siteId: defaultSiteId(state), practiceLogo: '', theme: { ...defaultMailTheme } };
    showDraft();
    render();
    notify(TEXTS.defaultRestored, 'success');
  });
}

// A colour can be picked or typed; the two controls follow each other.
function wireThemeEvents(t, state, { render, showDraft }) {
  for (const c of t.colourFields) {
    c.picker.addEventListener('input', () => {
      if (!state.draft) return;
      state.draft.theme[c.key] = c.picker.value.toLowerCase();
      c.text.value = state.draft.theme[c.key];
      render();
    });
    c.text.addEventListener('input', () => {
      if (!state.draft) return;
      state.draft.theme[c.key] = c.text.value.trim();
      if (COLOUR.test(state.draft.theme[c.key])) c.picker.value = state.draft.theme[c.key].toLowerCase();
      render();
    });
  }
  t.font.control.addEventListener('change', () => { if (state.draft) { state.draft.theme.font = t.font.control.value; render(); } });
  t.reset.addEventListener('click', () => {
    if (!state.draft) return;
    state.draft.theme = { ...defaultMailTheme };
    showDraft();
    render();
  });
}

function wireLogoEvents(logoView, state, { takeLogo, render, notify }) {
  logoView.input.addEventListener('change', () => {
    const file = logoView.input.files?.[0];
    logoView.input.value = '';
    takeLogo(file);
  });
  // The file input is hidden; its label acts as the button, also by keyboard.
  logoView.choose.addEventListener('keydown', (event) => {
    if (event.key !== 'Enter' && event.key !== ' ') return;
    event.preventDefault();
    if (!logoView.input.disabled) logoView.input.click();
  });
  logoView.remove.addEventListener('click', () => {
    if (!state.draft || state.logoJob) return;
    state.draft.practiceLogo = '';
    render();
    notify(TEXTS.logoRemoved, 'success');
  });
}

// Enter in the layout saves the layout, the form's submit the part that has
// the focus; a reload over loaded settings asks first.
function wireSaveAndReload(view, state, { saveSettings, load, dialog }) {
  const section = view.layout.section;
  view.layout.save.addEventListener('click', () => saveSettings('layout'));
  view.form.addEventListener('submit', (event) => {
    event.preventDefault();
    saveSettings(section.contains(document.activeElement) ? 'layout' : 'sender');
  });
  section.addEventListener('keydown', (event) => {
    if (event.key === 'Enter' && event.target instanceof HTMLInputElement && event.target.type === 'text') {
      event.preventDefault();
      saveSettings('layout');
    }
  });
  view.sender.reload.addEventListener('click', async () => {
    if (state.busy) return;
    if (state.doc) {
      let ok = false;
      try {
        ok = (await dialog()?.confirm({ title: 'Einstellungen neu laden?', message: 'Nicht gespeicherte Änderungen werden verworfen.', confirmLabel: 'Neu laden' })) === true;
      } catch { ok = false; }
      if (!ok) return;
    }
    load({ announce: true });
  });
}

// On the dashboard the module mounts itself once the bridge is there.
if (typeof window !== 'undefined' && window.KELVO && document.getElementById('email-settings')) {
  mountEmailSettings(document.getElementById('email-settings'), window.KELVO);
}
