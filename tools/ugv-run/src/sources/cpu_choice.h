// cpu_choice.h - the --ardupilot-cpu / --mavlink-cpu / --autopilot-cpu choice
// of the command sources: where ugv-run runs, with the autopilot beside it
// (ugv_link/placement.h).
#pragma once

#include <cstdio>
#include <stdexcept>
#include <string>

#include <CLI/CLI.hpp>

#include "ugv_link/placement.h"

namespace ugv_run {

// auto, off, or a CPU list.
inline CLI::Validator cpu_choice_validator() {
    return CLI::Validator(
        [](std::string &value) -> std::string {
            if (value == "auto" || value == "off") {
                return {};
            }
            try {
                ugv_link::parse_cpu_list(value);
            } catch (const std::invalid_argument &error) {
                return std::string(error.what()) + ", auto or off";
            }
            return {};
        },
        "auto|off|CPUS");
}

// The CPUs for `choice`: auto claims `count` free CPUs of the allowed set from
// its element `hint` on (empty, with a note, when none are free); off: none;
// a list: those CPUs.
inline ugv_link::CpuClaim claim_cpus(const std::string &choice, std::size_t count, unsigned hint) {
    if (choice == "off") {
        return {};
    }
    if (choice != "auto") {
        return ugv_link::CpuClaim::of(ugv_link::parse_cpu_list(choice));
    }
    ugv_link::CpuClaim claim = ugv_link::CpuClaim::take(count, hint);
    if (claim.empty()) {
        std::fprintf(stderr, "ugv-run: every allowed CPU is held by another run (%s): running unpinned\n",
                     ugv_link::cpu_lock_folder().c_str());
    }
    return claim;
}

// Pins ugv-run's thread to the claimed CPUs (nothing when the claim is
// empty), saying so as `link` with `peer` beside it; a claim the kernel
// refuses is given up, and the run goes unpinned.
inline void run_on_claimed_cpus(ugv_link::CpuClaim &claim, const char *link, const char *peer) {
    if (claim.empty()) {
        return;
    }
    std::string error;
    if (ugv_link::pin_to(claim.cpus(), 0, &error)) {
        std::fprintf(stderr, "ugv-run: %s: on CPU %s, with %s beside it\n", link,
                     ugv_link::cpu_list_text(claim.cpus()).c_str(), peer);
    } else {
        std::fprintf(stderr, "ugv-run: %s: %s; running unpinned\n", link, error.c_str());
        claim = ugv_link::CpuClaim();
    }
}

// Where the run ran, for the summary: "CPU 3,4" or "unpinned".
inline std::string placement_text(const ugv_link::CpuClaim &claim) {
    return claim.empty() ? std::string("unpinned") : "CPU " + ugv_link::cpu_list_text(claim.cpus());
}

}  // namespace ugv_run
