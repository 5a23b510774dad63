// lockstep_server.h - the simulator's end of a MAVLink HIL link over TCP.
//
// The simulator listens (loopback by default), takes the first autopilot that
// connects and waits for its HEARTBEAT; then it sends its messages and takes
// the autopilot's frames as they come (HilSession decides when to wait). Every
// wait is bounded; a peer that disconnects, stops answering or never comes ends
// the link with a LinkError that says which.
//
// Sends are queued and go out in one write at flush(), so that a step's
// messages (or several steps' messages, HilSession) cost one system call and
// one wake-up of the autopilot's reader; waits for the autopilot are blocking
// reads bounded by a receive timeout, and a poll is a non-blocking read.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "ugv_link/socket.h"
#include "ugv_mavlink/mavlink.h"

namespace ugv_mavlink {

struct LinkOptions {
    std::string bind_address = "127.0.0.1";  // numeric IPv4 or IPv6 address
    std::uint16_t port = 4560;               // 0: any free port (see LockstepServer::port)
    double timeout_s = 10.0;                 // bound of every wait: connection, HEARTBEAT, each reply
    std::uint8_t system_id = 1;              // of the simulator's own messages
    std::uint8_t component_id = 1;
    const std::atomic<bool> *cancel = nullptr;  // polled during waits; set to abandon the link
};

// degraded: the autopilot answers, but too late for the lockstep (HilSession).
enum class LinkErrorKind { setup, timeout, disconnected, cancelled, degraded };
using LinkError = ugv_link::LinkError<LinkErrorKind>;

// What went over the link, for the summary.
struct LinkCounters {
    std::uint64_t sent_frames = 0;
    std::uint64_t writes = 0;  // flushes that sent something
    std::uint64_t received_controls = 0;
    std::uint64_t received_heartbeats = 0;
    std::uint64_t received_other = 0;  // good frames of other known messages, ignored
};

class LockstepServer {
public:
    // Frames kept from before the autopilot's HEARTBEAT; later ones are dropped.
    static constexpr std::size_t kEarlyFrames = 64;
    // Reads of kReadChunk bytes that one poll_frame takes at most, so that a
    // peer that floods the link cannot hold a step.
    static constexpr int kPollReads = 16;
    static constexpr std::size_t kReadChunk = 4096;

    // Binds and listens; throws LinkError (setup) when the address cannot be used.
    explicit LockstepServer(LinkOptions options);
    ~LockstepServer();
    LockstepServer(const LockstepServer &) = delete;
    LockstepServer &operator=(const LockstepServer &) = delete;

    std::uint16_t port() const { return port_; }
    // "ADDRESS:PORT" (IPv6 in brackets).
    std::string endpoint() const;

    // Accepts one connection (no further ones are taken) and waits for the
    // autopilot's HEARTBEAT; returns it.
    Heartbeat wait_for_autopilot();

    // Queues the message and sends everything queued.
    template <class Message>
    void send(const Message &message) {
        queue(message);
        flush();
    }
    // Queues the message for the next flush.
    template <class Message>
    void queue(const Message &message) {
        const std::vector<std::uint8_t> bytes =
            encode_message(message, sequence_++, options_.system_id, options_.component_id);
        queued_.insert(queued_.end(), bytes.begin(), bytes.end());
        ++queued_frames_;
    }
    // Sends what was queued, in one write when the socket takes it.
    void flush();
    std::size_t queued_bytes() const { return queued_.size(); }
    // The next HIL_ACTUATOR_CONTROLS; other frames are counted and dropped.
    HilActuatorControls wait_for_controls();

    using Clock = ugv_link::Clock;
    // The end of a wait that starts now (now + the timeout).
    Clock::time_point deadline() const;
    // The next good frame that has arrived, without waiting; nothing when none
    // is there yet. Throws LinkError (disconnected, cancelled).
    std::optional<Frame> poll_frame();
    // The next good frame, waiting until `until` at most; nothing when none came
    // by then, however many bytes keep arriving. Throws LinkError
    // (disconnected, cancelled).
    std::optional<Frame> receive_frame_until(Clock::time_point until, const char *what);

    // Counting of frames handled outside wait_for_controls.
    void count_controls() { ++counters_.received_controls; }
    void count_heartbeat() { ++counters_.received_heartbeats; }
    void count_other() { ++counters_.received_other; }
    std::uint8_t system_id() const { return options_.system_id; }
    double timeout_s() const { return options_.timeout_s; }

    const ParserStats &parser_stats() const { return parser_.stats(); }
    const LinkCounters &counters() const { return counters_; }
    // Bytes of an unfinished frame held when the link ended.
    std::size_t pending_bytes() const { return parser_.pending(); }

private:
    // Waits for `events` on `fd` until the deadline; false on timeout.
    bool wait_for(int fd, short events, Clock::time_point deadline, const char *what);
    Frame receive_frame(Clock::time_point deadline, const char *what);
    std::optional<Frame> next_frame_until(Clock::time_point until, const char *what);
    // Reads what the socket holds into the parser; false when nothing was
    // there. With `until`, blocks for the first bytes until then at most.
    bool read_available(const char *what, const Clock::time_point *until = nullptr);

    LinkOptions options_;
    int listen_fd_ = -1;
    int peer_fd_ = -1;
    std::uint16_t port_ = 0;
    std::uint8_t sequence_ = 0;
    FrameParser parser_;
    std::deque<Frame> early_frames_;  // received before the autopilot's HEARTBEAT (the first kEarlyFrames)
    std::vector<std::uint8_t> queued_;
    std::uint64_t queued_frames_ = 0;
    Clock::duration receive_timeout_{};  // the peer socket's SO_RCVTIMEO
    LinkCounters counters_;
};

}  // namespace ugv_mavlink
