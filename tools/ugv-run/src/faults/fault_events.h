// fault_events.h - the events file of a run with faults (faults.csv) and the
// faults as the summary lists them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "faults/fault_plan.h"
#include "scenario.h"

namespace ugv_run {

// The events file's name in the run folder.
inline constexpr const char *kFaultEventsName = "faults.csv";

// One fault as applied in a run.
struct AppliedFault {
    std::size_t index = 0;
    std::string kind;
    std::string settings;       // the kind's settings, key=value words
    long first_step = 0;        // the window on the step grid, as placed
    long last_step = 0;         // its last step (the run's last for a fault to the end)
    long steps_applied = 0;     // steps of the run inside the window (fewer when it ended early)
};

// The faults of `scenario` after a run of `steps` steps that applied each for
// `applied_steps` steps.
std::vector<AppliedFault> applied_faults(const Scenario &scenario, const std::vector<long> &applied_steps);

// faults.csv: a header and a start and an end row per fault that the run
// reached, in the order of their steps: step,time_s,event,fault,kind,settings
// (step and time as in the other logs; the end row is the window's last step
// that ran).
std::string fault_events_csv(const std::vector<AppliedFault> &faults);

// The seed of the faults' noise: derived from the scenario's run seed
// ([noise] seed) when it has one other than 0, else kDefaultFaultSeed.
std::uint64_t fault_noise_seed(const Scenario &scenario);

}  // namespace ugv_run
