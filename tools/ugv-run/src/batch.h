// batch.h - several scenarios at once, each in a process of its own.
//
// A loaded vehicle library holds one model, so every scenario runs in a
// child process that loads the library itself and writes its logs into its
// own folder; the parent keeps at most `jobs` children running and prints one
// combined summary. The child is a fork (POSIX) or, where a process cannot
// fork (Windows), this program started again with the same command line and
// kBatchChildOption naming the run (platform/platform.h).
#pragma once

#include <atomic>
#include <cstddef>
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
    bool mcap = true;
    int jobs = 1;
    bool quiet = false;
    // Set by a signal: the running children are sent the same signal (they
    // stop after their current step and keep their logs), no new one starts.
    const std::atomic<bool> *cancel = nullptr;
    const std::atomic<int> *signal = nullptr;
};

// Runs every scenario; returns 0 when all succeeded, otherwise the exit status
// of the first run that did not (1 run failed or a check of its [checks]
// failed, 2 its folder holds what a run must not replace, 3 library, 128 + the
// signal's number interrupted, 4 ended early).
int run_batch(const std::vector<BatchRun> &runs, const BatchOptions &options);

// The hidden option of a child started again: --batch-child INDEX.
inline constexpr const char *kBatchChildOption = "--batch-child";
// In such a child: runs `runs[index]`, hands its report to the parent and
// returns the child's exit status.
int run_batch_child(const std::vector<BatchRun> &runs, const BatchOptions &options, std::size_t index);

}  // namespace ugv_run
