// step_topics.cpp - the records of each step as samples of the topic mapping.
#include "step_topics.h"

#include <span>

namespace ugv_run {
namespace {

constexpr long kTruthMinimumSteps = 10;  // 100 Hz

}  // namespace

long StepTopics::truth_period_steps(long every) {
    // Rounds up to a multiple of every, which must be at least 1 because it is the divisor. For
    // every = 4: (10 + 4 - 1) / 4 = 3, times 4 is 12 steps; 1 gives 10, and 20 stays 20.
    return every >= kTruthMinimumSteps ? every : (kTruthMinimumSteps + every - 1) / every * every;
}

// Keeps a reference to the writer, which must outlive this object.
StepTopics::StepTopics(ugv_mcap::TopicWriter &topics, long every)
    : topics_(topics), truth_period_(truth_period_steps(every)) {}

void StepTopics::write_start(const Scenario &scenario) {
    topics_.write_origin(0, {scenario.origin.latitude_deg, scenario.origin.longitude_deg, scenario.origin.altitude_m});
}

void StepTopics::write_step(const StepRecords &r) {
    // Steps count from 1, so n is 0 in the first step and all three sensor groups are written
    // then. The IMU follows in steps 5 and 9, the air data in 11 and 21, the GPS in 201.
    const long since_reset = r.step - 1;  // the model's step count n: its rate groups run when n is a multiple
    // Stamped with the step number, not n: step 5 carries 5,000,000 ns.
    const std::uint64_t time_ns = static_cast<std::uint64_t>(r.step) * kNsPerStep;
    const SensorRecord &s = r.sensors;
    if (since_reset % 4 == 0) {
        topics_.write_imu(time_ns, {{s.accel_x, s.accel_y, s.accel_z}, {s.gyro_x, s.gyro_y, s.gyro_z}});
        topics_.write_magnetic_field(time_ns, {{s.mag_x, s.mag_y, s.mag_z}});
    }
    if (since_reset % 10 == 0) {
        topics_.write_air_data(time_ns, {s.abs_pressure_hpa, s.temperature_c});
    }
    if (since_reset % 200 == 0) {
        const GpsRecord &g = r.gps;
        ugv_mcap::GpsSample fix;
        fix.latitude_e7 = g.latitude_e7;
        fix.longitude_e7 = g.longitude_e7;
        fix.altitude_mm = g.altitude_mm;
        fix.eph_cm = g.eph_cm;
        fix.epv_cm = g.epv_cm;
        fix.velocity_ned_cm_s[0] = g.velocity_north_cm_s;
        fix.velocity_ned_cm_s[1] = g.velocity_east_cm_s;
        fix.velocity_ned_cm_s[2] = g.velocity_down_cm_s;
        fix.fix_type = g.fix_type;
        topics_.write_gps(time_ns, fix);
    }
    // Tests the step number itself, unlike the sensor groups: with a period of 10 the truth goes
    // out in steps 10, 20 and 30, and not in the first step.
    if (r.step % truth_period_ == 0) {
        const DisplayRecord &d = r.display;
        const ugv_mcap::TruthSample truth{
            {d.position_north_m, d.position_east_m, d.position_down_m},
            {d.velocity_north, d.velocity_east, d.velocity_down},
            {d.quaternion[0], d.quaternion[1], d.quaternion[2], d.quaternion[3]},
            {d.roll_rate, d.pitch_rate, d.yaw_rate}};
        double rpm[ugv_mcap::kChannelCount];
        for (std::size_t i = 0; i < ugv_mcap::kChannelCount; ++i) {
            rpm[i] = d.channel_rpm[i];
        }
        topics_.write_clock(time_ns);
        topics_.write_truth(time_ns, truth, rpm);
        topics_.write_inputs(time_ns, std::span<const double, ugv_mcap::kCommandCount>(r.inputs.commands),
                             std::span<const double, ugv_mcap::kDataCount>(r.inputs.data));
    }
}

}  // namespace ugv_run
