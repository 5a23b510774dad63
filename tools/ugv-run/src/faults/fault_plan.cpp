// fault_plan.cpp - the fault kinds, reading [[fault]] entries, and placing
// their windows on the step grid.
#include "faults/fault_plan.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <string_view>

#include "faults/fault_reader.h"
#include "number_text.h"
#include "scenario.h"

namespace ugv_run {
namespace {

// Turns the [[fault]] tables of a scenario into checked Fault values and fits their windows to the
// 1 ms step grid. The work comes in two stages: read_faults finds the kind in one table of kinds
// and reads the keys that kind takes, then place_fault_windows, which needs the run's length, sets
// first_step and end_step and refuses faults that clash. Both stages stop at the first problem
// with an InputError that names the line and the key. Overlaps are judged by bit masks of the
// record fields a fault adds to or replaces. The settings text of a fault is rebuilt from the
// stored values, not from the scenario's text.
struct KindInfo {
    FaultKind kind;
    const char *name;
    FaultSensor sensor;
};

// info_of indexes this table by the enum's value, so the rows must stand in the order of FaultKind
// with none left out; a row out of place gives a kind another kind's name and sensor. read_faults
// also searches the names here, and lists them all when a kind is unknown.
constexpr KindInfo kKinds[] = {
    {FaultKind::gps_outage, "gps_outage", FaultSensor::gps},
    {FaultKind::gps_degraded, "gps_degraded", FaultSensor::gps},
    {FaultKind::gps_jump, "gps_jump", FaultSensor::gps},
    {FaultKind::gps_drift, "gps_drift", FaultSensor::gps},
    {FaultKind::gps_noise, "gps_noise", FaultSensor::gps},
    {FaultKind::gps_stuck, "gps_stuck", FaultSensor::gps},
    {FaultKind::gyro_bias, "gyro_bias", FaultSensor::inertial},
    {FaultKind::gyro_scale, "gyro_scale", FaultSensor::inertial},
    {FaultKind::gyro_stuck, "gyro_stuck", FaultSensor::inertial},
    {FaultKind::gyro_noise, "gyro_noise", FaultSensor::inertial},
    {FaultKind::gyro_clip, "gyro_clip", FaultSensor::inertial},
    {FaultKind::accel_bias, "accel_bias", FaultSensor::inertial},
    {FaultKind::accel_scale, "accel_scale", FaultSensor::inertial},
    {FaultKind::accel_stuck, "accel_stuck", FaultSensor::inertial},
    {FaultKind::accel_noise, "accel_noise", FaultSensor::inertial},
    {FaultKind::accel_clip, "accel_clip", FaultSensor::inertial},
    {FaultKind::mag_offset, "mag_offset", FaultSensor::magnetometer},
    {FaultKind::mag_motor, "mag_motor", FaultSensor::magnetometer},
    {FaultKind::mag_stuck, "mag_stuck", FaultSensor::magnetometer},
    {FaultKind::baro_offset, "baro_offset", FaultSensor::barometer},
    {FaultKind::baro_drift, "baro_drift", FaultSensor::barometer},
    {FaultKind::baro_stuck, "baro_stuck", FaultSensor::barometer},
    {FaultKind::drive_stuck, "drive_stuck", FaultSensor::drive},
    {FaultKind::drive_dead, "drive_dead", FaultSensor::drive},
    {FaultKind::drive_gain, "drive_gain", FaultSensor::drive},
    {FaultKind::link_drop, "link_drop", FaultSensor::link},
    {FaultKind::link_delay, "link_delay", FaultSensor::link},
};

// No range check: the kind must be one of the enumerators that has a row in kKinds.
const KindInfo &info_of(FaultKind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

// The record fields a fault writes, one bit each, for the overlap check.
enum Field : std::uint32_t {
    // The enumerators are bit positions, not masks; bit() makes the mask. For a group such as this
    // one the name is the position of its first member, and axis_bits or the channel loop adds 0
    // to 2 or 0 to 3 to it.
    kAccel = 0,            // bits 0..2: x, y, z
    kGyro = 3,             // 3..5
    kMag = 6,              // 6..8
    kBaroPressure = 9,
    kBaroAltitude = 10,
    kBaroTemperature = 11,
    kGpsHorizontal = 12,
    kGpsVertical = 13,
    kGpsVelocity = 14,
    kGpsFix = 15,
    kGpsSatellites = 16,
    kGpsEph = 17,
    kGpsEpv = 18,
    kDrive = 19,           // 19..22: channels 1 to 4
    kLinkSensors = 23,
    kLinkGps = 24,
    // Sizes kFieldNames. The positions have to stay below 32, as the masks are 32-bit words.
    kFieldCount = 25,
};

// Indexed by bit position, so the order must follow Field, with one name for each axis and
// channel. The overlap message takes its field name from here.
constexpr const char *kFieldNames[kFieldCount] = {
    "accelerometer x", "accelerometer y", "accelerometer z", "gyroscope x", "gyroscope y", "gyroscope z",
    "magnetometer x", "magnetometer y", "magnetometer z", "static pressure", "pressure altitude",
    "temperature", "GPS horizontal position", "GPS altitude", "GPS velocity", "GPS fix type",
    "GPS satellites", "GPS eph", "GPS epv", "drive channel 1", "drive channel 2", "drive channel 3",
    "drive channel 4", "HIL_SENSOR messages", "HIL_GPS messages",
};

constexpr std::uint32_t bit(std::uint32_t field) { return std::uint32_t{1} << field; }

// Example: axes x and z with first = kGyro (3) give bits 3 and 5, the mask 8 + 32 = 40.
std::uint32_t axis_bits(const std::array<bool, 3> &axes, std::uint32_t first) {
    std::uint32_t bits = 0;
    for (std::uint32_t i = 0; i < 3; ++i) {
        bits |= axes[i] ? bit(first + i) : 0;
    }
    return bits;
}

// What gps_outage and gps_stuck take over: the injector puts back the whole GPS record captured at
// the window's first step and keeps only the current time stamp, so velocity belongs in the mask
// although no other kind writes it alone.
constexpr std::uint32_t kAllGps = bit(kGpsHorizontal) | bit(kGpsVertical) | bit(kGpsVelocity) | bit(kGpsFix) |
                                  bit(kGpsSatellites) | bit(kGpsEph) | bit(kGpsEpv);

// The fields a fault adds to (offsets that may add up) and those it replaces.
struct FieldUse {
    std::uint32_t adds = 0, replaces = 0;
};

// Must agree with what FaultInjector does for the same kind: a field written there but not claimed
// here would let two faults fight over it unnoticed. Scaling, clipping and the drive gain count as
// replacing, because their result depends on the order in which they meet an offset.
FieldUse field_use(const Fault &f) {
    FieldUse use;
    switch (f.kind) {
    case FaultKind::gps_outage: use.replaces = kAllGps; break;
    case FaultKind::gps_degraded:
        // Claims just the fields that were given, so two gps_degraded faults may overlap when one
        // sets eph_m and the other satellites.
        use.replaces = (f.fix_type ? bit(kGpsFix) : 0) | (f.satellites ? bit(kGpsSatellites) : 0) |
                       (f.eph_m ? bit(kGpsEph) : 0) | (f.epv_m ? bit(kGpsEpv) : 0);
        break;
    case FaultKind::gps_jump:
    case FaultKind::gps_drift:
        // The horizontal bit is claimed even when north and east are both zero; the vertical one
        // only when the fault moves the altitude. A jump with up_m = 0 therefore leaves GPS
        // altitude unclaimed.
        use.adds = bit(kGpsHorizontal) | (f.vector[2] != 0.0 ? bit(kGpsVertical) : 0);
        break;
    case FaultKind::gps_noise:
        use.adds = bit(kGpsHorizontal) | (f.vertical_value > 0.0 ? bit(kGpsVertical) : 0);
        break;
    case FaultKind::gps_stuck: use.replaces = kAllGps; break;
    case FaultKind::gyro_bias:
    case FaultKind::gyro_noise: use.adds = axis_bits(f.axes, kGyro); break;
    case FaultKind::gyro_scale:
    case FaultKind::gyro_stuck:
    case FaultKind::gyro_clip: use.replaces = axis_bits(f.axes, kGyro); break;
    case FaultKind::accel_bias:
    case FaultKind::accel_noise: use.adds = axis_bits(f.axes, kAccel); break;
    case FaultKind::accel_scale:
    case FaultKind::accel_stuck:
    case FaultKind::accel_clip: use.replaces = axis_bits(f.axes, kAccel); break;
    case FaultKind::mag_offset:
    case FaultKind::mag_motor: use.adds = axis_bits(f.axes, kMag); break;
    case FaultKind::mag_stuck: use.replaces = axis_bits(f.axes, kMag); break;
    case FaultKind::baro_offset:
    // An offset in metres changes the pressure along with the pressure altitude, as the injector
    // keeps the two consistent, so both bits are claimed. The temperature is touched only by
    // baro_stuck.
    case FaultKind::baro_drift: use.adds = bit(kBaroPressure) | bit(kBaroAltitude); break;
    case FaultKind::baro_stuck:
        use.replaces = bit(kBaroPressure) | bit(kBaroAltitude) | bit(kBaroTemperature);
        break;
    case FaultKind::drive_stuck:
    case FaultKind::drive_dead:
    case FaultKind::drive_gain:
        for (std::uint32_t i = 0; i < 4; ++i) {
            use.replaces |= f.channels[i] ? bit(kDrive + i) : 0;
        }
        break;
    case FaultKind::link_drop:
    case FaultKind::link_delay:
        // Link faults have bits of their own and so never clash with sensor faults: they act after
        // them, on the finished records. Two link faults clash when their windows and their
        // message types overlap.
        use.replaces = (f.sensor_messages ? bit(kLinkSensors) : 0) | (f.gps_messages ? bit(kLinkGps) : 0);
        break;
    }
    return use;
}

int line_of(const toml::node &node) { return static_cast<int>(node.source().begin.line); }

std::string number_text(double value) {
    std::string text;
    append_shortest(text, value);
    return text;
}

// The keys of one [[fault]] table.
class FaultReader {
public:
    // Keeps references, so the file, the table and the fault must outlive the reader. The fault
    // may still be filled in afterwards: read_faults sets its kind once the reader exists, and
    // allow_only sees it.
    FaultReader(const std::filesystem::path &file, const toml::table &table, Fault &fault)
        : file_(file), table_(table), fault_(fault) {}

    // Points at the line of the key's value when the key is there, else at the line of the fault's
    // table, which is how a missing key is reported. An empty key names the fault as a whole.
    // Being noreturn, it lets callers use a pointer or optional right after the check that calls
    // it.
    [[noreturn]] void fail(std::string_view key, const std::string &message) const {
        const toml::node *node = table_.get(key);
        throw InputError(file_, node != nullptr ? line_of(*node) : fault_.line, fault_.key(std::string(key)),
                         message);
    }

    // The kind's keys come on top of kind, start and duration, which every fault may have. A
    // misspelt key is thus an error and not a setting silently left at its default. Reads
    // fault_.kind for the message, so the kind must be set before.
    void allow_only(std::initializer_list<std::string_view> kind_keys) const {
        for (auto &&[key, node] : table_) {
            const std::string_view name = key.str();
            if (name == "kind" || name == "start" || name == "duration") {
                continue;
            }
            if (std::find(kind_keys.begin(), kind_keys.end(), name) == kind_keys.end()) {
                std::string list = "kind, start, duration";
                for (std::string_view allowed : kind_keys) {
                    list += ", " + std::string(allowed);
                }
                throw InputError(file_, static_cast<int>(key.source().begin.line), fault_.key(std::string(name)),
                                 std::string("unknown key for a ") + fault_kind_name(fault_.kind) +
                                     " fault (allowed: " + list + ")");
            }
        }
    }

    bool has(std::string_view key) const { return table_.get(key) != nullptr; }

    // Empty when the key is absent; a value of the wrong type is an error, not an absence.
    // Integers are taken too, so 2 and 2.0 mean the same.
    std::optional<double> number(std::string_view key) const {
        const toml::node *node = table_.get(key);
        if (node == nullptr) {
            return std::nullopt;
        }
        if (!node->is_number()) {
            fail(key, "expected a number");
        }
        const double value = node->is_integer() ? static_cast<double>(node->as_integer()->get())
                                                : node->as_floating_point()->get();
        // TOML has inf and nan as floats. NaN would slip through range checks such as value < low
        // || value > high, since both comparisons are false for it, so it is stopped here for
        // every caller.
        if (!std::isfinite(value)) {
            fail(key, "must be a finite number");
        }
        return value;
    }

    // A finite number within low .. high (the default when absent).
    double within(std::string_view key, double fallback, double low, double high, const char *unit) const {
        // The default passes through the same range check, so it must lie within low and high
        // itself. A caller for which the key is required has to test has() first, or the default
        // would be taken without a word.
        const double value = number(key).value_or(fallback);
        if (value < low || value > high) {
            fail(key, "must lie within " + number_text(low) + " and " + number_text(high) + unit);
        }
        return value;
    }

    // A number greater than zero and at most `high`; required.
    double positive(std::string_view key, double high, const char *unit, const char *what) const {
        if (!has(key)) {
            fail(key, std::string("missing: ") + what);
        }
        const double value = *number(key);
        // The upper bound is inclusive, zero is not. has() was tested above, so number() cannot be
        // empty here.
        if (!(value > 0.0) || value > high) {
            fail(key, "must be greater than zero and at most " + number_text(high) + unit);
        }
        return value;
    }

    // Works on the value as a double, so 3 and 3.0 are both taken and 3.5 is refused. The range is
    // checked before the cast, which keeps the conversion to int defined.
    std::optional<int> whole(std::string_view key, int low, int high) const {
        const std::optional<double> value = number(key);
        if (!value) {
            return std::nullopt;
        }
        if (*value != std::floor(*value) || *value < low || *value > high) {
            fail(key, "must be a whole number from " + std::to_string(low) + " to " + std::to_string(high));
        }
        return static_cast<int>(*value);
    }

    // A list of exactly three finite numbers within -limit .. limit; required.
    std::array<double, 3> vector3(std::string_view key, double limit, const char *what) const {
        const toml::node *node = table_.get(key);
        if (node == nullptr) {
            fail(key, std::string("missing: ") + what);
        }
        const toml::array *list = node->as_array();
        // The null test comes first: as_array() gives null for a value that is not an array.
        if (list == nullptr || list->size() != 3) {
            fail(key, std::string("expected three numbers [x, y, z]: ") + what);
        }
        std::array<double, 3> values{};
        for (std::size_t i = 0; i < 3; ++i) {
            const toml::node &element = *list->get(i);
            if (!element.is_number()) {
                fail(key, "element " + std::to_string(i) + ": expected a number");
            }
            values[i] = element.is_integer() ? static_cast<double>(element.as_integer()->get())
                                             : element.as_floating_point()->get();
            // The limit applies to each component by itself, not to the length of the vector. The
            // element numbers in the messages count from 0.
            if (!std::isfinite(values[i]) || std::fabs(values[i]) > limit) {
                fail(key, "element " + std::to_string(i) + ": must be a finite number within -" +
                              number_text(limit) + " and " + number_text(limit));
            }
        }
        return values;
    }

    // A string, or a list of strings, each one of `words`; all of them when absent.
    std::vector<std::string> words(std::string_view key, std::initializer_list<std::string_view> allowed,
                                   const char *what) const {
        // Absent and empty differ: without the key every allowed word is returned, while an empty
        // list is an error. Repeated words are kept, which changes nothing for the callers here,
        // as they only set flags from them.
        const toml::node *node = table_.get(key);
        std::vector<std::string> result;
        // Checks one element and appends it; shared by the single string and the list, so both
        // forms give the same message.
        const auto take = [&](const toml::node &element) {
            const std::string *text = element.is_string() ? &element.as_string()->get() : nullptr;
            if (text == nullptr || std::find(allowed.begin(), allowed.end(), *text) == allowed.end()) {
                std::string list;
                for (std::string_view word : allowed) {
                    list += (list.empty() ? "\"" : ", \"") + std::string(word) + "\"";
                }
                fail(key, std::string("expected ") + what + ": " + list);
            }
            result.push_back(*text);
        };
        if (node == nullptr) {
            for (std::string_view word : allowed) {
                result.emplace_back(word);
            }
        } else if (const toml::array *list = node->as_array()) {
            if (list->empty()) {
                fail(key, std::string("needs at least one of ") + what);
            }
            for (const toml::node &element : *list) {
                take(element);
            }
        } else {
            take(*node);
        }
        return result;
    }

    // axis = "x" | "y" | "z" | "all" or a list of x, y, z; all when absent.
    std::array<bool, 3> axes() const {
        // Without the key, words() returns x, y, z and all, which sets the three flags as well.
        std::array<bool, 3> axes{};
        for (const std::string &word : words("axis", {"x", "y", "z", "all"}, "an axis")) {
            if (word == "all") {
                axes = {true, true, true};
            } else {
                // The word is known to be x, y or z by now, so the subtraction gives 0, 1 or 2.
                axes[static_cast<std::size_t>(word[0] - 'x')] = true;
            }
        }
        return axes;
    }

    // channels = [1, 2, 3, 4]: the display record's channel numbers (1, 2 left; 3, 4 right); required.
    std::array<bool, 4> channels() const {
        const toml::node *node = table_.get("channels");
        if (node == nullptr) {
            fail("channels", "missing: the drive channels, 1 to 4 (1, 2 left; 3, 4 right)");
        }
        const toml::array *list = node->as_array();
        if (list == nullptr || list->empty()) {
            fail("channels", "expected a list of drive channels from 1 to 4 (1, 2 left; 3, 4 right)");
        }
        std::array<bool, 4> channels{};
        for (const toml::node &element : *list) {
            // Only TOML integers count as channel numbers: 2.0 is refused here, unlike in whole().
            const std::optional<std::int64_t> number =
                element.is_integer() ? std::optional<std::int64_t>(element.as_integer()->get()) : std::nullopt;
            if (!number || *number < 1 || *number > 4) {
                fail("channels", "expected drive channels from 1 to 4 (1, 2 left; 3, 4 right)");
            }
            // Channel n has index n - 1. A repeated number is refused, not merged.
            if (channels[static_cast<std::size_t>(*number - 1)]) {
                fail("channels", "channel " + std::to_string(*number) + " is listed twice");
            }
            channels[static_cast<std::size_t>(*number - 1)] = true;
        }
        return channels;
    }

private:
    const std::filesystem::path &file_;
    const toml::table &table_;
    Fault &fault_;
};

// Largest values taken, far past anything physical, so that every record
// field stays within its type.
constexpr double kMaxMetres = 1e5;        // GPS jumps
// Shared by the GPS drift on each axis and the barometer drift.
constexpr double kMaxMetresPerSecond = 1e2;
constexpr double kMaxRate = 1e3;          // rad/s
constexpr double kMaxAccel = 1e4;         // m/s^2
constexpr double kMaxGauss = 1e2;
constexpr double kMaxFactor = 1e3;
// Also bounds memory: at 1 ms a step, 10 s are 10000 steps, for which the injector's two rings
// hold 10001 records each.
constexpr double kMaxDelayS = 10.0;

// Each kind first limits the keys, so an unknown key is reported before a missing or out-of-range
// one. The same Fault members serve many kinds: value is a bias, factor, limit, sigma or command
// according to the kind, and settings() and the injector must read it the same way.
void read_kind_keys(const FaultReader &r, Fault &f) {
    switch (f.kind) {
    case FaultKind::gps_outage:
        r.allow_only({"fix_type", "satellites"});
        // An outage always ends up with both optionals filled, and the injector and settings()
        // dereference them without a test. Keep the defaults.
        f.fix_type = r.whole("fix_type", 0, 1).value_or(1);
        f.satellites = r.whole("satellites", 0, 255).value_or(0);
        break;
    case FaultKind::gps_degraded:
        r.allow_only({"fix_type", "satellites", "eph_m", "epv_m"});
        // These stay empty when the key is absent, and the injector then leaves the field as the
        // model made it.
        f.fix_type = r.whole("fix_type", 0, 8);
        f.satellites = r.whole("satellites", 0, 255);
        // 655.34 m is 65534 cm, the largest value below 65535 (0xFFFF), which the injector writes
        // for an unknown accuracy. A larger limit would run into that marker or overflow the
        // 16-bit field.
        if (r.has("eph_m")) f.eph_m = r.positive("eph_m", 655.34, " m", "");
        if (r.has("epv_m")) f.epv_m = r.positive("epv_m", 655.34, " m", "");
        break;
    case FaultKind::gps_jump:
        r.allow_only({"north_m", "east_m", "up_m"});
        f.vector = {r.within("north_m", 0.0, -kMaxMetres, kMaxMetres, " m"),
                    r.within("east_m", 0.0, -kMaxMetres, kMaxMetres, " m"),
                    r.within("up_m", 0.0, -kMaxMetres, kMaxMetres, " m")};
        break;
    case FaultKind::gps_drift:
        r.allow_only({"north_m_s", "east_m_s", "up_m_s"});
        f.vector = {r.within("north_m_s", 0.0, -kMaxMetresPerSecond, kMaxMetresPerSecond, " m/s"),
                    r.within("east_m_s", 0.0, -kMaxMetresPerSecond, kMaxMetresPerSecond, " m/s"),
                    r.within("up_m_s", 0.0, -kMaxMetresPerSecond, kMaxMetresPerSecond, " m/s")};
        break;
    case FaultKind::gps_noise:
        r.allow_only({"sigma_m", "vertical_sigma_m"});
        f.value = r.positive("sigma_m", 1e3, " m", "the standard deviation of the added noise, north and east, m");
        // Zero, the default, means no vertical noise: the injector then makes no third draw from
        // the fault's stream.
        f.vertical_value = r.within("vertical_sigma_m", 0.0, 0.0, 1e3, " m");
        break;
    case FaultKind::gps_stuck:
    case FaultKind::baro_stuck: r.allow_only({}); break;
    case FaultKind::gyro_bias:
        r.allow_only({"axis", "rad_s"});
        f.axes = r.axes();
        f.value = r.within("rad_s", 0.0, -kMaxRate, kMaxRate, " rad/s");
        break;
    case FaultKind::accel_bias:
        r.allow_only({"axis", "m_s2"});
        f.axes = r.axes();
        f.value = r.within("m_s2", 0.0, -kMaxAccel, kMaxAccel, " m/s^2");
        break;
    case FaultKind::gyro_scale:
    case FaultKind::accel_scale:
        r.allow_only({"axis", "factor"});
        f.axes = r.axes();
        // Tested here because within() would take its default of 1, a fault that changes nothing.
        if (!r.has("factor")) r.fail("factor", "missing: the factor the reading is multiplied by");
        f.value = r.within("factor", 1.0, -kMaxFactor, kMaxFactor, "");
        break;
    case FaultKind::gyro_stuck:
    case FaultKind::accel_stuck:
    case FaultKind::mag_stuck:
        r.allow_only({"axis"});
        f.axes = r.axes();
        break;
    case FaultKind::gyro_noise:
        r.allow_only({"axis", "sigma_rad_s"});
        f.axes = r.axes();
        f.value = r.positive("sigma_rad_s", kMaxRate, " rad/s", "the standard deviation of the added noise, rad/s");
        break;
    case FaultKind::accel_noise:
        r.allow_only({"axis", "sigma_m_s2"});
        f.axes = r.axes();
        f.value = r.positive("sigma_m_s2", kMaxAccel, " m/s^2", "the standard deviation of the added noise, m/s^2");
        break;
    case FaultKind::gyro_clip:
        r.allow_only({"axis", "limit_rad_s"});
        f.axes = r.axes();
        // The limit stands for both signs, -limit to limit. It has to be positive so that the
        // clamp's lower bound lies below its upper one.
        f.value = r.positive("limit_rad_s", kMaxRate, " rad/s", "the range the reading is clipped to, rad/s");
        break;
    case FaultKind::accel_clip:
        r.allow_only({"axis", "limit_m_s2"});
        f.axes = r.axes();
        f.value = r.positive("limit_m_s2", kMaxAccel, " m/s^2", "the range the reading is clipped to, m/s^2");
        break;
    case FaultKind::mag_offset:
        r.allow_only({"gauss"});
        f.vector = r.vector3("gauss", kMaxGauss, "the offset on the body axes, gauss");
        // The axes follow from the non-zero components and are not a key of this kind. With gauss
        // = [0, 0.1, 0] only y is claimed, so the fault may overlap a mag_stuck on x.
        f.axes = {f.vector[0] != 0.0, f.vector[1] != 0.0, f.vector[2] != 0.0};
        break;
    case FaultKind::mag_motor:
        r.allow_only({"gauss_per_command"});
        f.vector = r.vector3("gauss_per_command", kMaxGauss,
                             "the offset on the body axes per unit of mean drive command, gauss");
        // The injector multiplies the vector by the mean size of the four drive commands of the
        // same step, each counted up to 0.95. At 0.2 gauss per command and a mean of 0.5 the axis
        // is shifted by 0.1 gauss.
        f.axes = {f.vector[0] != 0.0, f.vector[1] != 0.0, f.vector[2] != 0.0};
        break;
    case FaultKind::baro_offset:
        r.allow_only({"m"});
        if (!r.has("m")) r.fail("m", "missing: the pressure-altitude offset, m");
        f.value = r.within("m", 0.0, -1e4, 1e4, " m");
        break;
    case FaultKind::baro_drift:
        r.allow_only({"m_s"});
        if (!r.has("m_s")) r.fail("m_s", "missing: the pressure-altitude drift, m/s");
        f.value = r.within("m_s", 0.0, -kMaxMetresPerSecond, kMaxMetresPerSecond, " m/s");
        break;
    case FaultKind::drive_stuck:
        r.allow_only({"channels", "command"});
        f.channels = r.channels();
        if (!r.has("command")) r.fail("command", "missing: the command the channels are stuck at, -1 to 1");
        f.value = r.within("command", 0.0, -1.0, 1.0, "");
        break;
    case FaultKind::drive_dead:
        r.allow_only({"channels"});
        f.channels = r.channels();
        break;
    case FaultKind::drive_gain:
        r.allow_only({"channels", "factor"});
        f.channels = r.channels();
        if (!r.has("factor")) r.fail("factor", "missing: the factor the channels' commands are multiplied by");
        // No negative factors, so a gain weakens or strengthens a channel but cannot reverse it.
        f.value = r.within("factor", 1.0, 0.0, 10.0, "");
        break;
    case FaultKind::link_drop:
    case FaultKind::link_delay:
        if (f.kind == FaultKind::link_drop) {
            r.allow_only({"messages"});
        } else {
            r.allow_only({"messages", "delay"});
            const double delay = r.positive("delay", kMaxDelayS, " s", "the delay of the messages, s");
            // Rounds to whole steps with a floor of one: 0.05 s gives 50 steps, while 0.0002 s
            // would round to 0 and becomes 1.
            f.delay_steps = std::max(1L, std::lround(delay / 1e-3));
        }
        // Without the key both message types are hit. At least one flag ends up set, since words()
        // refuses an empty list.
        for (const std::string &word : r.words("messages", {"sensors", "gps"}, "the messages")) {
            (word == "sensors" ? f.sensor_messages : f.gps_messages) = true;
        }
        break;
    }
}

// Built from the placed steps, not from the scenario's times, so it is only meaningful once the
// window is placed. Steps 300 up to an end_step of 500 read as 0.3 s to 0.5 s.
std::string window_text(const Fault &f) {
    const std::string start = number_text(static_cast<double>(f.first_step) * 1e-3) + " s";
    if (!f.duration_s) {
        return "from " + start + " to the end";
    }
    return start + " to " + number_text(static_cast<double>(f.end_step) * 1e-3) + " s";
}

}  // namespace

const char *fault_kind_name(FaultKind kind) { return info_of(kind).name; }
FaultSensor fault_sensor(FaultKind kind) { return info_of(kind).sensor; }

const char *fault_sensor_name(FaultSensor sensor) {
    switch (sensor) {
    case FaultSensor::gps: return "GPS";
    case FaultSensor::inertial: return "inertial";
    case FaultSensor::magnetometer: return "magnetometer";
    case FaultSensor::barometer: return "barometer";
    case FaultSensor::drive: return "drive";
    case FaultSensor::link: return "link";
    }
    // Reached only for a value outside the enumerators; the switch returns for each of them.
    return "";
}

// The index counts from 0 in the order of the file: the third entry's kind is fault[2].kind, and
// an empty name gives fault[2] alone.
std::string Fault::key(const std::string &name) const {
    std::string key = "fault[";
    key += std::to_string(index);
    key += ']';
    if (!name.empty()) {
        key += '.';
        key += name;
    }
    return key;
}

// Uses the scenario's own key names, so the words can be compared with the input, but defaults
// appear as well. Words are parted by a space and lists inside a value by + or /, so a value holds
// no space or list comma. An accel_bias of 0.5 on x and z gives axis=xz m_s2=0.5.
std::string Fault::settings() const {
    std::string text;
    const auto word = [&text](const std::string &name, const std::string &text_value) {
        if (!text.empty()) {
            text += ' ';
        }
        text += name;
        text += '=';
        text += text_value;
    };
    const auto number = [&](const std::string &name, double number_value) { word(name, number_text(number_value)); };
    const auto axes_word = [&] {
        std::string list;
        for (std::size_t i = 0; i < 3; ++i) {
            list += axes[i] ? std::string(1, static_cast<char>('x' + i)) : "";
        }
        word("axis", list);
    };
    // Channels 1 and 3 give 1+3, counting from 1 as in the scenario.
    const auto channels_word = [&] {
        std::string list;
        for (std::size_t i = 0; i < 4; ++i) {
            if (channels[i]) {
                list += list.empty() ? "" : "+";
                list += std::to_string(i + 1);
            }
        }
        word("channels", list);
    };
    switch (kind) {
    case FaultKind::gps_outage:
        number("fix_type", *fix_type);
        number("satellites", *satellites);
        break;
    case FaultKind::gps_degraded:
        if (fix_type) number("fix_type", *fix_type);
        if (satellites) number("satellites", *satellites);
        if (eph_m) number("eph_m", *eph_m);
        if (epv_m) number("epv_m", *epv_m);
        break;
    case FaultKind::gps_jump:
        number("north_m", vector[0]);
        number("east_m", vector[1]);
        number("up_m", vector[2]);
        break;
    case FaultKind::gps_drift:
        number("north_m_s", vector[0]);
        number("east_m_s", vector[1]);
        number("up_m_s", vector[2]);
        break;
    case FaultKind::gps_noise:
        number("sigma_m", value);
        number("vertical_sigma_m", vertical_value);
        break;
    case FaultKind::gps_stuck:
    case FaultKind::baro_stuck: break;
    case FaultKind::gyro_bias: axes_word(); number("rad_s", value); break;
    case FaultKind::accel_bias: axes_word(); number("m_s2", value); break;
    case FaultKind::gyro_scale:
    case FaultKind::accel_scale: axes_word(); number("factor", value); break;
    case FaultKind::gyro_stuck:
    case FaultKind::accel_stuck:
    case FaultKind::mag_stuck: axes_word(); break;
    case FaultKind::gyro_noise: axes_word(); number("sigma_rad_s", value); break;
    case FaultKind::accel_noise: axes_word(); number("sigma_m_s2", value); break;
    case FaultKind::gyro_clip: axes_word(); number("limit_rad_s", value); break;
    case FaultKind::accel_clip: axes_word(); number("limit_m_s2", value); break;
    case FaultKind::mag_offset:
    case FaultKind::mag_motor:
        word(kind == FaultKind::mag_offset ? "gauss" : "gauss_per_command",
             number_text(vector[0]) + "/" + number_text(vector[1]) + "/" + number_text(vector[2]));
        break;
    case FaultKind::baro_offset: number("m", value); break;
    case FaultKind::baro_drift: number("m_s", value); break;
    case FaultKind::drive_stuck: channels_word(); number("command", value); break;
    case FaultKind::drive_dead: channels_word(); break;
    case FaultKind::drive_gain: channels_word(); number("factor", value); break;
    case FaultKind::link_drop:
    case FaultKind::link_delay:
        word("messages", sensor_messages && gps_messages ? "sensors+gps" : sensor_messages ? "sensors" : "gps");
        // Shows the delay as applied, in whole steps: 0.0504 s was stored as 50 steps and is
        // listed as 0.05.
        if (kind == FaultKind::link_delay) number("delay", static_cast<double>(delay_steps) * 1e-3);
        break;
    }
    return text;
}

// The faults come back in file order with index equal to their position. Their windows are not
// placed yet: place_fault_windows must run before anything uses first_step or end_step.
std::vector<Fault> read_faults(const std::filesystem::path &file, const toml::node &node) {
    const toml::array *entries = node.as_array();
    if (entries == nullptr) {
        throw InputError(file, line_of(node), "fault", "expected an array of tables ([[fault]])");
    }
    // The injector marks fault i as bit i of a 32-bit word, so the limit must not go above 32.
    if (entries->size() > kMaxFaults) {
        throw InputError(file, line_of(node), "fault",
                         "has " + std::to_string(entries->size()) + " entries, at most " +
                             std::to_string(kMaxFaults) + " are allowed");
    }
    std::vector<Fault> faults;
    for (std::size_t i = 0; i < entries->size(); ++i) {
        const toml::node &entry = *entries->get(i);
        Fault fault;
        fault.index = i;
        // Index and line are set before the reader is used, because its errors are built from
        // both.
        fault.line = line_of(entry);
        const toml::table *table = entry.as_table();
        if (table == nullptr) {
            throw InputError(file, fault.line, fault.key(""), "expected a table ([[fault]])");
        }
        const FaultReader reader(file, *table, fault);
        const toml::node *kind = table->get("kind");
        if (kind == nullptr) {
            reader.fail("kind", "missing: the fault's kind (gps_outage, gps_jump, gyro_stuck, ...)");
        }
        const std::string *kind_name = kind->is_string() ? &kind->as_string()->get() : nullptr;
        // A kind that is not a string leaves kind_name null and matches no row, so it ends in the
        // same branch as an unknown name and only the message differs.
        const auto known = std::find_if(std::begin(kKinds), std::end(kKinds), [&](const KindInfo &info) {
            return kind_name != nullptr && *kind_name == info.name;
        });
        if (known == std::end(kKinds)) {
            std::string list;
            for (const KindInfo &info : kKinds) {
                list += (list.empty() ? "" : ", ") + std::string(info.name);
            }
            reader.fail("kind", (kind_name != nullptr ? "unknown fault kind \"" + *kind_name + "\""
                                                      : std::string("expected a string")) +
                                    " (one of " + list + ")");
        }
        fault.kind = known->kind;
        if (!reader.has("start")) {
            reader.fail("start", "missing: the time the fault starts, s");
        }
        // Only read here. Sign and range are checked when the windows are placed, since that needs
        // the length of the run.
        fault.start_s = *reader.number("start");
        if (reader.has("duration")) {
            fault.duration_s = *reader.number("duration");
        }
        // With none of the four keys the fault would replace no field at all, so it is refused as
        // a whole, under the table's own key.
        if (fault.kind == FaultKind::gps_degraded && !table->get("fix_type") && !table->get("satellites") &&
            !table->get("eph_m") && !table->get("epv_m")) {
            reader.fail("", "a gps_degraded fault needs fix_type, satellites, eph_m or epv_m");
        }
        read_kind_keys(reader, fault);
        faults.push_back(fault);
    }
    return faults;
}

long first_step_at(double time_s) {
    // The same tolerance as the run's step count: 0.3 s is step 300. A time
    // far past any run (its steps beyond a long) is the largest step.
    const double step = std::ceil(time_s / 1e-3 - 1e-6);
    // Converting a double too large for a long is undefined, so the test comes before the cast.
    // Written as a negation, it catches NaN too.
    if (!(step < 9e18)) {
        return std::numeric_limits<long>::max();
    }
    return std::max(1L, static_cast<long>(step));
}

// Places every window first and compares pairs afterwards, as the overlap check needs the steps of
// both faults. total_steps is the number of the run's last step; duration_s serves the messages
// only.
void place_fault_windows(const std::filesystem::path &file, std::vector<Fault> &faults, double duration_s,
                         long total_steps) {
    const auto fail = [&file](const Fault &f, const char *key, const std::string &message) {
        throw InputError(file, f.line, f.key(key), message);
    };
    const std::string run_end = number_text(duration_s) + " s";
    for (Fault &f : faults) {
        if (f.start_s < 0.0) {
            fail(f, "start", "must not be negative");
        }
        // Compared as a step, so a start that rounds up past the last step is refused as well.
        if (first_step_at(f.start_s) > total_steps) {
            fail(f, "start", number_text(f.start_s) + " s is not within the run (it ends at " + run_end + ")");
        }
        f.first_step = first_step_at(f.start_s);
        if (f.duration_s) {
            if (!(*f.duration_s > 0.0)) {
                fail(f, "duration", "must be greater than zero (omit it for a fault to the end of the run)");
            }
            const double end_s = f.start_s + *f.duration_s;
            if (first_step_at(end_s) > total_steps + 1) {  // total_steps is at most 1e12
                fail(f, "duration",
                     "the fault ends at " + number_text(end_s) + " s, after the end of the run (" + run_end +
                         "; omit the duration for a fault to the end)");
            }
            // end_step is the first step after the window. A start of 0.3 s with a duration of 0.2
            // s gives 300 and 500: steps 300 to 499, 200 in all.
            f.end_step = first_step_at(end_s);
            // Both ends are rounded up on their own, so a short window can vanish between two
            // steps: 0.3002 s and 0.3006 s both give step 301.
            if (f.end_step <= f.first_step) {
                fail(f, "duration", "is shorter than one step of 1 ms");
            }
        } else {
            // One past the last step, so a fault without a duration is still active in the run's
            // last step.
            f.end_step = total_steps + 1;
        }
    }
    // Compares each pair once. Later and earlier mean the order in the file, not in time, and the
    // error is reported on the entry further down.
    for (std::size_t j = 1; j < faults.size(); ++j) {
        const Fault &later = faults[j];
        const FieldUse b = field_use(later);
        for (std::size_t i = 0; i < j; ++i) {
            const Fault &earlier = faults[i];
            // The end is exclusive, so windows that only touch are fine: one with end_step 200 and
            // one with first_step 200 share no step.
            if (earlier.end_step <= later.first_step || later.end_step <= earlier.first_step) {
                continue;
            }
            const FieldUse a = field_use(earlier);
            // Two faults clash on a field when at least one of them replaces it and the other
            // writes it in either way; adding on both sides passes. A gyro_bias on x (adds bit 3)
            // against a gyro_clip on all axes (replaces bits 3 to 5) leaves bit 3.
            const std::uint32_t clash = (a.replaces & (b.adds | b.replaces)) | (b.replaces & a.adds);
            if (clash == 0) {
                continue;
            }
            std::uint32_t field = 0;
            // Finds the lowest clashing bit, so the message names one field even if several clash.
            // The loop ends because clash is not zero here.
            while ((clash & bit(field)) == 0) {
                ++field;
            }
            fail(later, "",
                 std::string(fault_kind_name(later.kind)) + " " + window_text(later) + " overlaps " +
                     earlier.key("") + " (" + fault_kind_name(earlier.kind) + " " + window_text(earlier) +
                     ") on the " + kFieldNames[field] + ": only faults that add to a reading may overlap");
        }
    }
}

}  // namespace ugv_run
