/*
 * Turns a connector's failed reply into the one string shown or handled by the page. reply_code
 * takes the error code out of the body, and map_error_reply picks the family of the request path
 * and applies that family's rules: a special function if it has one, then a rule for the status,
 * then codes passed unchanged, then codes replaced by another string, and at last a fallback. The
 * rules are constant tables, so there is no state to guard. Unlisted codes do not reach the
 * caller, which makes adding a code to the right set part of introducing it.
 */
#include "connector/errors.hpp"

#include <array>
#include <span>

#include "connector/allowlist.hpp"
#include "platform/json.hpp"

namespace connector {
namespace {

using Codes = std::span<const std::string_view>;
// Both views point at string literals in the tables below, so they stay valid for the whole run.
// The text may be a German sentence or another code, depending on the table.
struct Replacement {
    std::string_view code;
    std::string_view text;
};
using Replacements = std::span<const Replacement>;

// ---- code sets ----------------------------------------------------------------

constexpr std::string_view kConsent[] = {"consent_denied", "consent_missing", "consent_review_required",
                                         "consent_value_invalid"};

// Passed through for e-mail status and e-mail actions, and also the set behind email_error_code.
// The e-mail history and recall e-mail families leave this set out, so there mail_login_required
// becomes its sentence from kMailTexts instead of staying a code.
constexpr std::string_view kEmail[] = {
    "mail_input_invalid", "mail_request_invalid", "mail_request_fields_invalid", "mail_prefix_invalid",
    "mail_recipient_invalid", "mail_test_invalid", "mail_layout_invalid", "mail_layout_values_invalid",
    "mail_id_invalid", "mail_logo_invalid", "mail_reply_to_required", "mail_id_conflict", "mail_busy",
    "mail_login_required", "mail_prefix_taken", "mail_password_required", "mail_smtp_unavailable",
    "mail_cloud_unavailable", "mail_not_reserved", "mail_not_enabled", "mail_rate_limited", "email_context_invalid",
    "email_site_required", "email_site_scope_invalid", "email_site_scope_unavailable", "email_storage_required",
    "practice_site_required", "practice_site_scope_invalid", "practice_site_read_only", "practice_site_unavailable",
    "kv_scope_unverified", "zanto_session_required"};

// Also the set behind patient_selection_error. Some codes, such as mail_reply_to_required and
// kv_scope_unverified, stand in kEmail as well, so finding a code here does not prove that the
// reply came from a selection request.
constexpr std::string_view kSelection[] = {
    "combined_results_input_invalid", "combined_results_changed", "combined_results_expired",
    "combined_results_unsupported", "combined_results_limit", "selection_template_not_found",
    "selection_template_invalid", "selection_template_changed", "selection_template_unavailable",
    "selection_template_version_conflict", "selection_claim_conflict", "selection_busy", "selection_preview_expired",
    "selection_input_invalid", "selection_recipient_not_eligible", "mail_reply_to_required",
    "zanto_session_required", "kv_scope_unverified"};

// Shared by recall SMS, recall templates, e-mail actions, e-mail history and recall e-mails; a
// code added here passes in all five.
constexpr std::string_view kRecallTemplate[] = {"recall_template_changed", "recall_template_invalid",
                                                "recall_template_not_found"};

// Recall e-mails pass these as codes, while e-mail actions and e-mail history turn the same five
// into sentences through kRecallMailTexts. recall_mail_preflight_error tests against this set too.
constexpr std::string_view kRecallMail[] = {"recall_mail_changed", "recall_mail_expired", "recall_mail_invalid",
                                            "recall_mail_not_eligible", "recall_mail_sandbox"};

// Used whole by the two SMS families. The invoice set names just two of these codes itself, so
// production_source_unverified on an invoice path ends in the invoice fallback.
constexpr std::string_view kProduction[] = {"production_credential_invalid", "production_credential_unavailable",
                                            "production_dispatch_disabled", "production_dispatch_unauthorized",
                                            "production_source_unverified"};

// Common to both invoice families. A code that can arise on any invoice path belongs here, and one
// tied to the prepare request belongs in kInvoicePreparation.
constexpr std::string_view kInvoice[] = {
    "invoice_already_claimed", "invoice_cloud_update_required", "invoice_context_changed",
    "invoice_crypto_unavailable", "invoice_input_invalid", "invoice_job_conflict", "invoice_not_eligible",
    "invoice_payment_binding_invalid", "invoice_payment_source_unverified", "invoice_pdf_source_unavailable",
    "invoice_quote_expired", "invoice_scope_unverified", "invoice_settings_conflict", "invoice_settings_invalid",
    "invoice_settings_required", "invoice_template_invalid", "invoice_template_version_conflict",
    "invoice_templates_unavailable", "invoice_unavailable", "kv_scope_unverified", "mail_invoice_payment_invalid",
    "production_dispatch_disabled", "production_dispatch_unauthorized"};

// Added for the prepare path alone. A reply of status 500 with invoice_pdf_missing stays that code
// on /v1/zanto/invoices/prepare, but becomes invoice_request_failed on /v1/zanto/invoices/list.
constexpr std::string_view kInvoicePreparation[] = {
    "invoice_crypto_busy", "invoice_crypto_cleanup_failed", "invoice_crypto_initialization_failed",
    "invoice_crypto_options_invalid", "invoice_crypto_path_untrusted", "invoice_crypto_process_failed",
    "invoice_crypto_recovery_required", "invoice_crypto_root_invalid", "invoice_crypto_runtime_invalid",
    "invoice_crypto_source_encrypted", "invoice_crypto_source_signed", "invoice_crypto_timeout",
    "invoice_crypto_work_root_untrusted", "invoice_payment_qr_unavailable", "invoice_pdf_content_unverified",
    "invoice_pdf_missing", "invoice_pdf_reference_unverified", "invoice_pdf_too_large",
    "invoice_recipient_birthdate_missing_or_invalid", "invoice_sms_limit", "invoice_sms_quote_invalid",
    "practice_site_read_only", "practice_site_required", "practice_site_scope_invalid"};

// Takes effect just where the family does not also pass the code, because passed sets are searched
// before replacements. Each code here is in kEmail too, so adding kEmail to a family that uses
// this table would silence these sentences.
constexpr Replacement kMailTexts[] = {
    {"mail_input_invalid", "Bitte Empfängeradresse und E-Mail-Eingaben prüfen."},
    {"mail_login_required", "Bitte zuerst unter Abrechnung den Praxiszugang per E-Mail bestätigen."},
    {"mail_not_enabled", "Mailversand ist derzeit nicht freigeschaltet."},
    {"mail_not_reserved", "Bitte zuerst die Velquaris-Adresse registrieren."},
    {"mail_password_required", "Bitte das SMTP-Passwort hinterlegen."},
    {"mail_prefix_taken", "Dieses Präfix ist bereits vergeben. Bitte eine andere Adresse speichern."},
    {"mail_rate_limited", "Versandlimit erreicht. Bitte später erneut versuchen."},
    {"mail_smtp_unavailable", "SMTP-Anmeldung fehlgeschlagen. Server, Passwort und Zertifikat prüfen."},
};

// Holds one code more than kRecallMail: recall_mail_reply_required. That is why the recall e-mail
// family, which passes kRecallMail, brings in the sentence for it separately through
// kRecallMailReplyRequired.
constexpr Replacement kRecallMailTexts[] = {
    {"recall_mail_changed", "Zanto-Daten wurden geändert. Bitte die Liste und Vorschau neu laden."},
    {"recall_mail_expired", "Vorschau abgelaufen. Bitte neu erstellen."},
    {"recall_mail_invalid", "Bitte geeignete Recalls auswählen und die Platzhalter prüfen."},
    {"recall_mail_not_eligible",
     "Auswahl prüfen: Einwilligung, eindeutige E-Mail oder passender Recall-Status fehlen; alternativ wurde der "
     "Eintrag geändert."},
    {"recall_mail_reply_required", "Bitte unter E-Mail eine Antwortadresse Ihrer Praxis speichern."},
    {"recall_mail_sandbox", "Echte Patientenmails sind im Sandbox-Probelauf gesperrt."},
};

// Read by wallet_error and not through a family's passed list, since the credit family decides
// with a special function.
constexpr std::string_view kWalletPassed[] = {
    "wallet_not_enabled", "wallet_topup_conflict", "wallet_topup_invalid", "wallet_topup_pending",
    "wallet_scope_unavailable", "wallet_settings_conflict", "wallet_settings_invalid", "wallet_status_unavailable",
    "wallet_method_setup_invalid", "wallet_method_setup_unknown", "wallet_request_invalid", "wallet_payment_blocked",
    "wallet_payment_method_required", "wallet_outcome_unknown", "email_code_invalid", "email_rate_limited",
    "email_delivery_failed", "practice_switch_busy", "practice_scope_unverified", "practice_access_unavailable",
    "zanto_session_required"};

// Exact, case-sensitive comparison. An empty set gives false, which lets unused slots in a family
// be searched without a check.
bool contains(Codes codes, std::string_view code) {
    for (auto c : codes)
        if (c == code) return true;
    return false;
}

// ---- single-row code lists ---------------------------------------------------

constexpr std::string_view kMailPatientContextPassed[] = {
    "combined_results_changed", "combined_results_input_invalid", "gdt_patient_number_invalid",
    "kv_scope_unverified",      "selection_recipient_not_eligible", "zanto_session_required"};
constexpr std::string_view kSiteSettingsPassed[] = {
    "site_settings_invalid",           "site_settings_forbidden",    "site_settings_conflict",
    "site_settings_unavailable",       "recall_template_type_unavailable", "practice_scope_unverified",
    "practice_access_unavailable",     "zanto_session_required"};
constexpr std::string_view kChartPreferencesPassed[] = {
    "chart_preference_conflict",  "chart_preference_not_saved", "chart_selection_invalid", "practice_site_read_only",
    "practice_site_required",     "practice_site_scope_invalid", "zanto_session_required"};
// The replacement is itself a code, the same one the family gives for a 404, so the page handles
// both replies as one case.
constexpr Replacement kChartPreferencesReplaced[] = {
    {"multi_practice_feature_unavailable", "chart_preferences_update_required"}};
constexpr std::string_view kConsentSettingsPassed[] = {"consent_settings_conflict", "consent_settings_invalid",
                                                       "consent_settings_unavailable", "zanto_session_required"};
// Combined with kProduction in the family table, so the production codes are not repeated here.
constexpr std::string_view kSmsDispatchPassed[] = {
    "patient_group_mapping_unavailable", "sms_dispatch_context_changed", "sms_dispatch_input_invalid",
    "sms_dispatch_paused",               "sms_dispatch_scope_forbidden", "sms_dispatch_settings_conflict",
    "sms_dispatch_status_changed",       "sms_dispatch_unavailable",     "sms_sender_required",
    "zanto_session_required"};
constexpr std::string_view kSmsPassed[] = {
    "sms_context_changed", "sms_dispatch_paused", "sms_id_conflict",        "sms_input_invalid",
    "sms_patient_unverified", "sms_quote_already_used", "sms_quote_expired", "sms_quote_scope_invalid",
    "sms_quote_unavailable", "zanto_session_required"};
// zanto_session_required becomes a sentence in this family, whereas many others pass it as a code.
// Callers that react to the bare code will not see it from the recall list.
constexpr Replacement kRecallListReplaced[] = {
    {"recall_input_invalid", "Filter und Zeitraum prüfen."},
    {"recall_scope_invalid", "KV-Zuordnung nicht verfügbar. Bitte erneut anmelden."},
    {"recall_too_large", "Zu viele Recalls. Die Liste kann noch nicht geladen werden."},
    {"zanto_session_required", "Bitte erneut mit Ihrem Zanto-Benutzer anmelden."}};
// Does not repeat the consent and recall template codes, which the family adds as sets of their
// own. With those two, all three slots of passed are in use.
constexpr std::string_view kRecallSmsPassed[] = {
    "combined_results_changed", "kv_scope_unverified",     "recall_sms_changed",       "recall_sms_duplicate_patient",
    "recall_sms_input_invalid", "recall_sms_not_eligible", "selection_busy",           "selection_claim_conflict",
    "selection_input_invalid",  "selection_preview_expired", "selection_recipient_not_eligible",
    "zanto_session_required"};
constexpr std::string_view kRecallTemplatesPassed[] = {"recall_template_type_unavailable",
                                                       "recall_template_version_conflict", "kv_scope_unverified",
                                                       "zanto_session_required"};
constexpr std::string_view kPatientListsPassed[] = {"patient_list_site_scope_unverified", "practice_site_required",
                                                    "practice_site_scope_invalid"};
// These codes must stay out of kPatientListsPassed, or the code would be returned before the
// sentence is looked up.
constexpr Replacement kPatientListsReplaced[] = {
    {"patient_list_input_invalid", "Filter und Zeitraum prüfen."},
    {"patient_list_scope_invalid", "KV-Zuordnung nicht verfügbar. Bitte erneut anmelden."},
    {"patient_list_too_large", "Zu viele Patienten. Bitte den Zeitraum eingrenzen."},
    {"zanto_session_required", "Bitte erneut mit Ihrem Zanto-Benutzer anmelden."}};
constexpr Replacement kEmailSettingsReplaced[] = {
    {"email_secret_local_only", "SMTP-Passwort bitte direkt am Server über die lokale Verbindung hinterlegen."},
    {"email_settings_conflict", "Einstellungen wurden geändert. Bitte neu laden."},
    {"email_settings_invalid", "E-Mail-Felder und SMTP-Daten prüfen."},
    {"email_storage_required", "Verschlüsselte Serverspeicherung erforderlich. Connector aktualisieren."}};
// Maps to the same code as this family's 404 rule, so a connector that lacks the path and one that
// reports the feature as unavailable lead to one answer.
constexpr Replacement kEmailStatusReplaced[] = {
    {"multi_practice_feature_unavailable", "email_status_update_required"}};
// A table of one entry, kept apart from kRecallMailTexts because its family passes the other
// recall mail codes unchanged.
constexpr Replacement kRecallMailReplyRequired[] = {
    {"recall_mail_reply_required", "Bitte unter E-Mail eine Antwortadresse Ihrer Praxis speichern."}};
constexpr std::string_view kAvvPassed[] = {
    "avv_actor_changed",  "avv_authority_required", "avv_data_incomplete",  "avv_data_invalid",
    "avv_document_conflict", "avv_document_expired", "avv_document_missing", "avv_email_invalid",
    "avv_input_invalid",  "avv_integrity_failed",   "avv_not_enabled",      "avv_outcome_unknown",
    "avv_pdf_unavailable", "avv_scope_invalid",     "avv_server_update_required", "avv_site_required",
    "avv_version_changed", "email_code_invalid",    "email_delivery_failed", "email_rate_limited"};
constexpr std::string_view kGdtPassed[] = {
    "gdt_delete_unverified",     "gdt_device_input_invalid",   "gdt_device_multiple",
    "gdt_device_rejected",       "gdt_device_response_unverified", "gdt_device_transport_failed",
    "gdt_launch_conflict",       "gdt_launch_input_invalid",   "gdt_launch_program_invalid",
    "gdt_launch_unverified",     "gdt_legacy_mode_requires_review", "gdt_not_configured",
    "gdt_operation_busy",        "gdt_setup_unverified",       "zanto_rest_not_configured",
    "zanto_session_required"};
// The single backup code that is returned as it is; the known others become sentences through
// kBackupsReplaced.
constexpr std::string_view kBackupsPassed[] = {"backup_legacy_password_required"};
constexpr Replacement kBackupsReplaced[] = {
    {"backup_admin_required",
     "Bitte erneut mit einem Zanto-Benutzer anmelden oder die Zanto-Verbindung prüfen."},
    {"backup_file_changed", "Sicherungsdatei wurde geändert. Bitte erneut prüfen."},
    {"backup_file_invalid", "Sicherungsdatei beschädigt oder unbekanntes Format."},
    {"backup_password_invalid", "Bitte das Passwort dieser älteren Sicherung prüfen."},
    {"backup_password_or_file_invalid", "Passwort der älteren Sicherung falsch oder Datei beschädigt."},
    {"backup_scope_mismatch",
     "Diese Sicherung gehört nicht zu dieser Zanto-Lizenz, KV-Gruppenauswahl oder Betriebsart."},
    {"maintenance_busy", "Server arbeitet noch. Bitte kurz warten und erneut versuchen."}};
constexpr std::string_view kAssignmentsPassed[] = {
    "appointment_assignment_conflict",     "appointment_assignment_corrupt",
    "appointment_assignment_duplicate",    "appointment_assignment_foreign",
    "appointment_assignment_input_invalid", "appointment_assignment_read_only",
    "appointment_assignment_storage_required", "appointment_default_site_ambiguous_or_missing",
    "appointment_site_foreign",            "appointment_site_inactive_or_unknown",
    "appointment_type_unknown",            "practice_site_required",
    "practice_site_scope_invalid",         "zanto_session_required"};
constexpr std::string_view kPracticeRulesPassed[] = {
    "reminder_rules_conflict",     "reminder_rules_invalid",     "reminder_rules_scope_unavailable",
    "reminder_rules_type_not_assigned", "practice_access_unavailable", "practice_scope_unverified",
    "practice_site_read_only",     "practice_site_required",     "practice_site_scope_invalid",
    "zanto_session_required"};
constexpr std::string_view kLoginPassed[] = {"practice_access_unavailable", "practice_scope_unverified"};
// One sentence for three causes: an invalid response, a timeout and a failed transport. The page
// cannot tell them apart after the mapping.
constexpr std::string_view kZantoRestUnreachable =
    "Zanto-REST-Anbindung nicht erreichbar oder Antwort ungültig. Serverkonfiguration prüfen.";
// The two practice codes in kLoginPassed stay codes. Every code here becomes a sentence, and any
// other login error gets the family's general sentence, so its cause is lost.
constexpr Replacement kLoginReplaced[] = {
    {"chart_station_unverified",
     "Zanto-Station konnte nicht eindeutig zugeordnet werden. Zanto auf diesem Arbeitsplatz öffnen und erneut "
     "versuchen."},
    {"zanto_identity_unverified",
     "Zanto-Anmeldung wurde nicht eindeutig bestätigt. Zanto-Version und Benutzerberechtigung prüfen."},
    {"zanto_login_rejected", "Zanto hat die Anmeldung abgelehnt. Benutzer, Passwort oder Zanto-Berechtigung prüfen."},
    {"zanto_response_invalid", kZantoRestUnreachable},
    {"zanto_timeout", kZantoRestUnreachable},
    {"zanto_transport_failed", kZantoRestUnreachable},
    {"zanto_session_missing", "Zanto hat keine gültige Sitzung zurückgegeben. Zanto neu starten und erneut versuchen."}};
constexpr std::string_view kSessionPassed[] = {"practice_access_unavailable", "practice_scope_unverified",
                                               "practice_site_scope_invalid", "practice_switch_busy",
                                               "zanto_session_required"};

// ---- paths of the families ---------------------------------------------------

constexpr std::string_view kSmsPaths[] = {"/v1/zanto/sms/options", "/v1/zanto/sms/quote", "/v1/zanto/sms/send",
                                          "/v1/zanto/sms/status"};
// The bare path /v1/zanto/combined-searches is absent on purpose of the table: it has a family of
// its own with sentences instead of codes. Comparison is exact, so the longer paths here do not
// catch it.
constexpr std::string_view kSelectionPaths[] = {
    "/v1/zanto/combined-searches/options", "/v1/zanto/combined-searches/execute",
    "/v1/zanto/patient-selection/prepare", "/v1/zanto/patient-selection/send", "/v1/zanto/patient-selection/templates"};
constexpr std::string_view kRecallSmsPaths[] = {"/v1/zanto/recall-sms/prepare", "/v1/zanto/recall-sms/send"};
constexpr std::string_view kEmailActionPaths[] = {"/v1/zanto/email/test", "/v1/zanto/email/verify",
                                                  "/v1/zanto/email/deactivate"};
constexpr std::string_view kRecallMailPaths[] = {"/v1/zanto/email/recall-prepare", "/v1/zanto/email/recall-send"};
// The prepare path is missing here because it has its own family, which passes the preparation
// codes as well.
constexpr std::string_view kInvoicePaths[] = {
    "/v1/zanto/invoices/options", "/v1/zanto/invoices/settings", "/v1/zanto/invoices/list",
    "/v1/zanto/invoices/send",    "/v1/zanto/invoices/history",  "/v1/zanto/invoices/batch-preview",
    "/v1/zanto/invoices/batch-step", "/v1/zanto/invoices/templates"};
constexpr std::string_view kAvvPaths[] = {"/v1/zanto/avv/context", "/v1/zanto/avv/access-challenge",
                                          "/v1/zanto/avv/access-confirm", "/v1/zanto/avv/prepare",
                                          "/v1/zanto/avv/accept", "/v1/zanto/avv/download"};
constexpr std::string_view kGdtPaths[] = {"/v1/zanto/gdt/status", "/v1/zanto/gdt/setup", "/v1/zanto/gdt/remove",
                                          "/v1/zanto/gdt/launch"};
constexpr std::string_view kBackupPaths[] = {"/v1/zanto/backups/status", "/v1/zanto/backups/create",
                                             "/v1/zanto/backups/inspect", "/v1/zanto/backups/restore"};
// The login path is not among these; it has its own family with sentences for rejected logins.
constexpr std::string_view kSessionPaths[] = {"/v1/zanto/chart-status", "/v1/zanto/chart-switch",
                                              "/v1/zanto/chart-select-site"};

// ---- the table -------------------------------------------------------------------

enum class Pass404 { Rule, Consent, All };  // which codes survive a 404 rule

// One row of the error rules. A path can be named in four ways, and an unset field means that way
// or rule is not used. The initialisers below must name the fields in this order, so moving a
// field here means reordering the rows.
struct Family {
    std::string_view name;
    Codes paths;                                   // exact paths
    std::string_view single_path = {};             // or one exact path
    std::string_view prefix = {};                  // or paths beginning with this
    bool (*matches)(std::string_view) = nullptr;   // or a family rule of the allowlist
    // Result for that status whatever the code says, apart from the 404 exception in pass404.
    // Empty means no rule, and the code is then looked up as for any other status.
    std::string_view on401 = {}, on403 = {}, on404 = {}, on409 = {};
    // By default a 404 rule wins over the code. Consent lets the kConsent codes through, and All
    // lets through whatever the family passes.
    Pass404 pass404 = Pass404::Rule;
    // Up to three sets, searched in turn; unused slots are empty spans. A fourth set needs a
    // larger array.
    std::array<Codes, 3> passed = {};
    std::array<Replacements, 2> replaced = {};
    // Returned when no other rule applies. Each family without a special function needs it set, or
    // an unknown error would give an empty string.
    std::string_view fallback = {};
    // When set, it decides alone: map_error_reply returns its result and ignores the status rules,
    // sets and fallback of the row.
    std::string (*special)(uint16_t, const std::optional<std::string>&) = nullptr;

    // The test for an empty prefix is essential: substr(0, 0) equals an empty prefix for every
    // path, so without it the first row would claim all requests.
    bool covers(std::string_view path) const {
        if (!single_path.empty() && path == single_path) return true;
        if (!prefix.empty() && path.substr(0, prefix.size()) == prefix) return true;
        if (matches && matches(path)) return true;
        return contains(paths, path);
    }
};

// Adds the options path to those the allowlist rule accepts, so that both share one set of error
// codes.
bool site_settings_family(std::string_view path) {
    return path == "/v1/zanto/site-settings/options" || site_scoped_settings_path(path);
}

// Adapter to the signature of Family::special. A missing code becomes an empty view, which matches
// none of the wallet codes, so the status alone decides.
std::string credit_error(uint16_t status, const std::optional<std::string>& code) {
    return wallet_error(status, code ? std::string_view(*code) : std::string_view());
}

constexpr std::string_view kMailNotCompleted =
    "Mailvorgang nicht abgeschlossen. Verlauf prüfen; bei unklarem Ergebnis nicht erneut senden.";

// Stands outside kFamilies and names no path, so a search cannot find it; family_of returns it
// when the caller's flag and the path both fit.
const Family kMailPatientContext{
    .name = "mail patient context",
    .paths = {},
    .on404 = "adhoc_mail_connector_update_required",
    .passed = {kMailPatientContextPassed},
    .fallback = "adhoc_mail_context_unavailable",
};

// The last resort for paths that no row covers. It has no passed or replaced codes, so a 500 with
// any code gives the fallback sentence, and just 401 and 409 have texts of their own.
const Family kGeneral{
    .name = "general",
    .paths = {},
    .on401 = "Zugangsberechtigung ungültig. Server erneut verbinden.",
    .on409 = "Daten wurden zwischenzeitlich geändert. Bitte neu laden.",
    .fallback = "Anfrage fehlgeschlagen. Verbindung und Eingaben prüfen.",
};

// The first row that covers a path wins, so a broad rule placed early can hide later rows. The
// site settings rule comes first and is asked about each path. The other rows use exact paths,
// except credit, which takes everything below /v1/zanto/wallet/. A new path has to be entered in
// one of these rows, or its errors get the general sentences.
const Family kFamilies[] = {
    {.name = "site settings", .paths = {}, .matches = site_settings_family, .passed = {kSiteSettingsPassed},
     .fallback = "site_settings_unavailable"},
    {.name = "overview", .paths = {}, .single_path = "/v1/zanto/cockpit", .on401 = "zanto_session_required",
     .on403 = "zanto_session_required", .on404 = "cockpit_connector_update_required", .fallback = "cockpit_unavailable"},
    {.name = "appointment outlook", .paths = {}, .single_path = "/v1/zanto/reminders/outlook",
     .fallback = "outlook_unavailable", .special = outlook_error},
    {.name = "chart preferences", .paths = {}, .single_path = "/v1/zanto/chart-preferences",
     .on404 = "chart_preferences_update_required", .passed = {kChartPreferencesPassed},
     .replaced = {kChartPreferencesReplaced}, .fallback = "chart_preference_not_saved"},
    {.name = "consent settings", .paths = {}, .single_path = "/v1/zanto/consent-settings",
     .on404 = "connector_update_required", .passed = {kConsentSettingsPassed},
     .fallback = "consent_settings_unavailable"},
    {.name = "SMS dispatch settings", .paths = {}, .single_path = "/v1/zanto/sms-dispatch-settings",
     .on404 = "connector_update_required", .passed = {kProduction, kSmsDispatchPassed},
     .fallback = "sms_dispatch_unavailable"},
    {.name = "SMS", .paths = kSmsPaths, .on404 = "connector_update_required", .pass404 = Pass404::Consent,
     .passed = {kConsent, kProduction, kSmsPassed}, .fallback = "sms_request_unavailable"},
    {.name = "saved searches list", .paths = {}, .single_path = "/v1/zanto/combined-searches",
     .on401 = "Bitte erneut mit Ihrem Zanto-Benutzer anmelden.",
     .fallback = "Gespeicherte Suchen nicht verfügbar. Zanto-Verbindung und Connectorversion prüfen."},
    {.name = "combined searches and patient selection", .paths = kSelectionPaths,
     .on404 = "combined_results_connector_update_required", .passed = {kSelection, kConsent},
     .fallback = "combined_results_unavailable"},
    {.name = "recall list", .paths = {}, .single_path = "/v1/zanto/recalls", .replaced = {kRecallListReplaced},
     .fallback = "Recall-Liste nicht verfügbar. Connector aktualisieren und Verbindung prüfen."},
    {.name = "recall SMS", .paths = kRecallSmsPaths, .on404 = "recall_sms_connector_update_required",
     .passed = {kConsent, kRecallTemplate, kRecallSmsPassed}, .fallback = "recall_sms_unavailable"},
    {.name = "recall templates", .paths = {}, .single_path = "/v1/zanto/recall-templates",
     .on404 = "recall_template_connector_update_required", .passed = {kRecallTemplate, kRecallTemplatesPassed},
     .fallback = "recall_template_unavailable"},
    {.name = "patient lists", .paths = {}, .single_path = "/v1/zanto/patient-lists", .passed = {kPatientListsPassed},
     .replaced = {kPatientListsReplaced},
     .fallback = "Patientenliste nicht verfügbar. Connector aktualisieren und Verbindung prüfen."},
    {.name = "e-mail settings", .paths = {}, .single_path = "/v1/zanto/email-settings",
     .replaced = {kEmailSettingsReplaced}, .fallback = "E-Mail-Einstellungen nicht verfügbar. Verbindung prüfen."},
    {.name = "e-mail status", .paths = {}, .single_path = "/v1/zanto/email/status",
     .on404 = "email_status_update_required", .passed = {kEmail}, .replaced = {kEmailStatusReplaced},
     .fallback = "email_status_unavailable"},
    {.name = "e-mail actions", .paths = kEmailActionPaths, .passed = {kEmail, kConsent, kRecallTemplate},
     .replaced = {kRecallMailTexts}, .fallback = kMailNotCompleted},
    {.name = "e-mail history", .paths = {}, .single_path = "/v1/zanto/email/history",
     .passed = {kConsent, kRecallTemplate}, .replaced = {kMailTexts, kRecallMailTexts}, .fallback = kMailNotCompleted},
    {.name = "recall e-mails", .paths = kRecallMailPaths, .passed = {kConsent, kRecallMail, kRecallTemplate},
     .replaced = {kMailTexts, kRecallMailReplyRequired}, .fallback = kMailNotCompleted},
    {.name = "invoices", .paths = kInvoicePaths, .on404 = "invoice_server_update_required",
     .pass404 = Pass404::Consent, .passed = {kConsent, kInvoice}, .fallback = "invoice_request_failed"},
    {.name = "invoice preparation", .paths = {}, .single_path = "/v1/zanto/invoices/prepare",
     .on404 = "invoice_server_update_required", .pass404 = Pass404::Consent,
     .passed = {kConsent, kInvoice, kInvoicePreparation}, .fallback = "invoice_request_failed"},
    {.name = "AVV", .paths = kAvvPaths, .on404 = "avv_server_update_required", .pass404 = Pass404::All,
     .passed = {kAvvPassed}, .fallback = "avv_request_failed"},
    {.name = "GDT", .paths = kGdtPaths, .on404 = "gdt_connector_update_required", .passed = {kGdtPassed},
     .fallback = "gdt_unavailable"},
    {.name = "server backups", .paths = kBackupPaths, .passed = {kBackupsPassed}, .replaced = {kBackupsReplaced},
     .fallback = "Sicherung nicht abgeschlossen. Liste neu laden; bei unklarem Ergebnis nicht sofort wiederholen."},
    {.name = "appointment assignments", .paths = {}, .single_path = "/v1/zanto/appointment-assignments",
     .on404 = "appointment_assignment_server_update_required", .passed = {kAssignmentsPassed},
     .fallback = "appointment_assignment_unavailable"},
    {.name = "practice reminder rules", .paths = {}, .single_path = "/v1/zanto/reminder-practice/rules",
     .on404 = "reminder_rules_server_update_required", .passed = {kPracticeRulesPassed},
     .fallback = "reminder_rules_unavailable"},
    {.name = "credit", .paths = {}, .prefix = "/v1/zanto/wallet/", .fallback = "wallet_request_failed",
     .special = credit_error},
    {.name = "Zanto login", .paths = {}, .single_path = "/v1/zanto/chart-login", .passed = {kLoginPassed},
     .replaced = {kLoginReplaced},
     .fallback = "Zanto-Anmeldung fehlgeschlagen. Benutzer, Passwort und Serverkonfiguration prüfen."},
    {.name = "Zanto session", .paths = kSessionPaths, .passed = {kSessionPassed},
     .fallback = "practice_scope_unverified"},
};

// The flag matters for the patient context path alone; with any other path it changes nothing.
// Without the flag that path goes through the table like the rest. The returned reference is to a
// static object and stays valid.
const Family& family_of(std::string_view path, bool mail_patient_context) {
    if (mail_patient_context && path == "/v1/zanto/patient-context") return kMailPatientContext;
    for (const auto& f : kFamilies)
        if (f.covers(path)) return f;
    return kGeneral;
}

// Looks at codes that may go out unchanged; replacements are not considered here.
bool passes(const Family& f, std::string_view code) {
    for (auto set : f.passed)
        if (contains(set, code)) return true;
    return false;
}

// An empty view means that no rule exists, either because the row leaves the field unset or
// because the status is another one, such as 400 or 500.
std::string_view status_rule(const Family& f, uint16_t status) {
    switch (status) {
        case 401: return f.on401;
        case 403: return f.on403;
        case 404: return f.on404;
        case 409: return f.on409;
        default: return {};
    }
}

}  // namespace

// Gives nothing for a body that is not JSON, is not an object, or has no string under "error". An
// empty string there does count as a code, but it matches no table entry and so ends in the
// fallback.
std::optional<std::string> reply_code(std::string_view body) {
    // A body with the key twice has no single code: treated as none.
    auto parsed = platform::parse_strict(body);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto it = parsed->find("error");
    if (it == parsed->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The status is judged before the code: a 404 with outlook_too_large still asks for an update.
// With a 500, the same code is returned as it is.
std::string outlook_error(uint16_t status, const std::optional<std::string>& code) {
    if (status == 401 || status == 403) return "zanto_session_required";
    if (status == 404) return "outlook_connector_update_required";
    if (code && (*code == "outlook_scan_incomplete" || *code == "outlook_too_large")) return *code;
    return "outlook_unavailable";
}

// The code is judged before the status, the reverse of outlook_error: a 404 with
// wallet_topup_pending stays wallet_topup_pending, while a 404 with an unknown code or none means
// that the wallet is not enabled.
std::string wallet_error(uint16_t status, std::string_view code) {
    if (contains(kWalletPassed, code)) return std::string(code);
    // Holds for any status, so a 500 with this code does not end as wallet_request_failed.
    if (code == "multi_practice_feature_unavailable") return "wallet_not_enabled";
    return status == 404 ? "wallet_not_enabled" : "wallet_request_failed";
}

bool email_error_code(std::string_view code) { return contains(kEmail, code); }

bool patient_selection_error(std::string_view code) { return contains(kSelection, code); }

// Both halves must match. The same code on the e-mail test or history path gives false, because
// just the prepare and send paths of recall e-mails count.
bool recall_mail_preflight_error(std::string_view path, std::string_view code) {
    return contains(kRecallMailPaths, path) && contains(kRecallMail, code);
}

// The order of the steps is the rule itself. For a GDT path, status 404 with gdt_not_configured
// gives gdt_connector_update_required, because the status rule comes first. Status 409 with the
// same code has no rule in that row, so the code passes unchanged. Status 500 with an unknown code
// gives gdt_unavailable.
std::string map_error_reply(std::string_view path, bool mail_patient_context, uint16_t status,
                            const std::optional<std::string>& code) {
    const Family& f = family_of(path, mail_patient_context);
    // Checked first, since the rows with a special function weigh status and code in their own
    // order.
    if (f.special) return f.special(status, code);
    // A rule hides the code unless pass404 spares it. On an invoice path, a 404 with
    // consent_missing returns consent_missing, but a 404 with invoice_unavailable returns
    // invoice_server_update_required. On an AVV path, a 404 with avv_document_missing keeps its
    // code, as that row spares everything it passes.
    if (auto rule = status_rule(f, status); !rule.empty()) {
        // The test of code comes first, so the dereferences after it are reached just when there
        // is a code. The spared cases are limited to 404; a rule for 401, 403 or 409 cannot be
        // overridden.
        bool survives = code && ((f.pass404 == Pass404::Consent && status == 404 && contains(kConsent, *code)) ||
                                 (f.pass404 == Pass404::All && status == 404 && passes(f, *code)));
        return survives ? *code : std::string(rule);
    }
    // Passing comes before replacing, so a code listed in both comes out as the code. For server
    // backups, maintenance_busy is in the replaced table alone and gives the sentence about
    // waiting.
    if (code) {
        if (passes(f, *code)) return *code;
        for (auto set : f.replaced)
            for (const auto& r : set)
                if (r.code == *code) return std::string(r.text);
    }
    // Reached without a code or with one the family does not know. The unknown code is dropped
    // here and not appended, so the caller receives just strings from the tables.
    return std::string(f.fallback);
}

}  // namespace connector
