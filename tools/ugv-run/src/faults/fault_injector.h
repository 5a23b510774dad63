// fault_injector.h - applies the scenario's faults to the host's copies of the
// records after every step and to the commands before it.
//
// The run calls apply_to_commands between its command source and the model,
// and apply_to_records between the model's record copies and everything that
// reads them (the derived fields, the logs, the observers, the command source
// of the next step, so the autopilot links). Outside every window both leave
// the values as they are, bit for bit.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "faults/fault_plan.h"
#include "record_log.h"
#include "scenario.h"

namespace ugv_run {

// The seed of the faults' noise when the scenario gives none.
inline constexpr std::uint64_t kDefaultFaultSeed = 0x6661756C74ULL;  // "fault"

class FaultInjector {
public:
    // `faults` with their windows placed; `seed` drives every noise fault.
    FaultInjector(const std::vector<Fault> &faults, const Origin &origin, std::uint64_t seed);

    // The commands and data vector the model gets for step `step`: `given` as
    // the source wrote them, with the drive faults of the step applied.
    void apply_to_commands(long step, const StepInputs &given, StepInputs &applied);

    // Rewrites records.sensors and records.gps of step records.step and sets
    // records.active_faults and records.link.
    void apply_to_records(StepRecords &records);

    // Steps each fault was active for, in the scenario's order.
    const std::vector<long> &applied_steps() const { return applied_steps_; }

private:
    struct Noise {
        std::uint64_t state = 0;
        double normal();  // one standard normal draw
    };
    struct Active {
        Fault fault;
        Noise noise;
        SensorRecord sensors_at_start{};  // captured at the window's first step
        GpsRecord gps_at_start{};
        std::array<double, 3> held_noise{};
    };

    bool active(const Fault &fault, long step) const { return step >= fault.first_step && step < fault.end_step; }
    void apply_gps(Active &a, long step, GpsRecord &gps);
    void apply_sensors(Active &a, long step, SensorRecord &sensors);
    void apply_link(const Fault &fault, long step, StepRecords &records);

    std::vector<Active> faults_;
    std::vector<long> applied_steps_;
    double latitude_e7_per_metre_ = 0.0, longitude_e7_per_metre_ = 0.0;
    double mean_drive_command_ = 0.0;  // of the step being run, after the drive faults
    // The link faults' memory: the records before the link faults of the
    // latest steps (ring indexed by step) and those last delivered.
    bool has_link_faults_ = false;
    std::vector<SensorRecord> sensor_ring_;
    std::vector<GpsRecord> gps_ring_;
    SensorRecord delivered_sensors_{};
    GpsRecord delivered_gps_{};
};

}  // namespace ugv_run
