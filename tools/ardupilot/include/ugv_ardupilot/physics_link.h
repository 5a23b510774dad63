// physics_link.h - the physics end of ArduPilot's JSON interface over UDP.
//
// ArduPilot sends its servo packets from an unbound socket to the physics port
// (127.0.0.1:9002 for its first instance) and runs in strict lockstep: its clock
// stands still until the physics answers. The link locks on to the sender of
// the first valid servo packet and answers to that address. A repeat of the
// frame answered last (ArduPilot re-sends a frame about once a second while no
// reply arrives) is answered again with the same reply, without stepping.
// Datagrams that are not servo packets, come from another sender, or carry an
// older frame count are ignored and counted, except that frame 0 from a new
// address after the first sender fell silent is a restart (a rebooted
// ArduPilot process re-opens its socket). Every wait is bounded.
//
// The hand-off costs two system calls per frame: the reply's sendto and one
// blocking recvfrom for the next frame (its timeout bounds the wait, so the
// cancel flag and the deadline are looked at between slices), optionally
// after a bounded busy-poll window of non-blocking reads.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "ugv_ardupilot/json_physics.h"
#include "ugv_link/socket.h"

namespace ugv_ardupilot {

inline constexpr std::uint16_t kDefaultPhysicsPort = 9002;

struct LinkOptions {
    std::string bind_address = "127.0.0.1";  // numeric IPv4 or IPv6 address
    std::uint16_t port = kDefaultPhysicsPort;  // 0: any free port (see PhysicsLink::port)
    double first_wait_s = 60.0;  // bound of the wait for ArduPilot's first servo packet
    double timeout_s = 10.0;     // bound of the wait for each later frame
    // A restarted ArduPilot process sends from a new address, at frame 0. Its
    // packets count as a restart once the first sender has been silent this
    // long while the link waited (a live ArduPilot re-sends an unanswered
    // frame about once a second).
    double restart_silence_s = 2.0;
    const std::atomic<bool> *cancel = nullptr;  // polled during waits; set to abandon the link
    // Busy-poll window, s: non-blocking reads for this long before the
    // blocking one (0: block at once). Worth it only when the two processes
    // run on different CPUs: on one CPU a spinning reader holds off the peer.
    double spin_s = 0.0;
};

enum class LinkErrorKind { setup, timeout, restarted, cancelled };
using LinkError = ugv_link::LinkError<LinkErrorKind>;

// What went over the link, for the summary.
struct LinkCounters {
    std::uint64_t frames = 0;         // frames returned for stepping
    std::uint64_t replies = 0;        // replies sent, repeats included
    std::uint64_t repeats = 0;        // repeated frames answered again
    std::uint64_t short_packets = 0;  // ignored: shorter than a packet header
    std::uint64_t wrong_magic = 0;    // ignored: not a 16-channel servo packet
    std::uint64_t wrong_size = 0;     // ignored: the right magic, the wrong length
    std::uint64_t other_sender = 0;   // ignored: valid packets from another address
    std::uint64_t stale = 0;          // ignored: older frame counts than the last answered
    std::uint16_t frame_rate = 0;     // the rate ArduPilot last asked for, Hz
    std::uint64_t answered = 0;       // new frames answered (repeats not counted)
    std::uint64_t spun = 0;           // datagrams that the busy-poll window caught
    double lockstep_wall_s = 0.0;     // wall clock from the first frame to the latest answer

    std::uint64_t ignored() const { return short_packets + wrong_magic + wrong_size + other_sender + stale; }
};

class PhysicsLink {
public:
    // Binds the UDP port; throws LinkError (setup) when the address cannot be used.
    explicit PhysicsLink(LinkOptions options);
    ~PhysicsLink();
    PhysicsLink(const PhysicsLink &) = delete;
    PhysicsLink &operator=(const PhysicsLink &) = delete;

    std::uint16_t port() const { return port_; }
    // "ADDRESS:PORT" (IPv6 in brackets).
    std::string endpoint() const;

    // The next frame to step: the first servo packet, then each frame after the
    // one answered last. Answers repeats, ignores and counts the rest. Throws
    // LinkError: timeout (silence, or only repeats: ArduPilot does not accept
    // the replies), restarted (the frame count went back to 0, or frame 0 came
    // from a new address while the first sender was silent), cancelled.
    ServoPacket next_frame();
    // Answers the frame that next_frame returned last.
    void answer(const std::string &reply);

    const LinkCounters &counters() const { return counters_; }
    // Frame count of the frame answered last (valid once one was).
    bool any_answered() const { return tracker_.any_answered(); }
    std::uint32_t last_answered() const { return tracker_.last_answered(); }

private:
    using Clock = ugv_link::Clock;
    // One datagram into `buffer` (its real length, as MSG_TRUNC gives it), or
    // -1 with errno EAGAIN once `until` passed, or -1 with the error.
    ssize_t receive(std::uint8_t *buffer, std::size_t size, sockaddr_storage &sender, socklen_t &sender_length,
                    Clock::time_point until);
    void send_reply();
    bool from_peer(const sockaddr_storage &sender, socklen_t length) const;

    LinkOptions options_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    bool locked_ = false;
    sockaddr_storage peer_{};
    socklen_t peer_length_ = 0;
    std::chrono::steady_clock::time_point peer_heard_{};  // the first sender's last valid packet
    FrameTracker tracker_;
    std::uint32_t pending_ = 0;  // frame returned by next_frame, not answered yet
    std::string last_reply_;
    LinkCounters counters_;
    Clock::time_point first_frame_wall_{};
    Clock::duration receive_timeout_{};  // the socket's SO_RCVTIMEO
};

}  // namespace ugv_ardupilot
