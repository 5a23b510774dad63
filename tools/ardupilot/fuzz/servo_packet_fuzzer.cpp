// servo_packet_fuzzer.cpp - the servo packet reader, the frame-count rules and
// the JSON state writer on arbitrary bytes.
//
// The input is a sequence of datagrams, each preceded by one length byte. Each
// is read as a servo packet: it must be accepted exactly when it has 40 bytes
// and the 16-channel magic, an accepted packet must write back to the same
// bytes, and its commands must be finite, within -1..1 and zero for channels
// not output. Accepted frame counts go through the frame tracker as the link
// uses it. The datagram's bytes, taken as the numbers of a JSON state, must be
// written as compact JSON whose numbers read back bit for bit (non-finite ones
// as null).
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "ugv_ardupilot/json_physics.h"

namespace {

using namespace ugv_ardupilot;

[[noreturn]] void fail() { std::abort(); }

template <class T>
T take(std::span<const std::uint8_t> bytes, std::size_t &at) {
    T value{};
    std::uint8_t raw[sizeof(T)] = {};
    for (std::size_t i = 0; i < sizeof(T); ++i, ++at) {
        raw[i] = at < bytes.size() ? bytes[at] : 0;
    }
    std::memcpy(&value, raw, sizeof(T));
    return value;
}

template <class T>
void expect_number(const std::string &text, std::size_t &at, T expected) {
    const std::size_t end = text.find_first_of(",]}", at);
    if (end == std::string::npos) {
        fail();
    }
    const std::string_view word(text.data() + at, end - at);
    if (!std::isfinite(expected)) {
        if (word != "null") {
            fail();
        }
    } else {
        T back{};
        const auto result = std::from_chars(word.data(), word.data() + word.size(), back);
        if (result.ec != std::errc() || result.ptr != word.data() + word.size() ||
            std::memcmp(&back, &expected, sizeof(T)) != 0) {
            // -0 and 0 are the only values with two bit patterns that compare equal.
            if (!(back == expected && back == 0)) {
                fail();
            }
        }
    }
    at = end + 1;
}

template <class T, std::size_t N>
void expect_array(const std::string &text, std::size_t &at, const char *key, const std::array<T, N> &values) {
    const std::string prefix = std::string("\"") + key + "\":[";
    if (text.compare(at, prefix.size(), prefix) != 0) {
        fail();
    }
    at += prefix.size();
    for (const T v : values) {
        expect_number(text, at, v);
    }
}

void check_json(std::span<const std::uint8_t> bytes) {
    std::size_t at = 0;
    PhysicsState state;
    state.timestamp_s = take<double>(bytes, at);
    for (float &v : state.gyro) v = take<float>(bytes, at);
    for (float &v : state.accel_body) v = take<float>(bytes, at);
    for (double &v : state.position_ned) v = take<double>(bytes, at);
    for (float &v : state.velocity_ned) v = take<float>(bytes, at);
    for (float &v : state.quaternion) v = take<float>(bytes, at);
    const std::string text = format_json_state(state);
    if (text.size() < 4 || text.front() != '\n' || text.back() != '\n' || text.find(' ') != std::string::npos ||
        text.find('\n', 1) != text.size() - 1) {
        fail();
    }
    std::size_t p = std::strlen("\n{\"timestamp\":");
    if (text.compare(0, p, "\n{\"timestamp\":") != 0) {
        fail();
    }
    expect_number(text, p, state.timestamp_s);
    if (text.compare(p, 7, "\"imu\":{") != 0) {
        fail();
    }
    p += 7;
    expect_array(text, p, "gyro", state.gyro);
    ++p;  // ','
    expect_array(text, p, "accel_body", state.accel_body);
    p += 2;  // "},"
    expect_array(text, p, "position", state.position_ned);
    ++p;
    expect_array(text, p, "velocity", state.velocity_ned);
    ++p;
    expect_array(text, p, "quaternion", state.quaternion);
    if (text.compare(p, 2, "}\n") != 0 || p + 2 != text.size()) {
        fail();
    }
}

void check_packet(std::span<const std::uint8_t> datagram, FrameTracker &tracker) {
    const PacketResult read = read_servo_packet(datagram);
    const bool magic = datagram.size() >= 2 && (datagram[0] | (datagram[1] << 8)) == kServoMagic16;
    const bool valid = magic && datagram.size() == kServoPacketSize;
    if ((read.status == PacketStatus::ok) != valid) {
        fail();
    }
    if (datagram.size() < 8 && read.status != PacketStatus::short_packet) {
        fail();
    }
    if (!valid) {
        return;
    }
    const auto bytes = write_servo_packet(read.packet);
    if (std::memcmp(bytes.data(), datagram.data(), bytes.size()) != 0) {
        fail();
    }
    const ChannelMap map{1 + datagram[8] % 16, 1 + datagram[9] % 16};
    for (const bool four : {false, true}) {
        const auto commands = commands_from_servos(read.packet, map, four);
        for (const double c : commands) {
            if (!std::isfinite(c) || c < -1.0 || c > 1.0) {
                fail();
            }
        }
        const double left = read.packet.pwm[static_cast<std::size_t>(map.left - 1)];
        if (left == 0 && commands[0] != 0.0) {
            fail();
        }
    }
    const std::uint32_t count = read.packet.frame_count;
    const FrameKind kind = tracker.classify(count);
    const std::uint32_t last = tracker.last_answered();
    const bool consistent =
        !tracker.any_answered() ? kind == FrameKind::first
        : count == last         ? kind == FrameKind::repeat
        : count > last          ? kind == FrameKind::next
        : count == 0            ? kind == FrameKind::restart
                                : kind == FrameKind::stale;
    if (!consistent) {
        fail();
    }
    if (kind == FrameKind::first || kind == FrameKind::next) {
        tracker.answered(count);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    FrameTracker tracker;
    std::size_t at = 0;
    while (at < input.size()) {
        const std::size_t length = std::min<std::size_t>(input[at], input.size() - at - 1);
        const std::span<const std::uint8_t> datagram = input.subspan(at + 1, length);
        check_packet(datagram, tracker);
        check_json(datagram);
        at += 1 + length;
    }
    return 0;
}
