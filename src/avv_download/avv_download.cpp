/*
 * Checks a PDF and saves it as a new file where the user chooses. The page command and the
 * contract documents both pass through validate_pdf and then save_validated, which asks for a path
 * and calls write_new_file. Failures travel as short code strings inside Result, and run_save
 * turns them, as well as exceptions, into the command's answer. The function that asks for the
 * path is shared state behind a guard, so it can be exchanged while the program runs.
 */
#include "avv_download/avv_download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>

#include "platform/fd.hpp"
#include "platform/guarded.hpp"
#include "shell/save_dialog.hpp"

namespace avv_download {
namespace {

constexpr std::string_view kTooLarge = "avv_pdf_too_large";
constexpr std::string_view kInvalid = "avv_pdf_invalid";
constexpr std::string_view kMismatch = "avv_pdf_hash_mismatch";
constexpr std::string_view kExists = "avv_destination_exists";
constexpr std::string_view kWriteFailed = "avv_write_failed";

// The base names of the embedded contract documents.
constexpr std::array<std::string_view, 5> kContractNames = {"avv", "terms", "avv-1.2", "terms-1.1", "terms-1.2"};

// Changes ASCII letters only and ignores the locale; other bytes pass through as they are.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The sizes are compared first, because std::equal would otherwise read past the end of a shorter
// b.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return lower(x) == lower(y);
           });
}

std::optional<std::string> ask_with_dialog(std::string_view default_name) {
    return shell::ask_save_path({"PDF speichern", std::string(default_name), "PDF-Dokumente", "*.pdf"});
}

// Built on first use, so it works regardless of the order in which static objects are initialised.
platform::Guarded<DestinationAsker>& asker() {
    static platform::Guarded<DestinationAsker> ask{DestinationAsker(ask_with_dialog)};
    return ask;
}

// "scan.PDF" passes and stays as typed, while "scan.txt" does not and is saved as "scan.txt.pdf".
bool has_pdf_suffix(std::string_view path) {
    return path.size() >= 4 && equal_ignoring_case(path.substr(path.size() - 4), ".pdf");
}

// write may accept fewer bytes than offered: if it takes 4096 of 10000, the loop goes on with the
// remaining 5904. An interrupted call is repeated, and an answer of 0 counts as failure so that
// the loop cannot spin without progress.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Moves tmp to name inside dir without replacing anything there. Answers 0
// or the errno of the failure (EEXIST when the name is taken).
int move_without_replacing(int dir, const std::string& tmp, const std::string& name) {
    if (::renameat2(dir, tmp.c_str(), dir, name.c_str(), RENAME_NOREPLACE) == 0) return 0;
    const int renamed = errno;
    // These three errors can mean that the flag or the call is unsupported, so the link is tried.
    // Any other error, EEXIST included, is final and leaves the temporary file for the caller to
    // remove.
    if (renamed != EINVAL && renamed != ENOSYS && renamed != ENOTSUP) return renamed;
    // A file system without the no-replace rename: a hard link refuses a
    // taken name just the same; the temporary name is dropped either way.
    const int linked = ::linkat(dir, tmp.c_str(), dir, name.c_str(), 0) == 0 ? 0 : errno;
    ::unlinkat(dir, tmp.c_str(), 0);
    return linked;
}

Result<SaveResult> save_validated(const ValidatedPdf& pdf, std::string_view default_name) {
    using R = Result<SaveResult>;
    // Copies the function out and calls it after the guard is released, so an open dialog does not
    // block set_destination_asker.
    auto ask = asker().with([](DestinationAsker& a) { return a; });
    if (!ask) return R::fail(std::string(kWriteFailed));
    const std::optional<std::string> chosen = (*ask)(default_name);
    // Cancelling is a success with nothing saved, not an error.
    if (!chosen) return R::ok({false, std::nullopt});
    // A name typed without the extension still gets a PDF the system recognises.
    const std::string path = has_pdf_suffix(*chosen) ? *chosen : *chosen + ".pdf";
    const std::string_view raw(reinterpret_cast<const char*>(pdf.bytes.data()), pdf.bytes.size());
    auto written = write_new_file(path, raw);
    if (!written) return R::fail(std::move(written.error));
    return R::ok({true, std::move(*written.value)});
}

}  // namespace

void set_destination_asker(DestinationAsker ask) {
    asker().with([&](DestinationAsker& a) { a = ask ? std::move(ask) : DestinationAsker(ask_with_dialog); });
}

Result<std::string> write_new_file(const std::string& path, std::string_view bytes,
                                   const std::function<void()>& before_move) {
    using R = Result<std::string>;
    // "/home/u/a.pdf" splits into "/home/u" and "a.pdf", and "/a.pdf" into "/" and "a.pdf". The
    // next line refuses relative paths and paths ending in a slash, so past it the slash position
    // is valid and the name is not empty.
    const size_t slash = path.rfind('/');
    if (path.empty() || path.front() != '/' || slash == path.size() - 1) return R::fail(std::string(kWriteFailed));
    const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = path.substr(slash + 1);
    if (name == "." || name == "..") return R::fail(std::string(kWriteFailed));
    // The later steps name files relative to this descriptor, so they all act in the same folder
    // even if its path is renamed meanwhile.
    platform::Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return R::fail(std::string(kWriteFailed));
    // Early answer for the usual case; the move below is what guarantees it.
    struct stat st{};
    // Links are not followed, so a symbolic link whose target is missing still counts as a taken
    // name.
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return R::fail(std::string(kExists));

    const std::string tmp = ".velquaris-" + platform::hex_lower(platform::random_bytes(8)) + ".part";
    {
        // O_EXCL makes a clash with an existing temporary name fail instead of overwriting that
        // file. The process umask narrows the 0666.
        platform::Fd file(::openat(dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (file.get() < 0) return R::fail(std::string(kWriteFailed));
        // Each step runs only if the one before succeeded. The result of close counts because some
        // file systems report write errors only there, and release() keeps the Fd from closing the
        // descriptor a second time.
        const bool flushed = write_all(file.get(), bytes) && ::fsync(file.get()) == 0 && ::close(file.release()) == 0;
        if (!flushed) {
            ::unlinkat(dir.get(), tmp.c_str(), 0);
            return R::fail(std::string(kWriteFailed));
        }
    }
    if (before_move) before_move();
    const int moved = move_without_replacing(dir.get(), tmp, name);
    // A failed rename leaves the temporary file, whereas the link route has already removed it;
    // the unlink then finds nothing, and its result is ignored. EEXIST here means that the name
    // was taken after the early test.
    if (moved != 0) {
        ::unlinkat(dir.get(), tmp.c_str(), 0);
        return R::fail(std::string(moved == EEXIST ? kExists : kWriteFailed));
    }
    // The new directory entry itself must survive a power loss too.
    ::fsync(dir.get());
    return R::ok(name);
}

nlohmann::ordered_json SaveResult::to_json() const {
    nlohmann::ordered_json j;
    j["saved"] = saved;
    // The key is present in both cases: a cancelled save gives {"saved":false,"fileName":null}.
    j["fileName"] = file_name ? nlohmann::ordered_json(*file_name) : nlohmann::ordered_json(nullptr);
    return j;
}

bool is_sha256_hex(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

Result<ValidatedPdf> validate_pdf(std::string_view base64, std::string_view sha256) {
    using R = Result<ValidatedPdf>;
    // The length test comes before any decoding: it bounds what one call holds.
    if (base64.size() > kMaxBase64Chars) return R::fail(std::string(kTooLarge));
    if (!is_sha256_hex(sha256)) return R::fail(std::string(kInvalid));
    // Strict: standard alphabet, "=" fill required, no blanks or line breaks,
    // no bits left over in the last character.
    std::optional<platform::Bytes> bytes = platform::base64_decode(base64);
    if (!bytes) return R::fail(std::string(kInvalid));
    // The text limit alone lets one byte too many through: 44,739,244 characters without "="
    // decode to 33,554,433 bytes, one above kMaxPdfBytes.
    if (bytes->size() > kMaxPdfBytes) return R::fail(std::string(kTooLarge));
    static constexpr std::string_view kMagic = "%PDF-";
    // The size test keeps the comparison from reading past the end of a shorter input.
    if (bytes->size() < kMagic.size() || !std::equal(kMagic.begin(), kMagic.end(), bytes->begin()))
        return R::fail(std::string(kInvalid));
    const std::string_view raw(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    // Only the one canonical text of these bytes is accepted.
    if (platform::base64_encode(raw) != base64) return R::fail(std::string(kInvalid));
    platform::Bytes digest = platform::sha256(raw);
    // The caller's hash may use either case, while the computed one is lower case.
    if (!equal_ignoring_case(platform::hex_lower(digest), sha256)) return R::fail(std::string(kMismatch));
    return R::ok({std::move(*bytes), std::move(digest)});
}

Result<SaveResult> save_with_dialog(std::string_view base64, std::string_view sha256) {
    const auto valid = validate_pdf(base64, sha256);
    if (!valid) return Result<SaveResult>::fail(valid.error);
    return save_validated(*valid.value, kAvvFileName);
}

// The name must be in the list before the bytes are looked at. Text and hash are both derived from
// the same bytes here, so what the validation can still refuse is the size or a missing "%PDF-"
// prefix. "terms-1.1" is offered as "terms-1.1.pdf".
Result<SaveResult> save_contract_bytes(std::string_view bytes, std::string_view name) {
    if (std::find(kContractNames.begin(), kContractNames.end(), name) == kContractNames.end())
        return Result<SaveResult>::fail("contract_not_available");
    // An embedded document passes the same gate as a downloaded one.
    const auto valid = validate_pdf(platform::base64_encode(bytes), platform::sha256_hex(bytes));
    if (!valid) return Result<SaveResult>::fail(valid.error);
    return save_validated(*valid.value, std::string(name) + ".pdf");
}

platform::CommandResult run_save(const std::function<Result<SaveResult>()>& step, std::string_view failure) {
    try {
        auto result = step();
        if (!result) return platform::CommandResult::failure(std::move(result.error));
        return platform::CommandResult::success(result.value->to_json());
    } catch (...) {
        return platform::CommandResult::failure(std::string(failure));
    }
}

platform::CommandResult save_avv_pdf(const std::string& base64, const std::string& sha256) {
    // Capturing by reference works because run_save calls the step before it returns.
    return run_save([&] { return save_with_dialog(base64, sha256); }, "avv_save_failed");
}

namespace {
using namespace shell::rows;

const shell::Command kRows[] = {
    {"save_avv_pdf", T, {shell::str("base64"), shell::str("sha256")}, [](const C&, const A& a) { return save_avv_pdf(a.str("base64"), a.str("sha256")); }},
};
}  // namespace

shell::CommandRows command_rows() { return kRows; }

}  // namespace avv_download
