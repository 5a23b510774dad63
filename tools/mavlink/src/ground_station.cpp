// ground_station.cpp - POSIX sockets, non-blocking, every wait through poll().
#include "ugv_mavlink/ground_station.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace ugv_mavlink {
namespace {

using ugv_link::errno_text;

// MAV_TYPE, MAV_AUTOPILOT and MAV_STATE values for the heartbeat below: a ground station, no
// autopilot of its own, active.
constexpr std::uint8_t kMavTypeGcs = 6;
constexpr std::uint8_t kMavAutopilotInvalid = 8;
constexpr std::uint8_t kMavStateActive = 4;

// A numeric IPv4 or IPv6 address and a port; false when it is neither.
bool numeric_address(const std::string &address, std::uint16_t port, sockaddr_storage &out, socklen_t &length) {
    // Clears the whole storage first, so that fields not set below, such as the IPv6 flow label
    // and scope id, are zero when the kernel reads them.
    std::memset(&out, 0, sizeof out);
    auto *v4 = reinterpret_cast<sockaddr_in *>(&out);
    // inet_pton gives 1 only for a well-formed address and does no name lookup, so a host name
    // falls through both attempts to false without blocking.
    if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        length = sizeof(sockaddr_in);
        return true;
    }
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&out);
    if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        length = sizeof(sockaddr_in6);
        return true;
    }
    return false;
}

// Asks the kernel instead of trusting the requested port: a socket bound to port 0 has had a free
// one picked for it. Gives 0 when the query fails.
std::uint16_t local_port(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        return 0;
    }
    if (address.ss_family == AF_INET) {
        return ntohs(reinterpret_cast<sockaddr_in *>(&address)->sin_port);
    }
    return ntohs(reinterpret_cast<sockaddr_in6 *>(&address)->sin6_port);
}

}  // namespace

// Fields not set here keep the defaults of the struct: modes 0 and mavlink_version 3.
Heartbeat ground_station_heartbeat() {
    Heartbeat h;
    h.type = kMavTypeGcs;
    h.autopilot = kMavAutopilotInvalid;
    h.system_status = kMavStateActive;
    return h;
}

// Takes ownership of fd, which the destructor closes.
GroundStationLink::GroundStationLink(int fd, bool datagram, GroundStationOptions options)
    : fd_(fd), datagram_(datagram), options_(options), port_(local_port(fd)) {}

// Leaves -1 in the source, so its destructor does not close the socket that moved here. The parser
// moves too, which keeps a half-received frame, and the sequence number goes on from where it was.
GroundStationLink::GroundStationLink(GroundStationLink &&other) noexcept
    : fd_(std::exchange(other.fd_, -1)), datagram_(other.datagram_), peer_fixed_(other.peer_fixed_),
      options_(other.options_), port_(other.port_), sequence_(other.sequence_), peer_(other.peer_),
      peer_length_(other.peer_length_), parser_(std::move(other.parser_)) {}

GroundStationLink &GroundStationLink::operator=(GroundStationLink &&other) noexcept {
    // Without this check a self-move would close the very socket it is meant to keep.
    if (this != &other) {
        close_fd();
        fd_ = std::exchange(other.fd_, -1);
        datagram_ = other.datagram_;
        peer_fixed_ = other.peer_fixed_;
        options_ = other.options_;
        port_ = other.port_;
        sequence_ = other.sequence_;
        peer_ = other.peer_;
        peer_length_ = other.peer_length_;
        parser_ = std::move(other.parser_);
    }
    return *this;
}

GroundStationLink::~GroundStationLink() { close_fd(); }

// Resetting to -1 makes a second call harmless and marks a moved-from link as having nothing to
// close.
void GroundStationLink::close_fd() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

GroundStationLink GroundStationLink::udp(const std::string &bind_address, std::uint16_t port,
                                         GroundStationOptions options) {
    const ugv_link::BoundSocket bound = ugv_link::bind_numeric(bind_address, port, SOCK_DGRAM);
    if (bound.fd < 0) {
        throw LinkError(LinkError::Kind::setup, bound.error);
    }
    // The link has no peer yet: send_bytes returns false until set_peer names one or a first
    // non-empty datagram arrives.
    return GroundStationLink(bound.fd, true, options);
}

GroundStationLink GroundStationLink::tcp(const std::string &address, std::uint16_t port, double timeout_s,
                                         GroundStationOptions options) {
    sockaddr_storage peer{};
    socklen_t length = 0;
    if (!numeric_address(address, port, peer, length)) {
        throw LinkError(LinkError::Kind::setup, "not a numeric IPv4 or IPv6 address: " + address);
    }
    const int fd = socket(peer.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw LinkError(LinkError::Kind::setup, "socket: " + errno_text());
    }
    // The link owns the descriptor from here on, so each throw below closes it.
    GroundStationLink link(fd, false, options);
    const std::string endpoint = ugv_link::endpoint_text(address, port);
    if (connect(fd, reinterpret_cast<sockaddr *>(&peer), length) != 0) {
        // A non-blocking connect normally reports EINPROGRESS and finishes in the background. If
        // it succeeds at once, the wait is skipped.
        if (errno != EINPROGRESS) {
            throw LinkError(LinkError::Kind::setup, "cannot connect to " + endpoint + ": " + errno_text());
        }
        switch (ugv_link::wait_for(fd, POLLOUT, ugv_link::deadline_after(timeout_s), options.cancel)) {
        case ugv_link::Wait::ready: break;
        case ugv_link::Wait::timed_out:
            throw LinkError(LinkError::Kind::timeout, "no connection to " + endpoint + " within the timeout");
        case ugv_link::Wait::cancelled: throw LinkError(LinkError::Kind::cancelled, "interrupted while connecting");
        case ugv_link::Wait::failed: throw LinkError(LinkError::Kind::setup, "poll: " + errno_text());
        }
        // A socket turns writable when the connection fails as well as when it succeeds. SO_ERROR
        // tells the two apart: 0 means connected.
        int error = 0;
        socklen_t size = sizeof error;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
        if (error != 0) {
            throw LinkError(LinkError::Kind::setup, "cannot connect to " + endpoint + ": " + std::strerror(error));
        }
    }
    const int yes = 1;
    // Switches Nagle's algorithm off, so that small frames go out at once instead of waiting for
    // earlier data to be acknowledged.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    // The constructor read the port before connect, when the kernel had not assigned one yet, so
    // it is read again.
    link.port_ = local_port(fd);
    link.peer_ = peer;
    link.peer_length_ = length;
    link.peer_fixed_ = true;
    return link;
}

void GroundStationLink::set_peer(const std::string &address, std::uint16_t port) {
    if (!numeric_address(address, port, peer_, peer_length_)) {
        throw LinkError(LinkError::Kind::setup, "not a numeric IPv4 or IPv6 address: " + address);
    }
    // From now on read_available no longer replaces the peer with the latest sender. Datagrams
    // from other senders are still parsed.
    peer_fixed_ = true;
}

// True means the bytes were handed to the kernel, not that they arrived. UDP may return false for
// a datagram that was not sent; TCP either sends everything or throws.
bool GroundStationLink::send_bytes(std::span<const std::uint8_t> bytes) {
    if (datagram_) {
        if (peer_length_ == 0) {
            return false;  // nobody to send to yet
        }
        const ssize_t n = sendto(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL,
                                 reinterpret_cast<const sockaddr *>(&peer_), peer_length_);
        // A datagram to a port nobody listens on comes back as ECONNREFUSED
        // on a later call: the autopilot may not be up yet.
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNREFUSED && errno != EINTR) {
            throw LinkError(LinkError::Kind::disconnected, "sendto: " + errno_text());
        }
        return n >= 0;
    }
    // A stream socket may accept only part of the bytes. If it takes 20 of 60, the next round
    // sends the remaining 40 from offset 20; stopping there would leave a broken frame in the
    // stream.
    std::size_t sent = 0;
    // One deadline for the whole buffer: partial progress does not extend the 10 seconds.
    const auto until = ugv_link::deadline_after(10.0);
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            if (ugv_link::wait_for(fd_, POLLOUT, until, options_.cancel) != ugv_link::Wait::ready) {
                throw LinkError(LinkError::Kind::timeout, "the autopilot stopped reading");
            }
            continue;
        }
        throw LinkError(LinkError::Kind::disconnected, "connection to the autopilot lost: " + errno_text());
    }
    return true;
}

// Does a single read and passes the bytes to the parser. True means something was taken from the
// socket, so another read may be worthwhile; it does not promise a complete frame.
bool GroundStationLink::read_available() {
    std::uint8_t chunk[4096];
    sockaddr_storage sender{};
    socklen_t length = sizeof sender;
    const ssize_t n = datagram_ ? recvfrom(fd_, chunk, sizeof chunk, 0, reinterpret_cast<sockaddr *>(&sender), &length)
                                : recv(fd_, chunk, sizeof chunk, 0);
    if (n > 0) {
        // Answers follow whoever sent last, so an autopilot that comes back on another port is
        // still reached.
        if (datagram_ && !peer_fixed_) {
            peer_ = sender;
            peer_length_ = length;
        }
        parser_.feed(std::span<const std::uint8_t>(chunk, static_cast<std::size_t>(n)));
        return true;
    }
    // Zero bytes mean end of stream on TCP, but on UDP merely a datagram without payload.
    if (n == 0 && !datagram_) {
        throw LinkError(LinkError::Kind::disconnected, "the autopilot closed the connection");
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNREFUSED) {
        throw LinkError(LinkError::Kind::disconnected, "connection to the autopilot lost: " + errno_text());
    }
    return n == 0;  // an empty datagram
}

// Never waits. The limit on reads keeps a steady stream of bytes that form no frame from holding
// the caller here.
std::optional<Frame> GroundStationLink::poll() {
    for (int reads = 0; reads < LockstepServer::kPollReads; ++reads) {
        if (std::optional<Frame> frame = parser_.next()) {
            return frame;
        }
        if (!read_available()) {
            return std::nullopt;
        }
    }
    // The last permitted read may have completed a frame, which would otherwise stay in the parser
    // until the next call.
    return parser_.next();
}

std::optional<Frame> GroundStationLink::receive_until(Clock::time_point until) {
    for (;;) {
        // The parser comes before the socket because one read can bring several frames: waiting
        // first could stall while one is already buffered. A buffered frame is thus returned even
        // after the deadline.
        if (std::optional<Frame> frame = parser_.next()) {
            return frame;
        }
        // Bytes that never make a frame keep the socket readable: the deadline holds all the same.
        if (Clock::now() >= until) {
            return std::nullopt;
        }
        switch (ugv_link::wait_for(fd_, POLLIN, until, options_.cancel)) {
        // The result does not matter: with or without new bytes, the loop asks the parser and
        // checks the deadline again.
        case ugv_link::Wait::ready: read_available(); break;
        case ugv_link::Wait::timed_out: return std::nullopt;
        case ugv_link::Wait::cancelled: throw LinkError(LinkError::Kind::cancelled, "interrupted");
        case ugv_link::Wait::failed: throw LinkError(LinkError::Kind::disconnected, "poll: " + errno_text());
        }
    }
}

}  // namespace ugv_mavlink
