// The contract documents of the service (terms of use and AVV template) as
// the central service reports them for the practice: one entry per kind with
// its version, and in the desktop shell the buttons that open the document
// and save its PDF through the native commands (which verify the fingerprint
// against the embedded version). Outside the shell: plain links.

// The central service's origin; contract URLs are this origin followed by
// "/contracts/<kind>/<version>". It must equal the origin the native table is
// built from (contracts/documents.json): a unit test holds the two together.
export const CENTRAL_SERVICE_ORIGIN = 'https://api.velquaris.de';

export const KNOWN_CONTRACT_VERSIONS = Object.freeze({
  terms: Object.freeze(['1.0', '1.1', '1.2']),
  avv: Object.freeze(['1.1', '1.2']),
});
const TEST_DOCUMENT_PATHS = Object.freeze({ terms: '/test-notices', avv: '/test-avv' });
const SHA256 = /^[0-9a-fA-F]{64}$/;

const TEXT = Object.freeze({
  unavailable: ': Dokumentfassung nicht verfügbar. Bitte den Status prüfen.',
  opening: 'Dokument im Standardbrowser öffnen …',
  opened: 'Öffnen im Standardbrowser angefordert. Sie können dort auch drucken.',
  choosing: 'Speicherort für die PDF auswählen …',
  cancelled: 'Speichern abgebrochen. Das Dokument bleibt verfügbar.',
  saved: 'PDF erfolgreich gespeichert.',
  changed: 'Die Dokumentfassung hat sich geändert. Bitte den Praxisstatus aktualisieren und die aktuelle Fassung öffnen.',
  exists: 'Die Datei existiert bereits und wurde nicht verändert. Bitte einen anderen Dateinamen wählen.',
  failed: 'Das Dokument konnte nicht geöffnet oder gespeichert werden. Bitte erneut versuchen; zum Öffnen muss ein Standardbrowser eingerichtet sein.',
  personal: 'Persönliche Praxis-AVV / PDF',
  personalNote: 'Die Vorlage enthält keine Praxisdaten und ist kein Annahmenachweis. Ihre angenommene Praxisfassung mit PDF finden Sie unter Datenschutz & AVV.',
});

const SHORT_NAMES = Object.freeze({ terms: 'Nutzungsbedingungen', avv: 'AVV' });
const LABELS = Object.freeze({
  production: Object.freeze({ terms: 'Nutzungsbedingungen', avv: 'AVV-Vertragsvorlage' }),
  sandbox: Object.freeze({ terms: 'Nicht bindende Testhinweise', avv: 'Datenschutz-Testhinweise (keine AVV)' }),
});

export const contractDocumentDefaults = Object.freeze({
  native: undefined, // default: the shell's invoke object exists
  shell: undefined, // default: window.KELVOShell
  isCurrent: () => true,
  onPersonalAvv: null,
  mode: 'production',
  kinds: Object.freeze(['terms', 'avv']),
});

/** Whether a record of the central service names a document this client can show for the kind. */
export function contractDocumentReady(record, kind, mode = 'production') {
  if (kind !== 'terms' && kind !== 'avv') return false;
  if (!record || typeof record !== 'object') return false;
  const { version, url, sha256 } = record;
  if (typeof version !== 'string' || version === '') return false;
  if (typeof sha256 !== 'string' || !SHA256.test(sha256)) return false;
  if (mode === 'sandbox') return url === CENTRAL_SERVICE_ORIGIN + TEST_DOCUMENT_PATHS[kind];
  if (mode !== 'production') return false;
  return KNOWN_CONTRACT_VERSIONS[kind].includes(version)
    && url === `${CENTRAL_SERVICE_ORIGIN}/contracts/${kind}/${version}`;
}

function errorText(error) {
  const text = String(error?.message ?? error ?? '');
  if (text.includes('contract_version_changed')) return TEXT.changed;
  if (text.includes('avv_destination_exists')) return TEXT.exists;
  return TEXT.failed;
}

function savedAnswer(result) {
  if (result && result.saved === false && result.fileName === null) return 'cancelled';
  if (result && result.saved === true && typeof result.fileName === 'string' && /\.pdf$/i.test(result.fileName)) return 'saved';
  throw new Error('contract_save_unconfirmed');
}

/** Replaces the element's content with the documents of `records` ({terms, avv}). */
export function renderContractDocuments(element, records, options = {}) {
  if (!element || typeof element.replaceChildren !== 'function') throw new Error('contract_documents_root_missing');
  const opts = { ...contractDocumentDefaults, ...options };
  const doc = element.ownerDocument;
  const view = doc.defaultView;
  const shell = opts.shell ?? view?.KELVOShell;
  const native = opts.native ?? Boolean(shell && typeof shell.invoke === 'function');
  const mode = opts.mode;
  const labels = LABELS[mode] ?? LABELS.production;
  // A class and a text over the page's element builder (icons.js), adopted
  // into the element's document.
  const make = (tag, className, text) => doc.adoptNode(view.KELVOUI.element(tag, { class: className || null, text }));

  const status = make('p', 'chart-help contract-document-status');
  status.setAttribute('role', 'status');
  status.setAttribute('aria-live', 'polite');
  const buttons = [];
  let busy = false;
  const live = () => element.isConnected && opts.isCurrent();
  const show = (text) => { if (live()) status.textContent = text; };
  const setBusy = (on) => {
    busy = on;
    for (const b of buttons) b.disabled = on;
  };
  // One action at a time, only while shown and current; late answers are dropped.
  const run = async (firstText, action) => {
    if (busy || !live()) return;
    setBusy(true);
    status.textContent = firstText;
    try {
      const text = await action();
      show(text);
    } catch (error) {
      show(errorText(error));
    } finally {
      setBusy(false);
    }
  };
  const button = (text, ariaLabel, onClick) => {
    const b = make('button', 'ghost-button', text);
    b.type = 'button';
    if (ariaLabel) b.setAttribute('aria-label', ariaLabel);
    b.addEventListener('click', onClick);
    buttons.push(b);
    return b;
  };

  const parts = [];
  for (const kind of opts.kinds) {
    const record = records?.[kind];
    if (!contractDocumentReady(record, kind, mode)) {
      parts.push(make('p', 'contract-document', `${SHORT_NAMES[kind] ?? kind}${TEXT.unavailable}`));
      continue;
    }
    const label = labels[kind];
    const entry = make('div', 'contract-document');
    entry.dataset.kind = kind;
    const actions = make('div', 'contract-document-actions');
    const title = `${label} · ${record.version}`;
    if (native) {
      actions.append(button(title, `${label} im Browser öffnen`, () => run(TEXT.opening, async () => {
        await shell.invoke('open_contract_document', { url: record.url });
        return TEXT.opened;
      })));
      if (mode !== 'sandbox') {
        actions.append(button('PDF speichern', `${label} als PDF speichern`, () => run(TEXT.choosing, async () => {
          const result = await shell.invoke('save_contract_pdf', { url: record.url, sha256: record.sha256 });
          return savedAnswer(result) === 'saved' ? TEXT.saved : TEXT.cancelled;
        })));
      }
    } else {
      const link = make('a', 'contract-document-link', title);
      link.href = record.url;
      link.target = '_blank';
      link.rel = 'noopener noreferrer';
      link.referrerPolicy = 'no-referrer';
      actions.append(link);
    }
    entry.append(actions);
    if (kind === 'avv' && mode !== 'sandbox' && typeof opts.onPersonalAvv === 'function') {
      actions.append(button(TEXT.personal, undefined, () => {
        if (!busy && live()) opts.onPersonalAvv();
      }));
      entry.append(make('p', 'chart-help', TEXT.personalNote));
    }
    parts.push(entry);
  }
  parts.push(status);
  element.replaceChildren(...parts);
  return element;
}
