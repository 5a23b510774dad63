// batch.h - several scenarios at once, each in a process of its own.
//
// A loaded vehicle library holds one model, so every scenario runs in a
// forked child that loads the library itself and writes its logs into its own
// folder; the parent keeps at most `jobs` children running and prints one
// combined summary.
#pragma once

#include <atomic>
#include <filesystem>
#include <vector>

#include "scenario.h"

namespace ugv_run {

struct BatchRun {
    Scenario scenario;
    std::filesystem::path output_folder;
};

struct BatchOptions {
    std::filesystem::path library;
    long every = 10;
    int jobs = 1;
    bool quiet = false;
    const std::atomic<bool> *cancel = nullptr;
};

// Runs every scenario; returns 0 when all succeeded, otherwise the exit status
// of the first failed run (1 run failed or a check of its [checks] failed,
// 3 library).
int run_batch(const std::vector<BatchRun> &runs, const BatchOptions &options);

}  // namespace ugv_run
