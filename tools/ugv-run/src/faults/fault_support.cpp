// fault_support.cpp - refusing faults a command source cannot carry.
#include "faults/fault_support.h"

namespace ugv_run {

// An empty reason means the source can carry the fault. Any other text ends the message after the
// kind and the source's name, reported at the fault's own line and `kind` key.
void check_faults_carried(const Scenario &scenario, const CommandSource &source) {
    for (const Fault &fault : scenario.faults) {
        const std::string reason = source.cannot_carry(fault);
        if (!reason.empty()) {
            throw InputError(scenario.file, fault.line, fault.key("kind"),
                             std::string(fault_kind_name(fault.kind)) + " cannot be applied with " + source.name() +
                                 ": " + reason);
        }
    }
}

}  // namespace ugv_run
