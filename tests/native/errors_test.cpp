/*
 * Checks how an error reply turns into the single string handed on, which is either a code or a
 * German sentence. A body is first reduced to an optional code, and the mapping then chooses by
 * path, mail flag, status and that code. One table walks every listed path through the same set of
 * replies, and a second holds single cases where status, path and code compete. The last test
 * calls the smaller rule functions directly.
 */
#include <gtest/gtest.h>

#include "connector/errors.hpp"

namespace errors_test {

namespace {

using connector::map_error_reply;
using connector::reply_code;

// Chains the two steps under test: reply_code extracts the code, or nothing, and map_error_reply
// decides. Both tables go through here, so a wrong result can come from either step; the direct
// reply_code checks at the end help to tell them apart.
std::string mapped(const std::string& path, uint16_t status, const std::string& body, bool mail = false) {
    return map_error_reply(path, mail, status, reply_code(body));
}

// The message field is there to show that its text has no influence: no expected result contains
// "ignored". The code is pasted in without escaping, so it must be free of quotes and backslashes.
std::string err(const std::string& code) { return "{\"error\":\"" + code + "\",\"message\":\"ignored\"}"; }

// One row per family: a path of it, a code it passes, a code it replaces
// with its text, its 404 answer, and its fallback.
struct Row {
    std::string path;
    // Set in the patient-context row only. The flag changes the answer for the same path: in the
    // second table a 401 there gives the session code with the flag and a German sentence without
    // it.
    bool mail = false;
    std::string passed;        // empty: the family passes nothing
    std::string replaced;      // empty: the family replaces nothing
    std::string replaced_text;
    // Equal to the fallback where a 404 gets no answer of its own, as for the recalls path. The
    // cockpit path tells them apart: 404 asks for a connector update, other failures report it as
    // unavailable.
    std::string on404;         // what a 404 without a code gives
    // The answer when no usable code was found or the code is not one the path knows, including a
    // known code in the wrong letter case.
    std::string fallback;
};

// Has to be defined above kRows: objects at namespace scope in one file are initialised from top
// to bottom, and three of the rows copy this string for both their 404 answer and their fallback.
const std::string kMailNotCompleted =
    "Mailvorgang nicht abgeschlossen. Verlauf prüfen; bei unklarem Ergebnis nicht erneut senden.";

// Neighbouring paths can follow different rules, so the rows are split finely, for instance
// between email/status and email/history. The row with "?site=S_1" shows that a query does not
// hinder the match. Taking the wallet row as an example: with status 500,
// wallet_payment_method_required comes back unchanged, multi_practice_feature_unavailable becomes
// wallet_not_enabled, and any other code gives wallet_request_failed; a 404 without a body gives
// wallet_not_enabled.
const std::vector<Row> kRows = {
    {"/v1/zanto/patient-context", true, "gdt_patient_number_invalid", "", "", "adhoc_mail_connector_update_required",
     "adhoc_mail_context_unavailable"},
    {"/v1/zanto/site-settings/options", false, "site_settings_forbidden", "", "", "site_settings_unavailable",
     "site_settings_unavailable"},
    {"/v1/zanto/site-settings/recall-templates?site=S_1", false, "recall_template_type_unavailable", "", "",
     "site_settings_unavailable", "site_settings_unavailable"},
    {"/v1/zanto/cockpit", false, "", "", "", "cockpit_connector_update_required", "cockpit_unavailable"},
    {"/v1/zanto/chart-preferences", false, "chart_selection_invalid", "multi_practice_feature_unavailable",
     "chart_preferences_update_required", "chart_preferences_update_required", "chart_preference_not_saved"},
    {"/v1/zanto/consent-settings", false, "consent_settings_invalid", "", "", "connector_update_required",
     "consent_settings_unavailable"},
    {"/v1/zanto/sms-dispatch-settings", false, "production_source_unverified", "", "", "connector_update_required",
     "sms_dispatch_unavailable"},
    {"/v1/zanto/sms/status", false, "sms_quote_expired", "", "", "connector_update_required",
     "sms_request_unavailable"},
    {"/v1/zanto/combined-searches", false, "", "", "",
     "Gespeicherte Suchen nicht verfügbar. Zanto-Verbindung und Connectorversion prüfen.",
     "Gespeicherte Suchen nicht verfügbar. Zanto-Verbindung und Connectorversion prüfen."},
    {"/v1/zanto/patient-selection/templates", false, "selection_busy", "", "",
     "combined_results_connector_update_required", "combined_results_unavailable"},
    {"/v1/zanto/recalls", false, "", "recall_too_large", "Zu viele Recalls. Die Liste kann noch nicht geladen werden.",
     "Recall-Liste nicht verfügbar. Connector aktualisieren und Verbindung prüfen.",
     "Recall-Liste nicht verfügbar. Connector aktualisieren und Verbindung prüfen."},
    {"/v1/zanto/recall-sms/send", false, "recall_sms_duplicate_patient", "", "", "recall_sms_connector_update_required",
     "recall_sms_unavailable"},
    {"/v1/zanto/recall-templates", false, "recall_template_version_conflict", "", "",
     "recall_template_connector_update_required", "recall_template_unavailable"},
    {"/v1/zanto/patient-lists", false, "patient_list_site_scope_unverified", "patient_list_too_large",
     "Zu viele Patienten. Bitte den Zeitraum eingrenzen.",
     "Patientenliste nicht verfügbar. Connector aktualisieren und Verbindung prüfen.",
     "Patientenliste nicht verfügbar. Connector aktualisieren und Verbindung prüfen."},
    {"/v1/zanto/email-settings", false, "", "email_secret_local_only",
     "SMTP-Passwort bitte direkt am Server über die lokale Verbindung hinterlegen.",
     "E-Mail-Einstellungen nicht verfügbar. Verbindung prüfen.",
     "E-Mail-Einstellungen nicht verfügbar. Verbindung prüfen."},
    {"/v1/zanto/email/status", false, "email_site_scope_unavailable", "multi_practice_feature_unavailable",
     "email_status_update_required", "email_status_update_required", "email_status_unavailable"},
    {"/v1/zanto/email/deactivate", false, "mail_cloud_unavailable", "recall_mail_expired",
     "Vorschau abgelaufen. Bitte neu erstellen.", kMailNotCompleted, kMailNotCompleted},
    {"/v1/zanto/email/history", false, "recall_template_invalid", "mail_prefix_taken",
     "Dieses Präfix ist bereits vergeben. Bitte eine andere Adresse speichern.", kMailNotCompleted, kMailNotCompleted},
    {"/v1/zanto/email/recall-prepare", false, "recall_mail_not_eligible", "recall_mail_reply_required",
     "Bitte unter E-Mail eine Antwortadresse Ihrer Praxis speichern.", kMailNotCompleted, kMailNotCompleted},
    {"/v1/zanto/invoices/batch-step", false, "mail_invoice_payment_invalid", "", "", "invoice_server_update_required",
     "invoice_request_failed"},
    {"/v1/zanto/invoices/prepare", false, "invoice_crypto_timeout", "", "", "invoice_server_update_required",
     "invoice_request_failed"},
    {"/v1/zanto/avv/download", false, "avv_pdf_unavailable", "", "", "avv_server_update_required",
     "avv_request_failed"},
    {"/v1/zanto/gdt/launch", false, "gdt_launch_conflict", "", "", "gdt_connector_update_required", "gdt_unavailable"},
    {"/v1/zanto/backups/restore", false, "backup_legacy_password_required", "backup_scope_mismatch",
     "Diese Sicherung gehört nicht zu dieser Zanto-Lizenz, KV-Gruppenauswahl oder Betriebsart.",
     "Sicherung nicht abgeschlossen. Liste neu laden; bei unklarem Ergebnis nicht sofort wiederholen.",
     "Sicherung nicht abgeschlossen. Liste neu laden; bei unklarem Ergebnis nicht sofort wiederholen."},
    {"/v1/zanto/appointment-assignments", false, "appointment_default_site_ambiguous_or_missing", "", "",
     "appointment_assignment_server_update_required", "appointment_assignment_unavailable"},
    {"/v1/zanto/reminder-practice/rules", false, "reminder_rules_type_not_assigned", "", "",
     "reminder_rules_server_update_required", "reminder_rules_unavailable"},
    {"/v1/zanto/wallet/settings", false, "wallet_payment_method_required", "multi_practice_feature_unavailable",
     "wallet_not_enabled", "wallet_not_enabled", "wallet_request_failed"},
    {"/v1/zanto/chart-login", false, "practice_scope_unverified", "zanto_timeout",
     "Zanto-REST-Anbindung nicht erreichbar oder Antwort ungültig. Serverkonfiguration prüfen.",
     "Zanto-Anmeldung fehlgeschlagen. Benutzer, Passwort und Serverkonfiguration prüfen.",
     "Zanto-Anmeldung fehlgeschlagen. Benutzer, Passwort und Serverkonfiguration prüfen."},
    {"/v1/zanto/chart-select-site", false, "practice_switch_busy", "", "", "practice_scope_unverified",
     "practice_scope_unverified"},
    {"/v1/zanto/practice", false, "", "", "", "Anfrage fehlgeschlagen. Verbindung und Eingaben prüfen.",
     "Anfrage fehlgeschlagen. Verbindung und Eingaben prüfen."},
};

TEST(ErrorMapping, EveryFamilyPassesReplacesAndFallsBack) {
    for (const auto& r : kRows) {
        // Adds the path to every failure message inside the loop; without it a failed check would
        // not say which row it belongs to.
        SCOPED_TRACE(r.path);
        // An empty field means the family has no such code, so the check is left out; an empty
        // code would otherwise be expected back as the answer.
        if (!r.passed.empty()) {
            EXPECT_EQ(mapped(r.path, 500, err(r.passed), r.mail), r.passed);
            // Repeated with 400 to show that passing a code does not depend on a server-side
            // status. Statuses with a rule of their own, such as 401 or 404, are covered in the
            // second table.
            EXPECT_EQ(mapped(r.path, 400, err(r.passed), r.mail), r.passed);
            // Case-sensitive: an upper-case code is unknown.
            std::string upper = r.passed;
            for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            EXPECT_EQ(mapped(r.path, 500, err(upper), r.mail), r.fallback);
        }
        // The code must be swapped for the row's text, which may be a German sentence or, as with
        // chart-preferences, another code.
        if (!r.replaced.empty()) {
            EXPECT_EQ(mapped(r.path, 500, err(r.replaced), r.mail), r.replaced_text);
        }
        // From here on the reply yields no code the family knows: first an unlisted one, then an
        // empty body, a body that is not JSON, an error field holding a number or an object, and
        // an array that merely contains the word. None of them may throw or leak into the result,
        // and all six end in the fallback.
        EXPECT_EQ(mapped(r.path, 500, err("some_unknown_code"), r.mail), r.fallback);
        EXPECT_EQ(mapped(r.path, 500, "", r.mail), r.fallback);
        EXPECT_EQ(mapped(r.path, 500, "<html>Bad Gateway</html>", r.mail), r.fallback);
        EXPECT_EQ(mapped(r.path, 500, R"({"error":5})", r.mail), r.fallback);
        EXPECT_EQ(mapped(r.path, 500, R"({"error":{"code":"x"}})", r.mail), r.fallback);
        EXPECT_EQ(mapped(r.path, 500, R"(["error"])", r.mail), r.fallback);
        // Without a code, 404 has its own answer, which for many families means that the server is
        // too old to know the path.
        EXPECT_EQ(mapped(r.path, 404, "", r.mail), r.on404);
        // A redirect has no special rule and is treated like any other failure without a code.
        EXPECT_EQ(mapped(r.path, 302, "", r.mail), r.fallback);
    }
}

// Covers the order in which rules apply. On the outlook path, for example, outlook_too_large is
// passed with 500, gives way to the update code with 404, and gives way to the session code with
// 403.
TEST(ErrorMapping, StatusRulesAndWhatSurvivesA404) {
    struct Case {
        std::string path;
        uint16_t status;
        std::string body;
        std::string expected;
        // Placed last with a default so that a case can leave it out; just one case sets it.
        bool mail = false;
    };
    // Most cases come in groups that change one thing at a time. With 404, sms/quote drops
    // sms_quote_expired but keeps consent_missing, while combined-searches/execute drops
    // consent_missing too. The same code can also differ by path: mail_smtp_unavailable passes on
    // email/test and becomes a sentence on email/history, and invoice_pdf_too_large passes on
    // invoices/prepare but not on invoices/send. A new case should sit beside the one it contrasts
    // with.
    const std::vector<Case> cases = {
        {"/v1/zanto/sms/quote", 404, err("sms_quote_expired"), "connector_update_required"},
        {"/v1/zanto/sms/quote", 404, err("consent_missing"), "consent_missing"},
        {"/v1/zanto/combined-searches/execute", 500, err("consent_missing"), "consent_missing"},
        {"/v1/zanto/combined-searches/execute", 404, err("consent_missing"),
         "combined_results_connector_update_required"},
        {"/v1/zanto/avv/prepare", 404, err("avv_document_expired"), "avv_document_expired"},
        {"/v1/zanto/avv/prepare", 404, "", "avv_server_update_required"},
        {"/v1/zanto/avv/prepare", 404, err("mail_busy"), "avv_server_update_required"},
        {"/v1/zanto/reminders/outlook", 403, err("outlook_too_large"), "zanto_session_required"},
        {"/v1/zanto/reminders/outlook", 401, "", "zanto_session_required"},
        {"/v1/zanto/reminders/outlook", 404, err("outlook_too_large"), "outlook_connector_update_required"},
        {"/v1/zanto/reminders/outlook", 500, err("outlook_too_large"), "outlook_too_large"},
        {"/v1/zanto/reminders/outlook", 500, err("outlook_scan_incomplete"), "outlook_scan_incomplete"},
        {"/v1/zanto/reminders/outlook", 500, err("zanto_session_required"), "outlook_unavailable"},
        {"/v1/zanto/wallet/checkout", 404, "", "wallet_not_enabled"},
        {"/v1/zanto/wallet/checkout", 500, err("multi_practice_feature_unavailable"), "wallet_not_enabled"},
        {"/v1/zanto/wallet/checkout", 500, err("wallet_topup_pending"), "wallet_topup_pending"},
        {"/v1/zanto/wallet/checkout", 404, err("wallet_topup_pending"), "wallet_topup_pending"},
        {"/v1/zanto/wallet/checkout", 400, err("not_listed"), "wallet_request_failed"},
        {"/v1/zanto/email/test", 500, err("mail_smtp_unavailable"), "mail_smtp_unavailable"},
        {"/v1/zanto/email/history", 500, err("mail_smtp_unavailable"),
         "SMTP-Anmeldung fehlgeschlagen. Server, Passwort und Zertifikat prüfen."},
        {"/v1/zanto/email/recall-send", 500, err("recall_mail_sandbox"), "recall_mail_sandbox"},
        {"/v1/zanto/email/test", 500, err("recall_mail_sandbox"),
         "Echte Patientenmails sind im Sandbox-Probelauf gesperrt."},
        {"/v1/zanto/email/recall-send", 500, err("mail_rate_limited"),
         "Versandlimit erreicht. Bitte später erneut versuchen."},
        {"/v1/zanto/invoices/prepare", 500, err("invoice_pdf_too_large"), "invoice_pdf_too_large"},
        {"/v1/zanto/invoices/send", 500, err("invoice_pdf_too_large"), "invoice_request_failed"},
        {"/v1/zanto/invoices/send", 404, err("consent_denied"), "consent_denied"},
        {"/v1/zanto/invoices/send", 404, err("invoice_unavailable"), "invoice_server_update_required"},
        {"/v1/zanto/practice", 401, err("zanto_session_required"),
         "Zugangsberechtigung ungültig. Server erneut verbinden."},
        {"/v1/zanto/practice", 409, "", "Daten wurden zwischenzeitlich geändert. Bitte neu laden."},
        {"/v1/zanto/practice", 503, err("zanto_session_required"),
         "Anfrage fehlgeschlagen. Verbindung und Eingaben prüfen."},
        {"/v1/zanto/patient-context", 401, err("zanto_session_required"),
         "Zugangsberechtigung ungültig. Server erneut verbinden."},
        {"/v1/zanto/patient-context", 401, err("zanto_session_required"), "zanto_session_required", true},
        {"/v1/zanto/chart-logout", 409, "", "Daten wurden zwischenzeitlich geändert. Bitte neu laden."},
        {"/v1/zanto/chart-settings?group=g", 401, "", "Zugangsberechtigung ungültig. Server erneut verbinden."},
        {"/v1/templates?group=g", 500, err("site_settings_invalid"),
         "Anfrage fehlgeschlagen. Verbindung und Eingaben prüfen."},
        {"/v1/zanto/cockpit", 401, err("cockpit_unavailable"), "zanto_session_required"},
        {"/v1/zanto/cockpit", 403, "", "zanto_session_required"},
        {"/v1/zanto/combined-searches", 401, "", "Bitte erneut mit Ihrem Zanto-Benutzer anmelden."},
        {"/v1/zanto/recalls", 500, err("zanto_session_required"), "Bitte erneut mit Ihrem Zanto-Benutzer anmelden."},
        {"/v1/zanto/chart-login", 500, err("zanto_session_required"),
         "Zanto-Anmeldung fehlgeschlagen. Benutzer, Passwort und Serverkonfiguration prüfen."},
        {"/v1/zanto/chart-status", 401, err("zanto_session_required"), "zanto_session_required"},
        {"/v1/zanto/site-settings/sender?site=a", 404, err("site_settings_conflict"), "site_settings_conflict"},
        // A body naming the code twice has no single code.
        {"/v1/zanto/sms/send", 500, R"({"error":"sms_input_invalid","error":"x"})", "sms_request_unavailable"},
    };
    // Path, status and body are printed on failure because many cases share a path and differ only
    // in the other two.
    for (const auto& c : cases)
        EXPECT_EQ(mapped(c.path, c.status, c.body, c.mail), c.expected) << c.path << " " << c.status << " " << c.body;
}

TEST(ErrorMapping, FeatureRuleFunctions) {
    EXPECT_TRUE(connector::email_error_code("kv_scope_unverified"));
    EXPECT_TRUE(connector::email_error_code("mail_reply_to_required"));
    // Not an email code by this rule, which fits the table above: email/test turns
    // recall_mail_sandbox into a sentence, whereas email/recall-send passes it.
    EXPECT_FALSE(connector::email_error_code("recall_mail_sandbox"));
    EXPECT_TRUE(connector::patient_selection_error("combined_results_limit"));
    // The combined search path still passes consent_missing with status 500, so that answer has to
    // come from a rule other than this one.
    EXPECT_FALSE(connector::patient_selection_error("consent_missing"));
    // This rule needs both the path and the code to fit. The next two checks change one of them
    // each: the same code on email/test, then a different recall code on the same path.
    EXPECT_TRUE(connector::recall_mail_preflight_error("/v1/zanto/email/recall-send", "recall_mail_changed"));
    EXPECT_FALSE(connector::recall_mail_preflight_error("/v1/zanto/email/test", "recall_mail_changed"));
    EXPECT_FALSE(connector::recall_mail_preflight_error("/v1/zanto/email/recall-send", "recall_mail_reply_required"));
    // With an empty code the status alone decides, giving the same two answers as the wallet row
    // of the first table.
    EXPECT_EQ(connector::wallet_error(404, ""), "wallet_not_enabled");
    EXPECT_EQ(connector::wallet_error(500, ""), "wallet_request_failed");
    // Extraction does not judge the code: an invented one is returned as it stands, and whether it
    // is known is settled later. A null value and a missing field both count as no code.
    EXPECT_EQ(connector::reply_code(R"({"error":"a_b"})"), "a_b");
    EXPECT_EQ(connector::reply_code(R"({"error":null})"), std::nullopt);
    EXPECT_EQ(connector::reply_code(R"({"message":"a_b"})"), std::nullopt);
}

}  // namespace

}  // namespace errors_test
