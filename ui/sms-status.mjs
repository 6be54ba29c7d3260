// The SMS reading of the practice: what `/v1/zanto/sms/options` says about
// direct SMS, and the texts for its reasons. The credit view's channel panel,
// the overview's status callout and the overview cockpit share this reading.

export const SMS_OPTIONS_PATH = '/v1/zanto/sms/options';

const bool = (v) => (typeof v === 'boolean' ? v : null);

/** The four fields of the reading from a reply; a missing or odd reply gives all null. */
export function smsReadingOf(reply) {
  const r = reply !== null && typeof reply === 'object' && !Array.isArray(reply) ? reply : {};
  return Object.freeze({
    smsEnabled: bool(r.smsDispatchEnabled) ?? bool(r.enabled),
    smsReason: typeof r.reason === 'string' ? r.reason : null,
    smsAvailable: bool(r.available),
    smsEffective: bool(r.effective) ?? bool(r.enabled),
  });
}

/** Reads the SMS options through the bridge; a failed request gives the reading with all four null. */
export async function readSmsStatus(api) {
  try {
    return smsReadingOf(await api.request(SMS_OPTIONS_PATH));
  } catch {
    return smsReadingOf(null);
  }
}

const REASONS = Object.freeze({
  production_access_unavailable: ['Praxiszugang nicht erreichbar',
    'Verbindung prüfen und neu laden. Nach einem Serverwechsel den bestehenden Praxiszugang per E-Mail-Code bestätigen.'],
  production_account_unavailable: ['SMS-Konto fehlt',
    'Für diese Praxis ist noch kein gültiges SMS-Konto bestätigt. Bitte wenden Sie sich an Ihren Administrator.'],
  production_avv_required: ['AVV-Bestätigung fehlt',
    'Unter Einstellungen → Datenschutz & AVV die aktuelle AVV bestätigen und danach den Status neu laden.'],
  sms_sender_required: ['SMS-Absender fehlt',
    'Für diese Praxis ist noch kein gültiger SMS-Absender gespeichert. Unter Einstellungen → SMS den Absender festlegen und anschließend den Status neu laden.'],
  sms_dispatch_status_changed: ['SMS-Status zwischenzeitlich geändert',
    'Die Versandvoraussetzungen haben sich während der Prüfung geändert. Status neu laden und den aktuellen Grund prüfen.'],
  sms_dispatch_paused: ['SMS-Versand pausiert',
    'Der SMS-Versand ist für diese Praxis an allen Arbeitsplätzen pausiert. Das betrifft auch automatische SMS und Rechnungspasswörter per SMS. E-Mail bleibt unverändert.'],
  production_dispatch_disabled: ['SMS-Versand noch nicht aktiviert',
    'Unter Einstellungen → SMS den Versand für diese Praxis bewusst einschalten. Fehlt eine Voraussetzung, zeigt die Prüfung den genauen Grund. E-Mail bleibt unverändert.'],
  production_source_unverified: ['SMS-Quelle noch nicht bestätigt',
    'Die Zanto-Quellenbindung für SMS ist noch nicht verifiziert. die Quellenprüfung ist separat erforderlich.'],
  production_credential_unavailable: ['SMS-Versandzugang nicht verfügbar',
    'Der gebundene produktive SMS-Versandzugang ist derzeit nicht verfügbar. Verbindung und Freigabe müssen geprüft werden.'],
  production_credential_invalid: ['SMS-Versandzugang ungültig',
    'Der gebundene produktive SMS-Versandzugang ist ungültig. Den Zugang durch die Administration prüfen lassen und anschließend den Status neu laden.'],
  patient_group_mapping_unavailable: ['Patientenzuordnung zur Praxis nicht bestätigt',
    'Die sichere Zuordnung von Patienten zu dieser Praxis ist nicht verfügbar. Das bestätigt keine globale Versandpause.'],
});
const UNKNOWN_REASON = ['SMS-Bereitschaft nicht bestätigt',
  'Die SMS-Bereitschaft ist derzeit nicht bestätigt. Bitte den Status prüfen. Falls der Grund weiter unklar bleibt, wenden Sie sich an Ihren Administrator. Das bestätigt keine globale Versandpause.'];

/** Title and text for an SMS reason code; unknown codes get the cautious default. */
export function smsDispatchStatus(reason) {
  const [title, text] = Object.hasOwn(REASONS, reason ?? '') ? REASONS[reason] : UNKNOWN_REASON;
  return { title, text };
}

/** The overview's status callout for a reading (or null when none exists yet). */
export function practiceOverviewStatus(reading) {
  if (!reading) {
    return { state: 'unknown', title: 'Praxisstatus noch nicht bestätigt', text: 'Es wurde keine Versandfreigabe geändert.' };
  }
  const { smsEnabled, smsEffective, smsAvailable, smsReason } = reading;
  if (smsEnabled === true && smsEffective === false) {
    return { state: 'pending', title: 'SMS-Schalter eingeschaltet', text: smsDispatchStatus(smsReason).text };
  }
  if (smsEnabled === false || smsAvailable === false) return { state: 'disabled', ...smsDispatchStatus(smsReason) };
  if (smsEnabled === true || smsEffective === true || smsAvailable === true) {
    return {
      state: 'enabled', title: 'SMS-Versand aktiv',
      text: 'Der einzelne SMS-Versand prüft weiterhin Empfänger, Einwilligung und verfügbares Guthaben. Dies ist keine Freigabe für E-Mail oder automatische Erinnerungen und kein Zustellnachweis.',
    };
  }
  return {
    state: 'unknown', title: 'SMS-Status nicht bestätigt',
    text: 'Der SMS-Status konnte noch nicht bestätigt werden. dieser Hinweis bestätigt keine Versandfreigabe.',
  };
}
