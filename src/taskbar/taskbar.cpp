/*
 * Keeps the answer to the taskbar hint as the mere existence of a marker file. taskbar_status()
 * looks for the file, while taskbar_pin() and taskbar_dismiss() both create it through record()
 * and remember(). Pinning differs only in holding REQUEST_PENDING meanwhile, so a second pin
 * request is turned away. Each command first refuses any window other than "main".
 */
#include "taskbar/taskbar.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace taskbar {

std::atomic<bool> REQUEST_PENDING{false};

namespace {

constexpr const char* kUnavailable = "taskbar_preferences_unavailable";

platform::CommandResult refused() { return platform::CommandResult::failure("taskbar_window_unavailable"); }

// An empty directory counts as absent; otherwise the marker path would point into the file system
// root.
std::optional<std::string> marker_path(const std::optional<std::string>& dir) {
    if (!dir || dir->empty()) return std::nullopt;
    return *dir + "/" + kMarkerName;
}

// mkdir -p, mode 0777 less the umask.
bool make_parents(const std::string& dir) {
    if (dir.empty()) return false;
    // For "/home/u/cfg" this creates "/home", "/home/u" and "/home/u/cfg" in turn. Starting at 1
    // skips the leading slash, which would give an empty first part.
    for (size_t pos = 1;; ++pos) {
        pos = dir.find('/', pos);
        std::string part = dir.substr(0, pos);
        if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) return false;
        if (pos == std::string::npos) break;
    }
    // EEXIST was accepted above even if the existing entry is a plain file, so the end result is
    // checked here.
    struct stat st;
    return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

platform::CommandResult dismissed_answer() {
    return platform::CommandResult::success(TaskbarStatus{std::nullopt, false, true}.to_json());
}

platform::CommandResult record(const std::optional<std::string>& dir) {
    auto marker = marker_path(dir);
    if (!marker || !remember(*marker)) return platform::CommandResult::failure(kUnavailable);
    return dismissed_answer();
}

}  // namespace

nlohmann::ordered_json TaskbarStatus::to_json() const {
    nlohmann::ordered_json j;
    j["pinned"] = pinned ? nlohmann::ordered_json(*pinned) : nlohmann::ordered_json(nullptr);
    j["canRequest"] = can_request;
    j["dismissed"] = dismissed;
    return j;
}

bool remember(const std::string& marker) {
    size_t slash = marker.rfind('/');
    if (slash == std::string::npos || slash == 0 || !make_parents(marker.substr(0, slash))) return false;
    int fd = open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    // O_EXCL lets one creator win; whoever finds the marker already there reports success and
    // leaves its content alone.
    if (fd < 0) return errno == EEXIST;
    bool ok = write(fd, "1\n", 2) == 2 && fsync(fd) == 0;
    close(fd);
    // A marker that was not written whole must not count as an answer.
    if (!ok) unlink(marker.c_str());
    return ok;
}

platform::CommandResult taskbar_status(std::string_view window, const std::optional<std::string>& dir) {
    if (window != "main") return refused();
    auto marker = marker_path(dir);
    if (!marker) return platform::CommandResult::failure(kUnavailable);
    struct stat st;
    bool exists = stat(marker->c_str(), &st) == 0;
    // Only ENOENT proves that the hint is unanswered. Other errors, such as a denied search
    // permission, leave it unknown and are reported as a failure.
    if (!exists && errno != ENOENT) return platform::CommandResult::failure(kUnavailable);
    return platform::CommandResult::success(TaskbarStatus{std::nullopt, false, exists}.to_json());
}

platform::CommandResult taskbar_pin(std::string_view window, const std::optional<std::string>& dir) {
    if (window != "main") return refused();
    bool expected = false;
    // Test and set are one atomic step, so of two simultaneous calls only one goes on to record().
    if (!REQUEST_PENDING.compare_exchange_strong(expected, true))
        return platform::CommandResult::failure("taskbar_request_pending");
    platform::CommandResult r = record(dir);
    REQUEST_PENDING.store(false);
    return r;
}

platform::CommandResult taskbar_dismiss(std::string_view window, const std::optional<std::string>& dir) {
    if (window != "main") return refused();
    return record(dir);
}

}  // namespace taskbar
