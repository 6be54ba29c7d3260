/*
 * Finds servers on the local network by sending a UDP probe and checking the replies. discover
 * sends it from each chosen interface and gathers replies from many hosts, while discover_at asks
 * one typed address and stops at its first valid reply. Both create a fresh nonce per call, which
 * parse_candidate matches against the replies, and set one deadline before they open sockets.
 * Sockets send in blocking mode with a timeout and turn non-blocking before the reply loops, which
 * poll with short pauses. Addresses are in host byte order outside the sockaddr structures.
 */
#include "lan_discovery/engine.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <thread>

namespace lan_discovery {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Owns one socket descriptor.
class Socket {
public:
    // The value -1 means that no descriptor is owned.
    explicit Socket(int fd = -1) : fd_(fd) {}
    // The source is set to -1 so that its destructor does not close the descriptor that now
    // belongs here; discover relies on this when it moves sockets into its vector.
    Socket(Socket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Socket& operator=(Socket&& o) noexcept {
        // Without this check a self-move would close the descriptor and lose it.
        if (this != &o) {
            reset();
            fd_ = o.fd_;
            o.fd_ = -1;
        }
        return *this;
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() { reset(); }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

sockaddr_in socket_address(Ipv4 address, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(address);
    sa.sin_port = htons(port);
    return sa;
}

std::chrono::milliseconds time_left(SteadyClock::time_point deadline) {
    // Rounding up turns a remainder of 0.3 ms into 1 ms, so the result is zero only once the
    // deadline has been reached.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
    return std::max(left, std::chrono::milliseconds(0));
}

bool set_send_timeout(int fd, std::chrono::milliseconds timeout) {
    timeval tv{};
    // 200 ms becomes 0 s and 200000 microseconds. A timeout of zero would mean waiting without
    // limit, so callers must pass a positive one.
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    return ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

bool set_non_blocking(int fd) {
    // The existing flags are read first because F_SETFL replaces the whole set.
    const int flags = ::fcntl(fd, F_GETFL, 0);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// An interrupted call is treated like an empty socket: the loops try again until the deadline.
bool nothing_to_read(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT || err == EINTR; }
bool peer_refused(int err) { return err == ECONNREFUSED || err == ECONNRESET; }

void pause_until(SteadyClock::time_point deadline) {
    // One call sleeps for 5 ms at most, or less when the deadline is nearer, so the caller has to
    // loop.
    const auto pause = std::min<std::chrono::milliseconds>(time_left(deadline), IDLE_PAUSE);
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
}

// A contiguous mask of 1 to 30 bits: a host part of at least two bits
// leaves room for a network address, a broadcast address and hosts.
bool usable_netmask(Ipv4 mask) {
    const Ipv4 host = ~mask;
    if ((host & (host + 1)) != 0) return false;  // not contiguous
    const int prefix = __builtin_popcount(mask);
    return prefix >= 1 && prefix <= 30;
}

// Strips Unicode white space (as typed or pasted) from both ends of UTF-8 text.
size_t leading_space(std::string_view s) {
    static const std::string_view wide[] = {"\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80",
                                            "\xe2\x80\x81", "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84",
                                            "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88",
                                            "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9",
                                            "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
    if (s.empty()) return 0;
    // strchr also matches the terminating zero of its list, so a NUL byte has to be excluded.
    if (std::strchr(" \t\n\v\f\r", s.front()) && s.front() != '\0') return 1;
    for (auto w : wide)
        if (s.starts_with(w)) return w.size();
    return 0;
}
size_t trailing_space(std::string_view s) {
    if (s.empty()) return 0;
    if (std::strchr(" \t\n\v\f\r", s.back()) && s.back() != '\0') return 1;
    // The match must fill the whole suffix: for a space followed by "a", leading_space returns 1
    // and not 2, so nothing is cut.
    for (size_t n : {2, 3})
        if (s.size() >= n && leading_space(s.substr(s.size() - n)) == n) return n;
    return 0;
}
std::string_view trim_space(std::string_view s) {
    for (size_t n; (n = leading_space(s)) > 0;) s.remove_prefix(n);
    for (size_t n; (n = trailing_space(s)) > 0;) s.remove_suffix(n);
    return s;
}

std::vector<InterfaceEntry> read_interfaces(ifaddrs* list) {
    std::vector<InterfaceEntry> out;
    for (ifaddrs* it = list; it; it = it->ifa_next) {
        InterfaceEntry e;
        e.flags = it->ifa_flags;
        // The address pointer can be null and can belong to another family, so both are tested
        // before the cast. Such an entry stays in the list without an address, and
        // select_interfaces skips it.
        if (it->ifa_addr && it->ifa_addr->sa_family == AF_INET)
            e.address = ntohl(reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr);
        if (it->ifa_netmask && it->ifa_netmask->sa_family == AF_INET)
            e.netmask = ntohl(reinterpret_cast<const sockaddr_in*>(it->ifa_netmask)->sin_addr.s_addr);
        out.push_back(e);
    }
    return out;
}

}  // namespace

std::vector<ProbeInterface> select_interfaces(const std::vector<InterfaceEntry>& entries) {
    std::vector<ProbeInterface> chosen;
    for (const auto& e : entries) {
        if (chosen.size() >= MAX_INTERFACES) break;
        if (!e.address || !e.netmask) continue;
        const unsigned need = IFF_UP | IFF_BROADCAST | IFF_RUNNING;
        if ((e.flags & need) != need || (e.flags & (IFF_LOOPBACK | IFF_POINTOPOINT)) != 0) continue;
        const Ipv4 address = *e.address, mask = *e.netmask;
        if (!is_private_ipv4(address) || !usable_netmask(mask)) continue;
        const Ipv4 network = address & mask, broadcast = address | ~mask;
        if (address == network || address == broadcast) continue;
        if (!is_private_ipv4(network) || !is_private_ipv4(broadcast)) continue;
        const ProbeInterface probe{address, broadcast};
        if (std::find(chosen.begin(), chosen.end(), probe) != chosen.end()) continue;
        chosen.push_back(probe);
    }
    return chosen;
}

std::optional<Ipv4> parse_ipv4(std::string_view text) {
    text = trim_space(text);
    Ipv4 value = 0;
    for (int octet = 0; octet < 4; ++octet) {
        if (octet > 0) {
            if (text.empty() || text.front() != '.') return std::nullopt;
            text.remove_prefix(1);
        }
        size_t digits = 0;
        unsigned part = 0;
        // Reading up to four digits is enough to notice a part that is too long, and it keeps part
        // at 9999 or less, so it cannot overflow.
        while (digits < text.size() && digits < 4 && text[digits] >= '0' && text[digits] <= '9')
            part = part * 10 + static_cast<unsigned>(text[digits++] - '0');
        // A single "0" is accepted, but "010" is not.
        if (digits == 0 || digits > 3 || part > 255 || (digits > 1 && text.front() == '0')) return std::nullopt;
        text.remove_prefix(digits);
        value = (value << 8) | part;
    }
    // Text left over, like the ".5" of "1.2.3.4.5", makes the whole input invalid.
    if (!text.empty()) return std::nullopt;
    return value;
}

std::string with_system_error(std::string_view message, int errnum) {
    char buffer[256];
    // This form of strerror_r may return a text that is not in buffer, so only the returned
    // pointer is used.
    const char* text = strerror_r(errnum, buffer, sizeof buffer);
    return std::string(message) + " Systemfehler: " + text + ".";
}

Result<std::vector<LanCandidate>> discover(std::string_view mode) {
    using R = Result<std::vector<LanCandidate>>;
    if (!valid_mode(mode)) return R::fail(INVALID_MODE);
    const auto nonce = random_hex();
    if (!nonce) return R::fail(nonce.error);
    const auto probe = request(*nonce.value, mode);
    if (!probe) return R::fail(probe.error);
    const auto deadline = SteadyClock::now() + SEARCH_DEADLINE;

    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return R::fail(INTERFACES_UNREADABLE);
    // The entries are copies, so the system's list can be freed before they are used.
    const auto entries = read_interfaces(list);
    ::freeifaddrs(list);
    const auto interfaces = select_interfaces(entries);
    if (interfaces.empty()) return R::fail(NO_INTERFACE);

    std::vector<Socket> sockets;
    // Trouble with one interface only skips that interface; last_error matters only if no socket
    // is left at the end.
    int last_error = 0;
    for (const auto& iface : interfaces) {
        if (SteadyClock::now() >= deadline) break;
        Socket sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (!sock.valid()) {
            // errno is saved before continue destroys sock, because closing a descriptor can
            // change it.
            last_error = errno;
            continue;
        }
        // Port 0 lets the kernel pick a free port, and binding to the interface's own address
        // makes replies come back to this socket.
        const auto local = socket_address(iface.address, 0);
        if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
            last_error = errno;
            continue;
        }
        // Without this option the kernel refuses to send to a broadcast address.
        const int on = 1;
        if (::setsockopt(sock.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
            last_error = errno;
            continue;
        }
        bool sent = false;
        // The interface's own address addresses a server on this same machine directly. One
        // complete send to either target is enough to keep the socket.
        for (const Ipv4 target : {iface.address, iface.broadcast}) {
            const auto left = time_left(deadline);
            if (left.count() <= 0) break;
            if (!set_send_timeout(sock.get(), std::min(left, SEND_TIMEOUT))) break;
            const auto to = socket_address(target, DISCOVERY_PORT);
            const ssize_t n = ::sendto(sock.get(), probe.value->data(), probe.value->size(), MSG_NOSIGNAL,
                                       reinterpret_cast<const sockaddr*>(&to), sizeof to);
            if (n < 0)
                last_error = errno;
            else if (static_cast<size_t>(n) == probe.value->size())
                sent = true;
        }
        // The switch comes after the sends because the send timeout only has an effect on a
        // blocking socket.
        if (sent && set_non_blocking(sock.get())) sockets.push_back(std::move(sock));
    }
    // last_error is still 0 if, for example, the deadline passed before the first socket was
    // opened, which is why there is a second message.
    if (sockets.empty())
        return R::fail(last_error != 0 ? with_system_error(PROBE_NOT_SENT, last_error)
                                       : std::string(PROBE_NOT_SENT_NO_ERROR));

    std::vector<LanCandidate> results;
    std::set<std::string> seen;
    size_t events = 0;
    std::string buffer(RECEIVE_BUFFER, '\0');
    while (events < MAX_EVENTS && results.size() < MAX_RESULTS && SteadyClock::now() < deadline) {
        bool activity = false;
        // Taking one datagram per socket and round keeps a busy interface from using up the events
        // before the others are read.
        for (const auto& sock : sockets) {
            if (events >= MAX_EVENTS || results.size() >= MAX_RESULTS) break;
            sockaddr_storage from{};
            socklen_t from_len = sizeof from;
            const ssize_t n = ::recvfrom(sock.get(), buffer.data(), buffer.size(), 0,
                                         reinterpret_cast<sockaddr*>(&from), &from_len);
            if (n < 0) {
                const int err = errno;
                if (nothing_to_read(err)) continue;
                // A refusal from one host says nothing about the others, so the search goes on,
                // but it counts as an event so that a stream of errors still ends.
                if (peer_refused(err)) {
                    ++events;
                    activity = true;
                    continue;
                }
                // Other errors end the search, and the results gathered so far are dropped.
                return R::fail(with_system_error(SEARCH_FAILED, err));
            }
            ++events;
            activity = true;
            if (from.ss_family != AF_INET) continue;
            const Ipv4 source = ntohl(reinterpret_cast<const sockaddr_in*>(&from)->sin_addr.s_addr);
            // The buffer is one byte larger than the longest valid reply, so an oversized datagram
            // arrives as MAX_REPLY_SIZE + 1 bytes and is rejected by its size instead of being
            // parsed in cut-off form.
            auto found = parse_candidate(std::string_view(buffer.data(), static_cast<size_t>(n)), *nonce.value,
                                         mode, source);
            // The endpoint is built from the sender's address, so the first valid reply from each
            // address wins and later ones are ignored.
            if (found && seen.insert(found->endpoint).second) results.push_back(std::move(*found));
        }
        if (!activity) pause_until(deadline);
    }
    return R::ok(std::move(results));
}

Result<std::optional<LanCandidate>> receive_packets(int fd, Ipv4 target, std::string_view nonce,
                                                    std::string_view mode, SteadyClock::time_point deadline) {
    using R = Result<std::optional<LanCandidate>>;
    std::string buffer(RECEIVE_BUFFER, '\0');
    size_t events = 0;
    while (SteadyClock::now() < deadline) {
        sockaddr_storage from{};
        socklen_t from_len = sizeof from;
        const ssize_t n =
            ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n < 0) {
            const int err = errno;
            // An empty socket does not count as an event; otherwise 256 pauses of 5 ms would end
            // the wait after about 1.3 s, before the deadline.
            if (nothing_to_read(err)) {
                pause_until(deadline);
                continue;
            }
            // Refused and reset errors fall through to the event count below.
            if (!peer_refused(err)) return R::fail(with_system_error(SEARCH_FAILED, err));
        } else if (from.ss_family == AF_INET) {
            const auto* sa = reinterpret_cast<const sockaddr_in*>(&from);
            // The socket is not connected and can receive from other hosts, so the sender's
            // address and port are compared here.
            if (ntohs(sa->sin_port) == DISCOVERY_PORT && ntohl(sa->sin_addr.s_addr) == target) {
                auto found = parse_candidate(std::string_view(buffer.data(), static_cast<size_t>(n)), nonce, mode,
                                             target);
                if (found) return R::ok(std::move(found));
            }
        }
        if (++events >= MAX_EVENTS) break;
    }
    // Silence is a success without a value, which discover_at turns into an empty list rather than
    // an error.
    return R::ok(std::nullopt);
}

Result<std::vector<LanCandidate>> discover_at(std::string_view address, std::string_view mode) {
    using R = Result<std::vector<LanCandidate>>;
    const auto target = parse_ipv4(address);
    if (!target || !is_private_ipv4(*target)) return R::fail(NOT_PRIVATE_ADDRESS);
    const auto nonce = random_hex();
    if (!nonce) return R::fail(nonce.error);
    const auto probe = request(*nonce.value, mode);
    if (!probe) return R::fail(probe.error);
    const auto deadline = SteadyClock::now() + SEARCH_DEADLINE;

    Socket sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock.valid()) return R::fail(with_system_error(CHECK_NOT_STARTED, errno));
    // Unlike in discover, no interface is chosen here; the kernel picks the source address from
    // its route to the target.
    const auto any = socket_address(INADDR_ANY, 0);
    if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 ||
        !set_send_timeout(sock.get(), SEND_TIMEOUT))
        return R::fail(with_system_error(CHECK_NOT_STARTED, errno));
    const auto to = socket_address(*target, DISCOVERY_PORT);
    const ssize_t n = ::sendto(sock.get(), probe.value->data(), probe.value->size(), MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (n < 0) return R::fail(with_system_error(ADDRESS_UNREACHABLE, errno));
    // A short send sets no errno, so EMSGSIZE supplies the reason for the message.
    if (static_cast<size_t>(n) != probe.value->size()) return R::fail(with_system_error(ADDRESS_UNREACHABLE, EMSGSIZE));
    if (!set_non_blocking(sock.get())) return R::fail(with_system_error(CHECK_NOT_STARTED, errno));

    const auto found = receive_packets(sock.get(), *target, *nonce.value, mode, deadline);
    if (!found) return R::fail(found.error);
    std::vector<LanCandidate> out;
    if (*found.value) out.push_back(std::move(**found.value));
    return R::ok(std::move(out));
}

}  // namespace lan_discovery
