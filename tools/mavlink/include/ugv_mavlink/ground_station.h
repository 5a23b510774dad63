// ground_station.h - a ground station's end of an autopilot's MAVLink link:
// PX4 SITL's UDP port or ArduPilot SITL's TCP port, with the ports and system
// ids of their instances.
//
// PX4 instance N (`px4 -i N`) has system id N + 1 and talks to a ground
// station from UDP 18570 + N, sending to 127.0.0.1:14550 until a ground
// station's messages come from elsewhere. ArduPilot instance N (`-I N`) serves
// TCP 5760 + 10 N (system id 1) and starts only once a client is connected.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ugv_link/socket.h"
#include "ugv_mavlink/lockstep_server.h"
#include "ugv_mavlink/mavlink.h"

namespace ugv_mavlink {

constexpr std::uint16_t px4_simulator_port(int instance) { return static_cast<std::uint16_t>(4560 + instance); }
constexpr std::uint16_t px4_mavlink_port(int instance) { return static_cast<std::uint16_t>(18570 + instance); }
constexpr std::uint8_t px4_system_id(int instance) { return static_cast<std::uint8_t>(instance + 1); }
// Where every PX4 instance sends until it hears from a ground station.
inline constexpr std::uint16_t kPx4GroundStationPort = 14550;
constexpr std::uint16_t ardupilot_mavlink_port(int instance) { return static_cast<std::uint16_t>(5760 + 10 * instance); }

struct GroundStationOptions {
    std::uint8_t system_id = 255;     // a ground station's usual id
    std::uint8_t component_id = 190;  // MAV_COMP_ID_MISSIONPLANNER (PX4 says why it refuses modes to it)
    const std::atomic<bool> *cancel = nullptr;  // polled during waits
};

// The ground station's HEARTBEAT: MAV_TYPE_GCS, MAV_AUTOPILOT_INVALID, active.
Heartbeat ground_station_heartbeat();

// One MAVLink link, UDP or TCP, non-blocking, every wait bounded. Errors are
// LinkError (setup, disconnected, cancelled).
class GroundStationLink {
public:
    // UDP bound to a numeric address and port (0: any free port). Sends go to
    // the peer set with set_peer, or else to the sender of the newest datagram.
    static GroundStationLink udp(const std::string &bind_address, std::uint16_t port,
                                 GroundStationOptions options = {});
    // TCP connected to a numeric address and port within `timeout_s`.
    static GroundStationLink tcp(const std::string &address, std::uint16_t port, double timeout_s,
                                 GroundStationOptions options = {});

    GroundStationLink(GroundStationLink &&other) noexcept;
    GroundStationLink &operator=(GroundStationLink &&other) noexcept;
    GroundStationLink(const GroundStationLink &) = delete;
    GroundStationLink &operator=(const GroundStationLink &) = delete;
    ~GroundStationLink();

    // The local port (UDP: the one bound).
    std::uint16_t port() const { return port_; }
    void set_peer(const std::string &address, std::uint16_t port);
    bool has_peer() const { return peer_length_ > 0; }

    template <class Message>
    void send(const Message &message) {
        send_bytes(encode_message(message, sequence_++, options_.system_id, options_.component_id));
    }
    // Sends whole frames; UDP: one datagram (nothing without a peer, false).
    bool send_bytes(std::span<const std::uint8_t> bytes);

    using Clock = ugv_link::Clock;
    // The next good frame, waiting until `until` at most.
    std::optional<Frame> receive_until(Clock::time_point until);
    // The next good frame already there, without waiting.
    std::optional<Frame> poll();

    const ParserStats &parser_stats() const { return parser_.stats(); }

private:
    GroundStationLink(int fd, bool datagram, GroundStationOptions options);
    // Reads what the socket holds into the parser; false when nothing was there.
    bool read_available();
    void close_fd();

    int fd_ = -1;
    bool datagram_ = true;
    bool peer_fixed_ = false;  // set_peer: datagrams from others do not move it
    GroundStationOptions options_;
    std::uint16_t port_ = 0;
    std::uint8_t sequence_ = 0;
    sockaddr_storage peer_{};
    socklen_t peer_length_ = 0;
    FrameParser parser_;
};

}  // namespace ugv_mavlink
