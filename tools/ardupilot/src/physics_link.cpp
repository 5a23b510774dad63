// physics_link.cpp - POSIX UDP socket; waits are blocking reads with a receive
// timeout (SO_RCVTIMEO), sends never block.
#include "ugv_ardupilot/physics_link.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

namespace ugv_ardupilot {
namespace {

using ugv_link::errno_text;

// An IPv6 host is put in brackets so that its own colons cannot be confused with the one before
// the port. Any family other than AF_INET is read as IPv6.
std::string address_text(const sockaddr_storage &address) {
    char host[INET6_ADDRSTRLEN] = "?";
    std::uint16_t port = 0;
    if (address.ss_family == AF_INET) {
        const auto &a = reinterpret_cast<const sockaddr_in &>(address);
        inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
        port = ntohs(a.sin_port);
        return std::string(host) + ":" + std::to_string(port);
    }
    const auto &a = reinterpret_cast<const sockaddr_in6 &>(address);
    inet_ntop(AF_INET6, &a.sin6_addr, host, sizeof host);
    port = ntohs(a.sin6_port);
    return "[" + std::string(host) + "]:" + std::to_string(port);
}

// Three significant digits and no trailing zeros: 0.3 becomes "0.3 s". The timeout messages are
// matched on this form in the tests.
std::string seconds_text(double s) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3g s", s);
    return text;
}

// Only family, port and address are compared, so differences in the other bytes of the storage do
// not make the same sender look new. Unknown families never match.
bool same_address(const sockaddr_storage &a, const sockaddr_storage &b) {
    if (a.ss_family != b.ss_family) {
        return false;
    }
    if (a.ss_family == AF_INET) {
        const auto &x = reinterpret_cast<const sockaddr_in &>(a);
        const auto &y = reinterpret_cast<const sockaddr_in &>(b);
        return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
    }
    if (a.ss_family == AF_INET6) {
        const auto &x = reinterpret_cast<const sockaddr_in6 &>(a);
        const auto &y = reinterpret_cast<const sockaddr_in6 &>(b);
        return x.sin6_port == y.sin6_port && std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
    }
    return false;
}

}  // namespace

PhysicsLink::PhysicsLink(LinkOptions options) : options_(std::move(options)) {
    for (const double s : {options_.timeout_s, options_.first_wait_s, options_.restart_silence_s}) {
        // Written as a negated comparison so that NaN is refused too, since every comparison with
        // NaN is false. Infinity needs its own test, because the waits are converted to clock
        // durations later.
        if (!(s > 0.0) || !std::isfinite(s)) {
            throw LinkError(LinkError::Kind::setup, "the ArduPilot timeouts must be positive numbers of seconds");
        }
    }
    // Zero is allowed and turns the busy-poll off. NaN fails the first comparison and is refused.
    if (!(options_.spin_s >= 0.0) || options_.spin_s > 1.0) {
        throw LinkError(LinkError::Kind::setup, "the busy-poll window must be 0 to 1 s");
    }
    const ugv_link::BoundSocket bound = ugv_link::bind_numeric(options_.bind_address, options_.port, SOCK_DGRAM);
    if (bound.fd < 0) {
        throw LinkError(LinkError::Kind::setup, bound.error);
    }
    fd_ = bound.fd;
    port_ = bound.port;
    // Blocking reads (sends pass MSG_DONTWAIT).
    if (!ugv_link::make_reads_blocking(fd_)) {
        // The error text is taken before close, which may overwrite errno. The descriptor has to
        // be closed by hand because the destructor does not run when a constructor throws.
        const std::string why = errno_text();
        close(fd_);
        throw LinkError(LinkError::Kind::setup, "fcntl: " + why);
    }
}

PhysicsLink::~PhysicsLink() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

// Prefers the port really bound, which differs from the configured one when that was 0.
std::string PhysicsLink::endpoint() const {
    return ugv_link::endpoint_text(options_.bind_address, port_ != 0 ? port_ : options_.port);
}

// Returns the real length of one datagram, which can exceed size, or -1 with errno set. EAGAIN
// stands for a wait that ran out, and a cancel is thrown instead of returned. With spin_s above
// zero the socket is first polled without blocking, then the blocking wait takes over for the rest
// of the time.
ssize_t PhysicsLink::receive(std::uint8_t *buffer, std::size_t size, sockaddr_storage &sender,
                             socklen_t &sender_length, Clock::time_point until) {
    const auto read = [&](int flags) {
        // recvfrom overwrites this length with that of the address it stored, so it must be set to
        // the full size again before each read.
        sender_length = sizeof sender;
        // MSG_TRUNC: the datagram's real length, so an oversized one is seen as such.
        return recvfrom(fd_, buffer, size, MSG_TRUNC | flags, reinterpret_cast<sockaddr *>(&sender), &sender_length);
    };
    if (options_.spin_s > 0.0) {
        const auto spin_until =
            std::min(until, Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                               std::chrono::duration<double>(options_.spin_s)));
        // At least one read is made even if the deadline has already passed. The cancel flag is
        // looked at in the blocking wait below, so a cancel during the spin takes effect once the
        // window ends, and the 1 s limit on spin_s bounds that delay.
        do {
            const ssize_t n = read(MSG_DONTWAIT);
            if (n >= 0) {
                ++counters_.spun;
                return n;
            }
            // These errors mean that no datagram was delivered this time, so polling goes on.
            // Other errors go back to the caller with errno untouched.
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNREFUSED) {
                return n;
            }
        } while (Clock::now() < spin_until);
    }
    // ECONNREFUSED: an earlier reply found no socket.
    ssize_t n = -1;
    switch (ugv_link::read_blocking(fd_, until, options_.cancel, receive_timeout_, ECONNREFUSED,
                                    [&] { return read(0); }, n)) {
    case ugv_link::Wait::cancelled:
        throw LinkError(LinkError::Kind::cancelled, "interrupted while waiting for ArduPilot");
    case ugv_link::Wait::timed_out:
        // Gives a timeout the errno of an empty socket, so next_frame has one condition to test
        // for it.
        errno = EAGAIN;
        return -1;
    case ugv_link::Wait::ready:
    case ugv_link::Wait::failed:
        break;
    }
    return n;
}

bool PhysicsLink::from_peer(const sockaddr_storage &sender, socklen_t) const {
    return same_address(sender, peer_);
}

// Waits for the next frame that needs a physics step and returns it. Malformed datagrams, other
// senders and stale frames are counted and skipped, and repeats are answered from the stored reply
// without returning. Each returned frame should be followed by answer(), which marks it as done.
ServoPacket PhysicsLink::next_frame() {
    // The longer-lived meaning of first is "nothing answered yet": it stays true after a frame was
    // received, until answer() is called.
    const bool first = !tracker_.any_answered();
    const double bound_s = first ? options_.first_wait_s : options_.timeout_s;
    const auto called = Clock::now();
    // The deadline is fixed once per call. Ignored datagrams and repeats do not extend it,
    // otherwise a sender that repeats one frame forever would keep this loop running without end.
    const auto until = called + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(bound_s));
    std::uint64_t repeats_here = 0;
    for (;;) {
        std::uint8_t buffer[2048];
        sockaddr_storage sender{};
        socklen_t sender_length = sizeof sender;
        const ssize_t n = receive(buffer, sizeof buffer, sender, sender_length, until);
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                throw LinkError(LinkError::Kind::setup, "recvfrom: " + errno_text());
            }
            if (first) {
                throw LinkError(LinkError::Kind::timeout, "no servo packet from ArduPilot on " + endpoint() +
                                                              " within " + seconds_text(bound_s));
            }
            if (repeats_here > 0) {
                throw LinkError(LinkError::Kind::timeout,
                                "ArduPilot kept repeating frame " + std::to_string(tracker_.last_answered()) +
                                    " for " + seconds_text(bound_s) + ": it does not accept the replies");
            }
            throw LinkError(LinkError::Kind::timeout, "ArduPilot sent no servo packet for " + seconds_text(bound_s) +
                                                          " after frame " + std::to_string(tracker_.last_answered()));
        }
        const std::size_t size = static_cast<std::size_t>(n);
        // With MSG_TRUNC the length can exceed what was stored, so the span is cut to the buffer:
        // a 4000-byte datagram is handed on as 2048 bytes.
        const PacketResult read =
            read_servo_packet(std::span<const std::uint8_t>(buffer, std::min(size, sizeof buffer)));
        // A datagram longer than the buffer cannot be a servo packet.
        PacketStatus status = read.status;
        if (size > sizeof buffer && status == PacketStatus::ok) {
            status = PacketStatus::wrong_size;
        }
        // The continue statements go on with the outer loop. Malformed datagrams are dropped
        // before the peer is chosen, so stray traffic cannot take the peer's place.
        switch (status) {
        case PacketStatus::short_packet: ++counters_.short_packets; continue;
        case PacketStatus::wrong_magic: ++counters_.wrong_magic; continue;
        case PacketStatus::wrong_size: ++counters_.wrong_size; continue;
        case PacketStatus::ok: break;
        }
        const ServoPacket &packet = read.packet;
        const auto now = Clock::now();
        // The first well-formed packet fixes the peer for the life of the link, and replies go to
        // that address alone.
        if (!locked_) {
            locked_ = true;
            peer_ = sender;
            peer_length_ = sender_length;
        } else if (!from_peer(sender, sender_length)) {
            // Silence while this call waited: time the run spent elsewhere (a
            // paused view) is not the sender's silence.
            const double silent_s = std::chrono::duration<double>(now - std::max(peer_heard_, called)).count();
            // All three conditions are needed for a restart from a new address. With a 1 s limit,
            // a peer last heard 10 s ago and a call begun 0.2 s ago, the silence counts as 0.2 s
            // and the new sender is ignored.
            if (packet.frame_count == 0 && tracker_.any_answered() && silent_s >= options_.restart_silence_s) {
                throw LinkError(LinkError::Kind::restarted,
                                "ArduPilot restarted (frame 0 from a new address, " + address_text(sender) +
                                    ", after frame " + std::to_string(tracker_.last_answered()) + " from " +
                                    address_text(peer_) + ", silent for " + seconds_text(silent_s) + ")");
            }
            ++counters_.other_sender;
            continue;
        }
        // Set after the sender check, so packets from others do not hide the peer's silence.
        // Repeats and stale frames do count as signs of life.
        peer_heard_ = now;
        switch (tracker_.classify(packet.frame_count)) {
        case FrameKind::first:
        case FrameKind::next:
            if (counters_.frames == 0) {
                first_frame_wall_ = now;
            }
            // Only remembered here; the tracker moves on in answer(). Until then the same count
            // would be classified as a new frame again.
            pending_ = packet.frame_count;
            counters_.frame_rate = packet.frame_rate;
            ++counters_.frames;
            return packet;
        case FrameKind::repeat:
            ++counters_.repeats;
            ++repeats_here;
            // The stored reply goes out again unchanged. The caller is not involved, so a lost
            // reply never advances the simulation twice for one frame.
            send_reply();
            continue;
        case FrameKind::stale: ++counters_.stale; continue;
        case FrameKind::restart:
            throw LinkError(LinkError::Kind::restarted,
                            "ArduPilot restarted (frame count back to 0 after frame " +
                                std::to_string(tracker_.last_answered()) + ")");
        }
    }
}

// Call this after next_frame has returned a frame, since it relies on the pending count and the
// peer set there. The reply is stored and the frame marked as answered before sending, so if the
// send is dropped, ArduPilot's repeat is recognised and served from the stored text.
void PhysicsLink::answer(const std::string &reply) {
    last_reply_ = reply;
    tracker_.answered(pending_);
    send_reply();
    ++counters_.answered;
    counters_.lockstep_wall_s = std::chrono::duration<double>(Clock::now() - first_frame_wall_).count();
}

// Serves both new answers and repeats, so the replies counter can be higher than answered.
void PhysicsLink::send_reply() {
    for (int attempt = 0;; ++attempt) {
        const ssize_t n = sendto(fd_, last_reply_.data(), last_reply_.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                                 reinterpret_cast<const sockaddr *>(&peer_), peer_length_);
        if (n >= 0) {
            ++counters_.replies;
            return;
        }
        // A full send buffer: wait briefly. ArduPilot repeats the frame if a
        // reply is lost, so a reply that cannot go out is dropped, not fatal.
        if ((errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) && attempt < 100) {
            pollfd p{fd_, POLLOUT, 0};
            poll(&p, 1, 10);
            continue;
        }
        if (errno == ECONNREFUSED || errno == EAGAIN || errno == EWOULDBLOCK) {
            return;
        }
        throw LinkError(LinkError::Kind::setup, "sendto: " + errno_text());
    }
}

}  // namespace ugv_ardupilot
