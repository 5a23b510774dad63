// json_physics.cpp - servo packets in, JSON state out.
#include "ugv_ardupilot/json_physics.h"

#include <charconv>
#include <cmath>

namespace ugv_ardupilot {
namespace {

// The low byte comes first, and building the value by shifts makes the result independent of the
// host's byte order: 0x1a, 0x48 reads as 0x481a, which is 18458. There is no bounds check here, so
// the caller must have made sure that at + 1 is inside the span.
std::uint16_t read_u16(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

// Each byte is widened to 32 unsigned bits before its shift. Left as a promoted int, a top byte of
// 0x80 or more would be shifted into the sign bit.
std::uint32_t read_u32(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at]) | (static_cast<std::uint32_t>(bytes[at + 1]) << 8) |
           (static_cast<std::uint32_t>(bytes[at + 2]) << 16) | (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}

void put_u16(std::uint8_t *out, std::uint16_t value) {
    out[0] = static_cast<std::uint8_t>(value & 0xff);
    out[1] = static_cast<std::uint8_t>(value >> 8);
}

// Shortest text that reads back to the same value of its own type.
template <class T>
void append_number(std::string &out, T value) {
    // to_chars would write nan or inf for these values, and a JSON parser rejects both.
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char text[32];
    // to_chars adds no terminating zero, so the text ends at result.ptr. The 32 characters are
    // enough for the shortest form of a float or a double.
    const auto result = std::to_chars(text, text + sizeof text, value);
    out.append(text, result.ptr);
}

template <class T, std::size_t N>
void append_array(std::string &out, const std::array<T, N> &values) {
    out += '[';
    for (std::size_t i = 0; i < N; ++i) {
        if (i > 0) {
            out += ',';
        }
        append_number(out, values[i]);
    }
    out += ']';
}

}  // namespace

PacketResult read_servo_packet(std::span<const std::uint8_t> datagram) {
    PacketResult result;
    // The order of the three checks matters. The 8 header bytes must exist before the magic is
    // read, and the magic is judged before the exact length, so a foreign packet of another size
    // is reported as wrong_magic and not as wrong_size.
    if (datagram.size() < 8) {
        result.status = PacketStatus::short_packet;
        return result;
    }
    if (read_u16(datagram, 0) != kServoMagic16) {
        result.status = PacketStatus::wrong_magic;
        return result;
    }
    if (datagram.size() != kServoPacketSize) {
        result.status = PacketStatus::wrong_size;
        return result;
    }
    result.status = PacketStatus::ok;
    result.packet.frame_rate = read_u16(datagram, 2);
    result.packet.frame_count = read_u32(datagram, 4);
    for (std::size_t i = 0; i < kServoChannels; ++i) {
        result.packet.pwm[i] = read_u16(datagram, 8 + 2 * i);
    }
    return result;
}

std::array<std::uint8_t, kServoPacketSize> write_servo_packet(const ServoPacket &packet) {
    std::array<std::uint8_t, kServoPacketSize> bytes{};
    put_u16(&bytes[0], kServoMagic16);
    put_u16(&bytes[2], packet.frame_rate);
    // Low byte first, to match read_u32: frame 258 is written as 02 01 00 00.
    for (int i = 0; i < 4; ++i) {
        bytes[4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(packet.frame_count >> (8 * i));
    }
    for (std::size_t i = 0; i < kServoChannels; ++i) {
        put_u16(&bytes[8 + 2 * i], packet.pwm[i]);
    }
    return bytes;
}

// A pulse of 0 means no output and gives a neutral command; without that case it would be limited
// to full reverse. Other widths are centred on 1500 and scaled by 500, so 1100 gives -0.8, and
// 65535 is limited to 1.
double pwm_to_command(std::uint16_t pwm_us) {
    if (pwm_us == 0) {
        return 0.0;
    }
    const double command = (static_cast<double>(pwm_us) - 1500.0) / 500.0;
    return command > 1.0 ? 1.0 : (command < -1.0 ? -1.0 : command);
}

std::array<double, UGV_PWM_INPUT_COUNT> commands_from_servos(const ServoPacket &packet, ChannelMap map,
                                                             bool four_command_routing) {
    // Channel numbers count from 1 while pwm counts from 0. A number outside 1 to kServoChannels
    // yields a neutral command instead of an out-of-range read.
    const auto output = [&](int channel) {
        return channel >= 1 && channel <= static_cast<int>(kServoChannels)
                   ? pwm_to_command(packet.pwm[static_cast<std::size_t>(channel - 1)])
                   : 0.0;
    };
    const double left = output(map.left);
    const double right = output(map.right);
    std::array<double, UGV_PWM_INPUT_COUNT> commands{};
    commands[0] = left;
    if (four_command_routing) {
        commands[1] = left;
        commands[5] = right;
        commands[6] = right;
    } else {
        commands[1] = right;
    }
    return commands;
}

// Counts are compared with the last answered frame, not the last received one. Equality is tested
// before the restart case, so frame 0 sent again after frame 0 was answered is a repeat.
FrameKind FrameTracker::classify(std::uint32_t frame_count) const {
    if (!any_) {
        return FrameKind::first;
    }
    if (frame_count == last_) {
        return FrameKind::repeat;
    }
    if (frame_count > last_) {
        return FrameKind::next;
    }
    // Of the counts that went backwards only 0 means a restart. After frame 5, a 4 is stale and a
    // 0 is a restart.
    return frame_count == 0 ? FrameKind::restart : FrameKind::stale;
}

PhysicsState physics_state(const SensorRecord &sensors, const DisplayRecord &display) {
    PhysicsState state;
    state.timestamp_s = display.time_s;
    state.gyro = {sensors.gyro_x, sensors.gyro_y, sensors.gyro_z};
    state.accel_body = {sensors.accel_x, sensors.accel_y, sensors.accel_z};
    state.position_ned = {display.position_north_m, display.position_east_m, display.position_down_m};
    state.velocity_ned = {display.velocity_north, display.velocity_east, display.velocity_down};
    state.quaternion = {display.quaternion[0], display.quaternion[1], display.quaternion[2], display.quaternion[3]};
    return state;
}

std::string format_json_state(const PhysicsState &state) {
    std::string out;
    // Reserves room to avoid regrowth while appending; a longer text still fits, as the string
    // grows.
    out.reserve(320);
    out += "\n{\"timestamp\":";
    append_number(out, state.timestamp_s);
    out += ",\"imu\":{\"gyro\":";
    append_array(out, state.gyro);
    out += ",\"accel_body\":";
    append_array(out, state.accel_body);
    out += "},\"position\":";
    append_array(out, state.position_ned);
    out += ",\"velocity\":";
    append_array(out, state.velocity_ned);
    out += ",\"quaternion\":";
    append_array(out, state.quaternion);
    out += "}\n";
    return out;
}

}  // namespace ugv_ardupilot
