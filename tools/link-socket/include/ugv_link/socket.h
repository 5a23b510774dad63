// socket.h - what the autopilot links share below their protocols (POSIX): a
// non-blocking socket bound to a numeric address, waits and blocking reads
// bounded by a deadline that give way to a cancel flag, and the shape of a
// link's error.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace ugv_link {

// A link's error. `KindEnum` is the link's own enum class of what went wrong;
// every link has at least `setup` (the address cannot be used) and `cancelled`
// (the cancel flag was set during a wait).
template <class KindEnum>
class LinkError : public std::runtime_error {
public:
    using Kind = KindEnum;
    LinkError(Kind kind, const std::string &message) : std::runtime_error(message), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// strerror(errno).
std::string errno_text();

// "ADDRESS:PORT" (IPv6 in brackets).
std::string endpoint_text(const std::string &address, std::uint16_t port);

struct BoundSocket {
    int fd = -1;             // non-blocking and close-on-exec; -1 when it could not be bound
    std::uint16_t port = 0;  // the port bound: the one asked for, or the free one taken for 0
    std::string error;       // why not, when fd is -1
};

// A socket of `type` bound to a numeric IPv4 or IPv6 address (no name lookup).
// SOCK_STREAM: listening for one connection, with SO_REUSEADDR. SOCK_DGRAM:
// without it, so that a second program on the same port fails here instead of
// silently sharing the datagrams.
BoundSocket bind_numeric(const std::string &address, std::uint16_t port, int type);

using Clock = std::chrono::steady_clock;

// now + `seconds`.
Clock::time_point deadline_after(double seconds);

enum class Wait {
    ready,      // the events came, or the peer hung up: the caller finds out which
    timed_out,  // `until` passed
    cancelled,  // the cancel flag was set
    failed,     // the wait failed; errno says why
};

// A wait gives way this often to look at the cancel flag.
inline constexpr std::chrono::milliseconds kWaitSlice{100};

// The next slice of a wait until `until`: ready with `slice` set to what is
// left, at most kWaitSlice; or cancelled (`cancel`, may be null, is set) or
// timed_out, which end the wait.
inline Wait next_slice(Clock::time_point until, const std::atomic<bool> *cancel, Clock::duration &slice) {
    if (cancel != nullptr && cancel->load()) {
        return Wait::cancelled;
    }
    const auto now = Clock::now();
    if (now >= until) {
        return Wait::timed_out;
    }
    slice = std::min<Clock::duration>(until - now, kWaitSlice);
    return Wait::ready;
}

// Waits for `events` on `fd` until `until`, looking at `cancel` (may be null)
// before every wait and at least every kWaitSlice.
Wait wait_for(int fd, short events, Clock::time_point until, const std::atomic<bool> *cancel);

// Clears O_NONBLOCK, so that reads block (sends then pass MSG_DONTWAIT).
// False when fcntl failed (errno says why).
bool make_reads_blocking(int fd);

// Sets `fd`'s SO_RCVTIMEO to `timeout` (at least 1 us: zero would block for
// ever) unless `current` holds it already; `current` follows. False when
// setsockopt failed (errno says why).
bool set_receive_timeout(int fd, Clock::duration timeout, Clock::duration &current);

// A blocking read bounded like wait_for, one system call when data is there:
// calls `read()` (a recv or recvfrom on `fd` without MSG_DONTWAIT) with the
// socket's receive timeout set to what is left of `until`, at most
// kWaitSlice, looking at `cancel` before each call. EAGAIN and EINTR end a
// slice, and so does `also_retry` when it is not 0 (ECONNREFUSED on UDP: an
// earlier send found no socket). ready: `result` holds what `read` returned
// (0 or more); failed: -1 with errno. `receive_timeout` follows the socket's
// SO_RCVTIMEO.
template <class Read>
Wait read_blocking(int fd, Clock::time_point until, const std::atomic<bool> *cancel,
                   Clock::duration &receive_timeout, int also_retry, Read read, ssize_t &result) {
    result = -1;
    for (;;) {
        Clock::duration slice{};
        if (const Wait ends = next_slice(until, cancel, slice); ends != Wait::ready) {
            return ends;
        }
        if (!set_receive_timeout(fd, slice, receive_timeout)) {
            return Wait::failed;
        }
        result = read();
        if (result >= 0) {
            return Wait::ready;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && (also_retry == 0 || errno != also_retry)) {
            return Wait::failed;
        }
    }
}

}  // namespace ugv_link
