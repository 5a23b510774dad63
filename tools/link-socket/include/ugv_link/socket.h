// socket.h - what the autopilot links share below their protocols (POSIX): a
// non-blocking socket bound to a numeric address, waits bounded by a deadline
// that give way to a cancel flag, and the shape of a link's error.
#pragma once

#include <atomic>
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
    failed,     // poll failed; errno says why
};

// Sets `fd`'s SO_RCVTIMEO to `timeout` (at least 1 us: zero would block for
// ever) unless `current` holds it already; `current` follows. False when
// setsockopt failed (errno says why).
bool set_receive_timeout(int fd, Clock::duration timeout, Clock::duration &current);

// Waits for `events` on `fd` until `until`, looking at `cancel` (may be null)
// before every wait and at least every 100 ms.
Wait wait_for(int fd, short events, Clock::time_point until, const std::atomic<bool> *cancel);

}  // namespace ugv_link
