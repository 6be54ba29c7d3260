// An open file descriptor, closed when dropped.
#pragma once

#include <unistd.h>

namespace platform {

// Owns one descriptor, with -1 standing for none. Moves pass it on through release, which leaves
// the source empty, so it is closed once; after a direct release the caller must close it.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept {
        // A self-move would otherwise close the descriptor and keep its number.
        if (this != &o) {
            if (fd_ >= 0) close(fd_);
            fd_ = o.release();
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    int get() const { return fd_; }
    int release() {
        int f = fd_;
        fd_ = -1;
        return f;
    }

private:
    int fd_ = -1;
};

}  // namespace platform
