// json_physics_test.cpp - the servo packet reader, the channel mapping and the
// JSON state, without sockets.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "ugv_ardupilot/json_physics.h"

namespace ugv_ardupilot {
namespace {

// Returns a vector instead of the fixed-size array, so tests can compare it with raw bytes or
// change its length.
std::vector<std::uint8_t> bytes_of(const ServoPacket &packet) {
    const auto b = write_servo_packet(packet);
    return {b.begin(), b.end()};
}

// The frame count has four different bytes, and the channels run from 1000 to 1750 in steps of 50,
// so no two channels are equal.
ServoPacket sample_packet() {
    ServoPacket p;
    p.frame_rate = 1001;
    p.frame_count = 0x01020304;
    for (std::size_t i = 0; i < kServoChannels; ++i) {
        p.pwm[i] = static_cast<std::uint16_t>(1000 + 50 * i);
    }
    return p;
}

// The bytes are written by hand, so the reader is checked against a fixed layout and not just
// against the writer. An error made the same way in both would pass a plain round trip.
TEST(ServoPacket, ReadsTheLittleEndianLayout) {
    // magic 18458 = 0x481a, rate 400, frame 258, SERVO1 1900, SERVO3 1100.
    std::vector<std::uint8_t> raw = {0x1a, 0x48, 0x90, 0x01, 0x02, 0x01, 0x00, 0x00};
    // Extends the 8 header bytes to a full packet; the channels not set below stay 0.
    raw.resize(kServoPacketSize, 0);
    raw[8] = 0x6c, raw[9] = 0x07;    // 1900
    raw[12] = 0x4c, raw[13] = 0x04;  // 1100
    const PacketResult r = read_servo_packet(raw);
    ASSERT_EQ(r.status, PacketStatus::ok);
    EXPECT_EQ(r.packet.frame_rate, 400);
    EXPECT_EQ(r.packet.frame_count, 258u);
    EXPECT_EQ(r.packet.pwm[0], 1900);
    EXPECT_EQ(r.packet.pwm[1], 0);
    EXPECT_EQ(r.packet.pwm[2], 1100);
    // Writing the parsed packet must give back the same bytes, which checks the writer against the
    // same hand-made layout.
    EXPECT_EQ(bytes_of(r.packet), raw);
}

TEST(ServoPacket, MalformedDatagramsAreClassified) {
    const std::vector<std::uint8_t> good = bytes_of(sample_packet());
    // Cuts the valid packet or pads it with zeros. The magic survives for lengths of 2 and more,
    // so those cases depend on the length alone.
    auto resized = [&](std::size_t n) {
        std::vector<std::uint8_t> v = good;
        v.resize(n, 0);
        return v;
    };
    // Takes the vector by value, so the change stays in the copy and good can be used again.
    auto with_magic = [](std::vector<std::uint8_t> v, std::uint16_t magic) {
        v[0] = static_cast<std::uint8_t>(magic & 0xff);
        v[1] = static_cast<std::uint8_t>(magic >> 8);
        return v;
    };
    // These 18 bytes are long enough to pass the header check, so the text is refused for its
    // magic and not as a short packet.
    const std::string text = "{\"timestamp\":1.0}\n";
    // The cases pin down the order of the reader's checks. Two of them are both 72 bytes long:
    // with the expected magic the result is wrong_size, with 29569 it is wrong_magic, so the magic
    // must be judged first.
    struct Case {
        const char *name;
        std::vector<std::uint8_t> datagram;
        PacketStatus expected;
    } cases[] = {
        {"empty", {}, PacketStatus::short_packet},
        {"magic only", resized(2), PacketStatus::short_packet},
        {"one byte short of a header", resized(7), PacketStatus::short_packet},
        {"header without channels", resized(8), PacketStatus::wrong_size},
        {"one byte short", resized(39), PacketStatus::wrong_size},
        {"one byte long", resized(41), PacketStatus::wrong_size},
        // 16-channel magic with the length of 32 channels, and a 32-channel
        // packet (another magic) where 16 channels are read.
        {"32 channels' length, 16-channel magic", resized(8 + 64), PacketStatus::wrong_size},
        {"32-channel packet", with_magic(resized(8 + 64), 29569), PacketStatus::wrong_magic},
        {"byte-swapped magic", with_magic(good, 0x1a48), PacketStatus::wrong_magic},
        {"JSON text", std::vector<std::uint8_t>(text.begin(), text.end()), PacketStatus::wrong_magic},
        {"good", good, PacketStatus::ok},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(read_servo_packet(c.datagram).status, c.expected) << c.name;
    }
}

TEST(ServoCommands, PulseWidthsBecomeLimitedCommands) {
    // A width of 1 sits next to the special 0: it works out as -2.998 and is limited to -1, while
    // 0 stays neutral. 1501 shows the step of one microsecond, 1/500 = 0.002, and 65535 is the
    // largest value the field can hold.
    const std::pair<std::uint16_t, double> cases[] = {
        {0, 0.0},  // not output
        {1, -1.0}, {1000, -1.0}, {1100, -0.8}, {1500, 0.0}, {1501, 0.002}, {1900, 0.8}, {2000, 1.0}, {65535, 1.0},
    };
    for (const auto &[pwm, command] : cases) {
        EXPECT_DOUBLE_EQ(pwm_to_command(pwm), command) << pwm;
    }
}

TEST(ServoCommands, LeftAndRightOutputsFollowTheRouting) {
    ServoPacket p;
    p.pwm[0] = 1900;  // SERVO1: throttle left
    p.pwm[1] = 1300;
    p.pwm[2] = 1100;  // SERVO3: throttle right
    p.pwm[7] = 1750;
    // The empty braces take the default channel map, which the expected values show to be output 1
    // for left and output 3 for right.
    const auto two = commands_from_servos(p, {}, false);
    EXPECT_DOUBLE_EQ(two[0], 0.8);
    EXPECT_DOUBLE_EQ(two[1], -0.8);
    // Commands that the routing does not use must be exactly zero, so no other servo output leaks
    // into them.
    for (std::size_t i = 2; i < two.size(); ++i) {
        EXPECT_EQ(two[i], 0.0) << i;
    }
    // Four-command routing: commands 0 and 1 feed the left channels, 5 and 6 the right.
    const auto four = commands_from_servos(p, {}, true);
    EXPECT_DOUBLE_EQ(four[0], 0.8);
    EXPECT_DOUBLE_EQ(four[1], 0.8);
    EXPECT_DOUBLE_EQ(four[5], -0.8);
    EXPECT_DOUBLE_EQ(four[6], -0.8);
    EXPECT_EQ(four[2], 0.0);
    // Left is taken from output 8 and right from output 2. Counting from 1, these are pwm[7] =
    // 1750, giving 0.5, and pwm[1] = 1300, giving -0.4.
    const auto chosen = commands_from_servos(p, {8, 2}, false);
    EXPECT_DOUBLE_EQ(chosen[0], 0.5);
    EXPECT_DOUBLE_EQ(chosen[1], -0.4);
}

TEST(FrameTracker, FrameCountsAfterTheLastAnswered) {
    FrameTracker t;
    // Before anything is answered, any count is accepted as the first, so the link may join a
    // sender that is already at frame 7.
    EXPECT_EQ(t.classify(7), FrameKind::first);
    t.answered(0);
    EXPECT_EQ(t.classify(0), FrameKind::repeat);  // frame 0 not accepted yet: no restart
    EXPECT_EQ(t.classify(1), FrameKind::next);
    // The answered count may jump ahead; the cases below are all measured against 5. A gap is no
    // error, so 9 is a next frame just like 6.
    t.answered(5);
    const std::pair<std::uint32_t, FrameKind> cases[] = {
        {5, FrameKind::repeat}, {6, FrameKind::next}, {9, FrameKind::next},
        {4, FrameKind::stale},  {1, FrameKind::stale}, {0, FrameKind::restart},
    };
    // classify is const and leaves the tracker as it was, so the cases do not affect each other.
    for (const auto &[count, kind] : cases) {
        EXPECT_EQ(t.classify(count), kind) << count;
    }
}

// The whole text is compared, so spacing, key order and number format are all fixed. Floats are
// printed at their own precision: 0.1f gives 0.1 and not the longer digits of its value as a
// double. The position needs all 17 digits of -3.0000000000000004, which shows that it keeps
// double precision, and negative zero is written as -0.
TEST(JsonState, CompactNewlineFramedText) {
    PhysicsState s;
    s.timestamp_s = 0.001;
    s.gyro = {0.1f, -2.5e-6f, 0.0f};
    s.accel_body = {0.0f, 0.0f, -9.80665f};
    s.position_ned = {1.25, -3.0000000000000004, 0.0};
    s.velocity_ned = {0.5f, 0.0f, -0.0f};
    s.quaternion = {1.0f, 0.0f, 0.0f, 0.0f};
    EXPECT_EQ(format_json_state(s),
              "\n{\"timestamp\":0.001,\"imu\":{\"gyro\":[0.1,-2.5e-06,0],\"accel_body\":[0,0,-9.80665]},"
              "\"position\":[1.25,-3.0000000000000004,0],\"velocity\":[0.5,0,-0],\"quaternion\":[1,0,0,0]}\n");
    // JSON has no NaN or infinity.
    s.gyro[0] = std::numeric_limits<float>::quiet_NaN();
    // The two bad values sit at the start of one array and at the end of another. The searches
    // below include the neighbouring brackets and commas, so they also check that null leaves the
    // separators intact.
    s.position_ned[2] = -std::numeric_limits<double>::infinity();
    const std::string text = format_json_state(s);
    EXPECT_NE(text.find("\"gyro\":[null,"), std::string::npos) << text;
    EXPECT_NE(text.find(",null],\"velocity\""), std::string::npos) << text;
}

// Each expected field gets a number of its own, so swapped axes or mixed-up records fail. The
// values 97 to 99 mark fields that must not reach the state.
TEST(JsonState, FieldsComeFromTheirRecords) {
    SensorRecord sensors{};
    DisplayRecord display{};
    sensors.accel_x = 1, sensors.accel_y = 2, sensors.accel_z = 3;
    sensors.gyro_x = 4, sensors.gyro_y = 5, sensors.gyro_z = 6;
    display.time_s = 12.345;
    display.position_north = 99, display.position_east = 99, display.position_down = 99;  // single precision copy
    display.position_north_m = 7.5, display.position_east_m = 8.5, display.position_down_m = 9.5;
    display.velocity_north = 10, display.velocity_east = 11, display.velocity_down = 12;
    display.quaternion[0] = 13, display.quaternion[1] = 14, display.quaternion[2] = 15, display.quaternion[3] = 16;
    display.body_accel_x = 98, display.roll_rate = 97;  // not sent: the IMU comes from the sensor record
    const PhysicsState s = physics_state(sensors, display);
    // Exact comparison is right here, because the values are only copied and never calculated.
    EXPECT_EQ(s.timestamp_s, 12.345);
    EXPECT_EQ(s.accel_body, (std::array<float, 3>{1, 2, 3}));
    EXPECT_EQ(s.gyro, (std::array<float, 3>{4, 5, 6}));
    EXPECT_EQ(s.position_ned, (std::array<double, 3>{7.5, 8.5, 9.5}));
    EXPECT_EQ(s.velocity_ned, (std::array<float, 3>{10, 11, 12}));
    EXPECT_EQ(s.quaternion, (std::array<float, 4>{13, 14, 15, 16}));
}

}  // namespace
}  // namespace ugv_ardupilot
