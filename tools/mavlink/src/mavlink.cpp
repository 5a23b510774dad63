// mavlink.cpp - wire order of the messages, frames and the stream parser.
#include "ugv_mavlink/mavlink.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <type_traits>

namespace ugv_mavlink {
namespace {

// Turns typed messages into MAVLink payload bytes and back, wraps payloads in version 2 frames,
// and picks version 1 and 2 frames out of a byte stream. One fields_of list per message drives
// three visitors: Writer when encoding, Reader when decoding and TextWriter for printing, so the
// three cannot disagree about field order. encode_frame and FrameParser share crc_extra_of, which
// ties the checksum to the message id. A FrameParser user calls feed with new bytes, then next
// until it returns nullopt; leftover bytes wait in buffer_ from start_ on. Fields are copied as
// raw host memory, hence the little-endian requirement.
static_assert(std::endian::native == std::endian::little, "the wire format is little-endian");

// Writes or reads the fields of a message in wire order; one field list per
// message (fields_of below) serves both directions.
class Writer {
public:
    // The length is a capacity hint that avoids reallocations; the real size comes from the fields
    // written.
    explicit Writer(std::size_t length) { bytes_.reserve(length); }
    template <class T>
    void field(const T &value) {
        // Appends the in-memory bytes of the value, so the member's C++ type must have exactly the
        // wire width. A wider member would shift the fields after it.
        const auto *p = reinterpret_cast<const std::uint8_t *>(&value);
        bytes_.insert(bytes_.end(), p, p + sizeof(T));
    }
    // Overload resolution prefers this version for arrays because it is more specialised. Elements
    // go out one after another with no count or padding, since the array length is fixed by the
    // message type.
    template <class T, std::size_t N>
    void field(const std::array<T, N> &values) {
        for (const T &value : values) {
            field(value);
        }
    }
    // Call once, after the last field, because the buffer is moved out. Example: a CommandAck with
    // command 400 and zeros elsewhere is written as 10 bytes, 90 01 followed by eight zeros, and
    // leaves here as the two bytes 90 01. Reader puts the zeros back.
    std::vector<std::uint8_t> finish() {
        // Trailing zero bytes are not sent; an all-zero payload keeps one byte.
        while (bytes_.size() > 1 && bytes_.back() == 0) {
            bytes_.pop_back();
        }
        return std::move(bytes_);
    }

private:
    std::vector<std::uint8_t> bytes_;
};

// Mirror of Writer: takes fields from a payload in the same order and tolerates one of another
// length. Missing bytes become zero and surplus bytes at the end are ignored. It holds a view, so
// the payload must outlive it.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> payload) : payload_(payload) {}
    template <class T>
    void field(T &value) {
        std::uint8_t raw[sizeof(T)] = {};  // bytes past a truncated payload read as zero
        // The bound is checked per byte because trimming can cut through the middle of a field. If
        // a CommandAck ends with result_param2 = 1 at offset 4, the payload is 5 bytes long; the
        // field takes its 01 from the payload and three zeros from raw, giving 1 again.
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            if (offset_ + i < payload_.size()) {
                raw[i] = payload_[offset_ + i];
            }
        }
        // Copying through memcpy keeps unaligned fields legal, such as StatusText's id at offset
        // 51.
        std::memcpy(&value, raw, sizeof(T));
        // Advances by the full width even past the end, so that the later fields also fall outside
        // the payload and read as zero.
        offset_ += sizeof(T);
    }
    template <class T, std::size_t N>
    void field(std::array<T, N> &values) {
        for (T &value : values) {
            field(value);
        }
    }

private:
    std::span<const std::uint8_t> payload_;
    std::size_t offset_ = 0;
};

// Every field's value as text, for field_values.
class TextWriter {
public:
    // Formats one number as one entry. Integers are widened first, so 8-bit fields print as
    // numbers and not as characters. 48 bytes is ample: a 64-bit integer needs at most 20
    // characters and %.17g about 24.
    template <class T>
    void field(const T &value) {
        char text[48];
        if constexpr (std::is_floating_point_v<T>) {
            // Widening float to double is exact and 17 significant digits identify a double, so
            // distinct finite values give distinct text: 0.1f prints as 0.10000000149011612.
            std::snprintf(text, sizeof text, "%.17g", static_cast<double>(value));  // exact
        } else if constexpr (std::is_signed_v<T>) {
            std::snprintf(text, sizeof text, "%lld", static_cast<long long>(value));
        } else {
            std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(value));
        }
        values_.emplace_back(text);
    }
    // A char array becomes a single quoted entry, while a numeric array adds one entry per
    // element. The number of entries can therefore exceed the number of members: CommandLong's
    // param alone adds seven.
    template <class T, std::size_t N>
    void field(const std::array<T, N> &values) {
        if constexpr (std::is_same_v<T, char>) {
            values_.push_back('"' + text_of(values) + '"');
        } else {
            for (const T &value : values) {
                field(value);
            }
        }
    }
    std::vector<std::string> finish() { return std::move(values_); }

private:
    std::vector<std::string> values_;
};

// Wire order, as listed (with offsets) in mavlink-mappings' FIELDS tables.
template <class M, class T>
concept Is = std::is_same_v<std::remove_const_t<M>, T>;
// The fields_of overloads are chosen by message type. const is stripped before comparing because
// encoding passes a const message and decoding a mutable one. The order of the calls is the wire
// format: MAVLink sorts base fields by size, largest first, and appends extension fields unsorted.
// Swapping two lines would still compile but break exchange with other systems; the offsets in the
// comments let you check an edit by adding up widths.
template <class Io, class M>
void fields_of(Io &io, M &m) requires std::is_same_v<std::remove_const_t<M>, Heartbeat> {
    io.field(m.custom_mode);      // 0
    io.field(m.type);             // 4
    io.field(m.autopilot);        // 5
    io.field(m.base_mode);        // 6
    io.field(m.system_status);    // 7
    io.field(m.mavlink_version);  // 8
}

// The controls array spans bytes 16 to 79, which puts the one-byte mode at 80, after the wider
// fields.
template <class Io, class M>
void fields_of(Io &io, M &m) requires std::is_same_v<std::remove_const_t<M>, HilActuatorControls> {
    io.field(m.time_usec);  // 0
    io.field(m.flags);      // 8
    io.field(m.controls);   // 16
    io.field(m.mode);       // 80
}

// The trailing id is an extension: a sender that does not know it ends its payload at byte 64, and
// id then decodes as 0.
template <class Io, class M>
void fields_of(Io &io, M &m) requires std::is_same_v<std::remove_const_t<M>, HilSensor> {
    io.field(m.time_usec);  // 0
    io.field(m.xacc);       // 8
    io.field(m.yacc);
    io.field(m.zacc);
    io.field(m.xgyro);      // 20
    io.field(m.ygyro);
    io.field(m.zgyro);
    io.field(m.xmag);       // 32
    io.field(m.ymag);
    io.field(m.zmag);
    io.field(m.abs_pressure);   // 44
    io.field(m.diff_pressure);  // 48
    io.field(m.pressure_alt);   // 52
    io.field(m.temperature);    // 56
    io.field(m.fields_updated); // 60
    io.field(m.id);             // 64, extension
}

// The extensions follow in declaration order, so yaw lands on the odd offset 37 behind the
// one-byte id instead of being sorted ahead of it.
template <class Io, class M>
void fields_of(Io &io, M &m) requires std::is_same_v<std::remove_const_t<M>, HilGps> {
    io.field(m.time_usec);  // 0
    io.field(m.lat);        // 8
    io.field(m.lon);        // 12
    io.field(m.alt);        // 16
    io.field(m.eph);        // 20
    io.field(m.epv);        // 22
    io.field(m.vel);        // 24
    io.field(m.vn);         // 26
    io.field(m.ve);         // 28
    io.field(m.vd);         // 30
    io.field(m.cog);        // 32
    io.field(m.fix_type);   // 34
    io.field(m.satellites_visible);  // 35
    io.field(m.id);         // 36, extension
    io.field(m.yaw);        // 37, extension
}

// The attitude quaternion takes bytes 8 to 23 as an array, and the 32-bit fields end at 48, where
// the 16-bit velocities begin.
template <class Io, class M>
void fields_of(Io &io, M &m) requires std::is_same_v<std::remove_const_t<M>, HilStateQuaternion> {
    io.field(m.time_usec);            // 0
    io.field(m.attitude_quaternion);  // 8
    io.field(m.rollspeed);            // 24
    io.field(m.pitchspeed);
    io.field(m.yawspeed);
    io.field(m.lat);                  // 36
    io.field(m.lon);
    io.field(m.alt);
    io.field(m.vx);                   // 48
    io.field(m.vy);
    io.field(m.vz);
    io.field(m.ind_airspeed);         // 54
    io.field(m.true_airspeed);
    io.field(m.xacc);                 // 58
    io.field(m.yacc);
    io.field(m.zacc);
}

template <class Io, class M>
void fields_of(Io &io, M &m) requires std::is_same_v<std::remove_const_t<M>, CommandLong> {
    io.field(m.param);             // 0 .. 24
    io.field(m.command);           // 28
    io.field(m.target_system);     // 30
    io.field(m.target_component);  // 31
    io.field(m.confirmation);      // 32
}

// Of the 10 bytes, 3 belong to the base message. An acknowledgement that carries just those
// decodes with progress, result_param2 and both target ids as 0.
template <class Io, class M>
void fields_of(Io &io, M &m) requires std::is_same_v<std::remove_const_t<M>, CommandAck> {
    io.field(m.command);           // 0
    io.field(m.result);            // 2
    io.field(m.progress);          // 3, extension
    io.field(m.result_param2);     // 4, extension
    io.field(m.target_system);     // 8, extension
    io.field(m.target_component);  // 9, extension
}

// Base fields end with the one-byte battery_remaining at 30, so the three extended sensor masks
// start unaligned at 31, 35 and 39.
template <class Io, class M>
void fields_of(Io &io, M &m) requires Is<M, SysStatus> {
    io.field(m.onboard_control_sensors_present);  // 0
    io.field(m.onboard_control_sensors_enabled);  // 4
    io.field(m.onboard_control_sensors_health);   // 8
    io.field(m.load);                             // 12
    io.field(m.voltage_battery);                  // 14
    io.field(m.current_battery);                  // 16
    io.field(m.drop_rate_comm);                   // 18
    io.field(m.errors_comm);                      // 20
    io.field(m.errors_count1);                    // 22
    io.field(m.errors_count2);
    io.field(m.errors_count3);
    io.field(m.errors_count4);                    // 28
    io.field(m.battery_remaining);                // 30
    io.field(m.onboard_control_sensors_present_extended);  // 31, extension
    io.field(m.onboard_control_sensors_enabled_extended);  // 35
    io.field(m.onboard_control_sensors_health_extended);   // 39
}

template <class Io, class M>
void fields_of(Io &io, M &m) requires Is<M, SetMode> {
    io.field(m.custom_mode);    // 0
    io.field(m.target_system);  // 4
    io.field(m.base_mode);      // 5
}

template <class Io, class M>
void fields_of(Io &io, M &m) requires Is<M, ParamRequestRead> {
    io.field(m.param_index);       // 0
    io.field(m.target_system);     // 2
    io.field(m.target_component);  // 3
    io.field(m.param_id);          // 4
}

// param_id fills 16 bytes from offset 8. ParamSet holds its name at offset 6 instead, because two
// one-byte target ids take the place of the two 16-bit counters here; the lists are not
// interchangeable.
template <class Io, class M>
void fields_of(Io &io, M &m) requires Is<M, ParamValue> {
    io.field(m.param_value);  // 0
    io.field(m.param_count);  // 4
    io.field(m.param_index);  // 6
    io.field(m.param_id);     // 8
    io.field(m.param_type);   // 24
}

template <class Io, class M>
void fields_of(Io &io, M &m) requires Is<M, ParamSet> {
    io.field(m.param_value);       // 0
    io.field(m.target_system);     // 4
    io.field(m.target_component);  // 5
    io.field(m.param_id);          // 6
    io.field(m.param_type);        // 22
}

// Shares its first bytes with HilGps but has no vn, ve and vd, so cog follows vel directly at 26
// and fix_type sits at 28 rather than 34.
template <class Io, class M>
void fields_of(Io &io, M &m) requires Is<M, GpsRawInt> {
    io.field(m.time_usec);           // 0
    io.field(m.lat);                 // 8
    io.field(m.lon);                 // 12
    io.field(m.alt);                 // 16
    io.field(m.eph);                 // 20
    io.field(m.epv);                 // 22
    io.field(m.vel);                 // 24
    io.field(m.cog);                 // 26
    io.field(m.fix_type);            // 28
    io.field(m.satellites_visible);  // 29
    io.field(m.alt_ellipsoid);       // 30, extension
    io.field(m.h_acc);               // 34
    io.field(m.v_acc);               // 38
    io.field(m.vel_acc);             // 42
    io.field(m.hdg_acc);             // 46
    io.field(m.yaw);                 // 50
}

template <class Io, class M>
void fields_of(Io &io, M &m) requires Is<M, GlobalPositionInt> {
    io.field(m.time_boot_ms);  // 0
    io.field(m.lat);           // 4
    io.field(m.lon);           // 8
    io.field(m.alt);           // 12
    io.field(m.relative_alt);  // 16
    io.field(m.vx);            // 20
    io.field(m.vy);            // 22
    io.field(m.vz);            // 24
    io.field(m.hdg);           // 26
}

// Both request messages have the same layout and share one list; their message ids tell them apart
// on the wire.
template <class Io, class M>
void fields_of(Io &io, M &m) requires(Is<M, MissionRequest> || Is<M, MissionRequestInt>) {
    io.field(m.seq);               // 0
    io.field(m.target_system);     // 2
    io.field(m.target_component);  // 3
    io.field(m.mission_type);      // 4, extension
}

// seq is the whole base message. A two-byte payload is therefore valid, and total, the state, the
// mode and the plan ids then read as 0.
template <class Io, class M>
void fields_of(Io &io, M &m) requires Is<M, MissionCurrent> {
    io.field(m.seq);              // 0
    io.field(m.total);            // 2, extension
    io.field(m.mission_state);    // 4
    io.field(m.mission_mode);     // 5
    io.field(m.mission_id);       // 6
    io.field(m.fence_id);         // 10
    io.field(m.rally_points_id);  // 14
}

// One list for two messages with identical layouts. mission_type is an extension, so a two-byte
// payload decodes with mission_type 0.
template <class Io, class M>
void fields_of(Io &io, M &m) requires(Is<M, MissionRequestList> || Is<M, MissionClearAll>) {
    io.field(m.target_system);     // 0
    io.field(m.target_component);  // 1
    io.field(m.mission_type);      // 2, extension
}

template <class Io, class M>
void fields_of(Io &io, M &m) requires Is<M, MissionCount> {
    io.field(m.count);             // 0
    io.field(m.target_system);     // 2
    io.field(m.target_component);  // 3
    io.field(m.mission_type);      // 4, extension
    io.field(m.opaque_id);         // 5
}

template <class Io, class M>
void fields_of(Io &io, M &m) requires Is<M, MissionItemReached> {
    io.field(m.seq);  // 0
}

template <class Io, class M>
void fields_of(Io &io, M &m) requires Is<M, MissionAck> {
    io.field(m.target_system);     // 0
    io.field(m.target_component);  // 1
    io.field(m.type);              // 2
    io.field(m.mission_type);      // 3, extension
    io.field(m.opaque_id);         // 4
}

// Close to CommandInt but not the same: seq at 28 pushes command and the one-byte fields after it
// two bytes further, and mission_type is added at the end.
template <class Io, class M>
void fields_of(Io &io, M &m) requires Is<M, MissionItemInt> {
    io.field(m.param1);            // 0
    io.field(m.param2);            // 4
    io.field(m.param3);            // 8
    io.field(m.param4);            // 12
    io.field(m.x);                 // 16
    io.field(m.y);                 // 20
    io.field(m.z);                 // 24
    io.field(m.seq);               // 28
    io.field(m.command);           // 30
    io.field(m.target_system);     // 32
    io.field(m.target_component);  // 33
    io.field(m.frame);             // 34
    io.field(m.current);           // 35
    io.field(m.autocontinue);      // 36
    io.field(m.mission_type);      // 37, extension
}

template <class Io, class M>
void fields_of(Io &io, M &m) requires Is<M, CommandInt> {
    io.field(m.param1);            // 0
    io.field(m.param2);            // 4
    io.field(m.param3);            // 8
    io.field(m.param4);            // 12
    io.field(m.x);                 // 16
    io.field(m.y);                 // 20
    io.field(m.z);                 // 24
    io.field(m.command);           // 28
    io.field(m.target_system);     // 30
    io.field(m.target_component);  // 31
    io.field(m.frame);             // 32
    io.field(m.current);           // 33
    io.field(m.autocontinue);      // 34
}

// The three custom version arrays take 8 bytes each from offset 36, which places the uid2
// extension at 60.
template <class Io, class M>
void fields_of(Io &io, M &m) requires Is<M, AutopilotVersion> {
    io.field(m.capabilities);               // 0
    io.field(m.uid);                        // 8
    io.field(m.flight_sw_version);          // 16
    io.field(m.middleware_sw_version);      // 20
    io.field(m.os_sw_version);              // 24
    io.field(m.board_version);              // 28
    io.field(m.vendor_id);                  // 32
    io.field(m.product_id);                 // 34
    io.field(m.flight_custom_version);      // 36
    io.field(m.middleware_custom_version);  // 44
    io.field(m.os_custom_version);          // 52
    io.field(m.uid2);                       // 60, extension
}

template <class Io, class M>
void fields_of(Io &io, M &m) requires Is<M, EkfStatusReport> {
    io.field(m.velocity_variance);     // 0
    io.field(m.pos_horiz_variance);    // 4
    io.field(m.pos_vert_variance);     // 8
    io.field(m.compass_variance);      // 12
    io.field(m.terrain_alt_variance);  // 16
    io.field(m.flags);                 // 20
    io.field(m.airspeed_variance);     // 22, extension
}

template <class Io, class M>
void fields_of(Io &io, M &m) requires Is<M, EstimatorStatus> {
    io.field(m.time_usec);           // 0
    io.field(m.vel_ratio);           // 8
    io.field(m.pos_horiz_ratio);     // 12
    io.field(m.pos_vert_ratio);      // 16
    io.field(m.mag_ratio);           // 20
    io.field(m.hagl_ratio);          // 24
    io.field(m.tas_ratio);           // 28
    io.field(m.pos_horiz_accuracy);  // 32
    io.field(m.pos_vert_accuracy);   // 36
    io.field(m.flags);               // 40
}

// time_usec is a 64-bit field yet comes last, at 52, because extensions are not sorted by size.
// Moving it to the front would shift the other fields.
template <class Io, class M>
void fields_of(Io &io, M &m) requires Is<M, HomePosition> {
    io.field(m.latitude);    // 0
    io.field(m.longitude);   // 4
    io.field(m.altitude);    // 8
    io.field(m.x);           // 12
    io.field(m.y);           // 16
    io.field(m.z);           // 20
    io.field(m.q);           // 24
    io.field(m.approach_x);  // 40
    io.field(m.approach_y);  // 44
    io.field(m.approach_z);  // 48
    io.field(m.time_usec);   // 52, extension
}

template <class Io, class M>
void fields_of(Io &io, M &m) requires Is<M, ExtendedSysState> {
    io.field(m.vtol_state);    // 0
    io.field(m.landed_state);  // 1
}

// The text occupies bytes 1 to 50. id and chunk_seq are extensions, so a short message without
// them is trimmed right after its last non-zero character.
template <class Io, class M>
void fields_of(Io &io, M &m) requires Is<M, StatusText> {
    io.field(m.severity);   // 0
    io.field(m.text);       // 1
    io.field(m.id);         // 51, extension
    io.field(m.chunk_seq);  // 53
}

template <class Io, class M>
void fields_of(Io &io, M &m) requires Is<M, ParamError> {
    io.field(m.param_index);       // 0
    io.field(m.target_system);     // 2
    io.field(m.target_component);  // 3
    io.field(m.param_id);          // 4
    io.field(m.error);             // 20
}

// Sole user of Writer; it fixes the order that finish relies on, with all fields written before
// the trim.
template <class M>
std::vector<std::uint8_t> encode(const M &m) {
    Writer writer(M::kPayloadLength);
    fields_of(writer, m);
    return writer.finish();
}

}  // namespace

// Looks up the per-message byte that MAVLink mixes into the checksum, so that peers with differing
// definitions of a message reject each other's frames. The cases are generated from
// UGV_MAVLINK_MESSAGES, and two messages with the same id would fail to compile as duplicate
// cases. An id outside the list gives nullopt, which the parser treats as an unknown message.
std::optional<std::uint8_t> crc_extra_of(std::uint32_t message_id) {
    switch (message_id) {
#define UGV_MAVLINK_CRC_EXTRA(M) \
    case M::kId: return M::kCrcExtra;
        UGV_MAVLINK_MESSAGES(UGV_MAVLINK_CRC_EXTRA)
#undef UGV_MAVLINK_CRC_EXTRA
    default: return std::nullopt;
    }
}

template <class Message>
std::vector<std::uint8_t> encode_payload(const Message &message) {
    return encode(message);
}

// Accepts a payload of whatever length: a short one is filled up with zeros and an empty one sets
// the listed fields to zero. It does not check that the payload belongs to Message, so the caller
// must choose the type by message id.
template <class Message>
Message decode_payload(std::span<const std::uint8_t> payload) {
    Message message;
    Reader reader(payload);
    fields_of(reader, message);
    return message;
}

// Entries come in wire order, which may differ from the order of the members in the struct.
template <class Message>
std::vector<std::string> field_values(const Message &message) {
    TextWriter writer;
    fields_of(writer, message);
    return writer.finish();
}

// The template bodies live in this source file, so other translation units can link only against
// the instances created here. A message added to UGV_MAVLINK_MESSAGES also needs a fields_of
// overload; without one, this expansion fails to compile.
#define UGV_MAVLINK_INSTANTIATE(M)                                                  \
    template std::vector<std::uint8_t> encode_payload<M>(const M &);                \
    template M decode_payload<M>(std::span<const std::uint8_t>);                    \
    template std::vector<std::string> field_values<M>(const M &);
UGV_MAVLINK_MESSAGES(UGV_MAVLINK_INSTANTIATE)
#undef UGV_MAVLINK_INSTANTIATE

float param_field_of(double value, std::uint8_t param_type, bool bytewise) {
    // MAV_PARAM_TYPE 1..6: UINT8, INT8, UINT16, INT16, UINT32, INT32.
    if (!bytewise || param_type < 1 || param_type > 6) {
        // Plain numeric conversion, used for float parameters and for peers that do not pack
        // integers bytewise. Float holds integers exactly up to 16777216; 16777217 becomes
        // 16777216.
        return static_cast<float>(value);
    }
    // Rounds to the nearest integer, since the casts below would otherwise cut 2.9999 down to 2.
    const double rounded = std::round(value);
    std::uint32_t bits = 0;
    // UINT32 needs its own range: 3000000000 fits here but would be clamped to 2147483647 in the
    // signed branch. Clamping comes before the cast because converting an out-of-range double to
    // an integer is undefined.
    if (param_type == 5) {
        bits = static_cast<std::uint32_t>(std::clamp(rounded, 0.0, 4294967295.0));
    } else {
        // Going through int32_t sign-extends negatives. For INT16 and -2 the bits are FFFFFFFE,
        // and param_value_of takes the low 16 bits, FFFE, as -2 again.
        bits = static_cast<std::uint32_t>(static_cast<std::int32_t>(std::clamp(rounded, -2147483648.0, 2147483647.0)));
    }
    // The float is just a carrier for 32 bits and may be a NaN pattern, as it is for -2. Pass it
    // on unchanged and do no arithmetic with it.
    return std::bit_cast<float>(bits);
}

// Inverse of param_field_of; both sides must agree on param_type and bytewise, or the number comes
// out as nonsense.
double param_value_of(float field, std::uint8_t param_type, bool bytewise) {
    if (!bytewise || param_type < 1 || param_type > 6) {
        return static_cast<double>(field);
    }
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(field);
    // Narrow types look at the low bytes alone, so whatever the sender left in the upper ones does
    // not matter. With bits 000000FF, type 1 gives 255 and type 2 gives -1.
    switch (param_type) {
    case 1: return static_cast<double>(static_cast<std::uint8_t>(bits));
    case 2: return static_cast<double>(static_cast<std::int8_t>(bits));
    case 3: return static_cast<double>(static_cast<std::uint16_t>(bits));
    case 4: return static_cast<double>(static_cast<std::int16_t>(bits));
    case 5: return static_cast<double>(bits);
    default: return static_cast<double>(static_cast<std::int32_t>(bits));
    }
}

// Builds an unsigned version 2 frame. The payload should come from encode_payload, already
// trimmed. The caller supplies the sequence number, as nothing is remembered between calls.
std::vector<std::uint8_t> encode_frame(std::uint8_t sequence, std::uint8_t system_id, std::uint8_t component_id,
                                       std::uint32_t message_id, std::span<const std::uint8_t> payload) {
    // A longer payload is cut rather than rejected, because the length must fit the single length
    // byte of the header.
    const std::size_t length = std::min(payload.size(), kMaxPayload);
    std::vector<std::uint8_t> frame;
    frame.reserve(kHeaderSizeV2 + length + kChecksumSize);
    frame.push_back(kMagicV2);
    frame.push_back(static_cast<std::uint8_t>(length));
    frame.push_back(0);  // incompatibility flags: not signed
    frame.push_back(0);  // compatibility flags
    frame.push_back(sequence);
    frame.push_back(system_id);
    frame.push_back(component_id);
    // The message id is sent as 24 bits, low byte first; higher bits are dropped.
    frame.push_back(static_cast<std::uint8_t>(message_id & 0xFF));
    frame.push_back(static_cast<std::uint8_t>((message_id >> 8) & 0xFF));
    frame.push_back(static_cast<std::uint8_t>((message_id >> 16) & 0xFF));
    frame.insert(frame.end(), payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(length));
    // The checksum covers everything after the start byte, then CRC_EXTRA.
    Crc16 crc;
    crc.add(std::span<const std::uint8_t>(frame).subspan(1));
    // An id that is not in the message list is still framed, with 0 as its extra byte.
    crc.add(crc_extra_of(message_id).value_or(0));
    // The checksum goes out low byte first, the order in which look_at reads it.
    frame.push_back(static_cast<std::uint8_t>(crc.value() & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(crc.value() >> 8));
    return frame;
}

// Only stores the bytes; parsing happens in next. Chunks may split frames anywhere, because
// unfinished data stays in buffer_.
void FrameParser::feed(std::span<const std::uint8_t> bytes) {
    compact();
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

// Discards what next has consumed. next merely moves start_, so the remaining bytes are shifted
// once per feed and not once per frame.
void FrameParser::compact() {
    if (start_ > 0) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
    }
}

namespace {

// What the bytes at a start byte hold, as far as they go.
struct Candidate {
    bool complete = false;     // all `total` bytes are there
    bool known = false;        // a message id with a CRC_EXTRA
    bool good = false;         // complete, known and its checksum right
    std::size_t total = 0;     // frame length from its header (0: header incomplete)
};

// Judges the bytes at p as a frame without consuming anything. A default Candidate means the
// header is not complete yet. Otherwise total follows from the header: a version 2 frame with 9
// payload bytes needs 10 + 9 + 2 = 21 bytes, and 13 more if the signed flag is set.
Candidate look_at(const std::uint8_t *p, std::size_t available) {
    Candidate c;
    // Must precede the read of p[0]: next also calls this with nothing left in the buffer.
    if (available < 2) {
        return c;
    }
    const bool v2 = p[0] == kMagicV2;
    const std::size_t header = v2 ? kHeaderSizeV2 : kHeaderSizeV1;
    // Keeps the reads of the flags and the id below inside the available bytes.
    if (available < header) {
        return c;
    }
    const std::size_t length = p[1];
    const std::uint8_t incompat = v2 ? p[2] : 0;
    const std::size_t signature = (incompat & kIncompatSigned) != 0 ? kSignatureSize : 0;
    c.total = header + length + kChecksumSize + signature;
    const std::uint32_t id = v2 ? static_cast<std::uint32_t>(p[7] | (p[8] << 8) | (p[9] << 16)) : p[5];
    const std::optional<std::uint8_t> extra = crc_extra_of(id);
    c.known = extra.has_value();
    c.complete = available >= c.total;
    if (c.complete && c.known) {
        Crc16 crc;
        // Starts after the start byte and ends with the payload. A signature counts towards total
        // but lies outside the checksum.
        crc.add(std::span<const std::uint8_t>(p + 1, header - 1 + length));
        crc.add(*extra);
        const std::uint16_t received = static_cast<std::uint16_t>(p[header + length] | (p[header + length + 1] << 8));
        c.good = crc.value() == received;
    }
    return c;
}

bool is_start(std::uint8_t b) { return b == kMagicV2 || b == kMagicV1; }

}  // namespace

// Finds the first checksum-verified frame that starts after from and before limit; its end may lie
// beyond limit. The result is an index into buffer_, and 0 can stand for "none" because a match is
// at least from + 1.
std::size_t FrameParser::next_good_after(std::size_t from, std::size_t limit) const {
    for (std::size_t j = from + 1; j < std::min(limit, buffer_.size()); ++j) {
        if (is_start(buffer_[j]) && look_at(buffer_.data() + j, buffer_.size() - j).good) {
            return j;
        }
    }
    return 0;
}

// Tells whether a start byte inside the given range opens a frame that is still arriving and might
// yet turn out good. Ask next_good_after first: a good frame inside is complete and so does not
// count here.
bool FrameParser::undecided_within(std::size_t from, std::size_t total) const {
    const std::size_t end = std::min(from + total, buffer_.size());
    for (std::size_t j = from + 1; j < end; ++j) {
        if (is_start(buffer_[j]) && !look_at(buffer_.data() + j, buffer_.size() - j).complete) {
            return true;
        }
    }
    return false;
}

// until must not lie before start_, or the unsigned difference would wrap around. Callers pass a
// position found after start_.
void FrameParser::drop_as_garbage(std::size_t until) {
    stats_.garbage_bytes += until - start_;
    start_ = until;
}

// Returns the next verified frame, or nullopt when more bytes are needed. Each pass that loops
// again has moved start_ forward, so the loop ends. buffer_ itself is not changed here, which
// keeps p valid throughout a pass.
std::optional<Frame> FrameParser::next() {
    for (;;) {
        // Skip to the next start byte.
        while (start_ < buffer_.size() && !is_start(buffer_[start_])) {
            ++start_;
            ++stats_.garbage_bytes;
        }
        const std::size_t available = buffer_.size() - start_;
        const std::uint8_t *p = buffer_.data() + start_;
        const Candidate c = look_at(p, available);
        // The length byte may be the damaged part, so skipping total bytes could swallow real
        // frames. A corrupt 21-byte frame with no other start byte in it counts as one checksum
        // error and 20 garbage bytes.
        if (c.complete && c.known && !c.good) {
            ++stats_.crc_errors;
            ++start_;  // a false start: give up the start byte only and look again
            continue;
        }
        if (c.good) {
            const bool v2 = p[0] == kMagicV2;
            const std::size_t header = v2 ? kHeaderSizeV2 : kHeaderSizeV1;
            // Tested after the checksum, so that a flag flipped in transit counts as a checksum
            // error and not as unsupported.
            if (v2 && (p[2] & ~kIncompatSigned) != 0) {
                ++stats_.unsupported;  // a flag this parser does not understand: drop the frame
                start_ += c.total;
                continue;
            }
            Frame frame;
            frame.version = v2 ? 2 : 1;
            frame.sequence = v2 ? p[4] : p[2];
            frame.system_id = v2 ? p[5] : p[3];
            frame.component_id = v2 ? p[6] : p[4];
            frame.message_id = v2 ? static_cast<std::uint32_t>(p[7] | (p[8] << 8) | (p[9] << 16)) : p[5];
            // Copies the payload, so the frame stays valid after later feed calls. It keeps its
            // received length; decode_payload restores trimmed zeros.
            frame.payload.assign(p + header, p + header + p[1]);
            start_ += c.total;
            ++stats_.frames;
            return frame;
        }
        // Undecided: a frame still arriving, or one of an unknown id (which
        // has no checksum to check). A good frame that starts inside it shows
        // that its start byte was a stray one: the good frame is not held back
        // waiting for bytes that a false length asks for, nor skipped with it.
        if (c.complete) {  // unknown id
            if (const std::size_t j = next_good_after(start_, start_ + c.total)) {
                drop_as_garbage(j);
                continue;
            }
            // If a start byte inside may still become a good frame, skipping now would lose it, so
            // control falls through to the wait below.
            if (!undecided_within(start_, c.total)) {
                // Nothing else can start inside it: skip it whole, so that its
                // payload is not mistaken for frames.
                ++stats_.unknown_messages;
                start_ += c.total;
                continue;
            }
        }
        // Wait for more bytes, unless a good frame further on settles it.
        if (const std::size_t j = next_good_after(start_, buffer_.size())) {
            // Here the good frame begins behind the complete unknown one, which is thus counted as
            // a message. In the other case the candidate was incomplete, and its bytes up to j are
            // garbage.
            if (c.complete && j >= start_ + c.total) {
                ++stats_.unknown_messages;  // a whole frame of an unknown id before it
                start_ += c.total;
            } else {
                drop_as_garbage(j);
            }
            continue;
        }
        // start_ stays on the undecided start byte, so the next call judges it again with the
        // newly fed bytes.
        return std::nullopt;
    }
}

}  // namespace ugv_mavlink
