// Build tool: renders the contract documents of contracts/ into the released
// files of the front end.
//   render_contracts REPO_DIR OUT_UI_DIR
// Reads REPO_DIR/contracts/documents.json (the central service origin and the
// documents in manifest order), parses each HTML source with libxml2's HTML
// parser, lays the text out with Pango in the embedded Inter font only (no
// system font can change the result) and writes A4 pages through Cairo's PDF
// surface with fixed metadata dates. Writes OUT_UI_DIR/contracts/*.pdf,
// OUT_UI_DIR/contracts/manifest.json and the AVV template modules
// OUT_UI_DIR/avv-template.mjs (AVV 1.1) and OUT_UI_DIR/avv-template-v1.2.mjs.
// A document whose page count differs from the one declared in
// documents.json fails the run, so a text edit cannot silently move a page.
#include <cairo-pdf.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <libxml/HTMLparser.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/crypto.hpp"

namespace fs = std::filesystem;

namespace {

constexpr const char* kRenderer = "render_contracts 1.0 (libxml2 HTML parser, Pango, Cairo PDF surface)";
// Released documents carry one fixed date, so a re-run only changes bytes
// when the text or a library changes.
constexpr const char* kDocumentDate = "2026-01-15T09:00:00Z";

constexpr double kPageWidth = 595.28;  // A4 in PostScript points
constexpr double kPageHeight = 841.89;
constexpr double kMarginX = 68.0;
constexpr double kMarginTop = 74.0;
constexpr double kMarginBottom = 78.0;
constexpr double kBodyWidth = kPageWidth - 2 * kMarginX;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + p.string());
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& p, const std::string& data) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << data;
    if (!out) throw std::runtime_error("cannot write " + p.string());
}

// One paragraph-like piece of the document in Pango markup.
struct Block {
    enum Kind { title, heading, subheading, paragraph, item, note } kind = paragraph;
    std::string markup;
    std::string marker;  // list bullet or number
    bool page_break = false;
};

std::string escape(std::string_view text) {
    gchar* e = g_markup_escape_text(text.data(), static_cast<gssize>(text.size()));
    std::string out(e);
    g_free(e);
    return out;
}

bool is(const xmlNode* n, const char* name) {
    return n->type == XML_ELEMENT_NODE && xmlStrcasecmp(n->name, BAD_CAST name) == 0;
}

std::string attr(const xmlNode* n, const char* name) {
    xmlChar* v = xmlGetProp(n, BAD_CAST name);
    std::string out = v ? reinterpret_cast<const char*>(v) : "";
    xmlFree(v);
    return out;
}

// Inline content as markup; runs of white space become one blank.
void inline_markup(const xmlNode* n, std::string& out) {
    for (const xmlNode* c = n->children; c; c = c->next) {
        if (c->type == XML_TEXT_NODE) {
            std::string text;
            for (const char* p = reinterpret_cast<const char*>(c->content); *p; ++p) {
                const bool blank = *p == ' ' || *p == '\n' || *p == '\t' || *p == '\r';
                if (!blank) text.push_back(*p);
                else if (text.empty() ? (out.empty() || out.back() != ' ') : text.back() != ' ') text.push_back(' ');
            }
            out += escape(text);
        } else if (is(c, "strong") || is(c, "b")) {
            out += "<span weight=\"600\">";
            inline_markup(c, out);
            out += "</span>";
        } else if (is(c, "em") || is(c, "i")) {
            out += "<i>";
            inline_markup(c, out);
            out += "</i>";
        } else if (is(c, "br")) {
            out += "\n";
        } else if (c->type == XML_ELEMENT_NODE) {
            inline_markup(c, out);
        }
    }
}

std::string trimmed(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    size_t i = 0;
    while (i < s.size() && s[i] == ' ') ++i;
    return s.substr(i);
}

void collect(const xmlNode* n, std::vector<Block>& blocks, bool& break_next, int& sections) {
    for (const xmlNode* c = n->children; c; c = c->next) {
        if (c->type != XML_ELEMENT_NODE) continue;
        auto add = [&](Block::Kind kind, std::string marker = {}) {
            Block b;
            b.kind = kind;
            inline_markup(c, b.markup);
            b.markup = trimmed(b.markup);
            b.marker = std::move(marker);
            b.page_break = break_next;
            break_next = false;
            blocks.push_back(std::move(b));
        };
        if (is(c, "section")) {
            // Every section after the first opens a new page.
            if (sections++ > 0) break_next = true;
            collect(c, blocks, break_next, sections);
        } else if (is(c, "h1")) {
            add(Block::title);
        } else if (is(c, "h2")) {
            add(Block::heading);
        } else if (is(c, "h3")) {
            add(Block::subheading);
        } else if (is(c, "p")) {
            add(attr(c, "class") == "sample" ? Block::note : Block::paragraph);
        } else if (is(c, "ul") || is(c, "ol")) {
            int number = 0;
            const bool ordered = is(c, "ol");
            for (const xmlNode* li = c->children; li; li = li->next) {
                if (!is(li, "li")) continue;
                Block b;
                b.kind = Block::item;
                inline_markup(li, b.markup);
                b.markup = trimmed(b.markup);
                b.marker = ordered ? std::to_string(++number) + "." : "•";
                b.page_break = break_next;
                break_next = false;
                blocks.push_back(std::move(b));
            }
        } else if (is(c, "script") || is(c, "style") || is(c, "head")) {
            continue;
        } else {
            collect(c, blocks, break_next, sections);
        }
    }
}

const xmlNode* find_element(const xmlNode* n, const char* name) {
    for (; n; n = n->next) {
        if (is(n, name)) return n;
        if (const xmlNode* f = find_element(n->children, name)) return f;
    }
    return nullptr;
}

struct Parsed {
    std::string title;
    std::vector<Block> blocks;
};

Parsed parse_html(const std::string& html, const std::string& name) {
    htmlDocPtr doc = htmlReadMemory(html.data(), static_cast<int>(html.size()), name.c_str(), "UTF-8",
                                    HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING);
    if (!doc) throw std::runtime_error(name + ": not readable as HTML");
    Parsed out;
    const xmlNode* root = xmlDocGetRootElement(doc);
    if (!root || attr(root, "lang") != "de") {
        xmlFreeDoc(doc);
        throw std::runtime_error(name + ": the html element must carry lang=\"de\"");
    }
    if (const xmlNode* t = find_element(root, "title")) {
        std::string text;
        inline_markup(t, text);
        out.title = trimmed(text);
    }
    const xmlNode* body = find_element(root, "body");
    bool break_next = false;
    int sections = 0;
    if (body) collect(body, out.blocks, break_next, sections);
    xmlFreeDoc(doc);
    if (out.blocks.empty() || out.blocks.front().kind != Block::note)
        throw std::runtime_error(name + ": must open with the sample notice");
    return out;
}

struct Style {
    double size;
    int weight;
    double space_before;
    double space_after;
    double indent;
};

Style style_of(Block::Kind k) {
    switch (k) {
        case Block::title: return {19, 600, 6, 12, 0};
        case Block::heading: return {13, 600, 12, 6, 0};
        case Block::subheading: return {11, 600, 8, 4, 0};
        case Block::item: return {10, 400, 0, 4, 16};
        case Block::note: return {9, 400, 0, 14, 0};
        case Block::paragraph: break;
    }
    return {10, 400, 0, 7, 0};
}

class Renderer {
public:
    explicit Renderer(const fs::path& font) {
        // A font configuration that knows only the shipped font.
        FcConfig* config = FcConfigCreate();
        if (!FcConfigAppFontAddFile(config, reinterpret_cast<const FcChar8*>(font.c_str())))
            throw std::runtime_error("cannot load " + font.string());
        map_ = pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
        if (!map_) throw std::runtime_error("Pango has no FreeType font map");
        pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(map_), config);
        FcConfigDestroy(config);
        pango_cairo_font_map_set_resolution(PANGO_CAIRO_FONT_MAP(map_), 72.0);
    }
    ~Renderer() { g_object_unref(map_); }
    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;

    // Renders one document; returns the page count.
    int render(const Parsed& doc, const std::string& footer, const fs::path& out) {
        cairo_surface_t* surface = cairo_pdf_surface_create(out.c_str(), kPageWidth, kPageHeight);
        cairo_pdf_surface_restrict_to_version(surface, CAIRO_PDF_VERSION_1_5);
        cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_TITLE, doc.title.c_str());
        cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_AUTHOR, "Velquaris");
        cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_CREATOR, kRenderer);
        cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_CREATE_DATE, kDocumentDate);
        cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_MOD_DATE, kDocumentDate);
        cairo_t* cr = cairo_create(surface);
        PangoContext* ctx = pango_font_map_create_context(map_);
        cairo_font_options_t* options = cairo_font_options_create();
        cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
        cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
        pango_cairo_context_set_font_options(ctx, options);
        cairo_font_options_destroy(options);
        pango_context_set_language(ctx, pango_language_from_string("de-de"));
        pango_cairo_update_context(cr, ctx);

        // First pass: lines onto pages. Second pass: draw, with "Seite n von N".
        struct Placed {
            PangoLayout* layout;
            int line;
            double y;  // baseline
            double x;
            bool marker;
        };
        std::vector<std::vector<Placed>> pages(1);
        std::vector<PangoLayout*> layouts;
        double y = kMarginTop;
        const double bottom = kPageHeight - kMarginBottom;
        for (const Block& b : doc.blocks) {
            const Style s = style_of(b.kind);
            if (b.page_break && !pages.back().empty()) {
                pages.emplace_back();
                y = kMarginTop;
            }
            PangoLayout* layout = make_layout(ctx, b.markup, s, kBodyWidth - s.indent);
            layouts.push_back(layout);
            PangoLayout* marker = nullptr;
            if (!b.marker.empty()) {
                marker = make_layout(ctx, escape(b.marker), s, s.indent);
                layouts.push_back(marker);
            }
            if (!pages.back().empty()) y += s.space_before;
            const int count = pango_layout_get_line_count(layout);
            // Keep a heading with the first two lines of what follows.
            const double keep = (b.kind == Block::heading || b.kind == Block::subheading) ? 3 * 14.0 : 0.0;
            for (int i = 0; i < count; ++i) {
                PangoRectangle logical;
                pango_layout_line_get_extents(pango_layout_get_line_readonly(layout, i), nullptr, &logical);
                const double height = logical.height / double(PANGO_SCALE) * 1.25;
                if (y + height + (i == 0 ? keep : 0) > bottom && !pages.back().empty()) {
                    pages.emplace_back();
                    y = kMarginTop;
                }
                const double baseline = y - logical.y / double(PANGO_SCALE);
                pages.back().push_back({layout, i, baseline, kMarginX + s.indent, false});
                if (i == 0 && marker) pages.back().push_back({marker, 0, baseline, kMarginX, true});
                y += height;
            }
            y += s.space_after;
        }

        const int total = static_cast<int>(pages.size());
        PangoLayout* chrome_layout = nullptr;
        for (int p = 0; p < total; ++p) {
            cairo_set_source_rgb(cr, 0.1, 0.12, 0.16);
            for (const Placed& item : pages[p]) {
                cairo_move_to(cr, item.x, item.y);
                pango_cairo_show_layout_line(cr, pango_layout_get_line_readonly(item.layout, item.line));
            }
            // Footer: the document and the page.
            cairo_set_source_rgb(cr, 0.42, 0.45, 0.5);
            const std::string text = escape(footer) + "  ·  Seite " + std::to_string(p + 1) + " von " +
                                     std::to_string(total);
            chrome_layout = make_layout(ctx, text, {8, 400, 0, 0, 0}, kBodyWidth);
            cairo_move_to(cr, kMarginX, kPageHeight - kMarginBottom + 30);
            pango_cairo_show_layout(cr, chrome_layout);
            g_object_unref(chrome_layout);
            cairo_show_page(cr);
        }
        for (PangoLayout* l : layouts) g_object_unref(l);
        g_object_unref(ctx);
        cairo_destroy(cr);
        cairo_surface_finish(surface);
        const cairo_status_t status = cairo_surface_status(surface);
        cairo_surface_destroy(surface);
        if (status != CAIRO_STATUS_SUCCESS)
            throw std::runtime_error(out.string() + ": " + cairo_status_to_string(status));
        return total;
    }

private:
    static PangoLayout* make_layout(PangoContext* ctx, const std::string& markup, const Style& s, double width) {
        PangoLayout* layout = pango_layout_new(ctx);
        PangoFontDescription* font = pango_font_description_new();
        pango_font_description_set_family(font, "Inter Variable");
        pango_font_description_set_absolute_size(font, s.size * PANGO_SCALE);
        pango_font_description_set_weight(font, static_cast<PangoWeight>(s.weight));
        pango_layout_set_font_description(layout, font);
        pango_font_description_free(font);
        pango_layout_set_width(layout, static_cast<int>(width * PANGO_SCALE));
        pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
        GError* error = nullptr;
        if (!pango_parse_markup(markup.c_str(), -1, 0, nullptr, nullptr, nullptr, &error)) {
            std::string message = error ? error->message : "markup";
            g_clear_error(&error);
            g_object_unref(layout);
            throw std::runtime_error("bad text: " + message);
        }
        pango_layout_set_markup(layout, markup.c_str(), -1);
        return layout;
    }

    PangoFontMap* map_ = nullptr;
};

std::string js_module(const nlohmann::ordered_json& record) {
    // A JSON text is a valid JavaScript expression (ES2019 allows U+2028 and
    // U+2029 in string literals).
    return "// Generated by tools/render_contracts.cpp from the AVV source. Do not edit.\n"
           "// The AVV template as the central service publishes it; the fingerprint is\n"
           "// the SHA-256 of the HTML source.\n"
           "export default Object.freeze(" +
           record.dump(2) + ");\n";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: render_contracts REPO_DIR OUT_UI_DIR\n";
        return 2;
    }
    try {
        const fs::path repo = argv[1];
        const fs::path out = argv[2];
        const auto index = nlohmann::ordered_json::parse(read_file(repo / "contracts" / "documents.json"));
        fs::create_directories(out / "contracts");
        Renderer renderer(repo / "ui" / "fonts" / "Inter-Variable.ttf");

        nlohmann::ordered_json manifest;
        manifest["schemaVersion"] = 1;
        manifest["publicTemplates"] = true;
        manifest["acceptanceEvidence"] = false;
        manifest["renderer"] = kRenderer;
        manifest["pageFormat"] = "A4";
        manifest["contracts"] = nlohmann::ordered_json::array();
        for (const auto& d : index.at("documents")) {
            const std::string source = d.at("source").get<std::string>();
            const std::string file = d.at("file").get<std::string>();
            const std::string html = read_file(repo / source);
            const Parsed parsed = parse_html(html, source);
            const int pages = renderer.render(parsed, parsed.title, out / "contracts" / file);
            if (pages != d.at("pages").get<int>())
                throw std::runtime_error(source + ": " + std::to_string(pages) + " pages, expected " +
                                         d.at("pages").dump());
            const std::string pdf = read_file(out / "contracts" / file);
            const std::string fingerprint = platform::sha256_hex(html);
            manifest["contracts"].push_back({{"kind", d.at("kind")},
                                             {"version", d.at("version")},
                                             {"source", source},
                                             {"file", file},
                                             {"htmlSourceSha256", fingerprint},
                                             {"pdfSha256", platform::sha256_hex(pdf)},
                                             {"bytes", pdf.size()},
                                             {"pages", pages}});
            if (d.contains("template")) {
                nlohmann::ordered_json record{{"version", d.at("version")}, {"html", html}, {"sha256", fingerprint}};
                write_file(out / d.at("template").get<std::string>(), js_module(record));
            }
        }
        write_file(out / "contracts" / "manifest.json", manifest.dump(2) + "\n");
    } catch (const std::exception& e) {
        std::cerr << "render_contracts: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
