// The start-up update: once per process start, check the feed, and when a
// newer signed package for this platform exists, download it, verify it,
// install it over the running AppImage and restart.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "updater/feed.hpp"

namespace updater {

// Phases and their texts, as the update panel shows them.
namespace phase {
inline constexpr std::string_view checking = "checking";
inline constexpr std::string_view manual = "manual";
inline constexpr std::string_view offline = "offline";
inline constexpr std::string_view current = "current";
inline constexpr std::string_view failed = "failed";
inline constexpr std::string_view deferred = "deferred";
inline constexpr std::string_view downloading = "downloading";
inline constexpr std::string_view installing = "installing";
}  // namespace phase

namespace message {
inline constexpr std::string_view checking = "Velquaris prüft auf Updates …";
inline constexpr std::string_view manual_download = "Updates für diese Plattform erhalten Sie derzeit als Download.";
inline constexpr std::string_view manual_install_choice = "Velquaris für diesen Arbeitsplatz einrichten.";
inline constexpr std::string_view offline = "Updates derzeit nicht erreichbar. Erneute Prüfung beim nächsten Start.";
inline constexpr std::string_view current = "Velquaris ist aktuell.";
inline constexpr std::string_view wrong_channel = "Update verworfen: Paket gehört nicht zum gewählten Update-Kanal.";
inline constexpr std::string_view deferred =
    "Fehlgeschlagenes Update: erneuter automatischer Versuch frühestens nach 24 Stunden.";
inline constexpr std::string_view downloading = "Velquaris lädt ein signiertes Update. Bitte kurz warten.";
inline constexpr std::string_view installing = "Update wird installiert. Velquaris startet anschließend neu.";
inline constexpr std::string_view not_installed =
    "Update nicht installiert. Die bisherige Version bleibt verfügbar; automatischer Versuch nach 24 Stunden.";
}  // namespace message

// What the update needs of the running application.
struct UpdateHost {
    // Sets phase and message together (a poisoned status lock skips it).
    std::function<void(std::string_view phase, std::string_view message)> status;
    // One received package chunk: its length and the announced size.
    std::function<void(uint64_t chunk, std::optional<uint64_t> total)> progress;
    // The running AppImage (see running_appimage); none outside one.
    std::optional<std::filesystem::path> appimage;
    // The application configuration directory; none when undeterminable.
    std::optional<std::filesystem::path> config_dir;
    // Seconds since 1970-01-01 UTC.
    std::function<int64_t()> now;
    // Ends this process and starts the replaced AppImage; may not return.
    std::function<void()> restart;
};

// The AppImage this process runs from: only when the executable is marked as
// an AppImage and the path recorded at start (platform::running_appimage_path)
// is absolute and names an existing regular file. The answer is that file's real path, so a link
// to the AppImage stays a link when the file is replaced.
std::optional<std::filesystem::path> running_appimage(bool bundle_is_appimage,
                                                      const std::optional<std::string>& recorded_path);

// The whole update run; its only outputs are the status, the attempt file
// and, on success, the restart.
void run_update(const UpdaterConfig& config, const UpdateHost& host);

}  // namespace updater
