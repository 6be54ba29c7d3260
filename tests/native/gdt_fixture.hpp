// Test fixtures of the hand-off: GDT records, temporary folders with real
// trigger files, and a fixed-step clock for the queue.
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace gdtfixture {

// One GDT line: three digits of the whole line's length, the field id, the
// content and CR LF.
inline std::string line(const std::string& field, const std::string& content) {
    size_t len = 3 + 4 + content.size() + 2;
    char head[4];
    std::snprintf(head, sizeof head, "%03zu", len);
    return std::string(head) + field + content + "\r\n";
}

using Fields = std::vector<std::pair<std::string, std::string>>;

inline std::string record(const Fields& fields) {
    std::string out;
    for (const auto& [f, c] : fields) out += line(f, c);
    return out;
}

// A well-formed hand-off record for a patient number.
inline Fields handoff_fields(const std::string& patient = "12345") {
    return {{"8000", "6302"}, {"9218", "02.10"}, {"8315", "KELVO"}, {"8316", "ZANTO"},
            {"9206", "2"},    {"3000", patient}, {"3101", "Muster"}, {"3102", "Erika"}};
}

inline std::string handoff_record(const std::string& patient = "12345") { return record(handoff_fields(patient)); }

class TempDir {
public:
    TempDir() {
        std::string tmpl = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/kelvo-gdt.XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        path_ = mkdtemp(buf.data());
    }
    ~TempDir() {
        nftw(path_.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
             FTW_DEPTH | FTW_PHYS);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

inline void write_file(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

inline void make_dirs(const std::string& path) {
    for (size_t i = 1; i <= path.size(); ++i)
        if (i == path.size() || path[i] == '/') mkdir(path.substr(0, i).c_str(), 0700);
}

// Sets a file's modification time, seconds relative to now (negative: past).
inline void set_mtime(const std::string& path, std::chrono::system_clock::time_point t) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    struct timespec times[2];
    times[0].tv_sec = ns / 1000000000;
    times[0].tv_nsec = ns % 1000000000;
    times[1] = times[0];
    utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

inline bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

inline std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace gdtfixture
