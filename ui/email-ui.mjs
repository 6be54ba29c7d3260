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

  // Field helpers --------------------------------------------------------------
  let fieldCount = 0;
  function field(label, control, help) {
    control.id ||= `email-field-${++fieldCount}`;
    const caption = element('span', { class: 'email-field-label', text: label });
    const node = element('div', { class: 'email-field' }, element('label', { for: control.id }, caption), control,
      help ? element('p', { class: 'email-help', text: help }) : null);
    return { node, caption, control };
  }
  const input = (props) => element('input', { type: 'text', autocomplete: 'off', ...props });

  // Sender and route -------------------------------------------------------------
  const readonlyNotice = element('p', { class: 'email-readonly-notice', role: 'status', hidden: true });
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

  const reload = element('button', { type: 'button', class: 'ghost-button', text: 'Neu laden', 'aria-label': 'E-Mail-Einstellungen neu laden' });
  const saveSender = element('button', { type: 'submit', class: 'primary-button', text: 'Absender speichern' });
  const senderActions = element('div', { class: 'email-actions' }, reload, saveSender);
  const senderSection = element('section', { class: 'email-section email-sender', 'aria-labelledby': 'email-sender-title' },
    element('h3', { id: 'email-sender-title', text: 'Absender und Versandweg' }),
    element('p', { text: 'Velquaris-Adresse oder eigener Mailserver. Absender und Layout speichern Sie unabhängig voneinander.' }),
    routeGroup, senderName.node, replyTo.node, managedPanel, smtpPanel, senderActions);

  // Layout ------------------------------------------------------------------------
  const editor = (id, label, help) => {
    const area = element('textarea', { id, rows: 6, maxLength: 2000, spellcheck: false });
    const chips = mountPlaceholderChips({ area: 'mailLayout', fields: [area] });
    const node = element('div', { class: 'email-field email-layout-editor' },
      element('label', { for: id }, element('span', { class: 'email-field-label', text: label }), element('span', { class: 'ui-badge', text: 'Nur Text' })),
      element('p', { class: 'email-help', text: help }), area, chips.node);
    return { node, area, chips };
  };
  const header = editor('email-layout-header', 'Kopf', 'Wird oberhalb des Nachrichtentextes angezeigt.');
  const footer = editor('email-layout-footer', 'Fuß', 'Wird unterhalb des Nachrichtentextes angezeigt.');

  const themeSupport = element('p', { class: 'email-help' });
  const colourFields = COLOURS.map(([key, title]) => {
    const picker = element('input', { type: 'color', 'aria-label': `${title} auswählen` });
    const text = input({ maxLength: 7, placeholder: '#123456', 'aria-label': title });
    const error = element('p', { class: 'email-field-error', role: 'alert', hidden: true, text: `${title}: Bitte # und sechs Hex-Zeichen (0–9, A–F) eingeben.` });
    const node = element('div', { class: 'email-colour' }, element('span', { class: 'email-field-label', text: title }), picker, text, error);
    return { key, picker, text, error, node };
  });
  const font = field('Schrift in der Mail', element('select', {}, ...mailFontOptions.map((f) => element('option', { value: f.value, text: f.label }))));
  const contrast = element('p', { id: 'email-theme-contrast', class: 'email-contrast', role: 'status' });
  const themeReset = element('button', { type: 'button', class: 'ghost-button', text: 'Farben und Schrift zurücksetzen' });
  const themeBlock = element('div', { class: 'email-theme' },
    element('h4', { text: 'Farben und Schrift' }),
    element('p', { text: 'Gestalten Sie die Mail passend zu Ihrer Praxis. Änderungen erscheinen direkt in der Vorschau und werden mit „Layout speichern“ übernommen.' }),
    themeSupport, element('div', { class: 'email-theme-grid' }, ...colourFields.map((c) => c.node)), font.node, contrast, themeReset);

  const logoInput = element('input', { type: 'file', id: 'email-practice-logo', accept: LOGO_TYPES.join(','), class: 'email-logo-input' });
  const logoChoose = element('label', { for: 'email-practice-logo', class: 'ghost-button email-logo-choose', role: 'button', tabIndex: 0, text: 'Bild auswählen' });
  const logoImage = element('img', { class: 'email-logo-preview', alt: 'Vorschau des Praxislogos', hidden: true });
  const logoStatus = element('p', { class: 'email-logo-status', text: 'Noch kein Praxislogo ausgewählt.' });
  const logoRemove = element('button', { type: 'button', class: 'ghost-button', text: 'Logo entfernen' });
  const logoBlock = element('div', { class: 'email-logo' },
    element('h4', { text: 'Praxislogo im Kopf' }),
    element('p', { class: 'email-help', text: 'Optional: PNG, JPEG oder WebP bis 1 MiB. Das Logo wird automatisch auf maximal 1200 Pixel und eine mailtaugliche Größe komprimiert.' }),
    element('div', { class: 'email-logo-row' }, logoInput, logoChoose, logoImage, logoStatus, logoRemove),
    element('p', { class: 'email-help', text: 'Ihr Logo wird in der E-Mail-Vorlage gespeichert; der feste Velquaris-Hinweis bleibt erhalten.' }));

  const siteSelect = field('Betriebsstätte für Platzhalter', element('select', { id: 'email-layout-site' }),
    'Adresse, Telefon und E-Mail Ihrer Vorlage stammen von der ausgewählten Betriebsstätte.');

  const frame = element('iframe', { class: 'email-preview-frame', title: 'Lokale Vorschau des E-Mail-Layouts' });
  const previewStatus = element('p', { class: 'email-preview-status', role: 'status', hidden: true });
  const previewBlock = element('div', { class: 'email-preview' },
    element('h4', { text: 'Vorschau' }), element('p', { class: 'email-preview-title', text: 'So erscheint das Layout' }),
    element('p', { class: 'email-help', text: 'Ihre Änderungen erscheinen sofort. Die Vorschau bleibt lokal und lädt keine Inhalte aus dem Internet.' }),
    previewStatus, frame);

  const defaultReset = element('button', { type: 'button', class: 'ghost-button', text: 'Auf Standard zurücksetzen' });
  const defaultBlock = element('div', { class: 'email-default' },
    element('h4', { text: 'Standardlayout' }),
    element('p', { text: 'Der Standard verwendet alle verfügbaren Ortsdaten und lässt den festen Velquaris-Hinweis außerhalb des editierbaren Fußes.' }),
    element('pre', { class: 'email-default-text', text: displayForm(defaultMailLayout.header) }),
    element('pre', { class: 'email-default-text', text: displayForm(defaultMailLayout.footer) }),
    defaultReset);
  const saveLayout = element('button', { type: 'button', class: 'primary-button', text: 'Layout speichern' });
  const layoutState = element('p', { class: 'email-layout-state', role: 'status', text: 'Layout nicht geladen.' });
  const layoutSection = element('section', { class: 'email-section email-layout', 'aria-labelledby': 'email-layout-title' },
    element('h3', { id: 'email-layout-title', text: 'E-Mail-Layout' }),
    element('p', { class: 'email-kicker', text: 'Kopf und Fuß selbst gestalten' }),
    element('p', { text: 'Nur Text bleibt gut lesbar und sicher. Platzhalter werden beim Versand aus der ausgewählten Betriebsstätte gefüllt.' }),
    element('div', { class: 'email-layout-grid' },
      element('div', { class: 'email-layout-edit' }, header.node, footer.node, themeBlock, logoBlock, siteSelect.node, defaultBlock),
      previewBlock),
    element('p', { class: 'email-fixed-note' }, element('strong', { text: 'Fester Hinweis' }),
      ' „Mit Velquaris gesendet“ wird immer ergänzt und kann nicht entfernt werden.'),
    element('div', { class: 'email-actions' }, saveLayout, layoutState));

  const testButton = element('button', { type: 'button', class: 'primary-button' });
  const form = element('form', { class: 'email-settings-form', noValidate: true },
    readonlyNotice, senderSection, layoutSection,
    element('p', { class: 'email-test-note', text: 'Testmails werden erst nach Ihrer Bestätigung gesendet.' }));
  host.replaceChildren(form);

  const delivery = mountMailDelivery({
    api: bridge, form, test: testButton, actions: senderActions, managedPanel,
    setStatus: (text, type) => notify(text, type), dialog: opts.dialog, storage: opts.storage,
  });

  // State ---------------------------------------------------------------------------
  let epoch = 0;
  let doc = null;
  let layoutKey = 'layout';
  let profile = null; // {groupName, sites}
  let route = 'kelvo';
  let draft = null; // {header, footer, siteId, practiceLogo, theme: {colour fields as typed, font}}
  let lastValidTheme = { ...defaultMailTheme };
  let baseLayout = '';
  let baseSender = '';
  let clearPassword = false;
  let logoJob = null;
  let busy = null; // 'sender' | 'layout'
  // A save whose reply was lost or unreadable: {part, version, body, kept}.
  // Saving stays off until the next read tells whether it landed.
  let unclear = null;
  let loadedFor = null;
  let lastPreview = '';
  let waitingForTab = false;

  const themeOffered = () => doc?.emailTheme === true;
  const capability = () => practiceCapability(bridge, 'email');
  const writable = () => capability().state === 'available';
  const siteScoped = () => bridge.siteSettings !== undefined;
  const sites = () => profile?.sites ?? [];
  const defaultSiteId = () => profile?.defaultSiteId ?? '';

  function senderValues() {
    return {
      route, clearPassword,
      senderName: senderName.control.value, replyTo: replyTo.control.value, prefix: prefix.control.value,
      host: smtpHost.control.value, port: smtpPort.control.value, username: smtpUser.control.value, fromAddress: smtpFrom.control.value,
    };
  }
  const layoutValue = () => JSON.stringify(draft ? {
    header: draft.header, footer: draft.footer, siteId: draft.siteId, practiceLogo: draft.practiceLogo,
    theme: themeOffered() ? draft.theme : null,
  } : null);
  const senderChanged = () => !!doc && (JSON.stringify(senderValues()) !== baseSender || password.control.value !== '');
  const layoutChanged = () => !!doc && layoutValue() !== baseLayout;
  const themeCheck = () => checkTheme(draft?.theme ?? defaultMailTheme);

  // Filling -------------------------------------------------------------------------
  function fillSender(d) {
    route = d.mode === 'smtp' ? 'smtp' : 'kelvo';
    senderName.control.value = typeof d.senderName === 'string' ? d.senderName : '';
    replyTo.control.value = typeof d.replyTo === 'string' ? d.replyTo : '';
    prefix.control.value = typeof d.prefix === 'string' ? d.prefix : '';
    const smtp = d.smtp && typeof d.smtp === 'object' ? d.smtp : {};
    smtpHost.control.value = typeof smtp.host === 'string' ? smtp.host : '';
    smtpPort.control.value = String(smtp.port) === '465' ? '465' : '587';
    smtpUser.control.value = typeof smtp.username === 'string' ? smtp.username : '';
    smtpFrom.control.value = typeof smtp.fromAddress === 'string' ? smtp.fromAddress : '';
    password.control.value = '';
    clearPassword = false;
  }

  function storedLayout(d) {
    const raw = d.mailLayout !== undefined ? d.mailLayout : d.layout;
    return raw && typeof raw === 'object' ? raw : {};
  }

  function draftFrom(raw) {
    const offered = new Set(sites().map((s) => s.id));
    const siteId = typeof raw.siteId === 'string' ? raw.siteId : typeof raw.site_id === 'string' ? raw.site_id : '';
    let theme = { ...defaultMailTheme };
    if (themeOffered() && raw.theme && typeof raw.theme === 'object') {
      const given = { ...defaultMailTheme, ...raw.theme };
      if (checkTheme(given).valid && mailFontOptions.some((f) => f.value === given.font)) {
        theme = Object.fromEntries(Object.keys(defaultMailTheme).map((k) => [k, k === 'font' ? given.font : given[k].toLowerCase()]));
      }
    }
    return {
      header: typeof raw.header === 'string' ? raw.header : defaultMailLayout.header,
      footer: typeof raw.footer === 'string' ? raw.footer : defaultMailLayout.footer,
      siteId: offered.has(siteId) ? siteId : defaultSiteId(),
      // Only an image data URL of an allowed type ever becomes an image
      // source; anything else the connector holds shows no logo.
      practiceLogo: validPracticeLogo(raw.practiceLogo) ? raw.practiceLogo : '',
      practiceLogoInvalid: raw.practiceLogo !== undefined && raw.practiceLogo !== null && !validPracticeLogo(raw.practiceLogo),
      theme,
    };
  }

  function showDraft() {
    header.area.value = draft ? displayForm(draft.header) : '';
    footer.area.value = draft ? displayForm(draft.footer) : '';
    for (const c of colourFields) {
      const value = draft?.theme[c.key] ?? defaultMailTheme[c.key];
      c.text.value = value;
      if (COLOUR.test(value)) c.picker.value = value.toLowerCase();
    }
    font.control.value = draft?.theme.font ?? defaultMailTheme.font;
    siteSelect.control.replaceChildren(...(sites().length
      ? sites().map((s) => element('option', { value: s.id, text: `${s.name || 'Betriebsstätte'}${s.bsnr ? ` · BSNR ${s.bsnr}` : ''}` }))
      : [element('option', { value: '', disabled: true, text: 'Keine verfügbaren Betriebsstätten vom Server geladen' })]));
    siteSelect.control.value = draft?.siteId ?? '';
  }

  function takeDocument(d) {
    doc = d;
    layoutKey = d.mailLayout !== undefined ? 'mailLayout' : 'layout';
    baseSender = JSON.stringify(senderValues());
  }

  function fill(d) {
    fillSender(d);
    takeDocument(d);
    draft = draftFrom(storedLayout(d));
    lastValidTheme = { ...draft.theme };
    baseLayout = layoutValue();
    showDraft();
    afterFill();
  }

  // After every fill the delivery part takes the document. Edits of the other
  // part that survive a save count as unsaved for it too.
  function afterFill() {
    render();
    form.dispatchEvent(new CustomEvent('mail-settings-loaded', { detail: doc }));
    if (senderChanged() || layoutChanged()) form.dispatchEvent(new Event('change'));
  }

  function clearAll({ keepTest = false } = {}) {
    doc = null;
    profile = null;
    draft = null;
    logoJob = null;
    busy = null;
    baseLayout = '';
    baseSender = '';
    fillSender({});
    showDraft();
    frame.removeAttribute('srcdoc');
    lastPreview = '';
    opts.dismiss('email');
    delivery.reset({ keepTest });
    render();
  }

  // Rendering -----------------------------------------------------------------------
  function render() {
    const loaded = !!doc;
    const cap = capability();
    const reason = cap.state === 'available' ? '' : practiceCapabilityReason(cap, 'E-Mail-Einstellungen');
    patch(readonlyNotice, { hidden: !reason, text: reason });
    const locked = !loaded || !!busy || !writable();
    for (const b of routeButtons) patch(b, { 'aria-pressed': String(b.dataset.route === route), disabled: locked });
    patch(managedPanel, { hidden: route !== 'kelvo' });
    patch(smtpPanel, { hidden: route !== 'smtp' });
    patch(replyTo.caption, { text: route === 'kelvo' ? 'Antwortadresse Ihrer Praxis' : 'Antwortadresse Ihrer Praxis (optional)' });
    patch(replyTo.control, { required: route === 'kelvo' });
    for (const control of [senderName.control, replyTo.control, prefix.control, smtpHost.control, smtpPort.control,
      smtpUser.control, smtpFrom.control, password.control, header.area, footer.area, siteSelect.control]) patch(control, { disabled: locked });
    header.chips.setDisabled(locked);
    footer.chips.setDisabled(locked);
    const hasPassword = doc?.hasPassword === true;
    patch(passwordHelp, {
      text: clearPassword ? 'Das gespeicherte Passwort wird beim Speichern entfernt.'
        : hasPassword ? 'Passwort gespeichert. Leer lassen, um es unverändert zu behalten.' : 'Noch kein SMTP-Passwort gespeichert.',
    });
    patch(passwordRemove, {
      hidden: !hasPassword, text: clearPassword ? 'Entfernen zurücknehmen' : 'Gespeichertes Passwort entfernen', disabled: locked,
    });

    const offered = themeOffered();
    patch(themeSupport, {
      text: offered || !loaded ? 'Farben als # plus sechs Hex-Zeichen. Die Schrift gilt nur für die Mail.'
        : 'Eigene Farben und Schrift sind gerade nicht verfügbar. Bitte wenden Sie sich an Ihren Administrator. Kopf, Fuß, Logo und Betriebsstätte bleiben bearbeitbar.',
    });
    const check = themeCheck();
    for (const c of colourFields) {
      const bad = offered && check.invalid.includes(c.key);
      patch(c.error, { hidden: !bad });
      patch(c.text, { 'aria-invalid': String(bad), disabled: locked || !offered });
      patch(c.picker, { disabled: locked || !offered });
    }
    patch(font.control, { disabled: locked || !offered });
    patch(themeReset, { disabled: locked || !offered });
    patch(contrast, { hidden: !offered || !loaded, text: offered && loaded ? check.text : '', 'data-tone': check.ok ? 'success' : 'error' });

    const logo = draft?.practiceLogo ?? '';
    patch(logoImage, { hidden: !logo, src: logo || null });
    patch(logoStatus, {
      text: logo ? 'Praxislogo ausgewählt.' : draft?.practiceLogoInvalid ? STORED_LOGO_INVALID : 'Noch kein Praxislogo ausgewählt.',
    });
    const logoLocked = locked || !!logoJob;
    patch(logoInput, { disabled: logoLocked });
    patch(logoChoose, { 'aria-disabled': String(logoLocked) });
    patch(logoRemove, { hidden: !logo, disabled: logoLocked });

    patch(reload, { disabled: !!busy });
    patch(saveSender, { disabled: locked || !!unclear || !senderChanged(), text: busy === 'sender' ? 'Wird gespeichert …' : 'Absender speichern' });
    renderLayoutState(locked, offered, check);
    renderPreview();
    delivery.render();
  }

  // What the layout draft decides besides the preview: the reset to the
  // standard layout, "Layout speichern" and the save state line.
  function renderLayoutState(locked, offered, check) {
    const loaded = !!doc;
    const isDefault = !!draft && draft.header === defaultMailLayout.header && draft.footer === defaultMailLayout.footer
      && !draft.practiceLogo && draft.siteId === defaultSiteId() && JSON.stringify(draft.theme) === JSON.stringify(defaultMailTheme);
    patch(defaultReset, {
      disabled: locked || isDefault,
      title: isDefault ? 'Das Standardlayout ist bereits aktiv' : 'Kopf, Fuß, Logo, Farben und Schrift auf Standard zurücksetzen',
    });
    const layoutDirty = layoutChanged();
    patch(saveLayout, { disabled: locked || !!unclear || !layoutDirty || (offered && !check.ok), text: busy === 'layout' ? 'Wird gespeichert …' : 'Layout speichern' });
    patch(layoutState, {
      text: !loaded ? 'Layout nicht geladen.' : busy ? 'Einstellungen werden gespeichert …'
        : layoutDirty ? 'Ungespeicherte Layoutänderungen.' : 'Layout gespeichert.',
    });
  }

  // A keystroke in "Kopf" or "Fuß" changes only the draft's text: its save
  // state and the preview, nothing else of the panel (the delivery part
  // hears the input itself). The preview follows every keystroke.
  function renderDraftText() {
    renderLayoutState(!doc || !!busy || !writable(), themeOffered(), themeCheck());
    renderPreview();
  }

  function previewSender() {
    if (siteScoped() && doc?.site) return siteMailSender(doc.site) || 'Ihre Praxis';
    return senderName.control.value.trim() || prefix.control.value.trim() || 'Ihre Praxis';
  }

  function renderPreview() {
    if (!doc || !draft) return;
    const check = themeCheck();
    if (check.valid) lastValidTheme = { ...draft.theme };
    const site = sites().find((s) => s.id === draft.siteId) ?? null;
    try {
      const { html } = renderPracticeMailPreview({
        subject: 'Ihre Velquaris-Testmail', text: PREVIEW_TEXT, senderName: previewSender(),
        layout: {
          header: draft.header, footer: draft.footer, siteId: draft.siteId, practiceLogo: draft.practiceLogo,
          theme: themeOffered() ? lastValidTheme : defaultMailTheme,
        },
        layoutValues: siteLayoutValues(site, profile?.groupName),
      });
      if (html !== lastPreview) {
        lastPreview = html;
        showPreviewFrame(frame, html);
      }
      patch(previewStatus, { hidden: true });
    } catch {
      patch(previewStatus, { hidden: false, text: TEXTS.previewFailed });
    }
  }

  // Loading -------------------------------------------------------------------------
  function profileFrom(reply) {
    const groupId = bridge.actor?.groupId;
    const groups = Array.isArray(reply?.groups) ? reply.groups : [];
    const group = groups.find((g) => g && g.id === groupId) ?? null;
    const allowed = Array.isArray(group?.site_ids) ? new Set(group.site_ids) : null;
    const list = (Array.isArray(reply?.sites) ? reply.sites : [])
      .filter((s) => s && typeof s.id === 'string' && (!allowed || allowed.has(s.id)));
    const billing = list.find((s) => s.id === group?.billing_site_id);
    return { groupName: typeof group?.name === 'string' ? group.name : '', sites: list, defaultSiteId: (billing ?? list[0])?.id ?? '' };
  }

  function mayLoad() {
    const tab = document.getElementById('settings-tab-email');
    waitingForTab = !!tab && tab.hidden;
    return bridge.native === true && !!bridge.actor?.groupId && !waitingForTab;
  }

  async function load({ announce = false } = {}) {
    const mine = ++epoch;
    // A reload for the same user keeps an open test mail; another user's does not.
    clearAll({ keepTest: loadedFor !== null && loadedFor === bridge.actor });
    if (!mayLoad()) return false;
    const who = bridge.actor;
    const scoped = siteScoped();
    try {
      const [settings, practice] = await Promise.all([
        bridge.request(SETTINGS_PATH, null),
        scoped ? Promise.resolve(null) : bridge.request(PROFILE_PATH, null),
      ]);
      if (mine !== epoch || who !== bridge.actor) return false;
      if (!settings || typeof settings !== 'object' || !Number.isSafeInteger(settings.version)) throw new Error('email_settings_invalid');
      if (scoped) {
        const ctx = bridge.practiceContext;
        const site = settings.site && typeof settings.site === 'object' ? settings.site : null;
        if (!ctx?.site || !site || site.id !== ctx.site.id || settings.bsnr !== ctx.bsnr || siteScoped() !== scoped) {
          throw new Error('email_site_scope_invalid');
        }
        profile = { groupName: typeof site.practiceName === 'string' ? site.practiceName : '', sites: [site], defaultSiteId: site.id };
      } else {
        profile = profileFrom(practice);
      }
      if (loadedFor !== null && loadedFor !== who) unclear = null;
      loadedFor = who;
      fill(settings);
      if (unclear) settleUnclear(settings);
      else if (announce) notify(TEXTS.reloaded, 'success');
      return true;
    } catch {
      if (mine !== epoch) return false;
      clearAll();
      // With e-mail unavailable the notice above the form already says why.
      if (capability().state !== 'unavailable') notify(TEXTS.unavailable, 'error');
      return false;
    }
  }

  // Whether the document the connector now holds carries the unclear save:
  // a newer version whose saved part equals what was sent. Said once.
  function settleUnclear(settings) {
    const { part, version, body, kept } = unclear;
    unclear = null;
    const same = (a, b) => JSON.stringify(a ?? null) === JSON.stringify(b ?? null);
    const smtpOf = (d) => (d.smtp && typeof d.smtp === 'object'
      ? { host: d.smtp.host, port: Number(d.smtp.port), username: d.smtp.username, fromAddress: d.smtp.fromAddress } : null);
    const layoutOf = (raw) => ({ header: raw.header, footer: raw.footer, siteId: raw.siteId ?? raw.site_id, practiceLogo: raw.practiceLogo ?? '' });
    const landed = settings.version > version && (part === 'sender'
      ? same([settings.mode, settings.senderName, settings.replyTo], [body.mode, body.senderName, body.replyTo])
        && (body.mode !== 'smtp' || same(smtpOf(settings), body.smtp))
      : same(layoutOf(storedLayout(settings)), layoutOf(body[layoutKey])));
    if (landed) {
      notify(part === 'layout' ? 'Das E-Mail-Layout wurde gespeichert.' : 'Absender und Versandweg wurden gespeichert.', 'success');
      return;
    }
    if (part === 'layout') {
      draft = kept.draft;
      showDraft();
    } else putBackSender(kept.sender);
    render();
    notify(WRITE_NOT_ARRIVED_TEXT, 'warning');
  }

  // Saving --------------------------------------------------------------------------
  async function saveSettings(part) {
    if (busy || unclear || !doc || !writable() || loadedFor !== bridge.actor) return false;
    if (part === 'sender' ? saveSender.disabled : saveLayout.disabled) return false;
    if (part === 'sender' && route === 'kelvo' && !replyTo.control.value.trim()) {
      notify(TEXTS.replyRequired, 'error');
      replyTo.control.focus();
      return false;
    }
    if (part === 'layout' && themeOffered()) {
      const check = themeCheck();
      if (!check.ok) { notify(check.text, 'error'); return false; }
    }
    const mine = epoch;
    const stored = doc;
    const smtpStored = stored.smtp && typeof stored.smtp === 'object' ? stored.smtp : { host: '', port: 587, username: '', fromAddress: '' };
    const keptSender = senderValues();
    const keptDraft = draft;
    const ownServer = part === 'sender' && route === 'smtp';
    const body = {
      version: stored.version,
      mode: part === 'sender' ? route : stored.mode,
      prefix: part === 'sender' && route === 'kelvo' ? prefix.control.value.trim() : stored.prefix ?? '',
      senderName: part === 'sender' ? senderName.control.value.trim() : stored.senderName ?? '',
      replyTo: part === 'sender' ? replyTo.control.value.trim() : stored.replyTo ?? '',
      smtp: ownServer ? {
        host: smtpHost.control.value.trim(), port: Number(smtpPort.control.value), username: smtpUser.control.value.trim(),
        fromAddress: smtpFrom.control.value.trim(),
      } : smtpStored,
      password: ownServer ? password.control.value : '',
      clearPassword: ownServer && clearPassword,
    };
    if (part === 'layout') {
      body[layoutKey] = {
        header: draft.header, footer: draft.footer, siteId: draft.siteId, practiceLogo: draft.practiceLogo,
        ...(themeOffered() ? { theme: { ...draft.theme, ...Object.fromEntries(COLOURS.map(([k]) => [k, draft.theme[k].toLowerCase()])) } } : {}),
      };
    } else {
      // The stored layout goes back as it is: a site no longer offered or a
      // theme this view would not accept is the connector's to judge, not a
      // reason to overwrite it with defaults on a sender save.
      const raw = storedLayout(stored);
      const { theme, ...rest } = Object.keys(raw).length ? raw
        : { ...defaultMailLayout, siteId: defaultSiteId(), practiceLogo: '', theme: undefined };
      body[layoutKey] = { ...rest, ...(themeOffered() && theme !== undefined ? { theme } : {}) };
    }
    busy = part;
    render();
    notify(part === 'layout' ? 'Layout wird gespeichert …' : 'Absender wird gespeichert …', 'loading');
    let reply;
    try {
      reply = await bridge.request(SETTINGS_PATH, body);
    } catch (error) {
      if (mine === epoch) {
        password.control.value = '';
        busy = null;
        const text = String(error?.message ?? error ?? '');
        const localOnly = text.includes('SMTP-Passwort bitte direkt am Server') || text === 'email_secret_local_only';
        if (!localOnly && isUnclearWrite(error)) markUnclear(part, body, keptSender, keptDraft);
        render();
        notify(localOnly ? TEXTS.localOnly : unclear ? UNCLEAR_WRITE_TEXT : TEXTS.notSaved, 'error');
      }
      return false;
    } finally {
      delete body.password;
    }
    if (mine !== epoch) return false;
    busy = null;
    if (!reply || typeof reply !== 'object' || !Number.isSafeInteger(reply.version)) {
      // The post was delivered; a reply that cannot be read may hide a save.
      password.control.value = '';
      markUnclear(part, body, keptSender, keptDraft);
      render();
      notify(UNCLEAR_WRITE_TEXT, 'error');
      return false;
    }
    // The reply is the document now; the other part's edits go back in.
    if (part === 'layout') {
      const typed = password.control.value;
      fillSender(reply);
      takeDocument(reply);
      draft = draftFrom(storedLayout(reply));
      lastValidTheme = { ...draft.theme };
      baseLayout = layoutValue();
      putBackSender(keptSender);
      password.control.value = typed;
    } else {
      fillSender(reply);
      takeDocument(reply);
      draft = draftFrom(storedLayout(reply));
      baseLayout = layoutValue();
      draft = keptDraft;
    }
    showDraft();
    afterFill();
    const others = part === 'layout' ? senderChanged() : layoutChanged();
    opts.dismiss('email');
    await Promise.resolve(opts.dialog()?.saved?.({
      title: part === 'layout' ? 'E-Mail-Layout gespeichert' : 'E-Mail-Absender gespeichert',
      message: part === 'layout' ? 'Das E-Mail-Layout wurde gespeichert.' : 'Absender und Versandweg wurden gespeichert.',
      detail: others ? 'Ihre weiteren ungespeicherten Änderungen bleiben erhalten.' : 'Speichern versendet keine Nachricht.',
    })).catch(() => {});
    if (part === 'sender' && mine === epoch) {
      try {
        await delivery.afterSave();
      } catch {
        if (mine === epoch) notify(TEXTS.statusAfterSave, 'warning');
      }
    }
    return true;
  }

  function markUnclear(part, body, sender, kept) {
    const { password: _secret, ...sent } = body;
    unclear = { part, version: body.version, body: sent, kept: { sender: { ...sender, clearPassword: false }, draft: kept } };
  }

  function putBackSender(kept) {
    route = kept.route;
    clearPassword = kept.clearPassword;
    senderName.control.value = kept.senderName;
    replyTo.control.value = kept.replyTo;
    prefix.control.value = kept.prefix;
    smtpHost.control.value = kept.host;
    smtpPort.control.value = kept.port;
    smtpUser.control.value = kept.username;
    smtpFrom.control.value = kept.fromAddress;
  }

  // Logo ------------------------------------------------------------------------------
  async function takeLogo(file) {
    if (!file || !draft || logoJob) return;
    if (!LOGO_TYPES.includes(file.type) || file.size > PRACTICE_LOGO_UPLOAD_MAX_BYTES) {
      notify(TEXTS.logoRefused, 'error');
      return;
    }
    const job = {};
    logoJob = job;
    const mine = epoch;
    const who = bridge.actor;
    const site = draft.siteId;
    const target = draft;
    render();
    notify(TEXTS.logoWorking, 'loading');
    try {
      const logo = await opts.normalizeLogo(file);
      if (logoJob !== job || mine !== epoch || who !== bridge.actor || draft !== target || draft.siteId !== site) return;
      draft.practiceLogo = logo.dataUrl;
      notify(`Praxislogo optimiert (${Math.round(logo.bytes / 1024)} KiB). Bitte speichern.`, 'success');
    } catch (error) {
      if (logoJob !== job || mine !== epoch) return;
      const code = String(error?.message ?? '');
      notify(LOGO_ERRORS[code] ?? 'Das Logo konnte nicht verarbeitet werden. Bitte PNG, JPEG oder WebP verwenden.', 'error');
    } finally {
      if (logoJob === job) logoJob = null;
      render();
    }
  }

  // Events --------------------------------------------------------------------------
  for (const b of routeButtons) {
    b.addEventListener('click', () => {
      if (b.disabled) return;
      route = b.dataset.route;
      render();
      if (route === 'smtp') smtpHost.control.focus(); else prefix.control.focus();
    });
  }
  for (const control of [senderName.control, replyTo.control, prefix.control, smtpHost.control, smtpUser.control, smtpFrom.control]) {
    control.addEventListener('input', () => render());
  }
  smtpPort.control.addEventListener('change', () => render());
  password.control.addEventListener('input', () => {
    if (password.control.value) clearPassword = false;
    render();
  });
  passwordRemove.addEventListener('click', () => {
    clearPassword = !clearPassword;
    if (clearPassword) password.control.value = '';
    render();
  });
  header.area.addEventListener('input', () => { if (draft) { draft.header = wireForm(header.area.value); renderDraftText(); } });
  footer.area.addEventListener('input', () => { if (draft) { draft.footer = wireForm(footer.area.value); renderDraftText(); } });
  siteSelect.control.addEventListener('change', () => { if (draft) { draft.siteId = siteSelect.control.value; render(); } });
  for (const c of colourFields) {
    c.picker.addEventListener('input', () => {
      if (!draft) return;
      draft.theme[c.key] = c.picker.value.toLowerCase();
      c.text.value = draft.theme[c.key];
      render();
    });
    c.text.addEventListener('input', () => {
      if (!draft) return;
      draft.theme[c.key] = c.text.value.trim();
      if (COLOUR.test(draft.theme[c.key])) c.picker.value = draft.theme[c.key].toLowerCase();
      render();
    });
  }
  font.control.addEventListener('change', () => { if (draft) { draft.theme.font = font.control.value; render(); } });
  themeReset.addEventListener('click', () => {
    if (!draft) return;
    draft.theme = { ...defaultMailTheme };
    showDraft();
    render();
  });
  logoInput.addEventListener('change', () => {
    const file = logoInput.files?.[0];
    logoInput.value = '';
    takeLogo(file);
  });
  logoChoose.addEventListener('keydown', (event) => {
    if (event.key !== 'Enter' && event.key !== ' ') return;
    event.preventDefault();
    if (!logoInput.disabled) logoInput.click();
  });
  logoRemove.addEventListener('click', () => {
    if (!draft || logoJob) return;
    draft.practiceLogo = '';
    render();
    notify(TEXTS.logoRemoved, 'success');
  });
  defaultReset.addEventListener('click', () => {
    if (!draft) return;
    logoJob = null;
    draft = { ...defaultMailLayout, siteId: defaultSiteId(), practiceLogo: '', theme: { ...defaultMailTheme } };
    showDraft();
    render();
    notify(TEXTS.defaultRestored, 'success');
  });
  saveLayout.addEventListener('click', () => saveSettings('layout'));
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    saveSettings(layoutSection.contains(document.activeElement) ? 'layout' : 'sender');
  });
  layoutSection.addEventListener('keydown', (event) => {
    if (event.key === 'Enter' && event.target instanceof HTMLInputElement && event.target.type === 'text') {
      event.preventDefault();
      saveSettings('layout');
    }
  });
  reload.addEventListener('click', async () => {
    if (busy) return;
    if (doc) {
      let ok = false;
      try {
        ok = (await opts.dialog()?.confirm({ title: 'Einstellungen neu laden?', message: 'Nicht gespeicherte Änderungen werden verworfen.', confirmLabel: 'Neu laden' })) === true;
      } catch { ok = false; }
      if (!ok) return;
    }
    load({ announce: true });
  });

  bridge.onConnection?.(() => {
    epoch += 1;
    unclear = null;
    clearAll();
  });
  opts.drafts()?.register?.('email', () => !!busy || !!unclear || (!!doc && (layoutChanged() || senderChanged())));
  // The tab may be hidden at start; the panel loads when it is first shown.
  const tab = document.getElementById('settings-tab-email');
  if (tab && typeof MutationObserver === 'function') {
    new MutationObserver(() => { if (!tab.hidden && waitingForTab) load(); }).observe(tab, { attributes: true, attributeFilter: ['hidden'] });
  }
  render();
  Promise.resolve(bridge.ready).then(() => load(), () => load());

  return { load, saveSettings, get document() { return doc; } };
}

// On the dashboard the module mounts itself once the bridge is there.
if (typeof window !== 'undefined' && window.KELVO && document.getElementById('email-settings')) {
  mountEmailSettings(document.getElementById('email-settings'), window.KELVO);
}
