// The station file: XML read through libxml2's SAX2 interface on the text in
// memory. No tree is built, nothing is fetched, and a document type
// declaration ends the parse before its internal subset (and any entity it
// could declare) is read, so undeclared entities are syntax errors and no
// external entity can ever be resolved.
#include <libxml/parser.h>
#include <libxml/parserInternals.h>

#include <cstring>
#include <mutex>

#include "station/station.hpp"

namespace station {
namespace {

constexpr std::string_view kTooLarge = "Stationsdatei zu groß.";
constexpr std::string_view kInvalid = "Stationsdatei ungültig.";
constexpr std::string_view kDoctype = "Stationsdatei enthält nicht unterstützte XML-Deklarationen.";
constexpr std::string_view kIdMissing = "Stations-ID fehlt.";
constexpr std::string_view kNameMissing = "Stationsname fehlt.";
constexpr std::string_view kFieldInvalid = "Stationszuordnung ungültig.";
constexpr std::string_view kTooMany = "Zu viele Stationszuordnungen.";
constexpr std::string_view kNone = "Keine Zanto-Station gefunden.";
constexpr size_t kMaxText = 65536;
constexpr size_t kMaxRecords = 32;

bool valid_id(std::string_view id) {
    if (id.empty() || id.size() > 128) return false;
    for (char c : id)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

bool valid_server(std::string_view server) {
    if (server.size() > 253) return false;
    for (unsigned char c : server)
        if (c < 0x20 || c == 0x7F) return false;
    return true;
}

struct Reader {
    xmlParserCtxtPtr ctxt = nullptr;
    std::vector<Station> records;
    std::string error;  // the first failure found by the handlers

    void fail(std::string_view text) {
        if (error.empty()) error = text;
        xmlStopParser(ctxt);
    }
};

// With entities left unsubstituted, libxml2 hands an escaped "&" inside an
// attribute value on as "&#38;" (for the tree builder to decode). Every "&"
// that reaches us comes from such an escape, so this undoes exactly that.
std::string attribute_value(const xmlChar* begin, const xmlChar* end) {
    std::string raw(reinterpret_cast<const char*>(begin), static_cast<size_t>(end - begin));
    std::string out;
    out.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw.compare(i, 5, "&#38;") == 0) {
            out.push_back('&');
            i += 4;
        } else {
            out.push_back(raw[i]);
        }
    }
    return out;
}

void on_start_element(void* user, const xmlChar* localname, const xmlChar* prefix, const xmlChar* /*uri*/,
                      int /*nb_namespaces*/, const xmlChar** /*namespaces*/, int nb_attributes, int /*nb_defaulted*/,
                      const xmlChar** attributes) {
    auto* r = static_cast<Reader*>(static_cast<xmlParserCtxtPtr>(user)->_private);
    if (!r->error.empty()) return;
    if (prefix != nullptr || std::strcmp(reinterpret_cast<const char*>(localname), "station") != 0) return;
    std::optional<std::string> id, name, server;
    // Each attribute: localname, prefix, URI, value begin, value end.
    for (int i = 0; i < nb_attributes; ++i) {
        const xmlChar** a = attributes + 5 * i;
        if (a[1] != nullptr) continue;
        std::string_view attr(reinterpret_cast<const char*>(a[0]));
        if (attr == "objectId") id = attribute_value(a[3], a[4]);
        else if (attr == "name") name = attribute_value(a[3], a[4]);
        else if (attr == "server") server = attribute_value(a[3], a[4]);
    }
    if (!id) return r->fail(kIdMissing);
    if (!name) return r->fail(kNameMissing);
    Station s{std::move(*id), std::move(*name), server.value_or("")};
    if (!valid_id(s.id) || s.name.empty() || s.name.size() > 128 || !valid_server(s.server))
        return r->fail(kFieldInvalid);
    for (const auto& known : r->records)
        if (known == s) return;
    if (r->records.size() == kMaxRecords) return r->fail(kTooMany);
    r->records.push_back(std::move(s));
}

void on_internal_subset(void* user, const xmlChar*, const xmlChar*, const xmlChar*) {
    static_cast<Reader*>(static_cast<xmlParserCtxtPtr>(user)->_private)->fail(kDoctype);
}

// Entities are never declared (see above): every lookup answers none, which
// makes any reference other than the five predefined ones a syntax error.
xmlEntityPtr no_entity(void*, const xmlChar*) { return nullptr; }
void quiet(void*, const char*, ...) {}
void quiet_structured(void*, xmlErrorPtr) {}

}  // namespace

Stations parse_station_records(std::string_view text) {
    static std::once_flag init;
    std::call_once(init, [] { xmlInitParser(); });

    while (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    if (text.size() > kMaxText) return platform::Error{std::string(kTooLarge)};
    // libxml2 would take NUL bytes among the first four for a UTF-16 or
    // UCS-4 byte pattern; in UTF-8 text they are a syntax error right there.
    for (size_t i = 0; i < text.size() && i < 4; ++i)
        if (text[i] == '\0') return platform::Error{std::string(kInvalid)};
    // An empty file (Zanto has not written any station yet) holds no station;
    // telling the user so helps more than calling it malformed.
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return platform::Error{std::string(kNone)};

    xmlSAXHandler sax;
    std::memset(&sax, 0, sizeof sax);
    sax.initialized = XML_SAX2_MAGIC;
    sax.startElementNs = on_start_element;
    sax.internalSubset = on_internal_subset;
    sax.getEntity = no_entity;
    sax.getParameterEntity = no_entity;
    sax.warning = quiet;
    sax.error = quiet;
    sax.fatalError = quiet;
    sax.serror = quiet_structured;

    Reader reader;
    xmlParserCtxtPtr ctxt = xmlCreatePushParserCtxt(&sax, nullptr, nullptr, 0, nullptr);
    if (!ctxt) return platform::Error{std::string(kInvalid)};
    reader.ctxt = ctxt;
    ctxt->_private = &reader;
    xmlCtxtUseOptions(ctxt, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_IGNORE_ENC);
    xmlSwitchEncoding(ctxt, XML_CHAR_ENCODING_UTF8);
    xmlParseChunk(ctxt, text.data(), static_cast<int>(text.size()), /*terminate=*/1);
    bool well_formed = ctxt->wellFormed != 0;
    xmlFreeParserCtxt(ctxt);

    if (!reader.error.empty()) return platform::Error{reader.error};
    if (!well_formed) return platform::Error{std::string(kInvalid)};
    if (reader.records.empty()) return platform::Error{std::string(kNone)};
    return std::move(reader.records);
}

}  // namespace station
