// batch.cpp - forked runs of several scenarios and their combined summary.
#include "batch.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>

#include "mission/mission_checks.h"
#include "plant_library.h"
#include "platform/platform.h"
#include "run.h"
#include "staged_folder.h"

namespace ugv_run {
namespace {

// These values serve both as a child's exit status and as the status of the whole batch, because
// run_batch returns the first nonzero one it finds.
constexpr int kExitBadInput = 2;
constexpr int kExitCheckFailed = 1;
constexpr int kExitLibrary = 3;

// What a child reports through its pipe: one machine-readable line, then the
// text for the combined summary.
struct ChildResult {
    // Starts as failed, so a run whose child could not be started counts as a failure without any
    // further assignment; only a child's exit or an interruption replaces it.
    int status = kExitRunFailed;
    long steps = 0;
    double simulated_s = 0.0;
    double distance_m = 0.0;
    double wall_s = 0.0;
    std::string message;
};

// One run of the batch, in its child process: the exit status and the report.
platform::ChildReport run_child(const BatchRun &run, const BatchOptions &options) {
    RunOptions single;
    single.library = options.library;
    single.output_folder = run.output_folder;
    single.every = options.every;
    single.mcap = options.mcap;
    single.progress = false;
    single.cancel = options.cancel;
    single.signal = options.signal;
    MissionCheckObserver checks;
    // The run gets only a pointer to this observer, which is declared outside the try block so
    // that its verdict can still be read after run_scenario returns.
    single.observers.push_back(&checks);
    int status = 0;
    char line[512];
    std::string message;
    try {
        const RunSummary s = run_scenario(run.scenario, std::move(single));
        // %.17g carries enough digits for a double to come back unchanged when the parent parses
        // it.
        std::snprintf(line, sizeof line, "%ld %.17g %.17g %.17g\n", s.steps, s.simulated_s, s.distance_m,
                      s.wall_s);
        message = line;
        status = exit_status_of(s);
        // An interruption or an early end takes precedence over the mission checks: the verdict is
        // consulted only for a run that reached its normal end, and a failed one then replaces the
        // status from exit_status_of.
        if (s.interrupted) {
            std::snprintf(line, sizeof line, "interrupted by %s at t = %.3f s; logs of the %ld steps run kept",
                          signal_name(s.signal).c_str(), s.simulated_s, s.steps);
            message += line;
        } else if (!s.ended_early.empty()) {
            message += s.ended_early + "; logs of the steps run kept";
        } else if (checks.verdict().failed()) {
            status = kExitCheckFailed;
            message += "check failed: " + checks.verdict().failed_names() + "; logs kept";
        }
    } catch (const LibraryError &error) {
        status = kExitLibrary;
        message = std::string("0 0 0 0\n") + error.what();
    } catch (const OutputConflict &error) {
        status = kExitBadInput;
        message = std::string("0 0 0 0\n") + error.what();
    } catch (const RunCancelled &) {
        const int signal = options.signal != nullptr ? options.signal->load() : 0;
        // The shell convention for a process ended by a signal: SIGINT, number 2, gives 130.
        status = 128 + signal;
        message = "0 0 0 0\ninterrupted by " + signal_name(signal) + " before the first step; nothing written";
    } catch (const std::exception &error) {
        status = kExitRunFailed;
        message = std::string("0 0 0 0\n") + error.what() + "; no logs written, the folder left as it was";
    }
    return {status, message};
}

// Combines how the child ended with what it wrote. The status comes from the process itself, and a
// death by signal sets its message first, so that the child's own text does not replace it.
// Without a newline in the text the numbers stay zero.
ChildResult read_result(const platform::ChildProcesses::Ended &ended) {
    const std::string &text = ended.text;
    ChildResult result;
    if (ended.exited) {
        result.status = ended.status;
    } else {
        result.status = kExitRunFailed;
        result.message = "terminated by signal " + std::to_string(ended.signal);
    }
    const std::size_t end = text.find('\n');
    if (end != std::string::npos) {
        std::sscanf(text.c_str(), "%ld %lg %lg %lg", &result.steps, &result.simulated_s, &result.distance_m,
                    &result.wall_s);
        if (result.message.empty()) {
            result.message = text.substr(end + 1);
        }
    }
    return result;
}

// Where the platform starts a batch's child as this program again: the
// option that makes it run run `index` of the same command line.
std::vector<std::string> child_arguments(std::size_t index) {
    return {std::string(kBatchChildOption), std::to_string(index)};
}

}  // namespace

// Keeps up to options.jobs children running, gathers their results by run index, then prints
// failures and the table in the order of `runs`, whichever child ended first. Cancelling stops new
// starts, but the loop goes on until the running children have ended, so their reports are still
// collected.
int run_batch(const std::vector<BatchRun> &runs, const BatchOptions &options) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<ChildResult> results(runs.size());
    platform::ChildProcesses running;
    std::size_t next = 0;
    bool forwarded = false;  // the signal, to the children running when it came
    const auto cancelled = [&] { return options.cancel != nullptr && options.cancel->load(); };
    // Text still buffered at a fork would be copied into the child and could be printed twice.
    std::fflush(stdout);
    std::fflush(stderr);
    while ((next < runs.size() && !cancelled()) || running.running() > 0) {
        while (next < runs.size() && static_cast<int>(running.running()) < options.jobs && !cancelled()) {
            const BatchRun &run = runs[next];
            const std::string problem =
                running.start(next, [&run, &options] { return run_child(run, options); }, child_arguments(next));
            if (!problem.empty()) {
                // The status keeps its failed default, and the batch moves on to the next run.
                results[next].message = problem;
            }
            ++next;
        }
        // Sent once only, after the starting loop, which starts nothing more once cancelled.
        // SIGTERM stands in when no signal number was recorded.
        if (cancelled() && !forwarded) {
            forwarded = true;
            running.forward(options.signal != nullptr && options.signal->load() != 0 ? options.signal->load()
                                                                                     : SIGTERM);
        }
        platform::ChildProcesses::Ended ended;
        // The short timeout brings the loop round regularly, so a cancellation is noticed even
        // while no child ends.
        const platform::ChildProcesses::Wait waited = running.wait_one(std::chrono::milliseconds(20), ended);
        if (waited == platform::ChildProcesses::Wait::failed) {
            break;
        }
        if (waited == platform::ChildProcesses::Wait::ended) {
            results[ended.index] = read_result(ended);
        }
    }
    const double wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // After a cancellation `next` is the first run never started: with 5 runs and next = 3, runs 3
    // and 4 are marked here.
    for (std::size_t i = next; i < runs.size(); ++i) {
        const int signal = options.signal != nullptr ? options.signal->load() : 0;
        results[i].status = 128 + signal;
        results[i].message = "not started: interrupted by " + signal_name(signal);
    }

    int exit_status = 0;
    long total_steps = 0;
    double total_simulated = 0.0;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const ChildResult &r = results[i];
        if (r.status != 0) {
            std::fprintf(stderr, "ugv-run: %s: %s\n", runs[i].scenario.file.string().c_str(), r.message.c_str());
            // The first failure in list order decides: statuses 0, 1, 3 return 1.
            if (exit_status == 0) {
                exit_status = r.status;
            }
        }
        total_steps += r.steps;
        total_simulated += r.simulated_s;
    }
    if (!options.quiet) {
        std::printf("%-20s %-11s %12s %10s %12s  %s\n", "scenario", "status", "simulated s", "distance m",
                    "steps/s", "logs");
        for (std::size_t i = 0; i < runs.size(); ++i) {
            const ChildResult &r = results[i];
            const double rate = r.wall_s > 0.0 ? static_cast<double>(r.steps) / r.wall_s : 0.0;
            // A child killed by a signal carries kExitRunFailed and so shows as "failed";
            // "interrupted" is for runs that reported 128 plus a signal number.
            const char *status = r.status == 0                ? "ok"
                                 : r.status == kExitEndedEarly ? "ended early"
                                 : r.status > 128              ? "interrupted"
                                                               : "failed";
            std::printf("%-20s %-11s %12.3f %10.2f %12.0f  %s/\n", runs[i].scenario.name.c_str(), status,
                        r.simulated_s, r.distance_m, rate,
                        runs[i].output_folder.string().c_str());
        }
        // Divides by the batch's own elapsed time, not the sum of the children's, so parallel runs
        // raise it: two runs of 1000 steps finished within 2 s give 1000 steps/s.
        const double rate = wall_s > 0.0 ? static_cast<double>(total_steps) / wall_s : 0.0;
        std::printf("batch        %zu scenarios, %d at a time: %.3f s simulated in %.2f s wall clock, "
                    "%.0f steps/s, %.1f x real time\n",
                    runs.size(), options.jobs, total_simulated, wall_s, rate, rate * UGV_STEP_SIZE_S);
    }
    return exit_status;
}

// Child side where the program is started again instead of forked. `index` refers to the parent's
// list, so the same command line must yield the same runs in the same order; at() throws if it is
// out of range.
int run_batch_child(const std::vector<BatchRun> &runs, const BatchOptions &options, std::size_t index) {
    const platform::ChildReport report = run_child(runs.at(index), options);
    platform::report_to_parent(report);
    return report.status;
}

}  // namespace ugv_run
