// fault_events.cpp - the faults.csv events and the summary's list of faults.
#include "faults/fault_events.h"

#include <algorithm>
#include <tuple>

#include "faults/fault_injector.h"
#include "number_text.h"

namespace ugv_run {

std::vector<AppliedFault> applied_faults(const Scenario &scenario, const std::vector<long> &applied_steps) {
    std::vector<AppliedFault> list;
    for (const Fault &fault : scenario.faults) {
        AppliedFault applied;
        applied.index = fault.index;
        applied.kind = fault_kind_name(fault.kind);
        applied.settings = fault.settings();
        applied.first_step = fault.first_step;
        applied.last_step = fault.end_step - 1;
        applied.steps_applied = fault.index < applied_steps.size() ? applied_steps[fault.index] : 0;
        list.push_back(applied);
    }
    return list;
}

std::string fault_events_csv(const std::vector<AppliedFault> &faults) {
    struct Event {
        long step;
        int order;  // a start before an end of the same step
        const AppliedFault *fault;
    };
    std::vector<Event> events;
    for (const AppliedFault &fault : faults) {
        if (fault.steps_applied == 0) {
            continue;
        }
        events.push_back({fault.first_step, 0, &fault});
        events.push_back({fault.first_step + fault.steps_applied - 1, 1, &fault});
    }
    std::stable_sort(events.begin(), events.end(), [](const Event &a, const Event &b) {
        return std::tie(a.step, a.order) < std::tie(b.step, b.order);
    });
    std::string text = "step,time_s,event,fault,kind,settings\n";
    for (const Event &event : events) {
        append_shortest(text, event.step);
        text += ',';
        append_shortest(text, static_cast<double>(event.step) * 1e-3);
        text += event.order == 0 ? ",start," : ",end,";
        append_shortest(text, event.fault->index);
        text += ',' + event.fault->kind + ",\"" + event.fault->settings + "\"\n";
    }
    return text;
}

std::uint64_t fault_noise_seed(const Scenario &scenario) {
    const std::optional<std::uint64_t> &run_seed = scenario.noise.seed;
    if (!run_seed || *run_seed == 0) {
        return kDefaultFaultSeed;  // seed 0 is the compiled-in noise: the faults' fixed seed too
    }
    // A splitmix64 step of the run seed and the fixed one: another seed per run.
    std::uint64_t z = *run_seed ^ kDefaultFaultSeed;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

}  // namespace ugv_run
