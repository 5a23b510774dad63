// Checksum, wire layout and the stream parser on good and bad input.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ugv_mavlink/mavlink.h"

namespace {

using namespace ugv_mavlink;
using Bytes = std::vector<std::uint8_t>;

// Reads two digits at a time as one byte, so "fd09" becomes 0xFD, 0x09. An empty string gives no
// bytes, a last unpaired digit is left out, and std::stoul throws on a pair that holds no number.
Bytes from_hex(const std::string &hex) {
    Bytes bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes &part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// Feeds the bytes once, then drains next() until it has no complete frame left. The caller owns
// the parser because unfinished bytes stay in it between calls; the byte-by-byte pass of
// BadStreams depends on that, since a single byte rarely completes a frame.
std::vector<Frame> parse_all(FrameParser &parser, const Bytes &bytes) {
    parser.feed(bytes);
    std::vector<Frame> frames;
    while (std::optional<Frame> frame = parser.next()) {
        frames.push_back(std::move(*frame));
    }
    return frames;
}

// "123456789" is the customary input for a CRC's check value, so a mismatch here points at the
// checksum arithmetic itself and not at a message's layout or its extra byte.
TEST(Crc16, CheckValueOfTheMcrf4xxVariant) {
    Crc16 crc;
    const std::string text = "123456789";
    crc.add(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t *>(text.data()), text.size()));
    EXPECT_EQ(crc.value(), 0x6F91);
}

// Frames serialized by node-mavlink 2.3.0 (tools/ugv-run/tests/mavlink/golden.mjs),
// system 7, component 200: ours must be the same bytes, and parse back.
struct GoldenCase {
    // Also becomes the suffix of the generated test's name, so it has to be unique in the suite
    // and made of letters, digits and underscores.
    const char *name;
    const char *hex;
    std::uint8_t sequence;
    std::uint32_t id;
    // Returns the payload alone, with its trailing zeros already cut; the test adds header and
    // checksum through encode_frame.
    std::function<Bytes()> encode;
};

class GoldenFrames : public ::testing::TestWithParam<GoldenCase> {};

// Checks both directions against the same bytes: the encoder has to reproduce the golden frame,
// and the parser has to get sequence, ids and payload back out of it. The parsed payload is
// compared in its shortened wire form, not padded to the message's full length.
TEST_P(GoldenFrames, EncodeToTheSameBytesAndParseBack) {
    const GoldenCase &c = GetParam();
    const Bytes golden = from_hex(c.hex);
    const Bytes payload = c.encode();
    EXPECT_EQ(encode_frame(c.sequence, 7, 200, c.id, payload), golden);
    FrameParser parser;
    const std::vector<Frame> frames = parse_all(parser, golden);
    // Has to be an ASSERT: the lines below index frames[0], which does not exist when nothing was
    // parsed.
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].message_id, c.id);
    EXPECT_EQ(frames[0].sequence, c.sequence);
    EXPECT_EQ(frames[0].system_id, 7);
    EXPECT_EQ(frames[0].component_id, 200);
    EXPECT_EQ(frames[0].payload, payload);
}

INSTANTIATE_TEST_SUITE_P(
    NodeMavlink, GoldenFrames,
    ::testing::Values(
        GoldenCase{"heartbeat", "fd0900000507c8000000040302010a080004037809", 5, 0,
                   [] {
                       Heartbeat h;
                       // Little-endian on the wire, hence 04 03 02 01 in the golden bytes. The
                       // payload's last byte, 03, is set nowhere here and so comes from
                       // Heartbeat's defaults; being nonzero, it keeps the payload at 9 bytes.
                       h.custom_mode = 0x01020304;
                       h.type = 10;
                       h.autopilot = 8;
                       h.system_status = 4;
                       return encode_payload(h);
                   }},
        GoldenCase{"actuator_controls",
                   "fd5000000607c85d000015cd5b070000000001000000000000000000803e000000bf0000803f00000000000000000000"
                   "00000000000000000000000000000000000000000000000000000000000000000000000000000000003ea9e8",
                   6, 93,
                   [] {
                       HilActuatorControls m;
                       m.time_usec = 123456789;
                       m.flags = 1;
                       m.controls = {0.25f, -0.5f, 1.0f};
                       // The last control is set so that the zeros before it must stay in the
                       // payload. Time and flags take 16 bytes and the 16 floats 64, which gives
                       // the 80 (0x50) in the length byte; the zero mode byte that follows is cut.
                       m.controls[15] = 0.125f;
                       return encode_payload(m);
                   }},
        GoldenCase{"gps",
                   "fd2400000707c871000040420f0000000000ce04ef1793c54b4550c300001e0028008d009cff9cff0300e457030a3b6b",
                   7, 113,
                   [] {
                       HilGps g;
                       g.time_usec = 1000000;
                       g.lat = 401540302;
                       g.lon = 1162593683;
                       g.alt = 50000;
                       g.eph = 30;
                       g.epv = 40;
                       g.vel = 141;
                       // Negative values check the two's complement form: -100 travels as 9C FF.
                       g.vn = -100;
                       g.ve = -100;
                       g.vd = 3;
                       g.cog = 22500;
                       g.fix_type = 3;
                       g.satellites_visible = 10;
                       return encode_payload(g);
                   }},
        GoldenCase{"set_message_interval", "fd2000000807c84c00000000e64200409c4500000000000000000000000000000000"
                   "00000000ff01010190aa",
                   8, 76,
                   [] {
                       CommandLong c;
                       // Parameters of a command travel as floats even when they mean an id or a
                       // count, so 115 appears as 00 00 E6 42.
                       c.param[0] = 115.0f;   // HIL_STATE_QUATERNION
                       c.param[1] = 5000.0f;  // us
                       c.command = kMavCmdSetMessageInterval;
                       c.target_system = 1;
                       c.target_component = 1;
                       return encode_payload(c);
                   }},
        GoldenCase{"command_ack", "fd0a00000907c84d0000ff010000feffffff01014988", 9, 77,
                   [] {
                       CommandAck a;
                       a.command = kMavCmdSetMessageInterval;
                       a.result = kMavResultAccepted;
                       // A negative 32-bit value between zero bytes and the target ids: it travels
                       // as FE FF FF FF.
                       a.result_param2 = -2;
                       a.target_system = 1;
                       a.target_component = 1;
                       return encode_payload(a);
                   }}),
    [](const auto &case_info) { return std::string(case_info.param.name); });

// Reads the fields back with memcpy at fixed offsets, so an encoder and decoder that share the
// same wrong order would still be caught. Time takes bytes 0 to 7, the 13 floats 8 to 59, the mask
// 60 to 63 and the id byte 64. Comparing copied bytes with host values assumes a little-endian
// host.
TEST(WireLayout, HilSensorOffsetsTruncationAndZeroFill) {
    HilSensor m;
    m.time_usec = 0x0102030405060708ull;
    m.xacc = 1.5f;
    m.temperature = 25.0f;
    m.fields_updated = 8191;
    // Nonzero in the last byte of the layout, so nothing is cut and the size equals
    // kPayloadLength.
    m.id = 2;
    Bytes payload = encode_payload(m);
    ASSERT_EQ(payload.size(), HilSensor::kPayloadLength);
    std::uint64_t time = 0;
    std::memcpy(&time, payload.data(), 8);
    EXPECT_EQ(time, m.time_usec);
    float value = 0;
    std::memcpy(&value, payload.data() + 8, 4);
    EXPECT_EQ(value, 1.5f);
    std::memcpy(&value, payload.data() + 56, 4);
    EXPECT_EQ(value, 25.0f);
    std::uint32_t mask = 0;
    std::memcpy(&mask, payload.data() + 60, 4);
    EXPECT_EQ(mask, 8191u);
    EXPECT_EQ(payload[64], 2);

    // Without the extension and the mask's zero high bytes: 62 bytes on the wire.
    m.id = 0;
    // 8191 is 0x1FFF, stored as FF 1F 00 00 from byte 60. With the id at zero, bytes 62 to 64 are
    // all zero and fall away, leaving 62. The decoder has to fill them in again to return the same
    // mask.
    payload = encode_payload(m);
    EXPECT_EQ(payload.size(), 62u);
    const HilSensor back = decode_payload<HilSensor>(payload);
    EXPECT_EQ(back.fields_updated, 8191u);
    EXPECT_EQ(back.id, 0);
    EXPECT_EQ(back.xacc, 1.5f);

    // An all-zero message keeps one byte; decoding it gives zeros.
    EXPECT_EQ(encode_payload(HilStateQuaternion{}), Bytes{0});
    EXPECT_EQ(decode_payload<HilStateQuaternion>(Bytes{0}).attitude_quaternion[0], 0.0f);
}

TEST(WireLayout, RoundTripOfEveryMessage) {
    HilStateQuaternion s;
    s.time_usec = 42;
    // Exact comparison of floats is right here, because encoding moves their bits and does no
    // arithmetic on them.
    s.attitude_quaternion = {1.0f, 0.0f, 0.0f, -0.25f};
    s.lat = -335000000;
    s.zacc = -1000;
    const auto back = decode_payload<HilStateQuaternion>(encode_payload(s));
    EXPECT_EQ(back.attitude_quaternion, s.attitude_quaternion);
    EXPECT_EQ(back.lat, s.lat);
    EXPECT_EQ(back.zacc, s.zacc);

    HilGps g;
    // The last field on the wire. 9000 is 0x2328, so its high byte is nonzero and the payload
    // keeps its full length, which the size check below relies on.
    g.yaw = 9000;
    g.vd = -5;
    const auto gps = decode_payload<HilGps>(encode_payload(g));
    EXPECT_EQ(gps.yaw, 9000);
    EXPECT_EQ(gps.vd, -5);
    EXPECT_EQ(encode_payload(g).size(), HilGps::kPayloadLength);
}

// ---- The parser on bad streams --------------------------------------------------

Bytes controls_frame(std::uint8_t sequence, float first) {
    HilActuatorControls m;
    m.time_usec = 1000u * sequence;
    m.controls[0] = first;
    return encode_message(m, sequence, 1, 1);
}

// Flips bits in the checksum's last byte alone, so the header still promises the right length and
// the checksum is the sole reason for rejection. The frame must not be empty.
Bytes with_bad_crc(Bytes frame) {
    frame.back() ^= 0x5A;
    return frame;
}

// A message id this library does not know.
constexpr std::uint32_t kUnknownId = 0x0ABCDE;

Bytes unknown_frame() {
    // Its payload even holds start bytes.
    Bytes payload(51, 0xFD);
    // 51 payload bytes make a frame of 63. A parser that searched the payload for a start would
    // find one at each of those bytes; the unknown_id case expects one unknown message and no
    // garbage.
    return encode_frame(3, 1, 1, kUnknownId, payload);
}

Bytes heartbeat_frame(std::uint8_t sequence) { return encode_message(Heartbeat{}, sequence, 1, 1); }

// A false start whose header names an unknown id and a length of 5, so its
// "frame" (17 bytes) ends inside the good frame that follows.
const Bytes kFalseUnknownStart = {kMagicV2, 5, 0, 0, 0, 1, 1, 0xDE, 0xBC, 0x0A};

// Builds the older framing by hand: a 6-byte header with a one-byte message id, then payload and
// checksum.
Bytes v1_heartbeat() {
    Bytes frame = {kMagicV1, 9, 4, 1, 1, 0};
    const Bytes payload = encode_payload(Heartbeat{});
    // MAVLink 1 does not cut trailing zeros, so the payload is padded to the 9 bytes announced in
    // the header.
    Bytes full(9, 0);
    std::copy(payload.begin(), payload.end(), full.begin());
    frame.insert(frame.end(), full.begin(), full.end());
    Crc16 crc;
    // The checksum leaves out the start byte but takes in the rest of the header and the payload,
    // then the message's extra byte. It is appended low byte first.
    crc.add(std::span<const std::uint8_t>(frame).subspan(1));
    crc.add(Heartbeat::kCrcExtra);
    frame.push_back(static_cast<std::uint8_t>(crc.value() & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(crc.value() >> 8));
    return frame;
}

struct StreamCase {
    const char *name;
    Bytes stream;
    std::vector<std::uint32_t> ids;  // messages expected, in order
    ParserStats stats;               // frames counted from `ids`
    // Bytes still held as a possible unfinished frame once the stream has ended.
    std::size_t pending = 0;
};

class BadStreams : public ::testing::TestWithParam<StreamCase> {};

// Compares ids, counters and the bytes left over, so that no input byte can vanish unnoticed. A
// fresh parser for each pass keeps the counters of the two passes apart.
TEST_P(BadStreams, GoodFramesSurviveAndTheRestIsCounted) {
    const StreamCase &c = GetParam();
    // Whole, and fed one byte at a time: the same result.
    for (const bool bytewise : {false, true}) {
        FrameParser parser;
        std::vector<Frame> frames;
        if (bytewise) {
            for (std::uint8_t b : c.stream) {
                const std::vector<Frame> some = parse_all(parser, Bytes{b});
                frames.insert(frames.end(), some.begin(), some.end());
            }
        } else {
            frames = parse_all(parser, c.stream);
        }
        std::vector<std::uint32_t> ids;
        for (const Frame &f : frames) {
            ids.push_back(f.message_id);
        }
        EXPECT_EQ(ids, c.ids) << (bytewise ? "byte by byte" : "whole");
        EXPECT_EQ(parser.stats().frames, c.ids.size());
        EXPECT_EQ(parser.stats().crc_errors, c.stats.crc_errors);
        EXPECT_EQ(parser.stats().unknown_messages, c.stats.unknown_messages);
        EXPECT_EQ(parser.stats().unsupported, c.stats.unsupported);
        EXPECT_EQ(parser.stats().garbage_bytes, c.stats.garbage_bytes);
        EXPECT_EQ(parser.pending(), c.pending);
    }
}

Bytes signed_controls() {
    Bytes frame = controls_frame(9, 0.5f);
    // Byte 2 of a MAVLink 2 header holds the incompatibility flags.
    frame[2] = kIncompatSigned;
    // The checksum covers the flags: recompute it, then append a signature.
    frame.resize(frame.size() - 2);
    Crc16 crc;
    crc.add(std::span<const std::uint8_t>(frame).subspan(1));
    crc.add(HilActuatorControls::kCrcExtra);
    frame.push_back(static_cast<std::uint8_t>(crc.value() & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(crc.value() >> 8));
    // The signature lies outside the checksum, which is why it is added last. The parser has to
    // consume it with the frame, or these bytes would show up as garbage before kGood.
    frame.insert(frame.end(), kSignatureSize, 0xAB);
    return frame;
}

Bytes with_unknown_incompat_flag() {
    Bytes frame = controls_frame(10, 0.5f);
    // A flag outside the known one. The checksum is redone below so that the flag alone causes the
    // rejection; the case counts one unsupported frame and no garbage, so the frame is skipped as
    // a whole.
    frame[2] = 0x02;
    frame.resize(frame.size() - 2);
    Crc16 crc;
    crc.add(std::span<const std::uint8_t>(frame).subspan(1));
    crc.add(HilActuatorControls::kCrcExtra);
    frame.push_back(static_cast<std::uint8_t>(crc.value() & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(crc.value() >> 8));
    return frame;
}

// Holds neither start byte, so the count in the cases is plain: three runs of 5 give 15.
const Bytes kGarbage = {0x00, 0x11, 0x22, 0x33, 0x44};
const Bytes kGood = controls_frame(1, 0.25f);
const Bytes kGood2 = controls_frame(2, -0.25f);

INSTANTIATE_TEST_SUITE_P(
    Parser, BadStreams,
    ::testing::Values(
        StreamCase{"clean", concat({kGood, kGood2}), {93, 93}, {}},
        StreamCase{"wrong_crc", concat({with_bad_crc(kGood), kGood2}), {93}, {.crc_errors = 1,
                   // after the rejected start byte the rest of the bad frame is skipped as garbage
                   .garbage_bytes = kGood.size() - 1}},
        StreamCase{"unknown_id", concat({unknown_frame(), kGood}), {93}, {.unknown_messages = 1}},
        StreamCase{"truncated_then_good",
                   concat({Bytes(kGood.begin(), kGood.begin() + 20), kGood2}),
                   {93},
                   {.crc_errors = 1, .garbage_bytes = 19}},
        StreamCase{"garbage_between", concat({kGarbage, kGood, kGarbage, kGood2, kGarbage}), {93, 93},
                   {.garbage_bytes = 15}},
        StreamCase{"truncated_at_end", concat({kGood, Bytes(kGood2.begin(), kGood2.begin() + 30)}), {93}, {},
                   30},
        StreamCase{"mavlink1_frame", concat({v1_heartbeat(), kGood}), {0, 93}, {}},
        StreamCase{"signed_frame", concat({signed_controls(), kGood}), {93, 93}, {}},
        StreamCase{"unknown_incompat_flag", concat({with_unknown_incompat_flag(), kGood}), {93},
                   {.unsupported = 1}},
        // A stray start byte takes the next one (the HEARTBEAT's own start
        // byte, 253) as its length and would wait for 265 bytes.
        StreamCase{"stray_start_before_heartbeats",
                   concat({Bytes{kMagicV2}, heartbeat_frame(1), heartbeat_frame(2), heartbeat_frame(3)}), {0, 0, 0},
                   {.garbage_bytes = 1}},
        StreamCase{"stray_mavlink1_start_before_good", concat({Bytes{kMagicV1}, kGood}), {93}, {.garbage_bytes = 1}},
        StreamCase{"false_unknown_frame_over_a_good_one", concat({kFalseUnknownStart, kGood, kGood2}), {93, 93},
                   {.garbage_bytes = 10}}),
    [](const auto &case_info) { return std::string(case_info.param.name); });

// The 100-byte payload is longer than the 81 bytes of HilActuatorControls, as from a sender with a
// newer definition. Byte 99 lies beyond the known fields and must not leak into one of them, while
// the checksum still has to cover it.
TEST(Parser, LongerPayloadThanKnownIsCutAndShortOneZeroFilled) {
    Bytes payload(100, 0);
    payload[16] = 0x00;
    payload[17] = 0x00;
    payload[18] = 0x80;
    payload[19] = 0x3F;  // controls[0] = 1.0
    payload[99] = 7;
    FrameParser parser;
    const std::vector<Frame> frames = parse_all(parser, encode_frame(0, 1, 1, 93, payload));
    ASSERT_EQ(frames.size(), 1u);
    const auto m = decode_payload<HilActuatorControls>(frames[0].payload);
    EXPECT_EQ(m.controls[0], 1.0f);
    EXPECT_EQ(m.mode, 0);

    // One byte is the low byte of the time, so the value is 1 and the missing bytes read as zero.
    const auto short_one = decode_payload<HilActuatorControls>(Bytes{1});
    EXPECT_EQ(short_one.time_usec, 1u);
    EXPECT_EQ(short_one.controls[15], 0.0f);
}

}  // namespace
