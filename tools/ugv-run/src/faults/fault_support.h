// fault_support.h - whether a run's command source can carry the scenario's faults.
#pragma once

#include "command_source.h"
#include "scenario.h"

namespace ugv_run {

// Refuses the first fault that `source` cannot carry (CommandSource::cannot_carry):
// throws InputError naming the scenario file, the fault and its kind.
void check_faults_carried(const Scenario &scenario, const CommandSource &source);

}  // namespace ugv_run
