// Compares two record files of the same scenario (the Linux library and the
// Windows DLL, both played by ugv_record_player) field by field and checks
// the differences against the bounds below.
//
//   ugv_record_compare LINUX.rec WINDOWS.rec
//
// For every field of the three records it prints the largest difference (in
// units of the last place for floats and doubles, in integer units for
// integers), the number of steps in which the field differs and the first
// such step. Two NaNs count as equal whatever their payload; a NaN against a
// number is an unbounded difference. Exit status 0 when every field stays
// within its bound, 1 otherwise, 2 on unreadable input.
#include <cinttypes>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "record_file.h"
#include "ugv_plant.h"

namespace {

using ugv_windows::RecordFileHeader;

enum class Kind { U8, U16, I16, U32, I32, F32, F64 };

struct Field {
    const char* Name;
    size_t Offset;  // within the 244 bytes of one step
    Kind Type;
};

constexpr size_t kGps = UGV_SENSOR_RECORD_SIZE;
constexpr size_t kDisplay = UGV_SENSOR_RECORD_SIZE + UGV_GPS_RECORD_SIZE;

#define SENSOR(f, k) {"sensor." #f, offsetof(SensorRecord, f), Kind::k}
#define GPS(f, k) {"gps." #f, kGps + offsetof(GpsRecord, f), Kind::k}
#define DISPLAY(f, k) {"display." #f, kDisplay + offsetof(DisplayRecord, f), Kind::k}
#define DISPLAY_AT(name, off, k) {"display." name, kDisplay + offsetof(DisplayRecord, off), Kind::k}

const Field kFields[] = {
    SENSOR(timestamp_us, U32), SENSOR(accel_x, F32), SENSOR(accel_y, F32), SENSOR(accel_z, F32),
    SENSOR(gyro_x, F32), SENSOR(gyro_y, F32), SENSOR(gyro_z, F32),
    SENSOR(mag_x, F32), SENSOR(mag_y, F32), SENSOR(mag_z, F32),
    SENSOR(abs_pressure_hpa, F32), SENSOR(diff_pressure_hpa, F32),
    SENSOR(pressure_altitude_m, F32), SENSOR(temperature_c, F32), SENSOR(fields_updated, U32),

    GPS(timestamp_us, U32), GPS(latitude_e7, I32), GPS(longitude_e7, I32), GPS(altitude_mm, I32),
    GPS(eph_cm, U16), GPS(epv_cm, U16), GPS(ground_speed_cm_s, U16),
    GPS(velocity_north_cm_s, I16), GPS(velocity_east_cm_s, I16), GPS(velocity_down_cm_s, I16),
    GPS(course_cdeg, U16), GPS(fix_type, U8), GPS(satellites_visible, U8),

    DISPLAY(vehicle_id, U32), DISPLAY(vehicle_type, I32), DISPLAY(time_s, F64),
    DISPLAY(velocity_north, F32), DISPLAY(velocity_east, F32), DISPLAY(velocity_down, F32),
    DISPLAY(position_north, F32), DISPLAY(position_east, F32), DISPLAY(position_down, F32),
    DISPLAY(roll, F32), DISPLAY(pitch, F32), DISPLAY(yaw, F32),
    DISPLAY_AT("quaternion[0]", quaternion[0], F32), DISPLAY_AT("quaternion[1]", quaternion[1], F32),
    DISPLAY_AT("quaternion[2]", quaternion[2], F32), DISPLAY_AT("quaternion[3]", quaternion[3], F32),
    DISPLAY_AT("channel_rpm[0]", channel_rpm[0], F32), DISPLAY_AT("channel_rpm[1]", channel_rpm[1], F32),
    DISPLAY_AT("channel_rpm[2]", channel_rpm[2], F32), DISPLAY_AT("channel_rpm[3]", channel_rpm[3], F32),
    DISPLAY_AT("channel_rpm[4]", channel_rpm[4], F32), DISPLAY_AT("channel_rpm[5]", channel_rpm[5], F32),
    DISPLAY_AT("channel_rpm[6]", channel_rpm[6], F32), DISPLAY_AT("channel_rpm[7]", channel_rpm[7], F32),
    DISPLAY(body_accel_x, F32), DISPLAY(body_accel_y, F32), DISPLAY(body_accel_z, F32),
    DISPLAY(roll_rate, F32), DISPLAY(pitch_rate, F32), DISPLAY(yaw_rate, F32),
    DISPLAY(reserved, U32),
    DISPLAY(position_north_m, F64), DISPLAY(position_east_m, F64), DISPLAY(position_down_m, F64),
};

// Largest accepted difference per field between the Linux and the Windows
// build: none. Both builds run the same model code with the same SSE2
// arithmetic (+, -, *, /, sqrt are correctly rounded on both); they differ
// only in the C runtime's sin, cos, atan2, pow and exp (glibc against
// MinGW-w64's own implementations, linked into the DLL), and asin (msvcrt).
// Over the player's scenarios 0.04 to 0.3 % of the model's calls to them give
// a result 1 or 2 units in the last place apart (windows/libm_audit.sh),
// yet not one record byte differs: those results feed quantities that reach
// the records rounded to single precision or to integer units (magnetic
// field, geodetic position, pressure, Euler angles, course), or enter the
// integrated states only through small terms that round the difference away
// (the latitude term of normal gravity). The comparison therefore demands
// bit-identical records; a field that starts to differ must be examined, and
// given a bound here only once the difference is understood.
struct Bound {
    const char* Name;
    uint64_t MaxDifference;  // ULPs for floats, units for integers
};

const Bound kBounds[] = {
    {nullptr, 0},
};

uint64_t BoundOf(const char* name) {
    for (const Bound* b = kBounds; b->Name != nullptr; ++b) {
        if (std::strcmp(b->Name, name) == 0) return b->MaxDifference;
    }
    return 0;
}

constexpr uint64_t kUnbounded = std::numeric_limits<uint64_t>::max();

template <typename T>
T Load(const unsigned char* p) {
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

// Maps the bit pattern of a float onto a line on which adjacent floats are
// adjacent integers (negative values mirrored below zero).
int64_t OrderedFloat(float f) {
    const int32_t bits = Load<int32_t>(reinterpret_cast<const unsigned char*>(&f));
    return bits < 0 ? -static_cast<int64_t>(bits & 0x7fffffff) : bits;
}

// The same for doubles.
int64_t OrderedDouble(double d) {
    const int64_t bits = Load<int64_t>(reinterpret_cast<const unsigned char*>(&d));
    return bits < 0 ? -(bits & 0x7fffffffffffffff) : bits;
}

uint64_t Distance(int64_t a, int64_t b) {
    return a > b ? static_cast<uint64_t>(a) - static_cast<uint64_t>(b)
                 : static_cast<uint64_t>(b) - static_cast<uint64_t>(a);
}

// Difference of one field between two step images.
uint64_t Difference(const Field& field, const unsigned char* a, const unsigned char* b) {
    a += field.Offset;
    b += field.Offset;
    switch (field.Type) {
        case Kind::U8: return Distance(Load<uint8_t>(a), Load<uint8_t>(b));
        case Kind::U16: return Distance(Load<uint16_t>(a), Load<uint16_t>(b));
        case Kind::I16: return Distance(Load<int16_t>(a), Load<int16_t>(b));
        case Kind::U32: return Distance(Load<uint32_t>(a), Load<uint32_t>(b));
        case Kind::I32: return Distance(Load<int32_t>(a), Load<int32_t>(b));
        case Kind::F32: {
            const float x = Load<float>(a), y = Load<float>(b);
            if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y) ? 0 : kUnbounded;
            return Distance(OrderedFloat(x), OrderedFloat(y));
        }
        case Kind::F64: {
            const double x = Load<double>(a), y = Load<double>(b);
            if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y) ? 0 : kUnbounded;
            return Distance(OrderedDouble(x), OrderedDouble(y));
        }
    }
    return kUnbounded;
}

size_t FieldSize(Kind kind) {
    switch (kind) {
        case Kind::U8: return 1;
        case Kind::U16: case Kind::I16: return 2;
        case Kind::U32: case Kind::I32: case Kind::F32: return 4;
        case Kind::F64: return 8;
    }
    return 0;
}

struct RecordFile {
    RecordFileHeader Header;
    std::vector<unsigned char> Steps;
};

bool Read(const char* path, RecordFile& file) {
    std::FILE* in = std::fopen(path, "rb");
    if (in == nullptr) {
        std::fprintf(stderr, "cannot open %s\n", path);
        return false;
    }
    bool ok = std::fread(&file.Header, sizeof file.Header, 1, in) == 1 &&
              std::memcmp(file.Header.Magic, ugv_windows::kRecordFileMagic, 8) == 0 &&
              file.Header.SensorBytes == UGV_SENSOR_RECORD_SIZE &&
              file.Header.GpsBytes == UGV_GPS_RECORD_SIZE &&
              file.Header.DisplayBytes == UGV_DISPLAY_RECORD_SIZE;
    if (ok) {
        file.Steps.resize(static_cast<size_t>(file.Header.Steps) * ugv_windows::kStepBytes);
        ok = file.Steps.empty() ||
             std::fread(file.Steps.data(), file.Steps.size(), 1, in) == 1;
        ok = ok && std::fgetc(in) == EOF;
    }
    std::fclose(in);
    if (!ok) std::fprintf(stderr, "%s is not a complete record file\n", path);
    return ok;
}

std::string Name(const char* padded, size_t size) { return std::string(padded, strnlen(padded, size)); }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: ugv_record_compare LINUX.rec WINDOWS.rec\n");
        return 2;
    }
    RecordFile a, b;
    if (!Read(argv[1], a) || !Read(argv[2], b)) return 2;
    const std::string scenario = Name(a.Header.Scenario, sizeof a.Header.Scenario);
    if (scenario != Name(b.Header.Scenario, sizeof b.Header.Scenario) || a.Header.Steps != b.Header.Steps) {
        std::fprintf(stderr, "the files hold different scenarios or step counts\n");
        return 2;
    }

    // The field table covers every byte of a step exactly once.
    size_t covered = 0;
    for (const Field& f : kFields) covered += FieldSize(f.Type);
    if (covered != ugv_windows::kStepBytes) {
        std::fprintf(stderr, "field table covers %zu of %u bytes\n", covered, ugv_windows::kStepBytes);
        return 2;
    }

    std::printf("scenario %s, %u steps: %s against %s\n", scenario.c_str(), a.Header.Steps,
                Name(a.Header.Platform, 8).c_str(), Name(b.Header.Platform, 8).c_str());
    std::printf("%-24s %12s %8s %8s %12s\n", "field", "max diff", "steps", "first", "bound");
    bool within = true;
    uint64_t differing_steps = 0;
    for (uint32_t s = 0; s < a.Header.Steps; ++s) {
        if (std::memcmp(&a.Steps[s * ugv_windows::kStepBytes], &b.Steps[s * ugv_windows::kStepBytes],
                        ugv_windows::kStepBytes) != 0) {
            ++differing_steps;
        }
    }
    for (const Field& f : kFields) {
        uint64_t largest = 0, count = 0;
        int64_t first = -1;
        for (uint32_t s = 0; s < a.Header.Steps; ++s) {
            const uint64_t d = Difference(f, &a.Steps[s * ugv_windows::kStepBytes],
                                          &b.Steps[s * ugv_windows::kStepBytes]);
            if (d != 0) {
                if (first < 0) first = s;
                ++count;
                if (d > largest) largest = d;
            }
        }
        const uint64_t bound = BoundOf(f.Name);
        const bool ok = largest <= bound;
        within = within && ok;
        if (count == 0 && bound == 0) continue;
        const char* unit = (f.Type == Kind::F32 || f.Type == Kind::F64) ? "ulp" : "";
        char largest_text[32];
        if (largest == kUnbounded) {
            std::snprintf(largest_text, sizeof largest_text, "NaN/number");
        } else {
            std::snprintf(largest_text, sizeof largest_text, "%" PRIu64 "%s", largest, unit);
        }
        std::printf("%-24s %12s %8" PRIu64 " %8" PRId64 " %12" PRIu64 "%s\n", f.Name, largest_text,
                    count, first, bound, ok ? "" : "  EXCEEDED");
    }
    std::printf("steps with any difference: %" PRIu64 " of %u; %s\n", differing_steps,
                a.Header.Steps, within ? "within bounds" : "BOUNDS EXCEEDED");
    return within ? 0 : 1;
}
