// PDF gate benchmark: `validate_pdf` of a 32 MiB PDF against the work it
// cannot avoid, done with the same libraries in the same run: one strict
// base64 decode, one encode and one SHA-256 of the same bytes. Rounds are
// interleaved so both see the same machine load; prints both medians and
// their ratio (target <= 1.15).
// Then the memory of one call, measured in a child process from its resident
// size before the call to its peak during it (the peak is reset first):
// within the decoded bytes, one encoded copy and 1 MiB (the text is the
// caller's and exists before the call).
//   kelvo-bench-avv-validate [ROUNDS]
// measures: validate_pdf of a 32 MiB PDF, and the peak memory of one call
// baseline: one strict base64 decode, one encode and one SHA-256 of the same bytes
// target: ratio at most 1.15; memory within bytes + one encoded copy + 1 MiB
#include <malloc.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "avv_download/avv_download.hpp"
#include "platform/crypto.hpp"

#include "timing.hpp"

namespace {

using bench::median;
using bench::now_us;

// A PDF of exactly the size limit: the magic, then varied bytes.
std::string make_pdf() {
    std::string pdf(avv_download::kMaxPdfBytes, '\0');
    uint32_t x = 2463534242u;
    for (char& c : pdf) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    pdf.replace(0, 5, "%PDF-");
    return pdf;
}

long long status_kib(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::atoll(line.c_str() + std::string(key).size());
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    // BENCH_SMOKE=1 (make test): one round, only to see that it still runs.
    const bool smoke = std::getenv("BENCH_SMOKE") && std::string(std::getenv("BENCH_SMOKE")) == "1";
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : smoke ? 1 : 7;
    std::string text, hash;
    {
        const std::string pdf = make_pdf();
        text = platform::base64_encode(pdf);
        hash = platform::sha256_hex(pdf);
    }
    std::vector<long long> gate, floor;
    for (int i = 0; i < rounds; ++i) {
        long long t0 = now_us();
        auto r = avv_download::validate_pdf(text, hash);
        long long t1 = now_us();
        if (!r) {
            std::fprintf(stderr, "validate_pdf failed: %s\n", r.error.c_str());
            return 1;
        }
        r = {};
        long long t2 = now_us();
        {
            auto bytes = platform::base64_decode(text);
            const std::string_view raw(reinterpret_cast<const char*>(bytes->data()), bytes->size());
            const std::string again = platform::base64_encode(raw);
            const std::string digest = platform::sha256_hex(raw);
            if (again.size() != text.size() || digest.size() != 64) return 1;
        }
        long long t3 = now_us();
        gate.push_back(t1 - t0);
        floor.push_back(t3 - t2);
    }
    const double ratio = double(median(gate)) / double(median(floor));
    std::printf("validate_pdf 32 MiB: median %.1f ms; decode+encode+sha256: median %.1f ms; ratio %.3f (target <= 1.15) %s\n",
                median(gate) / 1000.0, median(floor) / 1000.0, ratio, ratio <= 1.15 ? "ok" : "OVER");
    std::printf("figure: %.1f ms against %.1f ms (ratio %.2f)%s\n", median(gate) / 1000.0, median(floor) / 1000.0, ratio,
                smoke ? " (smoke size)" : "");

    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        malloc_trim(0);
        const long long before = status_kib("VmRSS:");
        // Writing 5 resets the peak resident size of this process.
        std::ofstream("/proc/self/clear_refs") << "5";
        const auto r = avv_download::validate_pdf(text, hash);
        const long long peak = status_kib("VmHWM:");
        const long long growth = peak - before;
        const long long bound = static_cast<long long>(avv_download::kMaxPdfBytes + text.size()) / 1024 + 1024;
        std::printf("peak memory growth of one call: %lld KiB (bound: bytes + one encoded copy + 1 MiB = %lld KiB) %s\n",
                    growth, bound, (r && growth <= bound) ? "ok" : "OVER");
        std::fflush(stdout);
        _exit(r && growth <= bound ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // At smoke size the ratio is no measurement; the memory bound still holds.
    return ((smoke || ratio <= 1.15) && WIFEXITED(status) && WEXITSTATUS(status) == 0) ? 0 : 1;
}
