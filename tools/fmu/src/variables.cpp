/*
 * Lists the variables the FMU offers as one constant table and derives the lookups, defaults and
 * instantiation token from it. The table is built at the first request and then only read. A
 * separate index maps a value reference to an entry's position, and each record output carries a
 * function that reads its field from the records. Start values of parameters come from the same
 * defaults routine that fills a full parameter array, and they enter the token along with the
 * names and types. No initialisation call is needed, as the function-local statics build
 * themselves on first use.
 */
#include "variables.h"

#include <charconv>
#include <cstdio>

#include "host/host_contract.h"
#include "ugv_plant_tools.h"

#ifndef UGV_PLANT_VERSION
#error "UGV_PLANT_VERSION (the project version) must be defined"
#endif

namespace ugv::fmu {

namespace {

// Readers of record fields, as captureless lambdas. Float fields are widened
// to double exactly; the GPS position and altitude also appear decoded to
// degrees and metres, as ugv-run's logs decode them.
#define UGV_REAL(expression) [](const Records& r) -> double { return static_cast<double>(expression); }
// int64_t holds the full range of every integer type in the table, so a UInt32 timestamp above
// 2147483647 stays positive. Having no captures, the lambda converts to the plain function pointer
// that Add takes.
#define UGV_INTEGER(expression) [](const Records& r) -> int64_t { return static_cast<int64_t>(expression); }

// Collects the entries in call order. Value references are not checked for duplicates here, so
// they must be distinct: of two equal ones, FindVariable would return only the later.
struct Builder {
    std::vector<Variable> list;

    // The arguments reach Variable by position, so their order must follow its fields. Bounds are
    // not among them; an entry that needs bounds gets them through list.back() right after its
    // Add. Entries read from a record pass slot 0 and are told apart by their reader function,
    // while commands, data and parameters are told apart by slot.
    void Add(uint32_t vr, std::string name, Causality kind, ValueType type, Source from, int slot,
             const char* unit, std::string description, double (*real)(const Records&) = nullptr,
             int64_t (*integer)(const Records&) = nullptr) {
        list.push_back(Variable{vr, std::move(name), kind, type, from, slot, unit, std::move(description), real,
                                integer});
    }
    void Real(uint32_t vr, const char* name, const char* unit, const char* description,
              double (*real)(const Records&)) {
        Add(vr, name, Causality::Output, ValueType::Float64, Source::Record, 0, unit, description, real);
    }
    // Unlike Real, this takes the type, since the record fields differ in width and sign, and it
    // gives no unit: the scaling of such values is told in the name or description.
    void Integer(uint32_t vr, const char* name, ValueType type, const char* description,
                 int64_t (*integer)(const Records&)) {
        Add(vr, name, Causality::Output, type, Source::Record, 0, nullptr, description, nullptr, integer);
    }
};

// References come in blocks: time and inputs from 0, parameters from 100, display from 200,
// sensors from 300, GPS from 400. A block must end before the next begins. They are part of the
// interface importers use, and both they and the order of the entries enter the instantiation
// token.
std::vector<Variable> BuildVariables() {
    Builder b;
    b.Add(0, "time", Causality::Independent, ValueType::Float64, Source::Time, 0, "s",
          "Simulation time: the start time plus 0.001 s per model step");

    // Inputs, held over every model step of a communication step.
    for (int i = 0; i < UGV_PWM_INPUT_COUNT; ++i) {
        // Names and references count from 1, slots from 0: i = 2 gives reference 3, command[3] and
        // slot 2. With terrain_height fixed at 17, there is room for at most 16 commands.
        b.Add(static_cast<uint32_t>(1 + i), "command[" + std::to_string(i + 1) + "]", Causality::Input,
              ValueType::Float64, Source::Command, i, nullptr,
              "Actuator command " + std::to_string(i + 1) +
                  (i == 0   ? " (normalised; with data[1] = 1 and data[3] = 0: the left pair of channels)"
                   : i == 1 ? " (normalised; with data[1] = 1 and data[3] = 0: the right pair of channels)"
                            : " (normalised)"));
    }
    b.Add(17, "terrain_height", Causality::Input, ValueType::Float64, Source::TerrainHeight, 0, "m",
          "Down coordinate of the ground under the vehicle (positive below the origin)");
    for (int i = 0; i < UGV_COPTER_DATA_COUNT; ++i) {
        // i = 2 gives reference 20, data[3] and slot 2. The last reference, 17 +
        // UGV_COPTER_DATA_COUNT, has to stay below 100, where the parameters start.
        b.Add(static_cast<uint32_t>(18 + i), "data[" + std::to_string(i + 1) + "]", Causality::Input,
              ValueType::Float64, Source::CopterData, i, nullptr,
              "External data value " + std::to_string(i + 1) +
                  (i == 0   ? " (not 0: the commands drive the channels)"
                   : i == 2 ? " (above 0.5: four separate drive commands)"
                            : ""));
    }

    // Parameters, applied by the initialisation.
    const struct {
        const char* name;
        const char* unit;
        const char* description;
    } parameters[kNoiseSeed] = {
        {"initial.north", "m", "Initial north position in the earth frame"},
        {"initial.east", "m", "Initial east position in the earth frame"},
        {"initial.down", "m", "Initial down position in the earth frame (-2 is 2 m above the origin)"},
        {"initial.yaw_rad", "rad", "Initial heading in radians, from north towards east"},
        {"origin.latitude", "deg", "Geodetic latitude of the earth-frame origin"},
        {"origin.longitude", "deg", "Geodetic longitude of the earth-frame origin"},
        {"origin.altitude", "m", "Altitude of the earth-frame origin (positive up)"},
    };
    // The row number serves as slot and as offset of the reference, so the rows must stand in the
    // order of the slot constants that DefaultParameters writes to. Row 3, initial.yaw_rad,
    // becomes reference 103. Each slot below kNoiseSeed needs a row, because a name left null
    // cannot become a std::string.
    for (int i = 0; i < kNoiseSeed; ++i) {
        b.Add(static_cast<uint32_t>(100 + i), parameters[i].name, Causality::Parameter, ValueType::Float64,
              Source::Parameter, i, parameters[i].unit, parameters[i].description);
    }
    // The sensor noise, as ugv-run's [noise] table and the tools' library set it.
    b.Add(100 + kNoiseSeed, "noise.seed", Causality::Parameter, ValueType::Int32, Source::Parameter, kNoiseSeed,
          nullptr,
          "Run seed of the sensor noise, 0 to 2147483647: 0 keeps the compiled-in seeds of the twenty noise "
          "channels, any other value derives them as ugv-run's [noise] seed does, so each seed gives other noise "
          "of the same statistics");
    // back() is the entry added just above, so nothing may be added in between. Max is the largest
    // Int32 value, which a double holds exactly; Min keeps the value Variable gives it.
    b.list.back().Bounded = true;
    b.list.back().Max = 2147483647.0;
    b.Add(100 + kNoiseLevel, "noise.level", Causality::Parameter, ValueType::Float64, Source::Parameter,
          kNoiseLevel, nullptr,
          "Common sensor noise level, 0 to 10: every noise amplitude is gain x sample x (weight x level + floor)");
    // Here both limits are set, from the model's own constants, so the accepted range follows the
    // model when they change.
    b.list.back().Bounded = true;
    b.list.back().Min = UGV_NOISE_LEVEL_MIN;
    b.list.back().Max = UGV_NOISE_LEVEL_MAX;

    // Display record: the truth.
    b.Real(200, "display.time", "s", "Model time of the records (time since the initialisation)",
           UGV_REAL(r.Display.time_s));
    b.Real(201, "display.position_north", "m", "True north position (double precision)",
           UGV_REAL(r.Display.position_north_m));
    b.Real(202, "display.position_east", "m", "True east position (double precision)",
           UGV_REAL(r.Display.position_east_m));
    b.Real(203, "display.position_down", "m", "True down position (double precision), limited to the terrain",
           UGV_REAL(r.Display.position_down_m));
    b.Real(204, "display.velocity_north", "m/s", "True north velocity", UGV_REAL(r.Display.velocity_north));
    b.Real(205, "display.velocity_east", "m/s", "True east velocity", UGV_REAL(r.Display.velocity_east));
    b.Real(206, "display.velocity_down", "m/s", "True down velocity", UGV_REAL(r.Display.velocity_down));
    b.Real(207, "display.roll", "rad", "Roll angle", UGV_REAL(r.Display.roll));
    b.Real(208, "display.pitch", "rad", "Pitch angle", UGV_REAL(r.Display.pitch));
    b.Real(209, "display.yaw", "rad", "Yaw angle, from north towards east", UGV_REAL(r.Display.yaw));
    b.Real(210, "display.q0", nullptr, "Attitude quaternion, scalar part (body to NED)",
           UGV_REAL(r.Display.quaternion[0]));
    b.Real(211, "display.q1", nullptr, "Attitude quaternion, x part", UGV_REAL(r.Display.quaternion[1]));
    b.Real(212, "display.q2", nullptr, "Attitude quaternion, y part", UGV_REAL(r.Display.quaternion[2]));
    b.Real(213, "display.q3", nullptr, "Attitude quaternion, z part", UGV_REAL(r.Display.quaternion[3]));
    b.Real(214, "display.roll_rate", "rad/s", "Body rate about the forward axis", UGV_REAL(r.Display.roll_rate));
    b.Real(215, "display.pitch_rate", "rad/s", "Body rate about the right axis", UGV_REAL(r.Display.pitch_rate));
    b.Real(216, "display.yaw_rate", "rad/s", "Body rate about the down axis", UGV_REAL(r.Display.yaw_rate));
    b.Real(217, "display.body_accel_x", "m/s2", "Body-velocity derivative, forward",
           UGV_REAL(r.Display.body_accel_x));
    b.Real(218, "display.body_accel_y", "m/s2", "Body-velocity derivative, right",
           UGV_REAL(r.Display.body_accel_y));
    b.Real(219, "display.body_accel_z", "m/s2", "Body-velocity derivative, down",
           UGV_REAL(r.Display.body_accel_z));
    {
        // A captureless lambda cannot use a loop variable, so the eight readers are written out
        // with constant indices and the loop below picks one by position.
        double (*const channel[8])(const Records&) = {
            UGV_REAL(r.Display.channel_rpm[0]), UGV_REAL(r.Display.channel_rpm[1]),
            UGV_REAL(r.Display.channel_rpm[2]), UGV_REAL(r.Display.channel_rpm[3]),
            UGV_REAL(r.Display.channel_rpm[4]), UGV_REAL(r.Display.channel_rpm[5]),
            UGV_REAL(r.Display.channel_rpm[6]), UGV_REAL(r.Display.channel_rpm[7]),
        };
        for (int i = 0; i < 8; ++i) {
            // i = 2 gives reference 222, display.channel_rpm[3] and the note "(right)"; from i = 4
            // on, the description names no side.
            b.Add(static_cast<uint32_t>(220 + i), "display.channel_rpm[" + std::to_string(i + 1) + "]",
                  Causality::Output, ValueType::Float64, Source::Record, 0, "rpm",
                  "Speed of drive channel " + std::to_string(i + 1) + (i < 2 ? " (left)" : i < 4 ? " (right)" : ""),
                  channel[i]);
        }
    }

    // Sensor record: what the vehicle's sensors measure.
    b.Integer(300, "sensors.timestamp_us", ValueType::UInt32, "Sensor timestamp, microseconds since the initialisation",
              UGV_INTEGER(r.Sensor.timestamp_us));
    b.Real(301, "sensors.accel_x", "m/s2", "Accelerometer: specific force, forward", UGV_REAL(r.Sensor.accel_x));
    b.Real(302, "sensors.accel_y", "m/s2", "Accelerometer: specific force, right", UGV_REAL(r.Sensor.accel_y));
    b.Real(303, "sensors.accel_z", "m/s2", "Accelerometer: specific force, down", UGV_REAL(r.Sensor.accel_z));
    b.Real(304, "sensors.gyro_x", "rad/s", "Gyroscope: body rate, forward", UGV_REAL(r.Sensor.gyro_x));
    b.Real(305, "sensors.gyro_y", "rad/s", "Gyroscope: body rate, right", UGV_REAL(r.Sensor.gyro_y));
    b.Real(306, "sensors.gyro_z", "rad/s", "Gyroscope: body rate, down", UGV_REAL(r.Sensor.gyro_z));
    b.Real(307, "sensors.mag_x", "G", "Magnetometer: field, forward", UGV_REAL(r.Sensor.mag_x));
    b.Real(308, "sensors.mag_y", "G", "Magnetometer: field, right", UGV_REAL(r.Sensor.mag_y));
    b.Real(309, "sensors.mag_z", "G", "Magnetometer: field, down", UGV_REAL(r.Sensor.mag_z));
    b.Real(310, "sensors.abs_pressure", "hPa", "Static pressure", UGV_REAL(r.Sensor.abs_pressure_hpa));
    b.Real(311, "sensors.diff_pressure", "hPa", "Differential (dynamic) pressure",
           UGV_REAL(r.Sensor.diff_pressure_hpa));
    b.Real(312, "sensors.pressure_altitude", "m", "Pressure altitude (positive up)",
           UGV_REAL(r.Sensor.pressure_altitude_m));
    b.Real(313, "sensors.temperature", "degC", "Temperature", UGV_REAL(r.Sensor.temperature_c));

    // GPS record.
    b.Integer(400, "gps.timestamp_us", ValueType::UInt32, "GPS timestamp, microseconds since the initialisation",
              UGV_INTEGER(r.Gps.timestamp_us));
    // The product is computed in double from the same integer that reference 404 returns, so the
    // two outputs always agree: 450000001 reads as 45.0000001 degrees.
    b.Real(401, "gps.latitude", "deg", "GPS latitude (gps.latitude_e7 * 1e-7)",
           UGV_REAL(r.Gps.latitude_e7 * 1e-7));
    b.Real(402, "gps.longitude", "deg", "GPS longitude (gps.longitude_e7 * 1e-7)",
           UGV_REAL(r.Gps.longitude_e7 * 1e-7));
    b.Real(403, "gps.altitude", "m", "GPS altitude, positive up (gps.altitude_mm * 1e-3)",
           UGV_REAL(r.Gps.altitude_mm * 1e-3));
    b.Integer(404, "gps.latitude_e7", ValueType::Int32, "GPS latitude, degrees x 1e7",
              UGV_INTEGER(r.Gps.latitude_e7));
    b.Integer(405, "gps.longitude_e7", ValueType::Int32, "GPS longitude, degrees x 1e7",
              UGV_INTEGER(r.Gps.longitude_e7));
    b.Integer(406, "gps.altitude_mm", ValueType::Int32, "GPS altitude, millimetres, positive up",
              UGV_INTEGER(r.Gps.altitude_mm));
    b.Integer(407, "gps.eph_cm", ValueType::UInt16, "Horizontal accuracy, centimetres", UGV_INTEGER(r.Gps.eph_cm));
    b.Integer(408, "gps.epv_cm", ValueType::UInt16, "Vertical accuracy, centimetres", UGV_INTEGER(r.Gps.epv_cm));
    b.Integer(409, "gps.ground_speed_cm_s", ValueType::UInt16, "Ground speed, centimetres per second",
              UGV_INTEGER(r.Gps.ground_speed_cm_s));
    // The three velocity components are signed, as a vehicle moves both ways along an axis; Int16
    // reaches 327.67 m/s either way.
    b.Integer(410, "gps.velocity_north_cm_s", ValueType::Int16, "North velocity, centimetres per second",
              UGV_INTEGER(r.Gps.velocity_north_cm_s));
    b.Integer(411, "gps.velocity_east_cm_s", ValueType::Int16, "East velocity, centimetres per second",
              UGV_INTEGER(r.Gps.velocity_east_cm_s));
    b.Integer(412, "gps.velocity_down_cm_s", ValueType::Int16, "Down velocity, centimetres per second",
              UGV_INTEGER(r.Gps.velocity_down_cm_s));
    // Unsigned because 36000 exceeds the Int16 limit of 32767.
    b.Integer(413, "gps.course_cdeg", ValueType::UInt16, "Course over ground, centidegrees 0 to 36000",
              UGV_INTEGER(r.Gps.course_cdeg));
    b.Integer(414, "gps.fix_type", ValueType::UInt8, "Fix type", UGV_INTEGER(r.Gps.fix_type));
    b.Integer(415, "gps.satellites_visible", ValueType::UInt8, "Number of satellites visible",
              UGV_INTEGER(r.Gps.satellites_visible));
    return b.list;
}

#undef UGV_REAL
#undef UGV_INTEGER

// FNV-1a, 64 bits.
struct Fnv64 {
    // Has no default start: the creator supplies the offset basis, which lets two hashes run over
    // the same data from different starts.
    uint64_t hash;
    // Works on the bytes as they lie in memory, so for numbers the result depends on their width
    // and byte order. The bytes are read as unsigned, since a negative char would be sign-extended
    // and flip the upper bits of the hash as well.
    void Add(const void* data, size_t size) {
        const unsigned char* bytes = static_cast<const unsigned char*>(data);
        for (size_t i = 0; i < size; ++i) {
            hash ^= bytes[i];
            hash *= 0x100000001b3ULL;
        }
    }
    // The terminating zero is hashed too and marks where the text ends; without it "ab" then "c"
    // would give the same hash as "a" then "bc".
    void Add(const std::string& text) { Add(text.c_str(), text.size() + 1); }
};

}  // namespace

// The vector never changes once built, so pointers to its entries, such as those FindVariable
// returns, stay valid until static destruction. Concurrent first calls wait for one build.
const std::vector<Variable>& Variables() {
    static const std::vector<Variable> variables = BuildVariables();
    return variables;
}

// Each row gives the exponents of the base units and the conversion base value = factor x value +
// offset. So 20 degC is 1 x 20 + 273.15 = 293.15 K, and 60 rpm is 6.2832 rad/s. A unit named in
// the variable table needs a row with the same spelling here; variables with a null unit need
// none.
const std::vector<UnitDefinition>& Units() {
    // kg, m, s, A, K, rad; factor, offset.
    static const std::vector<UnitDefinition> units = {
        {"s", 0, 0, 1, 0, 0, 0, 1.0, 0.0},
        {"m", 0, 1, 0, 0, 0, 0, 1.0, 0.0},
        {"m/s", 0, 1, -1, 0, 0, 0, 1.0, 0.0},
        {"m/s2", 0, 1, -2, 0, 0, 0, 1.0, 0.0},
        {"rad", 0, 0, 0, 0, 0, 1, 1.0, 0.0},
        {"rad/s", 0, 0, -1, 0, 0, 1, 1.0, 0.0},
        {"deg", 0, 0, 0, 0, 0, 1, 0.017453292519943295, 0.0},     // pi / 180
        {"rpm", 0, 0, -1, 0, 0, 1, 0.10471975511965977, 0.0},     // 2 pi / 60
        {"G", 1, 0, -2, -1, 0, 0, 1e-4, 0.0},                     // gauss = 1e-4 T
        {"hPa", 1, -1, -2, 0, 0, 0, 100.0, 0.0},
        {"degC", 0, 0, 0, 0, 1, 0, 1.0, 273.15},
    };
    return units;
}

// Returns nullptr for a reference past the last one and for a gap between blocks, such as 50 or
// 250, so callers can pass on whatever reference they were given.
const Variable* FindVariable(uint32_t value_reference) {
    // Built once: value references are sparse but small.
    static const std::vector<int> index = [] {
        std::vector<int> table;
        const std::vector<Variable>& all = Variables();
        for (size_t i = 0; i < all.size(); ++i) {
            // Growing fills the new places with -1, the mark for "no variable", and keeps the
            // older ones. Going from reference 227 to 300 extends the table from 228 to 301 places
            // and leaves 228 to 299 at -1.
            if (all[i].ValueReference >= table.size()) table.resize(all[i].ValueReference + 1, -1);
            table[all[i].ValueReference] = static_cast<int>(i);
        }
        return table;
    }();
    // The size test has to come first, since reading past the end of the index is undefined.
    if (value_reference >= index.size() || index[value_reference] < 0) return nullptr;
    return &Variables()[static_cast<size_t>(index[value_reference])];
}

// Pose, origin and noise level are asked of the model rather than repeated here, so the start
// values shown to an importer match what the model itself uses. The caller's array must have room
// for kParameterCount values.
void DefaultParameters(double parameters[kParameterCount]) {
    double position[3];
    double yaw;
    DefaultInitialPose(position, yaw);
    double origin[3];
    DefaultGeodeticOrigin(origin);
    parameters[kInitialNorth] = position[0];
    parameters[kInitialEast] = position[1];
    parameters[kInitialDown] = position[2];
    parameters[kInitialYaw] = yaw;
    parameters[kOriginLatitude] = origin[0];
    parameters[kOriginLongitude] = origin[1];
    parameters[kOriginAltitude] = origin[2];
    // Seed 0 keeps the compiled-in noise seeds. It is stored as a double like the other
    // parameters, which is exact for every Int32 value.
    parameters[kNoiseSeed] = 0.0;
    parameters[kNoiseLevel] = DefaultNoiseLevel();
}

// Inputs start at 0. Time and outputs also get 0 here, which is a filler and not a value computed
// by the model.
double StartValue(const Variable& v) {
    if (v.From != Source::Parameter) return 0.0;
    double parameters[kParameterCount];
    DefaultParameters(parameters);
    return parameters[v.Slot];
}

// The token ties a model description to the library it belongs to. It changes with the version,
// the FMI major version, the order of the variables, and their references, names, causalities,
// types, sources or start values. Units, descriptions and bounds are not hashed, so changing only
// those leaves the token as it was.
std::string InstantiationToken(int fmi_major) {
    // This is the standard 64-bit FNV offset basis; the second hash starts from the same number
    // with its 32-bit halves swapped. Together they fill the 128 bits of the token.
    Fnv64 low{0xcbf29ce484222325ULL};
    Fnv64 high{0x84222325cbf29ce4ULL};
    for (Fnv64* h : {&low, &high}) {
        h->Add(std::string(UGV_PLANT_VERSION));
        h->Add(&fmi_major, sizeof fmi_major);
        for (const Variable& v : Variables()) {
            h->Add(&v.ValueReference, sizeof v.ValueReference);
            h->Add(v.Name);
            // Narrowed to one byte each, so the hash does not depend on the underlying size of the
            // enums.
            const uint8_t kinds[3] = {static_cast<uint8_t>(v.Kind), static_cast<uint8_t>(v.Type),
                                      static_cast<uint8_t>(v.From)};
            h->Add(kinds, sizeof kinds);
            // Hashed as text, so a default counts as changed exactly when its shortest decimal
            // form changes.
            h->Add(FormatDouble(StartValue(v)));
        }
    }
    char text[40];
    // Laid out like a GUID: the high hash fills the groups of 8, 4 and 4 digits, the low hash
    // those of 4 and 12. With dashes, braces and the terminating zero this takes 39 of the 40
    // characters.
    std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%04x-%012llx}", static_cast<unsigned>(high.hash >> 32),
                  static_cast<unsigned>((high.hash >> 16) & 0xffff), static_cast<unsigned>(high.hash & 0xffff),
                  static_cast<unsigned>(low.hash >> 48),
                  static_cast<unsigned long long>(low.hash & 0xffffffffffffULL));
    return text;
}

// Gives the shortest text that reads back as the same double, whatever the locale: 0.1 becomes
// "0.1", never "0,1" or a long tail of digits.
std::string FormatDouble(double value) {
    char text[32];
    // No precision is given, which selects the shortest form; that needs at most 24 characters, so
    // the buffer cannot run out.
    const std::to_chars_result result = std::to_chars(text, text + sizeof text, value);
    // to_chars writes no terminating zero, so the end of the text comes from result.ptr.
    return std::string(text, result.ptr);
}

// Decided by exclusion: a new ValueType counts as an integer unless it is named here.
bool IsInteger(ValueType type) { return type != ValueType::Float64; }

const char* TypeName(ValueType type) {
    // Without a default label, compilers can warn when an enumerator has no case.
    switch (type) {
        case ValueType::Float64: return "Float64";
        case ValueType::Int32: return "Int32";
        case ValueType::UInt32: return "UInt32";
        case ValueType::Int16: return "Int16";
        case ValueType::UInt16: return "UInt16";
        case ValueType::UInt8: return "UInt8";
    }
    // Reached only by a value outside the enumerators, so that a valid string is returned in any
    // case.
    return "Float64";
}

}  // namespace ugv::fmu
