#include "updater/startup.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include "updater/attempt.hpp"
#include "updater/minisign.hpp"
#include "updater/package.hpp"

namespace updater {
namespace {

// The package URL of the raw manifest's target entry, if it is a string.
std::optional<std::string> manifest_package_url(const nlohmann::json& raw) {
    auto platforms = raw.find("platforms");
    if (platforms == raw.end() || !platforms->is_object()) return std::nullopt;
    auto entry = platforms->find(std::string(kTarget));
    if (entry == platforms->end() || !entry->is_object()) return std::nullopt;
    auto url = entry->find("url");
    if (url == entry->end() || !url->is_string()) return std::nullopt;
    return url->get<std::string>();
}

// Downloads, verifies and installs the offered package; false when any of it
// failed (the AppImage is then untouched).
bool download_and_install(const UpdaterConfig& config, const UpdateHost& host, const UpdateOffer& offer,
                          const std::string& download_url, const std::string& legacy_package_url,
                          bool from_primary) {
    auto stage = StagedPackage::create(*host.appimage);
    if (!stage) return false;
    bool chunk_arrived = false;
    bool write_failed = false;
    auto fetch_package = [&](const std::string& url) {
        FetchRequest request;
        request.url = url;
        request.accept = "application/octet-stream";
        request.user_agent = user_agent(config.running_version);
        request.timeout_ms = config.download_timeout_ms;
        request.connect_timeout_ms = config.connect_timeout_ms;
        request.max_body = config.max_package_bytes;
        request.sink = [&](std::string_view chunk, std::optional<uint64_t> total) {
            chunk_arrived = true;
            if (host.progress) host.progress(chunk.size(), total);
            if (!stage->append(chunk)) {
                write_failed = true;
                return false;
            }
            return true;
        };
        return config.fetch(request);
    };

    FetchResult reply = fetch_package(download_url);
    // A primary origin that cannot be reached before the first byte gets one
    // more try at the legacy package URL; a broken transfer does not.
    if (!reply.ok() && origin_unreachable(reply.error) && from_primary && !chunk_arrived) {
        if (!stage->reset()) return false;
        reply = fetch_package(legacy_package_url);
    }
    if (!reply.ok() || write_failed || reply.status < 200 || reply.status > 299) return false;
    if (!stage->finish()) return false;
    Verdict verdict =
        verify_file(stage->path(), offer.signature, config.pubkey, offer.version, config.require_signed_version);
    if (verdict != Verdict::good) return false;
    // A signature proves where a package comes from, not what it is: one
    // built for another platform, or no AppImage at all, signed by mistake,
    // would leave a client that cannot start where this one stood.
    if (!stage->holds_appimage()) return false;

    host.status(phase::installing, message::installing);
    return stage->install_over(*host.appimage);
}

}  // namespace

std::optional<std::filesystem::path> running_appimage(bool bundle_is_appimage,
                                                      const std::optional<std::string>& recorded_path) {
    if (!bundle_is_appimage || !recorded_path || recorded_path->empty() || recorded_path->front() != '/')
        return std::nullopt;
    struct stat st {};
    if (stat(recorded_path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    char* real = realpath(recorded_path->c_str(), nullptr);
    if (!real) return std::nullopt;
    std::filesystem::path path(real);
    std::free(real);
    return path;
}

void run_update(const UpdaterConfig& config, const UpdateHost& host) {
    if (!host.appimage) {
        host.status(phase::manual, message::manual_download);
        return;
    }
    // What an earlier run left beside the AppImage when its process was killed.
    remove_stale_packages(*host.appimage);

    const DownloadOrigins& origins = config.origins;
    std::string origin = origins.primary;
    CheckResult check = check_update_origin(config, origins.primary, kTarget);
    if (check.unreachable()) {
        origin = origins.legacy;
        check = check_update_origin(config, origins.legacy, kTarget);
    }
    if (check.outcome == CheckOutcome::error) {
        host.status(phase::offline, message::offline);
        return;
    }
    if (check.outcome == CheckOutcome::no_update) {
        host.status(phase::current, message::current);
        return;
    }

    const UpdateOffer& offer = *check.offer;
    auto package_url = manifest_package_url(offer.raw);
    if (!package_url || *package_url != offer.download_url ||
        !live_update_url(origins.legacy, offer.version, *package_url, "linux", "x86_64")) {
        host.status(phase::failed, message::wrong_channel);
        return;
    }
    auto download_url = url_on_origin(origin, *package_url);
    if (!download_url) {
        host.status(phase::failed, message::wrong_channel);
        return;
    }

    int64_t now = host.now();
    if (host.config_dir) {
        if (attempt_defers(read_attempt(*host.config_dir), offer.version, now)) {
            host.status(phase::deferred, message::deferred);
            return;
        }
        write_attempt(*host.config_dir, now, offer.version);  // failures ignored
    }

    host.status(phase::downloading, message::downloading);
    if (!download_and_install(config, host, offer, *download_url, *package_url, origin == origins.primary)) {
        host.status(phase::failed, message::not_installed);
        return;
    }
    if (host.config_dir) remove_attempt(*host.config_dir);
    host.restart();
}

}  // namespace updater
