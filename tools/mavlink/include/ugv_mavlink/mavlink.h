// mavlink.h - the part of MAVLink 2 that the hardware-in-the-loop bridge and a
// ground station speak: framing, the X.25 checksum, the messages they use of
// the common dialect and a stream parser that survives bad input.
//
// Message layouts and CRC_EXTRA values are those of the published common and
// minimal dialect definitions, as carried by the npm package mavlink-mappings
// 1.0.21-20250824-1 (dist/lib/common.js and dist/lib/minimal.js: FIELDS with
// their wire offsets, PAYLOAD_LENGTH, MAGIC_NUMBER = CRC_EXTRA), installed by
// tools/ugv-run/tests/mavlink/package.json. On the wire the fields of a message are
// sorted by the size of their base type (largest first, stable), extension
// fields follow in declaration order; all little-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

// ---- What a ground station speaks with PX4 and ArduPilot Rover ---------------
// `ext` marks extension fields. char[N] texts are not NUL-terminated when all
// N bytes are used (text_of, set_text).

// SYS_STATUS (1): sensors present/enabled/healthy (MAV_SYS_STATUS_SENSOR bits;
// 0x10000000 pre-arm checks passed).
struct SysStatus {
    static constexpr std::uint32_t kId = 1;
    static constexpr std::uint8_t kCrcExtra = 124;
    static constexpr std::size_t kPayloadLength = 43;
    std::uint32_t onboard_control_sensors_present = 0;
    std::uint32_t onboard_control_sensors_enabled = 0;
    std::uint32_t onboard_control_sensors_health = 0;
    std::uint16_t load = 0;              // d%
    std::uint16_t voltage_battery = 0;   // mV
    std::int16_t current_battery = 0;    // cA
    std::uint16_t drop_rate_comm = 0;    // c%
    std::uint16_t errors_comm = 0;
    std::uint16_t errors_count1 = 0, errors_count2 = 0, errors_count3 = 0, errors_count4 = 0;
    std::int8_t battery_remaining = 0;   // %
    std::uint32_t onboard_control_sensors_present_extended = 0;  // ext
    std::uint32_t onboard_control_sensors_enabled_extended = 0;  // ext
    std::uint32_t onboard_control_sensors_health_extended = 0;   // ext
};

// SET_MODE (11): base and custom mode (PX4: the packed custom mode); no answer.
struct SetMode {
    static constexpr std::uint32_t kId = 11;
    static constexpr std::uint8_t kCrcExtra = 89;
    static constexpr std::size_t kPayloadLength = 6;
    std::uint32_t custom_mode = 0;
    std::uint8_t target_system = 0;
    std::uint8_t base_mode = 0;
};

// PARAM_REQUEST_READ (20): one parameter by name (param_index -1) or index.
struct ParamRequestRead {
    static constexpr std::uint32_t kId = 20;
    static constexpr std::uint8_t kCrcExtra = 214;
    static constexpr std::size_t kPayloadLength = 20;
    std::int16_t param_index = -1;
    std::uint8_t target_system = 0;
    std::uint8_t target_component = 0;
    std::array<char, 16> param_id{};
};

// PARAM_VALUE (22): a parameter's value (also the answer to PARAM_SET).
struct ParamValue {
    static constexpr std::uint32_t kId = 22;
    static constexpr std::uint8_t kCrcExtra = 220;
    static constexpr std::size_t kPayloadLength = 25;
    float param_value = 0;  // see param_value_of
    std::uint16_t param_count = 0;
    std::uint16_t param_index = 0;
    std::array<char, 16> param_id{};
    std::uint8_t param_type = 0;  // MAV_PARAM_TYPE
};

// PARAM_SET (23).
struct ParamSet {
    static constexpr std::uint32_t kId = 23;
    static constexpr std::uint8_t kCrcExtra = 168;
    static constexpr std::size_t kPayloadLength = 23;
    float param_value = 0;  // see param_field_of
    std::uint8_t target_system = 0;
    std::uint8_t target_component = 0;
    std::array<char, 16> param_id{};
    std::uint8_t param_type = 0;
};

// GPS_RAW_INT (24): the autopilot's GPS.
struct GpsRawInt {
    static constexpr std::uint32_t kId = 24;
    static constexpr std::uint8_t kCrcExtra = 24;
    static constexpr std::size_t kPayloadLength = 52;
    std::uint64_t time_usec = 0;
    std::int32_t lat = 0, lon = 0;  // degE7
    std::int32_t alt = 0;           // mm MSL
    std::uint16_t eph = 0, epv = 0; // DOP x 100
    std::uint16_t vel = 0;          // cm/s
    std::uint16_t cog = 0;          // cdeg
    std::uint8_t fix_type = 0;      // GPS_FIX_TYPE (3: 3-D)
    std::uint8_t satellites_visible = 0;
    std::int32_t alt_ellipsoid = 0; // ext, mm
    std::uint32_t h_acc = 0, v_acc = 0;  // ext, mm
    std::uint32_t vel_acc = 0;      // ext, mm/s
    std::uint32_t hdg_acc = 0;      // ext, degE5
    std::uint16_t yaw = 0;          // ext, cdeg
};

// GLOBAL_POSITION_INT (33): the autopilot's position estimate.
struct GlobalPositionInt {
    static constexpr std::uint32_t kId = 33;
    static constexpr std::uint8_t kCrcExtra = 104;
    static constexpr std::size_t kPayloadLength = 28;
    std::uint32_t time_boot_ms = 0;
    std::int32_t lat = 0, lon = 0;  // degE7
    std::int32_t alt = 0;           // mm MSL
    std::int32_t relative_alt = 0;  // mm above home
    std::int16_t vx = 0, vy = 0, vz = 0;  // cm/s NED
    std::uint16_t hdg = 0;          // cdeg
};

// MISSION_REQUEST (40): ArduPilot asks for items with it; answer MISSION_ITEM_INT.
struct MissionRequest {
    static constexpr std::uint32_t kId = 40;
    static constexpr std::uint8_t kCrcExtra = 230;
    static constexpr std::size_t kPayloadLength = 5;
    std::uint16_t seq = 0;
    std::uint8_t target_system = 0;
    std::uint8_t target_component = 0;
    std::uint8_t mission_type = 0;  // ext, MAV_MISSION_TYPE
};

// MISSION_CURRENT (42): the current item and, in extensions, the mission's state.
struct MissionCurrent {
    static constexpr std::uint32_t kId = 42;
    static constexpr std::uint8_t kCrcExtra = 28;
    static constexpr std::size_t kPayloadLength = 18;
    std::uint16_t seq = 0;
    std::uint16_t total = 0;          // ext: items (without ArduPilot's home); UINT16_MAX no mission
    std::uint8_t mission_state = 0;   // ext: MISSION_STATE (5 complete)
    std::uint8_t mission_mode = 0;    // ext
    std::uint32_t mission_id = 0;     // ext
    std::uint32_t fence_id = 0;       // ext
    std::uint32_t rally_points_id = 0;  // ext
};

// MISSION_REQUEST_LIST (43): starts a download.
struct MissionRequestList {
    static constexpr std::uint32_t kId = 43;
    static constexpr std::uint8_t kCrcExtra = 132;
    static constexpr std::size_t kPayloadLength = 3;
    std::uint8_t target_system = 0;
    std::uint8_t target_component = 0;
    std::uint8_t mission_type = 0;  // ext
};

// MISSION_COUNT (44): starts an upload (or answers a download).
struct MissionCount {
    static constexpr std::uint32_t kId = 44;
    static constexpr std::uint8_t kCrcExtra = 221;
    static constexpr std::size_t kPayloadLength = 9;
    std::uint16_t count = 0;
    std::uint8_t target_system = 0;
    std::uint8_t target_component = 0;
    std::uint8_t mission_type = 0;  // ext
    std::uint32_t opaque_id = 0;    // ext
};

// MISSION_CLEAR_ALL (45).
struct MissionClearAll {
    static constexpr std::uint32_t kId = 45;
    static constexpr std::uint8_t kCrcExtra = 232;
    static constexpr std::size_t kPayloadLength = 3;
    std::uint8_t target_system = 0;
    std::uint8_t target_component = 0;
    std::uint8_t mission_type = 0;  // ext (255: all)
};

// MISSION_ITEM_REACHED (46): PX4 repeats it about once per second.
struct MissionItemReached {
    static constexpr std::uint32_t kId = 46;
    static constexpr std::uint8_t kCrcExtra = 11;
    static constexpr std::size_t kPayloadLength = 2;
    std::uint16_t seq = 0;
};

// MISSION_ACK (47): ends a transfer; type MAV_MISSION_RESULT (0 accepted).
struct MissionAck {
    static constexpr std::uint32_t kId = 47;
    static constexpr std::uint8_t kCrcExtra = 153;
    static constexpr std::size_t kPayloadLength = 8;
    std::uint8_t target_system = 0;
    std::uint8_t target_component = 0;
    std::uint8_t type = 0;
    std::uint8_t mission_type = 0;  // ext
    std::uint32_t opaque_id = 0;    // ext
};

// MISSION_REQUEST_INT (51): PX4 asks for items with it.
struct MissionRequestInt {
    static constexpr std::uint32_t kId = 51;
    static constexpr std::uint8_t kCrcExtra = 196;
    static constexpr std::size_t kPayloadLength = 5;
    std::uint16_t seq = 0;
    std::uint8_t target_system = 0;
    std::uint8_t target_component = 0;
    std::uint8_t mission_type = 0;  // ext
};

// MISSION_ITEM_INT (73): one mission item; x, y degE7 in global frames, z m.
struct MissionItemInt {
    static constexpr std::uint32_t kId = 73;
    static constexpr std::uint8_t kCrcExtra = 38;
    static constexpr std::size_t kPayloadLength = 38;
    float param1 = 0, param2 = 0, param3 = 0, param4 = 0;
    std::int32_t x = 0, y = 0;
    float z = 0;
    std::uint16_t seq = 0;
    std::uint16_t command = 0;  // MAV_CMD
    std::uint8_t target_system = 0;
    std::uint8_t target_component = 0;
    std::uint8_t frame = 0;     // MAV_FRAME
    std::uint8_t current = 0;
    std::uint8_t autocontinue = 0;
    std::uint8_t mission_type = 0;  // ext
};

// COMMAND_INT (75): a command with a position.
struct CommandInt {
    static constexpr std::uint32_t kId = 75;
    static constexpr std::uint8_t kCrcExtra = 158;
    static constexpr std::size_t kPayloadLength = 35;
    float param1 = 0, param2 = 0, param3 = 0, param4 = 0;
    std::int32_t x = 0, y = 0;
    float z = 0;
    std::uint16_t command = 0;
    std::uint8_t target_system = 0;
    std::uint8_t target_component = 0;
    std::uint8_t frame = 0;
    std::uint8_t current = 0;
    std::uint8_t autocontinue = 0;
};

// AUTOPILOT_VERSION (148): capabilities (0x10: parameters encoded byte-wise).
struct AutopilotVersion {
    static constexpr std::uint32_t kId = 148;
    static constexpr std::uint8_t kCrcExtra = 178;
    static constexpr std::size_t kPayloadLength = 78;
    std::uint64_t capabilities = 0;  // MAV_PROTOCOL_CAPABILITY
    std::uint64_t uid = 0;
    std::uint32_t flight_sw_version = 0;
    std::uint32_t middleware_sw_version = 0;
    std::uint32_t os_sw_version = 0;
    std::uint32_t board_version = 0;
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    std::array<std::uint8_t, 8> flight_custom_version{};
    std::array<std::uint8_t, 8> middleware_custom_version{};
    std::array<std::uint8_t, 8> os_custom_version{};
    std::array<std::uint8_t, 18> uid2{};  // ext
};

// EKF_STATUS_REPORT (193, ArduPilot): estimator flags (EKF_STATUS_FLAGS) and variances.
struct EkfStatusReport {
    static constexpr std::uint32_t kId = 193;
    static constexpr std::uint8_t kCrcExtra = 71;
    static constexpr std::size_t kPayloadLength = 26;
    float velocity_variance = 0;
    float pos_horiz_variance = 0;
    float pos_vert_variance = 0;
    float compass_variance = 0;
    float terrain_alt_variance = 0;
    std::uint16_t flags = 0;
    float airspeed_variance = 0;  // ext
};

// ESTIMATOR_STATUS (230, PX4): estimator flags and innovation test ratios.
struct EstimatorStatus {
    static constexpr std::uint32_t kId = 230;
    static constexpr std::uint8_t kCrcExtra = 163;
    static constexpr std::size_t kPayloadLength = 42;
    std::uint64_t time_usec = 0;
    float vel_ratio = 0, pos_horiz_ratio = 0, pos_vert_ratio = 0, mag_ratio = 0, hagl_ratio = 0, tas_ratio = 0;
    float pos_horiz_accuracy = 0, pos_vert_accuracy = 0;  // m
    std::uint16_t flags = 0;  // ESTIMATOR_STATUS_FLAGS (0x10 absolute horizontal position)
};

// HOME_POSITION (242).
struct HomePosition {
    static constexpr std::uint32_t kId = 242;
    static constexpr std::uint8_t kCrcExtra = 104;
    static constexpr std::size_t kPayloadLength = 60;
    std::int32_t latitude = 0, longitude = 0;  // degE7
    std::int32_t altitude = 0;                 // mm MSL
    float x = 0, y = 0, z = 0;                 // m, local NED
    std::array<float, 4> q{};
    float approach_x = 0, approach_y = 0, approach_z = 0;
    std::uint64_t time_usec = 0;  // ext
};

// EXTENDED_SYS_STATE (245): landed state (PX4's rover: 2 once armed).
struct ExtendedSysState {
    static constexpr std::uint32_t kId = 245;
    static constexpr std::uint8_t kCrcExtra = 130;
    static constexpr std::size_t kPayloadLength = 2;
    std::uint8_t vtol_state = 0;
    std::uint8_t landed_state = 0;  // MAV_LANDED_STATE
};

// STATUSTEXT (253): a text, possibly in chunks (id != 0, chunk_seq from 0).
struct StatusText {
    static constexpr std::uint32_t kId = 253;
    static constexpr std::uint8_t kCrcExtra = 83;
    static constexpr std::size_t kPayloadLength = 54;
    std::uint8_t severity = 0;  // MAV_SEVERITY
    std::array<char, 50> text{};
    std::uint16_t id = 0;        // ext
    std::uint8_t chunk_seq = 0;  // ext
};

// PARAM_ERROR (345): PX4's answer for a parameter it does not have.
struct ParamError {
    static constexpr std::uint32_t kId = 345;
    static constexpr std::uint8_t kCrcExtra = 209;
    static constexpr std::size_t kPayloadLength = 21;
    std::int16_t param_index = 0;
    std::uint8_t target_system = 0;
    std::uint8_t target_component = 0;
    std::array<char, 16> param_id{};
    std::uint8_t error = 0;  // MAV_PARAM_ERROR
};

// MAV_CMD and MAV_RESULT values of the common dialect.
inline constexpr std::uint16_t kMavCmdNavWaypoint = 16;
inline constexpr std::uint16_t kMavCmdDoSetMode = 176;
inline constexpr std::uint16_t kMavCmdMissionStart = 300;
inline constexpr std::uint16_t kMavCmdComponentArmDisarm = 400;
inline constexpr std::uint16_t kMavCmdSetMessageInterval = 511;
inline constexpr std::uint16_t kMavCmdRequestMessage = 512;
inline constexpr std::uint8_t kMavResultAccepted = 0;
inline constexpr std::uint8_t kMavResultTemporarilyRejected = 1;
inline constexpr std::uint8_t kMavResultDenied = 2;
inline constexpr std::uint8_t kMavResultUnsupported = 3;
inline constexpr std::uint8_t kMavResultFailed = 4;

// Every message this library knows, for code that handles them all.
#define UGV_MAVLINK_MESSAGES(X)                                                                                 \
    X(Heartbeat) X(SysStatus) X(SetMode) X(ParamRequestRead) X(ParamValue) X(ParamSet) X(GpsRawInt)              \
    X(GlobalPositionInt) X(MissionRequest) X(MissionCurrent) X(MissionRequestList) X(MissionCount)               \
    X(MissionClearAll) X(MissionItemReached) X(MissionAck) X(MissionRequestInt) X(MissionItemInt)                \
    X(CommandInt) X(CommandLong) X(CommandAck) X(HilActuatorControls) X(HilSensor) X(HilGps)                    \
    X(HilStateQuaternion) X(AutopilotVersion) X(EkfStatusReport) X(EstimatorStatus) X(HomePosition)            \
    X(ExtendedSysState) X(StatusText) X(ParamError)

// CRC_EXTRA of a message id this library knows, or nothing.
std::optional<std::uint8_t> crc_extra_of(std::uint32_t message_id);

// Payload <-> message, for the messages above. Encoding drops trailing zero
// bytes (at least one byte stays), as MAVLink 2 senders do; decoding
// zero-fills a short payload and ignores bytes beyond the known length.
template <class Message>
std::vector<std::uint8_t> encode_payload(const Message &message);
template <class Message>
Message decode_payload(std::span<const std::uint8_t> payload);

// The values of every field of `message` in wire order, arrays element by
// element, as text ("1.5", "-3", char[N] as its text_of in quotes): for dumps
// and comparisons with other implementations.
template <class Message>
std::vector<std::string> field_values(const Message &message);

// A char[N] text as a string: up to the first NUL, trailing white space
// (PX4 ends many texts with a TAB) removed.
template <std::size_t N>
std::string text_of(const std::array<char, N> &text) {
    std::size_t end = 0;
    while (end < N && text[end] != '\0') {
        ++end;
    }
    while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\n' || text[end - 1] == '\r')) {
        --end;
    }
    return std::string(text.data(), end);
}

// `value` into a char[N] text, cut to N bytes, NUL-padded.
template <std::size_t N>
void set_text(std::array<char, N> &text, std::string_view value) {
    text.fill('\0');
    for (std::size_t i = 0; i < N && i < value.size(); ++i) {
        text[i] = value[i];
    }
}

// PX4's custom mode: main mode in byte 2, sub mode in byte 3 (AUTO 4 /
// MISSION 4: 0x04040000). MAV_CMD_DO_SET_MODE takes the two numbers unpacked.
constexpr std::uint32_t px4_custom_mode(std::uint8_t main_mode, std::uint8_t sub_mode) {
    return static_cast<std::uint32_t>(main_mode) << 16 | static_cast<std::uint32_t>(sub_mode) << 24;
}

// PARAM_VALUE / PARAM_SET values. PX4 puts an integer's bytes into the float
// field (AUTOPILOT_VERSION capability 0x10, byte-wise); ArduPilot converts the
// value to float. Types: MAV_PARAM_TYPE (1 UINT8 .. 6 INT32, 9 REAL32).
inline constexpr std::uint64_t kCapabilityParamEncodeBytewise = 0x10;
inline constexpr std::uint8_t kMavParamTypeInt32 = 6;
inline constexpr std::uint8_t kMavParamTypeReal32 = 9;
float param_field_of(double value, std::uint8_t param_type, bool bytewise);
double param_value_of(float field, std::uint8_t param_type, bool bytewise);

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
