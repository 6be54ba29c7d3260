/*
 * Compares the running AppImage with the installed copy and its marker, and installs, upgrades or
 * brings the marker up to date. status() is the common check: both writers call it before the
 * lock, again under it because another process may have acted in between, and at the end to build
 * their answer from disk. New files are staged first and committed only after the inputs have been
 * checked again. install() hands over to refresh_managed_marker() when the running file is itself
 * the installed image.
 */
#include "linux_desktop/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "linux_desktop/desktop_entry.hpp"
#include "linux_desktop/marker.hpp"
#include "linux_desktop/transaction.hpp"

namespace linux_desktop {

namespace {

std::optional<std::string> canonical(const std::string& path) {
    // realpath resolves symlinks and allocates its result with malloc, hence the free. It fails
    // for a path that does not exist.
    char* resolved = realpath(path.c_str(), nullptr);
    if (!resolved) return std::nullopt;
    std::string out(resolved);
    std::free(resolved);
    return out;
}

// The three path texts of a status.
Status with_paths(InstallStatus& st, const InstallPaths& paths) {
    auto image = text(paths.image), desktop = text(paths.desktop_entry), icon = text(paths.icon);
    if (!image || !desktop || !icon) return err("path_encoding");
    st.image_path = *image;
    st.desktop_path = *desktop;
    st.icon_path = *icon;
    return {};
}

}  // namespace

bool x86_64_appimage(int fd) {
    unsigned char h[64];
    size_t got = 0;
    while (got < sizeof h) {
        // Reads may be short or interrupted, so the loop continues from `got` until all 64 bytes
        // are there. End of file before that means the file is too small and gives false.
        ssize_t n = pread(fd, h + got, sizeof h - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    bool elf = h[0] == 0x7F && h[1] == 'E' && h[2] == 'L' && h[3] == 'F' && h[4] == 2 && h[5] == 1 && h[6] == 1;
    bool appimage2 = h[8] == 'A' && h[9] == 'I' && h[10] == 2;
    // The ELF machine field is little-endian at 18 and 19: bytes 62 and 0 give 62, x86-64.
    bool x86_64 = (h[18] | (h[19] << 8)) == 62;
    return elf && appimage2 && x86_64;
}

Result<std::string> source_image(const std::string& running) {
    if (auto s = regular(running); !s) return s.failure();
    // O_NOFOLLOW makes the open fail if the last path component is a symlink, even one put there
    // after the check above.
    int fd = open(running.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return err("source_unreadable");
    bool valid = x86_64_appimage(fd);
    close(fd);
    if (!valid) return err("source_invalid");
    return hash(running);
}

Result<InstallStatus> status(const std::string& running, const InstallPaths& paths, const std::string& running_text) {
    if (auto s = InstallPaths::validate(paths); !s) return s.failure();
    auto running_version = version(running_text);
    if (!running_version) return running_version.failure();
    auto source = source_image(running);
    if (!source) return source.failure();
    auto marker = read_marker(paths);
    if (!marker) return marker.failure();
    // No marker is a normal answer, not an error: installed and the other flags stay false,
    // version is the running one, and the paths name where an installation would go.
    if (!marker->has_value()) {
        InstallStatus empty;
        empty.version = running_text;
        if (auto s = with_paths(empty, paths); !s) return s.failure();
        return empty;
    }
    const Marker& m = **marker;

    InstallStatus st;
    st.installed = true;
    auto a = canonical(running), b = canonical(paths.image);
    // Both paths must resolve. Two failed lookups do not count as the same file.
    st.running_installed = a && b && *a == *b;

    auto icon_hash = hash(paths.icon);
    if (!icon_hash) return icon_hash.failure();
    // The icon has no refresh case, unlike the image and the entry below: any difference from the
    // marker is an error.
    if (*icon_hash != m.icon_sha256) return err("managed_resources_changed");
    auto desktop_hash = hash(paths.desktop_entry);
    if (!desktop_hash) return desktop_hash.failure();
    auto image_hash = hash(paths.image);
    if (!image_hash) return image_hash.failure();

    auto marker_version = version(m.version);  // checked by read_marker
    bool marker_older = *marker_version < *running_version;
    if (*image_hash != m.image_sha256) {
        // The self-updater replaced the installed AppImage and the newer
        // client runs from it: the marker is behind, not the installation.
        if (!(st.running_installed && marker_older && *image_hash == *source)) return err("managed_image_changed");
        // With marker 1.4.0 and client 1.5.0 running from the installed path, an image hash equal
        // to the running file's leads here. If one of the three conditions fails, the image counts
        // as changed from outside.
        st.marker_refresh = true;
    } else {
        st.marker_refresh = st.running_installed && marker_older;
    }

    if (*desktop_hash != m.desktop_sha256) {
        auto legacy = legacy_desktop_hash(paths);
        if (!legacy) return legacy.failure();
        auto current = desktop_entry_named(paths, kDisplayName);
        if (!current) return current.failure();
        // Accepts the state between the two writes of a refresh: the current entry is already on
        // disk while the marker still holds the legacy hash. Without this exception a refresh
        // stopped there could not be repeated, since refresh_managed_marker() starts with
        // status().
        if (!(st.marker_refresh && m.desktop_sha256 == *legacy && *desktop_hash == bytes_hash(*current)))
            return err("managed_resources_changed");
    }

    // A due refresh already answers with the running version, so marker 1.4.0 under client 1.5.0
    // yields "1.5.0" and neither older_installed nor newer_installed.
    st.version = st.marker_refresh ? running_text : m.version;
    auto recorded = version(st.version);
    st.older_installed = *recorded < *running_version;
    st.newer_installed = *recorded > *running_version;
    if (auto s = with_paths(st, paths); !s) return s.failure();
    return st;
}

Result<InstallStatus> install(const std::string& running, const InstallPaths& paths, const std::string& running_text,
                              std::string_view icon) {
    auto first = status(running, paths, running_text);
    if (!first) return first;
    if (first->newer_installed) return err("newer_installed");
    // The running file cannot be an upgrade source for itself; at most its marker needs to catch
    // up.
    if (first->running_installed) return refresh_managed_marker(running, paths, running_text);
    if (auto s = check_icon(icon); !s) return s.failure();
    auto entry = desktop_entry_named(paths, kDisplayName);
    if (!entry) return entry.failure();

    auto lock = installation_lock(paths.app_dir);
    if (!lock) return lock.failure();
    auto locked = status(running, paths, running_text);
    if (!locked) return locked;
    if (locked->newer_installed) return err("newer_installed");
    auto source = source_image(running);
    if (!source) return source.failure();

    // Newer was refused above, so here the versions are equal. The same image makes a repeated
    // install a no-op; different bytes under the same version are refused rather than overwritten.
    if (locked->installed && !locked->older_installed) {
        auto image_hash = hash(paths.image);
        if (!image_hash) return image_hash.failure();
        if (*image_hash == *source) return locked;
        return err("same_version_different_image");
    }

    auto bytes = read_all(running);
    if (!bytes) return err("source_unreadable");
    // The staged image comes from this memory copy, so it must match the hash of the file that
    // passed the header check. The marker hashes below then describe exactly the bytes being
    // staged.
    if (bytes_hash(*bytes) != *source) return err("source_changed");
    Marker m;
    m.version = running_text;
    m.image_sha256 = *source;
    m.icon_sha256 = bytes_hash(icon);
    m.desktop_sha256 = bytes_hash(*entry);
    auto marker_text = marker_json(m);
    if (!marker_text) return marker_text.failure();

    std::vector<Change> changes;
    struct Item {
        const std::string* target;
        std::string_view bytes;
        bool executable;
    };
    for (const Item& item : {Item{&paths.image, *bytes, true}, Item{&paths.icon, icon, false},
                             Item{&paths.desktop_entry, *entry, false}, Item{&paths.marker_file, *marker_text, false}}) {
        auto c = stage(*item.target, item.bytes, item.executable);
        if (!c) return c.failure();
        changes.push_back(*std::move(c));
    }
    auto again = source_image(running);
    if (!again) return again.failure();
    // The running file may have been replaced while the files were being staged. In that case
    // nothing is committed.
    if (*again != *source) return err("source_changed");
    if (auto s = commit(changes); !s) return s.failure();
    return status(running, paths, running_text);
}

Result<InstallStatus> refresh_managed_marker(const std::string& running, const InstallPaths& paths,
                                             const std::string& running_text) {
    auto first = status(running, paths, running_text);
    if (!first) return first;
    // The running file's hash is recorded below as that of the installed image, which holds only
    // if they are the same file.
    if (!first->running_installed) return err("managed_source_required");
    auto lock = installation_lock(paths.app_dir);
    if (!lock) return lock.failure();
    auto source = source_image(running);
    if (!source) return source.failure();
    auto locked = status(running, paths, running_text);
    if (!locked) return locked;
    if (locked->newer_installed) return err("newer_installed");
    // Another process may have finished the refresh before this one got the lock; then there is
    // nothing to write.
    if (!locked->marker_refresh) return status(running, paths, running_text);

    // Hashed before the marker is read, so that the comparison with the staged change's old_hash
    // below reveals a marker replaced in the meantime.
    auto old_marker_hash = hash(paths.marker_file);
    if (!old_marker_hash) return old_marker_hash.failure();
    auto read = read_marker(paths);
    if (!read) return read.failure();
    if (!read->has_value()) return err("marker_missing");
    Marker m = **read;

    std::vector<Change> changes;
    auto legacy = legacy_desktop_hash(paths);
    if (!legacy) return legacy.failure();
    if (m.desktop_sha256 == *legacy) {
        auto entry = desktop_entry_named(paths, kDisplayName);
        if (!entry) return entry.failure();
        auto c = stage(paths.desktop_entry, *entry, false);
        if (!c) return c.failure();
        std::string current_hash = bytes_hash(*entry);
        if (!c->old_hash) return err("managed_resources_changed");
        // Three cases: the legacy entry is still on disk and gets replaced; the current entry is
        // already there, so the staged copy is left out of the commit; anything else is a foreign
        // edit. In the first two the marker takes the current hash.
        if (*c->old_hash == m.desktop_sha256) {
            changes.push_back(*std::move(c));
        } else if (*c->old_hash != current_hash) {
            return err("managed_resources_changed");
        }
        m.desktop_sha256 = current_hash;
    }
    m.version = running_text;
    m.image_sha256 = *source;
    auto marker_text = marker_json(m);
    if (!marker_text) return marker_text.failure();
    auto mc = stage(paths.marker_file, *marker_text, false);
    if (!mc) return mc.failure();
    if (!mc->old_hash || *mc->old_hash != *old_marker_hash) return err("installation_changed");
    changes.push_back(*std::move(mc));

    // These are the values the new marker claims. The check compares the files on disk with them,
    // so that the marker does not vouch for files altered during the refresh; a file that cannot
    // be hashed counts as altered.
    const std::string expected_image = *source, expected_desktop = m.desktop_sha256, expected_icon = m.icon_sha256;
    auto check = [&]() -> Status {
        auto image = hash(paths.image);
        auto desktop = hash(paths.desktop_entry);
        auto icon_hash = hash(paths.icon);
        if (!image || *image != expected_image || !desktop || *desktop != expected_desktop || !icon_hash ||
            *icon_hash != expected_icon)
            return err("installation_changed");
        return sync_parent(paths.desktop_entry);
    };
    if (auto s = commit_checked(changes, paths.marker_file, check); !s) return s.failure();
    return status(running, paths, running_text);
}

}  // namespace linux_desktop
