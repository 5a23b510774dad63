// fault_injector.cpp - what each fault kind does to the records and commands.
#include "faults/fault_injector.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "geodesy.h"

namespace ugv_run {
namespace {

constexpr double kStepS = 1e-3;

// splitmix64: a small, well-mixed generator whose whole state is one word.
std::uint64_t splitmix64(std::uint64_t &state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

std::int32_t saturate_int32(double value) {
    constexpr double low = std::numeric_limits<std::int32_t>::min(), high = std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(std::llround(std::clamp(value, low, high)));
}

// Standard atmosphere (troposphere): p = p0 (1 - L h / T0)^(g0 M / (R L)).
// The ratio of the pressures at two pressure altitudes, for a barometer offset
// that keeps the pressure and the pressure altitude consistent.
double pressure_ratio(double from_altitude_m, double to_altitude_m) {
    constexpr double kT0 = 288.15, kLapse = 0.0065, kExponent = 5.255877;
    return std::pow((kT0 - kLapse * to_altitude_m) / (kT0 - kLapse * from_altitude_m), kExponent);
}

void offset_pressure_altitude(SensorRecord &s, double metres) {
    const double altitude = s.pressure_altitude_m;
    s.pressure_altitude_m = static_cast<float>(altitude + metres);
    s.abs_pressure_hpa = static_cast<float>(s.abs_pressure_hpa * pressure_ratio(altitude, altitude + metres));
}

// Seconds since the window opened at the start of step `first` (the end of
// step k is (k - first + 1) ms into it).
double elapsed_s(const Fault &f, long step) { return static_cast<double>(step - f.first_step + 1) * kStepS; }

float &accel(SensorRecord &s, std::size_t axis) { return (&s.accel_x)[axis]; }
float &gyro(SensorRecord &s, std::size_t axis) { return (&s.gyro_x)[axis]; }
float &mag(SensorRecord &s, std::size_t axis) { return (&s.mag_x)[axis]; }

// The model draws its inertial noise every 4 steps, from the first (250 Hz);
// noise faults redraw on the same steps and hold their draw in between.
bool inertial_sample_step(long step) { return (step - 1) % 4 == 0; }

}  // namespace

double FaultInjector::Noise::normal() {
    // Box-Muller on two 53-bit uniforms, u1 in (0, 1], u2 in [0, 1).
    const double u1 = static_cast<double>((splitmix64(state) >> 11) + 1) * 0x1.0p-53;
    const double u2 = static_cast<double>(splitmix64(state) >> 11) * 0x1.0p-53;
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
}

FaultInjector::FaultInjector(const std::vector<Fault> &faults, const Origin &origin, std::uint64_t seed) {
    long longest_delay = 0;
    for (const Fault &fault : faults) {
        Active a;
        a.fault = fault;
        // One stream per fault, so adding a fault leaves the others' draws alone.
        a.noise.state = seed ^ (0xD1B54A32D192ED03ULL * (fault.index + 1));
        faults_.push_back(a);
        if (fault_sensor(fault.kind) == FaultSensor::link) {
            has_link_faults_ = true;
            longest_delay = std::max(longest_delay, fault.delay_steps);
        }
    }
    applied_steps_.assign(faults.size(), 0);
    // Metres to 1e-7 degrees with the local frame's scales at the origin.
    const LocalFrame frame(origin);
    latitude_e7_per_metre_ = (frame.to_geodetic(1.0, 0.0, 0.0).latitude_deg - origin.latitude_deg) * 1e7;
    longitude_e7_per_metre_ = (frame.to_geodetic(0.0, 1.0, 0.0).longitude_deg - origin.longitude_deg) * 1e7;
    if (has_link_faults_) {
        sensor_ring_.resize(static_cast<std::size_t>(longest_delay) + 1);
        gps_ring_.resize(static_cast<std::size_t>(longest_delay) + 1);
    }
}

void FaultInjector::apply_to_commands(long step, const StepInputs &given, StepInputs &applied) {
    applied = given;
    // The command of each drive channel 1 to 4 under the routing of the data vector.
    const bool four_commands = given.data[2] > 0.5;
    const std::array<std::size_t, 4> source = four_commands ? std::array<std::size_t, 4>{0, 1, 5, 6}
                                                            : std::array<std::size_t, 4>{0, 0, 1, 1};
    std::array<double, 4> channel{};
    for (std::size_t c = 0; c < 4; ++c) {
        channel[c] = given.commands[source[c]];
    }
    bool changed = false;
    for (Active &a : faults_) {
        const Fault &f = a.fault;
        if (fault_sensor(f.kind) != FaultSensor::drive || !active(f, step)) {
            continue;
        }
        for (std::size_t c = 0; c < 4; ++c) {
            if (!f.channels[c]) {
                continue;
            }
            switch (f.kind) {
            case FaultKind::drive_stuck: channel[c] = f.value; break;
            case FaultKind::drive_dead: channel[c] = 0.0; break;
            case FaultKind::drive_gain: channel[c] *= f.value; break;
            default: break;
            }
        }
        changed = true;
    }
    if (changed) {
        if (!four_commands && channel[0] == channel[1] && channel[2] == channel[3]) {
            applied.commands[0] = channel[0];
            applied.commands[1] = channel[2];
        } else {
            // One channel of a pair alone: the four-command routing (channels 1
            // to 4 take commands 0, 1, 5 and 6), which the data vector selects.
            applied.data[2] = 1.0;
            applied.commands[0] = channel[0];
            applied.commands[1] = channel[1];
            applied.commands[5] = channel[2];
            applied.commands[6] = channel[3];
        }
    }
    // The library uses its default commands (zero) while data[0] is zero.
    double sum = 0.0;
    if (given.data[0] != 0.0) {
        for (const double command : channel) {
            sum += std::min(std::fabs(command), 0.95);
        }
    }
    mean_drive_command_ = sum / 4.0;
}

void FaultInjector::apply_gps(Active &a, long step, GpsRecord &g) {
    const Fault &f = a.fault;
    const auto add_metres = [&](double north, double east, double up) {
        g.latitude_e7 = saturate_int32(g.latitude_e7 + north * latitude_e7_per_metre_);
        g.longitude_e7 = saturate_int32(g.longitude_e7 + east * longitude_e7_per_metre_);
        g.altitude_mm = saturate_int32(g.altitude_mm + up * 1e3);
    };
    switch (f.kind) {
    case FaultKind::gps_outage: {
        // A receiver without a fix: its last solution, no fix, no satellites
        // used, accuracies unknown (UINT16_MAX, as MAVLink has them).
        const std::uint32_t timestamp = g.timestamp_us;
        g = a.gps_at_start;
        g.timestamp_us = timestamp;
        g.fix_type = static_cast<std::uint8_t>(*f.fix_type);
        g.satellites_visible = static_cast<std::uint8_t>(*f.satellites);
        g.eph_cm = 0xFFFF;
        g.epv_cm = 0xFFFF;
        break;
    }
    case FaultKind::gps_degraded:
        if (f.fix_type) g.fix_type = static_cast<std::uint8_t>(*f.fix_type);
        if (f.satellites) g.satellites_visible = static_cast<std::uint8_t>(*f.satellites);
        if (f.eph_m) g.eph_cm = static_cast<std::uint16_t>(std::lround(*f.eph_m * 100.0));
        if (f.epv_m) g.epv_cm = static_cast<std::uint16_t>(std::lround(*f.epv_m * 100.0));
        break;
    case FaultKind::gps_jump: add_metres(f.vector[0], f.vector[1], f.vector[2]); break;
    case FaultKind::gps_drift: {
        const double t = elapsed_s(f, step);
        add_metres(f.vector[0] * t, f.vector[1] * t, f.vector[2] * t);
        break;
    }
    case FaultKind::gps_noise: {
        const double north = f.value * a.noise.normal();
        const double east = f.value * a.noise.normal();
        add_metres(north, east, f.vertical_value > 0.0 ? f.vertical_value * a.noise.normal() : 0.0);
        break;
    }
    case FaultKind::gps_stuck: {
        const std::uint32_t timestamp = g.timestamp_us;
        g = a.gps_at_start;
        g.timestamp_us = timestamp;
        break;
    }
    default: break;
    }
}

void FaultInjector::apply_sensors(Active &a, long step, SensorRecord &s) {
    const Fault &f = a.fault;
    const bool inertial = fault_sensor(f.kind) == FaultSensor::inertial;
    const bool gyroscope = f.kind == FaultKind::gyro_bias || f.kind == FaultKind::gyro_scale ||
                           f.kind == FaultKind::gyro_stuck || f.kind == FaultKind::gyro_noise ||
                           f.kind == FaultKind::gyro_clip;
    if (inertial || fault_sensor(f.kind) == FaultSensor::magnetometer) {
        const bool draw = step == f.first_step || inertial_sample_step(step);
        for (std::size_t axis = 0; axis < 3; ++axis) {
            if (!f.axes[axis]) {
                continue;
            }
            float &value = inertial ? (gyroscope ? gyro(s, axis) : accel(s, axis)) : mag(s, axis);
            SensorRecord &start = a.sensors_at_start;
            switch (f.kind) {
            case FaultKind::gyro_bias:
            case FaultKind::accel_bias: value = static_cast<float>(value + f.value); break;
            case FaultKind::gyro_scale:
            case FaultKind::accel_scale: value = static_cast<float>(value * f.value); break;
            case FaultKind::gyro_stuck: value = gyro(start, axis); break;
            case FaultKind::accel_stuck: value = accel(start, axis); break;
            case FaultKind::mag_stuck: value = mag(start, axis); break;
            case FaultKind::gyro_noise:
            case FaultKind::accel_noise:
                if (draw) a.held_noise[axis] = f.value * a.noise.normal();
                value = static_cast<float>(value + a.held_noise[axis]);
                break;
            case FaultKind::gyro_clip:
            case FaultKind::accel_clip:
                value = static_cast<float>(std::clamp(static_cast<double>(value), -f.value, f.value));
                break;
            case FaultKind::mag_offset: value = static_cast<float>(value + f.vector[axis]); break;
            case FaultKind::mag_motor:
                value = static_cast<float>(value + f.vector[axis] * mean_drive_command_);
                break;
            default: break;
            }
        }
        return;
    }
    switch (f.kind) {
    case FaultKind::baro_offset: offset_pressure_altitude(s, f.value); break;
    case FaultKind::baro_drift: offset_pressure_altitude(s, f.value * elapsed_s(f, step)); break;
    case FaultKind::baro_stuck:
        s.abs_pressure_hpa = a.sensors_at_start.abs_pressure_hpa;
        s.pressure_altitude_m = a.sensors_at_start.pressure_altitude_m;
        s.temperature_c = a.sensors_at_start.temperature_c;
        break;
    default: break;
    }
}

void FaultInjector::apply_link(const Fault &f, long step, StepRecords &records) {
    const std::size_t size = sensor_ring_.size();
    if (f.kind == FaultKind::link_delay) {
        // The records of `delay` steps earlier (the first step's before that),
        // under this step's time stamp.
        const long from = std::max(1L, step - f.delay_steps);
        const std::size_t slot = static_cast<std::size_t>(from) % size;
        if (f.sensor_messages) {
            const std::uint32_t timestamp = records.sensors.timestamp_us;
            records.sensors = sensor_ring_[slot];
            records.sensors.timestamp_us = timestamp;
            records.link.sensor_sample_step = from;
        }
        if (f.gps_messages) {
            const std::uint32_t timestamp = records.gps.timestamp_us;
            records.gps = gps_ring_[slot];
            records.gps.timestamp_us = timestamp;
        }
        return;
    }
    // Dropped: the autopilot keeps what it got last; the sensor record marks
    // no field as new, and no GPS message goes out.
    if (f.sensor_messages) {
        const std::uint32_t timestamp = records.sensors.timestamp_us;
        if (step > 1) {
            records.sensors = delivered_sensors_;
        }
        records.sensors.timestamp_us = timestamp;
        records.sensors.fields_updated = 0;
        records.link.sensors_withheld = true;
    }
    if (f.gps_messages) {
        const std::uint32_t timestamp = records.gps.timestamp_us;
        if (step > 1) {
            records.gps = delivered_gps_;
        }
        records.gps.timestamp_us = timestamp;
        records.link.gps_withheld = true;
    }
}

void FaultInjector::apply_to_records(StepRecords &records) {
    const long step = records.step;
    records.active_faults = 0;
    records.link = LinkDelivery{};
    for (std::size_t i = 0; i < faults_.size(); ++i) {
        Active &a = faults_[i];
        if (!active(a.fault, step)) {
            continue;
        }
        records.active_faults |= std::uint32_t{1} << i;
        ++applied_steps_[i];
        if (step == a.fault.first_step) {
            a.sensors_at_start = records.sensors;
            a.gps_at_start = records.gps;
        }
        switch (fault_sensor(a.fault.kind)) {
        case FaultSensor::gps: apply_gps(a, step, records.gps); break;
        case FaultSensor::inertial:
        case FaultSensor::magnetometer:
        case FaultSensor::barometer: apply_sensors(a, step, records.sensors); break;
        case FaultSensor::drive:
        case FaultSensor::link: break;
        }
    }
    if (!has_link_faults_) {
        return;
    }
    // The link faults act last, on the records as the sensors made them.
    const std::size_t slot = static_cast<std::size_t>(step) % sensor_ring_.size();
    sensor_ring_[slot] = records.sensors;
    gps_ring_[slot] = records.gps;
    for (const Active &a : faults_) {
        if (fault_sensor(a.fault.kind) == FaultSensor::link && active(a.fault, step)) {
            apply_link(a.fault, step, records);
        }
    }
    delivered_sensors_ = records.sensors;
    delivered_gps_ = records.gps;
}

}  // namespace ugv_run
