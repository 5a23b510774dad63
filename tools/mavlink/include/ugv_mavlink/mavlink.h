// mavlink.h - the small part of MAVLink 2 that the hardware-in-the-loop bridge
// speaks: framing, the X.25 checksum, seven messages of the common dialect and a
// stream parser that survives bad input.
//
// Message layouts and CRC_EXTRA values are those of the published common and
// minimal dialect definitions, as carried by the npm package mavlink-mappings
// 1.0.21-20250824-1 (dist/lib/common.js and dist/lib/minimal.js: FIELDS with
// their wire offsets, PAYLOAD_LENGTH, MAGIC_NUMBER = CRC_EXTRA), installed by
// tools/mavlink/test/package.json. On the wire the fields of a message are
// sorted by the size of their base type (largest first, stable), extension
// fields follow in declaration order; all little-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ugv_mavlink {

inline constexpr std::uint8_t kMagicV2 = 0xFD;
inline constexpr std::uint8_t kMagicV1 = 0xFE;
inline constexpr std::size_t kHeaderSizeV2 = 10;  // magic .. msgid
inline constexpr std::size_t kHeaderSizeV1 = 6;
inline constexpr std::size_t kChecksumSize = 2;
inline constexpr std::size_t kSignatureSize = 13;
inline constexpr std::uint8_t kIncompatSigned = 0x01;
inline constexpr std::size_t kMaxPayload = 255;

// CRC-16/MCRF4XX (the X.25 checksum MAVLink uses): polynomial 0x1021 reflected,
// initial value 0xFFFF, no final xor. "123456789" gives 0x6F91.
class Crc16 {
public:
    void add(std::uint8_t byte) {
        std::uint8_t tmp = static_cast<std::uint8_t>(byte ^ (value_ & 0xFF));
        tmp = static_cast<std::uint8_t>(tmp ^ (tmp << 4));
        value_ = static_cast<std::uint16_t>((value_ >> 8) ^ (tmp << 8) ^ (tmp << 3) ^ (tmp >> 4));
    }
    void add(std::span<const std::uint8_t> bytes) {
        for (std::uint8_t b : bytes) {
            add(b);
        }
    }
    std::uint16_t value() const { return value_; }

private:
    std::uint16_t value_ = 0xFFFF;
};

// ---- Messages ---------------------------------------------------------------

// HEARTBEAT (0): announces a system; the bridge waits for the autopilot's.
struct Heartbeat {
    static constexpr std::uint32_t kId = 0;
    static constexpr std::uint8_t kCrcExtra = 50;
    static constexpr std::size_t kPayloadLength = 9;
    std::uint32_t custom_mode = 0;
    std::uint8_t type = 0;            // MAV_TYPE
    std::uint8_t autopilot = 0;       // MAV_AUTOPILOT
    std::uint8_t base_mode = 0;
    std::uint8_t system_status = 0;
    std::uint8_t mavlink_version = 3;
};

// HIL_ACTUATOR_CONTROLS (93): the autopilot's outputs, normalised to -1..1.
struct HilActuatorControls {
    static constexpr std::uint32_t kId = 93;
    static constexpr std::uint8_t kCrcExtra = 47;
    static constexpr std::size_t kPayloadLength = 81;
    std::uint64_t time_usec = 0;
    std::uint64_t flags = 0;
    std::array<float, 16> controls{};
    std::uint8_t mode = 0;
};

// HIL_SENSOR (107): IMU, magnetometer and air data, body frame
// forward-right-down. `id` is an extension field.
struct HilSensor {
    static constexpr std::uint32_t kId = 107;
    static constexpr std::uint8_t kCrcExtra = 108;
    static constexpr std::size_t kPayloadLength = 65;
    std::uint64_t time_usec = 0;
    float xacc = 0, yacc = 0, zacc = 0;     // m/s^2
    float xgyro = 0, ygyro = 0, zgyro = 0;  // rad/s
    float xmag = 0, ymag = 0, zmag = 0;     // gauss
    float abs_pressure = 0;                 // hPa
    float diff_pressure = 0;                // hPa
    float pressure_alt = 0;                 // m
    float temperature = 0;                  // degC
    std::uint32_t fields_updated = 0;       // bit i: field i above (xacc = bit 0) is new
    std::uint8_t id = 0;                    // extension
};

// HIL_GPS (113). `id` and `yaw` are extension fields.
struct HilGps {
    static constexpr std::uint32_t kId = 113;
    static constexpr std::uint8_t kCrcExtra = 124;
    static constexpr std::size_t kPayloadLength = 39;
    std::uint64_t time_usec = 0;
    std::int32_t lat = 0, lon = 0;  // degE7
    std::int32_t alt = 0;           // mm, positive up (MSL)
    std::uint16_t eph = 0, epv = 0; // cm
    std::uint16_t vel = 0;          // ground speed, cm/s
    std::int16_t vn = 0, ve = 0, vd = 0;  // cm/s, NED
    std::uint16_t cog = 0;          // cdeg, 0..35999
    std::uint8_t fix_type = 0;
    std::uint8_t satellites_visible = 0;
    std::uint8_t id = 0;            // extension
    std::uint16_t yaw = 0;          // extension, cdeg, 0 = not available
};

// HIL_STATE_QUATERNION (115): the true vehicle state.
struct HilStateQuaternion {
    static constexpr std::uint32_t kId = 115;
    static constexpr std::uint8_t kCrcExtra = 4;
    static constexpr std::size_t kPayloadLength = 64;
    std::uint64_t time_usec = 0;
    std::array<float, 4> attitude_quaternion{};  // w, x, y, z: body to NED
    float rollspeed = 0, pitchspeed = 0, yawspeed = 0;  // rad/s
    std::int32_t lat = 0, lon = 0;  // degE7
    std::int32_t alt = 0;           // mm
    std::int16_t vx = 0, vy = 0, vz = 0;  // cm/s, NED
    std::uint16_t ind_airspeed = 0, true_airspeed = 0;  // cm/s
    std::int16_t xacc = 0, yacc = 0, zacc = 0;  // mG, body frame
};

// COMMAND_LONG (76): a command with seven parameters; the bridge answers
// MAV_CMD_SET_MESSAGE_INTERVAL for the messages it sends.
struct CommandLong {
    static constexpr std::uint32_t kId = 76;
    static constexpr std::uint8_t kCrcExtra = 152;
    static constexpr std::size_t kPayloadLength = 33;
    std::array<float, 7> param{};  // param1 .. param7
    std::uint16_t command = 0;     // MAV_CMD
    std::uint8_t target_system = 0;
    std::uint8_t target_component = 0;
    std::uint8_t confirmation = 0;
};

// COMMAND_ACK (77): the answer to a command. All fields after `result` are
// extensions.
struct CommandAck {
    static constexpr std::uint32_t kId = 77;
    static constexpr std::uint8_t kCrcExtra = 143;
    static constexpr std::size_t kPayloadLength = 10;
    std::uint16_t command = 0;      // MAV_CMD
    std::uint8_t result = 0;        // MAV_RESULT
    std::uint8_t progress = 0;      // extension
    std::int32_t result_param2 = 0; // extension
    std::uint8_t target_system = 0;     // extension
    std::uint8_t target_component = 0;  // extension
};

// MAV_CMD and MAV_RESULT values of the common dialect.
inline constexpr std::uint16_t kMavCmdSetMessageInterval = 511;
inline constexpr std::uint8_t kMavResultAccepted = 0;
inline constexpr std::uint8_t kMavResultDenied = 2;
inline constexpr std::uint8_t kMavResultUnsupported = 3;

// CRC_EXTRA of a message id this bridge knows, or nothing.
std::optional<std::uint8_t> crc_extra_of(std::uint32_t message_id);

// Payload <-> message. Encoding drops trailing zero bytes (at least one byte
// stays), as MAVLink 2 senders do; decoding zero-fills a short payload and
// ignores bytes beyond the known length.
std::vector<std::uint8_t> encode_payload(const Heartbeat &);
std::vector<std::uint8_t> encode_payload(const HilActuatorControls &);
std::vector<std::uint8_t> encode_payload(const HilSensor &);
std::vector<std::uint8_t> encode_payload(const HilGps &);
std::vector<std::uint8_t> encode_payload(const HilStateQuaternion &);
std::vector<std::uint8_t> encode_payload(const CommandLong &);
std::vector<std::uint8_t> encode_payload(const CommandAck &);
template <class Message>
Message decode_payload(std::span<const std::uint8_t> payload);

// ---- Frames -------------------------------------------------------------------

struct Frame {
    std::uint8_t version = 2;  // 1 or 2
    std::uint8_t sequence = 0;
    std::uint8_t system_id = 0;
    std::uint8_t component_id = 0;
    std::uint32_t message_id = 0;
    std::vector<std::uint8_t> payload;  // as received (possibly truncated)
};

// A complete unsigned MAVLink 2 frame.
std::vector<std::uint8_t> encode_frame(std::uint8_t sequence, std::uint8_t system_id, std::uint8_t component_id,
                                       std::uint32_t message_id, std::span<const std::uint8_t> payload);

template <class Message>
std::vector<std::uint8_t> encode_message(const Message &message, std::uint8_t sequence, std::uint8_t system_id,
                                         std::uint8_t component_id) {
    const std::vector<std::uint8_t> payload = encode_payload(message);
    return encode_frame(sequence, system_id, component_id, Message::kId, payload);
}

// What a parser threw away, by cause.
struct ParserStats {
    std::uint64_t frames = 0;           // good frames of known messages
    std::uint64_t crc_errors = 0;       // frames of known messages with a wrong checksum
    std::uint64_t unknown_messages = 0; // frames of message ids this bridge does not know (skipped whole)
    std::uint64_t unsupported = 0;      // MAVLink 2 frames with incompatibility flags it cannot honour
    std::uint64_t garbage_bytes = 0;    // bytes outside any frame
};

// Incremental parser of a byte stream of MAVLink 1 and 2 frames. Bytes that do
// not start a frame are skipped. A frame with a wrong checksum gives up only its
// start byte, so a good frame hidden in its bytes (after a truncated frame, say)
// is still found. A start byte whose frame is not complete yet does not hold
// back a good frame that has already arrived after it: a stray start byte
// (whose "length" may ask for 265 bytes) is dropped as soon as a good frame
// starting inside its span shows it false. A frame of an unknown id cannot be
// checked: it is skipped whole, unless a good frame starts inside it.
class FrameParser {
public:
    void feed(std::span<const std::uint8_t> bytes);
    // The next complete good frame, if the bytes fed so far hold one.
    std::optional<Frame> next();
    // Bytes held back waiting for the rest of a frame.
    std::size_t pending() const { return buffer_.size() - start_; }
    const ParserStats &stats() const { return stats_; }

private:
    void compact();
    // The first start byte after `from` (before `limit`) of a complete frame
    // with a right checksum; 0 when there is none.
    std::size_t next_good_after(std::size_t from, std::size_t limit) const;
    // Whether a start byte inside the `total` bytes from `from` begins a frame
    // that is not complete yet.
    bool undecided_within(std::size_t from, std::size_t total) const;
    void drop_as_garbage(std::size_t until);
    std::vector<std::uint8_t> buffer_;
    std::size_t start_ = 0;
    ParserStats stats_;
};

}  // namespace ugv_mavlink
