// fault_plan.h - the scenario's [[fault]] entries: what breaks, when, and how.
//
// A fault rewrites fields of the host's copies of the records (the sensor and
// GPS records) after each step, or the commands before it; the model's own
// state is never touched. Its window lies on the step grid: the records of
// step k carry time k ms, and a window from `start` for `duration` seconds
// covers the steps whose time t satisfies start <= t < start + duration (the
// commands of those steps, and the records they produce). A fault without a
// duration lasts to the end of the run.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ugv_run {

// What part of the vehicle a fault acts on; an autopilot link may carry some
// of them and not others.
enum class FaultSensor { gps, inertial, magnetometer, barometer, drive, link };

enum class FaultKind {
    gps_outage, gps_degraded, gps_jump, gps_drift, gps_noise, gps_stuck,
    gyro_bias, gyro_scale, gyro_stuck, gyro_noise, gyro_clip,
    accel_bias, accel_scale, accel_stuck, accel_noise, accel_clip,
    mag_offset, mag_motor, mag_stuck,
    baro_offset, baro_drift, baro_stuck,
    drive_stuck, drive_dead, drive_gain,
    link_drop, link_delay,
};

const char *fault_kind_name(FaultKind kind);
FaultSensor fault_sensor(FaultKind kind);
const char *fault_sensor_name(FaultSensor sensor);

// At most this many faults in one scenario (one bit each in the logs' mask).
inline constexpr std::size_t kMaxFaults = 32;

struct Fault {
    FaultKind kind = FaultKind::gps_outage;
    std::size_t index = 0;   // among the scenario's [[fault]] entries, from 0
    int line = 0;            // of its table in the scenario file
    double start_s = 0.0;
    std::optional<double> duration_s;  // none: to the end of the run
    // The window on the step grid: steps first_step .. end_step - 1 (set by
    // place_fault_windows for the run's duration).
    long first_step = 1, end_step = 1;

    // The kind's own values (those the kind does not use stay zero).
    std::array<bool, 3> axes{};            // inertial and magnetometer faults: x, y, z
    std::array<double, 3> vector{};        // gps_jump (m), gps_drift (m/s): north, east, up; mag_offset,
                                           // mag_motor: gauss (per unit command) on x, y, z
    double value = 0.0;                    // the kind's one number (bias, factor, sigma, limit, m, m/s,
                                           // stuck command)
    double vertical_value = 0.0;           // gps_noise: vertical sigma, m
    std::optional<int> fix_type, satellites;   // gps_degraded, gps_outage
    std::optional<double> eph_m, epv_m;        // gps_degraded
    std::array<bool, 4> channels{};        // drive faults: channels 1 to 4
    bool sensor_messages = false, gps_messages = false;  // link faults
    long delay_steps = 0;                  // link_delay

    std::string key(const std::string &name) const;  // "fault[2].north_m"
    // The kind's settings as `key=value` words (for the events file and the summary).
    std::string settings() const;
};

// Places every window on the step grid of a run of `total_steps` steps and
// checks the times and the overlaps: a start or an end outside the run, a
// window shorter than a step, and two faults whose windows overlap on a field
// that either of them replaces (a stuck value, a scale, a fix type, a drive
// command ...) are refused; faults that only add to a field (biases, offsets,
// jumps, drifts, noise) may overlap and add up. Throws InputError.
void place_fault_windows(const std::filesystem::path &file, std::vector<Fault> &faults, double duration_s,
                         long total_steps);

// The first step whose time (k ms) is at or after `time_s`, at least 1.
long first_step_at(double time_s);

}  // namespace ugv_run
