// Build-time tool: turns the front-end folder into the embedded asset tables.
//   gen_assets OUT.cpp OUT.blob OUT.icon UI_DIR ICON_PNG
// OUT.blob holds every file as one Brotli stream (window 22 bits), one after
// the other; OUT.icon the window icon as raw straight-alpha RGBA pixels.
// OUT.cpp pulls both in with .incbin and defines the perfect-hash lookup
// table, the sorted script-hash list and the per-page inline-hash lists.
#include <brotli/encode.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/crypto.hpp"
#include "shell/asset_hash.hpp"

namespace fs = std::filesystem;

namespace {

struct File {
    std::string key;
    std::string bytes;
    std::string stream;
    uint32_t offset = 0;
};

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + p.string());
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::string brotli(const std::string& in) {
    size_t cap = BrotliEncoderMaxCompressedSize(in.size());
    if (cap == 0) cap = in.size() + 1024;
    std::string out(cap, '\0');
    size_t size = out.size();
    // Large files take noticeably long at the top quality; they are fonts and
    // PDFs that gain little from it.
    int quality = in.size() > 512 * 1024 ? 9 : BROTLI_MAX_QUALITY;
    if (!BrotliEncoderCompress(quality, 22, BROTLI_MODE_GENERIC, in.size(),
                               reinterpret_cast<const uint8_t*>(in.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data())))
        throw std::runtime_error("brotli compression failed");
    out.resize(size);
    return out;
}

std::string csp_hash(const std::string& bytes) {
    auto digest = platform::sha256(bytes);
    return "'sha256-" + platform::base64_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())) + "'";
}

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The contents of every <script> element without a src attribute.
std::vector<std::string> inline_scripts(const std::string& html) {
    std::vector<std::string> out;
    std::string low = lower(html);
    size_t pos = 0;
    while ((pos = low.find("<script", pos)) != std::string::npos) {
        size_t tag_end = low.find('>', pos);
        if (tag_end == std::string::npos) break;
        std::string tag = low.substr(pos, tag_end - pos);
        size_t close = low.find("</script", tag_end);
        if (close == std::string::npos) break;
        bool has_src = tag.find(" src=") != std::string::npos || tag.find("\tsrc=") != std::string::npos ||
                       tag.find("\nsrc=") != std::string::npos;
        if (!has_src) out.push_back(html.substr(tag_end + 1, close - tag_end - 1));
        pos = close;
    }
    return out;
}

std::string cpp_string(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Hash-and-displace: every bucket of the first-level hash gets a seed (or,
// for a single key, a direct slot) under which its keys land on free slots.
std::vector<int32_t> perfect_hash(std::vector<File>& files) {
    const uint32_t n = static_cast<uint32_t>(files.size());
    std::vector<int32_t> table(std::max<uint32_t>(n, 1), 0);
    if (n == 0) return table;
    std::vector<std::vector<size_t>> buckets(n);
    for (size_t i = 0; i < files.size(); ++i)
        buckets[shell::assets::key_hash(files[i].key, 0) % n].push_back(i);
    std::vector<size_t> order(n);
    for (uint32_t i = 0; i < n; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return buckets[a].size() > buckets[b].size(); });
    std::vector<int> slot_of(files.size(), -1);
    std::vector<bool> used(n, false);
    for (size_t b : order) {
        const auto& keys = buckets[b];
        if (keys.size() <= 1) break;
        for (uint32_t seed = 1;; ++seed) {
            std::vector<uint32_t> slots;
            bool ok = true;
            for (size_t k : keys) {
                uint32_t s = shell::assets::key_hash(files[k].key, seed) % n;
                if (used[s] || std::find(slots.begin(), slots.end(), s) != slots.end()) {
                    ok = false;
                    break;
                }
                slots.push_back(s);
            }
            if (!ok) continue;
            for (size_t j = 0; j < keys.size(); ++j) {
                used[slots[j]] = true;
                slot_of[keys[j]] = static_cast<int>(slots[j]);
            }
            table[b] = static_cast<int32_t>(seed);
            break;
        }
    }
    uint32_t free_slot = 0;
    for (size_t b : order) {
        if (buckets[b].size() != 1) continue;
        while (used[free_slot]) ++free_slot;
        used[free_slot] = true;
        slot_of[buckets[b][0]] = static_cast<int>(free_slot);
        table[b] = -static_cast<int32_t>(free_slot) - 1;
    }
    std::vector<File> placed(files.size());
    for (size_t i = 0; i < files.size(); ++i) placed[static_cast<size_t>(slot_of[i])] = std::move(files[i]);
    files = std::move(placed);
    return table;
}

std::string icon_rgba(const fs::path& png, int& width, int& height) {
    GError* error = nullptr;
    GdkPixbuf* pix = gdk_pixbuf_new_from_file(png.c_str(), &error);
    if (!pix) {
        std::string msg = error ? error->message : "unknown error";
        if (error) g_error_free(error);
        throw std::runtime_error("icon: " + msg);
    }
    if (!gdk_pixbuf_get_has_alpha(pix) || gdk_pixbuf_get_n_channels(pix) != 4 ||
        gdk_pixbuf_get_bits_per_sample(pix) != 8) {
        GdkPixbuf* with_alpha = gdk_pixbuf_add_alpha(pix, FALSE, 0, 0, 0);
        g_object_unref(pix);
        pix = with_alpha;
    }
    width = gdk_pixbuf_get_width(pix);
    height = gdk_pixbuf_get_height(pix);
    int stride = gdk_pixbuf_get_rowstride(pix);
    const guchar* px = gdk_pixbuf_read_pixels(pix);
    std::string out;
    out.reserve(static_cast<size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y) out.append(reinterpret_cast<const char*>(px + y * stride), static_cast<size_t>(width) * 4);
    g_object_unref(pix);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::cerr << "usage: gen_assets OUT.cpp OUT.blob OUT.icon UI_DIR ICON_PNG\n";
        return 2;
    }
    try {
        fs::path out_cpp = argv[1], out_blob = argv[2], out_icon = argv[3], ui = argv[4], png = argv[5];
        std::vector<File> files;
        std::vector<std::string> script_hashes;
        std::map<std::string, std::vector<std::string>> page_hashes;
        std::vector<fs::path> paths;
        if (fs::exists(ui))
            for (const auto& e : fs::recursive_directory_iterator(ui))
                if (e.is_regular_file()) paths.push_back(e.path());
        std::sort(paths.begin(), paths.end());
        for (const auto& p : paths) {
            File f;
            f.key = "/" + fs::relative(p, ui).generic_string();
            f.bytes = read_file(p);
            if (ends_with(f.key, ".js") || ends_with(f.key, ".mjs")) script_hashes.push_back(csp_hash(f.bytes));
            if (ends_with(f.key, ".html")) {
                auto& list = page_hashes[f.key];
                for (const auto& s : inline_scripts(f.bytes)) list.push_back(csp_hash(s));
            }
            f.stream = brotli(f.bytes);
            files.push_back(std::move(f));
        }
        std::sort(script_hashes.begin(), script_hashes.end());
        auto table = perfect_hash(files);

        std::string blob;
        for (auto& f : files) {
            f.offset = static_cast<uint32_t>(blob.size());
            blob += f.stream;
        }
        int iw = 0, ih = 0;
        std::string icon = icon_rgba(png, iw, ih);
        std::ofstream(out_blob, std::ios::binary | std::ios::trunc) << blob;
        std::ofstream(out_icon, std::ios::binary | std::ios::trunc) << icon;

        std::ostringstream o;
        o << "// Generated by tools/gen_assets.cpp from the front-end folder. Do not edit.\n"
          << "// blob " << platform::sha256_hex(blob) << " icon " << platform::sha256_hex(icon) << "\n"
          << "#include \"shell/assets.hpp\"\n\n";
        auto incbin = [&](const char* sym, const fs::path& path) {
            o << "__asm__(\".section .rodata\\n.balign 16\\n.global " << sym << "\\n" << sym << ":\\n.incbin "
              << "\\\"" << fs::absolute(path).string() << "\\\"\\n.byte 0\\n.previous\\n\");\n";
        };
        incbin("kelvo_asset_blob", out_blob);
        incbin("kelvo_icon_rgba", out_icon);
        o << "extern \"C\" const unsigned char kelvo_asset_blob[];\n"
          << "extern \"C\" const unsigned char kelvo_icon_rgba[];\n\n"
          << "namespace shell::assets {\nnamespace {\n";
        o << "const Entry kEntries[] = {\n";
        for (const auto& f : files)
            o << "    {" << cpp_string(f.key) << ", " << f.key.size() << ", " << f.offset << ", " << f.stream.size()
              << ", " << f.bytes.size() << "},\n";
        if (files.empty()) o << "    {\"\", 0, 0, 0, 0},\n";
        o << "};\nconst int32_t kDisplacement[] = {";
        for (size_t i = 0; i < table.size(); ++i) o << (i % 16 ? " " : "\n    ") << table[i] << ",";
        o << "\n};\nconst char* const kScriptHashes[] = {\n";
        for (const auto& h : script_hashes) o << "    " << cpp_string(h) << ",\n";
        o << "    nullptr,\n};\n";
        size_t page_index = 0;
        for (const auto& [key, list] : page_hashes) {
            o << "const char* const kPage" << page_index++ << "[] = {";
            for (const auto& h : list) o << cpp_string(h) << ", ";
            o << "nullptr};\n";
        }
        o << "const PageHashes kPages[] = {\n";
        page_index = 0;
        for (const auto& [key, list] : page_hashes)
            o << "    {" << cpp_string(key) << ", kPage" << page_index++ << ", " << list.size() << "},\n";
        if (page_hashes.empty()) o << "    {\"\", nullptr, 0},\n";
        o << "};\n}  // namespace\n\n"
          << "const Table& embedded_table() {\n"
          << "    static const Table table{kEntries, " << files.size() << ", kDisplacement, " << table.size()
          << ", kelvo_asset_blob, kScriptHashes, " << script_hashes.size() << ", kPages, " << page_hashes.size()
          << ", kelvo_icon_rgba, " << iw << ", " << ih << "};\n"
          << "    return table;\n}\n\n}  // namespace shell::assets\n";
        std::ofstream cpp(out_cpp, std::ios::binary | std::ios::trunc);
        cpp << o.str();
        if (!cpp) throw std::runtime_error("cannot write " + out_cpp.string());
    } catch (const std::exception& e) {
        std::cerr << "gen_assets: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
