// lockstep_server.cpp - POSIX sockets: the listening socket waits through
// poll(), the connection's reads block with a receive timeout (SO_RCVTIMEO)
// unless they poll, its writes never block (MSG_DONTWAIT, poll for room).
#include "ugv_mavlink/lockstep_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>

namespace ugv_mavlink {
namespace {

using ugv_link::errno_text;

// %g drops trailing zeros, so 5.0 reads "5 s" and 0.25 reads "0.25 s".
std::string seconds_text(double s) {
    char text[32];
    std::snprintf(text, sizeof text, "%g s", s);
    return text;
}

}  // namespace

// A constructor that throws never reaches the destructor, so both failure checks come before a
// descriptor is stored in the object.
LockstepServer::LockstepServer(LinkOptions options) : options_(std::move(options)) {
    // Written as !(x > 0.0) so that NaN, which fails every comparison, is refused together with
    // zero and negatives; isfinite then refuses infinity.
    if (!(options_.timeout_s > 0.0) || !std::isfinite(options_.timeout_s)) {
        throw LinkError(LinkError::Kind::setup, "the MAVLink timeout must be a positive number of seconds");
    }
    const ugv_link::BoundSocket bound = ugv_link::bind_numeric(options_.bind_address, options_.port, SOCK_STREAM);
    if (bound.fd < 0) {
        throw LinkError(LinkError::Kind::setup, bound.error);
    }
    listen_fd_ = bound.fd;
    port_ = bound.port;
}

LockstepServer::~LockstepServer() {
    if (peer_fd_ >= 0) {
        close(peer_fd_);
    }
    // Already -1 once an autopilot has been accepted, since wait_for_autopilot() closes the
    // listening socket itself.
    if (listen_fd_ >= 0) {
        close(listen_fd_);
    }
}

std::string LockstepServer::endpoint() const {
    return ugv_link::endpoint_text(options_.bind_address, port_ != 0 ? port_ : options_.port);
}

// A fresh point in time on each call. Callers take it once per operation and pass it through their
// retries, so a retry never extends the timeout.
LockstepServer::Clock::time_point LockstepServer::deadline() const {
    return ugv_link::deadline_after(options_.timeout_s);
}

// True when the descriptor is ready, false when the time is up; the caller words its own timeout
// error. Cancellation and a failed poll leave as exceptions.
bool LockstepServer::wait_for(int fd, short events, Clock::time_point until, const char *what) {
    switch (ugv_link::wait_for(fd, events, until, options_.cancel)) {
    case ugv_link::Wait::ready: return true;
    case ugv_link::Wait::timed_out: return false;
    case ugv_link::Wait::cancelled:
        throw LinkError(LinkError::Kind::cancelled, std::string("interrupted while waiting for ") + what);
    case ugv_link::Wait::failed: break;
    }
    throw LinkError(LinkError::Kind::disconnected, "poll: " + errno_text());
}

// One deadline covers both the connection and the first HEARTBEAT: with a timeout of 10 s, a peer
// that connects after 7 s has 3 s left to send it. This must succeed before anything is received
// or flushed, because it sets peer_fd_.
Heartbeat LockstepServer::wait_for_autopilot() {
    const auto until = deadline();
    while (peer_fd_ < 0) {
        if (!wait_for(listen_fd_, POLLIN, until, "the autopilot to connect")) {
            throw LinkError(LinkError::Kind::timeout, "no autopilot connected to " + endpoint() + " within " +
                                                          seconds_text(options_.timeout_s));
        }
        peer_fd_ = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        // These errors mean that the pending connection went away or the call was interrupted. The
        // loop then waits for another connection under the same deadline; any other error ends the
        // setup.
        if (peer_fd_ < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
            throw LinkError(LinkError::Kind::setup, "accept: " + errno_text());
        }
    }
    // One autopilot per run: nothing else is taken on this port.
    close(listen_fd_);
    // Keeps the destructor from closing the same number again, which could by then belong to
    // another open file.
    listen_fd_ = -1;
    const int yes = 1;
    // Without this, TCP may hold back a small write until earlier data is acknowledged, which
    // would add delay to each exchange that waits for an answer.
    setsockopt(peer_fd_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    // Blocking reads (polls and writes pass MSG_DONTWAIT).
    if (!ugv_link::make_reads_blocking(peer_fd_)) {
        throw LinkError(LinkError::Kind::setup, "fcntl: " + errno_text());
    }
    for (;;) {
        // Reads past early_frames_ on purpose: receive_frame_until() would hand back the very
        // frames stored below, and the loop would never get to new ones.
        const Frame frame = receive_frame(until, "HEARTBEAT");
        if (frame.message_id == Heartbeat::kId) {
            ++counters_.received_heartbeats;
            return decode_payload<Heartbeat>(frame.payload);
        }
        // Sent before the HEARTBEAT (a command, say): handed out by the next polls.
        if (early_frames_.size() < kEarlyFrames) {
            // Not counted here; whoever takes the frame out later counts it by its type.
            early_frames_.push_back(frame);
        } else {
            // With the queue full the frame is dropped and counted as other, whatever its type.
            ++counters_.received_other;
        }
    }
}

// Frames of other types are counted and dropped while this waits. Frames kept from before the
// HEARTBEAT are not looked at and stay queued for poll_frame() or receive_frame_until().
HilActuatorControls LockstepServer::wait_for_controls() {
    const auto until = deadline();
    for (;;) {
        const Frame frame = receive_frame(until, "HIL_ACTUATOR_CONTROLS");
        if (frame.message_id == HilActuatorControls::kId) {
            ++counters_.received_controls;
            return decode_payload<HilActuatorControls>(frame.payload);
        }
        if (frame.message_id == Heartbeat::kId) {
            ++counters_.received_heartbeats;
        } else {
            ++counters_.received_other;
        }
    }
}

// For callers that cannot go on without a frame: running out of time becomes an exception here,
// where next_frame_until() returns nullopt.
Frame LockstepServer::receive_frame(Clock::time_point until, const char *what) {
    if (std::optional<Frame> frame = next_frame_until(until, what)) {
        return std::move(*frame);
    }
    throw LinkError(LinkError::Kind::timeout,
                    std::string("the autopilot sent no ") + what + " within " + seconds_text(options_.timeout_s));
}

// Early frames go first to keep the order of arrival, and are returned even if the deadline has
// passed.
std::optional<Frame> LockstepServer::receive_frame_until(Clock::time_point until, const char *what) {
    if (!early_frames_.empty()) {
        Frame frame = std::move(early_frames_.front());
        early_frames_.pop_front();
        return frame;
    }
    return next_frame_until(until, what);
}

std::optional<Frame> LockstepServer::next_frame_until(Clock::time_point until, const char *what) {
    for (;;) {
        // One read can bring several frames, so the parser is emptied before the clock or the
        // socket is looked at. A complete frame already buffered is thus returned even after the
        // deadline.
        if (std::optional<Frame> frame = parser_.next()) {
            return frame;
        }
        // The deadline holds whatever arrives: bytes that never make a frame
        // keep the socket readable, so the wait alone would never time out.
        if (Clock::now() >= until) {
            return std::nullopt;
        }
        read_available(what, &until);
    }
}

// Never waits: takes early frames, then buffered ones, then whatever the socket holds now. Nullopt
// means no complete frame yet, while a closed connection throws.
std::optional<Frame> LockstepServer::poll_frame() {
    if (!early_frames_.empty()) {
        Frame frame = std::move(early_frames_.front());
        early_frames_.pop_front();
        return frame;
    }
    if (std::optional<Frame> frame = parser_.next()) {
        return frame;
    }
    // The non-blocking read below does not look at the cancel flag, so it is checked here.
    if (options_.cancel != nullptr && options_.cancel->load()) {
        throw LinkError(LinkError::Kind::cancelled, "interrupted");
    }
    // The limit on reads ends the poll even if the peer keeps sending bytes that complete no
    // frame.
    for (int read = 0; read < kPollReads && read_available("the autopilot's messages"); ++read) {
        if (std::optional<Frame> frame = parser_.next()) {
            return frame;
        }
    }
    return std::nullopt;
}

// Without a deadline it reads only what is already there; with one it may block until then. True
// means that bytes reached the parser, not that a frame is complete.
bool LockstepServer::read_available(const char *what, const Clock::time_point *until) {
    std::uint8_t chunk[kReadChunk];
    ssize_t n = -1;
    if (until == nullptr) {
        n = recv(peer_fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    } else {
        switch (ugv_link::read_blocking(peer_fd_, *until, options_.cancel, receive_timeout_, 0,
                                        [&] { return recv(peer_fd_, chunk, sizeof chunk, 0); }, n)) {
        case ugv_link::Wait::cancelled:
            throw LinkError(LinkError::Kind::cancelled, std::string("interrupted while waiting for ") + what);
        case ugv_link::Wait::timed_out:
            return false;
        case ugv_link::Wait::ready:
        // Both go on to the checks below, where n and errno tell data, end of stream and errors
        // apart.
        case ugv_link::Wait::failed:
            break;
        }
    }
    if (n > 0) {
        parser_.feed(std::span<const std::uint8_t>(chunk, static_cast<std::size_t>(n)));
        return true;
    }
    // Zero is the orderly end of the stream and is tested first, because recv sets errno only when
    // it returns -1.
    if (n == 0 || errno == ECONNRESET) {
        // A peer that closes with unread data resets the connection instead.
        throw LinkError(LinkError::Kind::disconnected,
                        std::string("the autopilot closed the connection while the simulator waited for ") + what +
                            (n == 0 ? "" : " (reset)"));
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        throw LinkError(LinkError::Kind::disconnected, "connection to the autopilot lost: " + errno_text());
    }
    return false;
}

// Sends the queued frames as one run of bytes. The queue and the counters change only once
// everything is written, so an exception leaves both as they were.
void LockstepServer::flush() {
    if (queued_.empty()) {
        return;
    }
    if (peer_fd_ < 0) {
        throw LinkError(LinkError::Kind::setup, "no autopilot connected");
    }
    // Covers the whole write; partial progress does not restart it.
    const auto until = deadline();
    std::size_t sent = 0;
    while (sent < queued_.size()) {
        // A send may take only part: of 300 bytes it may accept 200, and the next pass offers the
        // last 100. MSG_NOSIGNAL turns a write to a closed connection into EPIPE instead of a
        // SIGPIPE that would by default end the process.
        const ssize_t n = ::send(peer_fd_, queued_.data() + sent, queued_.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            // The autopilot does not read: wait for room, within the timeout.
            if (!wait_for(peer_fd_, POLLOUT, until, "room to send")) {
                throw LinkError(LinkError::Kind::timeout, "the autopilot stopped reading for " +
                                                              seconds_text(options_.timeout_s));
            }
            continue;
        }
        if (errno == EPIPE || errno == ECONNRESET) {
            throw LinkError(LinkError::Kind::disconnected, "the autopilot closed the connection (" + errno_text() + ")");
        }
        throw LinkError(LinkError::Kind::disconnected, "connection to the autopilot lost: " + errno_text());
    }
    queued_.clear();
    counters_.sent_frames += queued_frames_;
    queued_frames_ = 0;
    ++counters_.writes;
}

}  // namespace ugv_mavlink
