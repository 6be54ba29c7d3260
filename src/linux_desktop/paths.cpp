/*
 * Paths are judged as text first and against the file system second: components rebuilds a path
 * without touching the disk, and absolute then walks it up to the root with lstat. The readers and
 * the install layout build on these two. hash goes through regular and so through absolute, while
 * read_all opens what it is given and leaves the path check to its caller. from_environment
 * derives the five other paths from one data directory, and validate repeats that derivation, so a
 * hand-filled InstallPaths is held to the same layout. Failures come back as error codes or empty
 * results.
 */
#include "linux_desktop/paths.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/crypto.hpp"

namespace linux_desktop {

namespace {

// Decodes one UTF-8 sequence at s[i]; answers the code point and advances i,
// or -1 for an invalid sequence (overlong forms, surrogates, > U+10FFFF).
long decode(std::string_view s, size_t& i) {
    // The caller must make sure that i is below s.size(), since this byte is read unchecked.
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
        ++i;
        return c;
    }
    int len;
    long cp;
    long min;
    // The lead byte gives the length, its payload bits and the smallest code point that needs this
    // length. E2 82 AC starts with cp = 0x02, becomes 0x82 and then 0x20AC, which is above min =
    // 0x800.
    if ((c & 0xE0) == 0xC0) {
        len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4, cp = c & 0x07, min = 0x10000;
    } else {
        return -1;
    }
    if (i + len > s.size()) return -1;
    for (int k = 1; k < len; ++k) {
        unsigned char cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) return -1;
        cp = (cp << 6) | (cc & 0x3F);
    }
    // An overlong form decodes to less than min: C0 80 gives 0, below 0x80. On failure i stays
    // where it was, so a loop must stop on -1 or it would never end.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
    i += len;
    return cp;
}

}  // namespace

bool valid_utf8(std::string_view s) {
    for (size_t i = 0; i < s.size();)
        if (decode(s, i) < 0) return false;
    return true;
}

// Works on text alone, so ".." is reported through has_parent but kept in the result. "/a//./b/"
// becomes "/a/b". Relative "a/b" also becomes "/a/b", and only the false return value tells the
// two apart.
bool components(std::string_view path, std::string* normal, bool* has_parent) {
    std::string out;
    bool parent_seen = false;
    size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && path[i] == '/') ++i;
        size_t start = i;
        while (i < path.size() && path[i] != '/') ++i;
        std::string_view part = path.substr(start, i - start);
        if (part.empty() || part == ".") continue;
        if (part == "..") parent_seen = true;
        out += '/';
        out += part;
    }
    // "/", "." and the empty path have no components and all end up as the root.
    if (out.empty()) out = "/";
    if (normal) *normal = std::move(out);
    if (has_parent) *has_parent = parent_seen;
    return !path.empty() && path[0] == '/';
}

std::string join(const std::string& base, std::string_view rel) {
    std::string n;
    components(base + "/" + std::string(rel), &n, nullptr);
    return n;
}

// The path is normalised first, so it begins with a slash and rfind finds one. "/a/b" gives "/a";
// for "/a" the slash is at 0 and the root is returned instead of an empty string.
std::optional<std::string> parent(const std::string& path) {
    std::string n;
    components(path, &n, nullptr);
    if (n == "/") return std::nullopt;
    size_t slash = n.rfind('/');
    return slash == 0 ? std::string("/") : n.substr(0, slash);
}

// The text checks come before the disk is touched. A path that does not exist yet can pass,
// because a missing component is skipped and its ancestors are still examined.
Status absolute(const std::string& path) {
    std::string normal;
    bool has_parent = false;
    if (!components(path, &normal, &has_parent)) return err("path_invalid");
    if (has_parent) return err("path_invalid");
    if (!valid_utf8(path)) return err("path_encoding");
    for (size_t i = 0; i < path.size();) {
        // decode cannot answer -1 here, as valid_utf8 has already passed. Code point 0 is refused
        // too, which matters because c_str() would end the path there for lstat.
        long cp = decode(path, i);
        if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return err("path_invalid");
    }
    // The path itself and every ancestor up to the root: a link anywhere on
    // the way could redirect a write outside the user's own tree.
    std::optional<std::string> cur = normal;
    while (cur) {
        struct stat st;
        if (lstat(cur->c_str(), &st) == 0) {
            // lstat reports on the link itself; stat would follow it and this test could never be
            // true.
            if (S_ISLNK(st.st_mode)) return err("linked_path");
        } else if (errno != ENOENT) {
            return err("path_unreadable");
        }
        cur = parent(*cur);
    }
    return {};
}

Status regular(const std::string& path) {
    struct stat st;
    if (auto s = absolute(path); !s) {
        // A link as the last component is a file of the wrong kind; only a
        // link among the ancestors is a linked path.
        auto up = parent(path);
        // absolute stops at the first link it meets going upwards, so its error alone does not say
        // whether an ancestor is linked as well. The parent is therefore checked separately before
        // the error is changed.
        if (s.error == err("linked_path").text && lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && up &&
            absolute(*up))
            return err("regular_file_required");
        return s;
    }
    if (lstat(path.c_str(), &st) != 0) return err("file_missing");
    if (!S_ISREG(st.st_mode)) return err("regular_file_required");
    return {};
}

Result<std::string> hash(const std::string& path) {
    if (auto s = regular(path); !s) return s.failure();
    // O_NOFOLLOW makes the open fail if the last component has turned into a link since regular
    // looked at it.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return err("read_failed");
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    std::vector<unsigned char> buf(65536);
    for (;;) {
        ssize_t n = read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            return err("read_failed");
        }
        if (n == 0) break;
        crypto_hash_sha256_update(&state, buf.data(), static_cast<unsigned long long>(n));
    }
    close(fd);
    unsigned char out[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&state, out);
    return platform::hex_lower(out, sizeof out);
}

std::optional<std::string> read_all(const std::string& path, size_t limit, bool* too_large) {
    if (too_large) *too_large = false;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    std::string out;
    std::vector<char> buf(65536);
    for (;;) {
        ssize_t n = read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf.data(), static_cast<size_t>(n));
        // The limit is tested after a whole chunk is appended, so the returned text can be longer
        // than limit and still be incomplete. Callers with a limit must look at too_large. Exactly
        // limit bytes are accepted.
        if (out.size() > limit) {
            if (too_large) *too_large = true;
            break;
        }
    }
    close(fd);
    return out;
}

std::string bytes_hash(std::string_view bytes) { return platform::sha256_hex(bytes); }

Result<std::string> text(const std::string& path) {
    if (!valid_utf8(path)) return err("path_encoding");
    return path;
}

Result<Version> version(std::string_view t) {
    Version v{};
    size_t part = 0, i = 0;
    while (true) {
        size_t start = i;
        while (i < t.size() && t[i] != '.') ++i;
        std::string_view digits = t.substr(start, i - start);
        if (part >= 3 || digits.empty() || digits.size() > 10) return err("version_invalid");
        uint64_t n = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return err("version_invalid");
            n = n * 10 + static_cast<uint64_t>(c - '0');
        }
        v[part++] = n;
        if (i == t.size()) break;
        ++i;  // the dot
    }
    // Catches texts with too few parts, such as "1.2", which leaves part at 2.
    if (part != 3) return err("version_invalid");
    return v;
}

Result<InstallPaths> InstallPaths::from_environment(const std::string& home,
                                                    const std::optional<std::string>& data_home) {
    if (auto s = absolute(home); !s) return s.failure();
    std::string dh;
    if (data_home) {
        // The normalised form is what gets stored, but the check below runs on the original text,
        // where a missing leading slash is still visible.
        components(*data_home, &dh, nullptr);
        if (auto s = absolute(*data_home); !s) return s.failure();
    } else {
        dh = join(home, ".local/share");
        if (auto s = absolute(dh); !s) return s.failure();
    }
    InstallPaths p;
    p.data_home = dh;
    p.app_dir = join(dh, kAppDirName);
    p.image = join(p.app_dir, kImageName);
    p.marker_file = join(p.app_dir, kMarkerName);
    p.icon = join(dh, kIconRelative);
    p.desktop_entry = join(dh, kDesktopRelative);
    if (auto s = validate(p); !s) return s.failure();
    return p;
}

Status InstallPaths::validate(const InstallPaths& p) {
    if (auto s = absolute(p.data_home); !s) return s;
    auto same = [](const std::string& a, const std::string& b) {
        std::string na, nb;
        bool abs_a = components(a, &na, nullptr), abs_b = components(b, &nb, nullptr);
        // components gives "x" and "/x" the same normal form, so the absolute flags have to agree
        // too.
        return abs_a == abs_b && na == nb;
    };
    if (!same(p.app_dir, join(p.data_home, kAppDirName)) || !same(p.image, join(p.app_dir, kImageName)) ||
        !same(p.marker_file, join(p.app_dir, kMarkerName)) || !same(p.icon, join(p.data_home, kIconRelative)) ||
        !same(p.desktop_entry, join(p.data_home, kDesktopRelative)))
        return err("layout_invalid");
    // Each path is checked by itself, since a link may sit below data_home, for example at
    // app_dir.
    for (const std::string* path : {&p.app_dir, &p.image, &p.icon, &p.desktop_entry, &p.marker_file})
        if (auto s = absolute(*path); !s) return s;
    return {};
}

}  // namespace linux_desktop
