// json_physics.h - ArduPilot's JSON physics interface, the physics side: the
// servo packet ArduPilot sends, the commands the vehicle takes from it, the
// frame-count rules of the lockstep, and the JSON state sent back.
//
// The servo packet is packed little-endian: uint16 magic, uint16 frame_rate
// (Hz ArduPilot expects), uint32 frame_count (replies ArduPilot has accepted so
// far), uint16 pwm[16] (microseconds, 0 = channel not output): 40 bytes, magic
// 18458. The reply is one datagram of compact JSON text with a newline before
// and after it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "ugv_plant.h"

namespace ugv_ardupilot {

inline constexpr std::uint16_t kServoMagic16 = 18458;
inline constexpr std::size_t kServoChannels = 16;
inline constexpr std::size_t kServoPacketSize = 8 + 2 * kServoChannels;  // 40 bytes

struct ServoPacket {
    std::uint16_t frame_rate = 0;   // Hz
    std::uint32_t frame_count = 0;
    std::array<std::uint16_t, kServoChannels> pwm{};  // µs, 0 = not output
};

enum class PacketStatus {
    ok,
    short_packet,  // fewer bytes than the header (magic, rate, count)
    wrong_magic,   // not a 16-channel servo packet
    wrong_size,    // the 16-channel magic with a length other than 40 bytes
};

struct PacketResult {
    PacketStatus status = PacketStatus::short_packet;
    ServoPacket packet;  // valid when status is ok
};

// Reads one datagram. Pure: any bytes give a status, nothing is thrown.
PacketResult read_servo_packet(std::span<const std::uint8_t> datagram);

// The 40 bytes of a packet (for tests and peers).
std::array<std::uint8_t, kServoPacketSize> write_servo_packet(const ServoPacket &packet);

// A pulse width as a command in -1..1: (pwm - 1500) / 500, limited; 0 (the
// channel is not output) is a zero command.
double pwm_to_command(std::uint16_t pwm_us);

// Which servo outputs drive the left and right pairs (1-based; ArduPilot's
// skid-steer outputs are SERVO1 throttle left and SERVO3 throttle right).
struct ChannelMap {
    int left = 1;
    int right = 3;
};

// The 16 vehicle commands from a packet: the left and right pair commands in
// the inputs the routing of data[2] reads them from (commands[0] and [1]; with
// the four-command routing, data[2] > 0.5, commands[0], [1] for the left
// channels and [5], [6] for the right ones); all other commands zero.
std::array<double, UGV_PWM_INPUT_COUNT> commands_from_servos(const ServoPacket &packet, ChannelMap map,
                                                             bool four_command_routing);

// What a frame count means after the last frame answered.
enum class FrameKind {
    first,    // no frame answered yet
    next,     // a new frame: step the physics, then answer
    repeat,   // the frame answered last (ArduPilot did not get the reply): answer again, no step
    stale,    // an older frame than the last one (a delayed datagram): ignored
    restart,  // back to 0 after later frames: ArduPilot started again
};

class FrameTracker {
public:
    FrameKind classify(std::uint32_t frame_count) const;
    // Records that `frame_count` was answered.
    void answered(std::uint32_t frame_count) {
        last_ = frame_count;
        any_ = true;
    }
    bool any_answered() const { return any_; }
    std::uint32_t last_answered() const { return last_; }

private:
    std::uint32_t last_ = 0;
    bool any_ = false;
};

// The state sent back, in ArduPilot's units and frames.
struct PhysicsState {
    double timestamp_s = 0.0;                // physics time; must increase
    std::array<float, 3> gyro{};             // rad/s, body forward-right-down
    std::array<float, 3> accel_body{};       // m/s^2 specific force, body (level at rest: 0, 0, -g)
    std::array<double, 3> position_ned{};    // m from home
    std::array<float, 3> velocity_ned{};     // m/s
    std::array<float, 4> quaternion{};       // w, x, y, z; body to NED
};

// The state from the records of the last step: the inertial sensors of the
// sensor record (the model's noisy 250 Hz IMU), the true position, velocity and
// attitude of the display record. The scenario origin is ArduPilot's home, so
// the display record's north-east-down position is the position from home.
PhysicsState physics_state(const SensorRecord &sensors, const DisplayRecord &display);

// "\n{...}\n": compact JSON (no spaces: ArduPilot's parser rejects a space
// after ':'), every number in the shortest form that reads back to the same
// value (floats as floats). JSON has no NaN or infinity: a non-finite value is
// written as null.
std::string format_json_state(const PhysicsState &state);

}  // namespace ugv_ardupilot
