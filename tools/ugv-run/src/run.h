// run.h - one scenario, one library, one output folder.
//
// run_scenario is self-contained: it loads the library, runs the scenario from
// reset to the end (or to the step a signal or the command source stopped it
// at) and writes the logs of that run into one folder, all or nothing: they
// are written into a staging folder put in place with one rename at the end
// (staged_folder.h). A batch front end calls it once per scenario (in a process of its
// own, since a loaded library holds one model) and combines the summaries.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "command_source.h"
#include "faults/fault_events.h"
#include "record_log.h"
#include "scenario.h"

namespace ugv_run {

struct RunSummary;

// Watches a run as it goes (the live view): told of the start, of every step
// and of the end. Whatever the command source, the observer sees the same
// records the logs are made of. It may hold the run (pause it, pace it) by
// taking its time in on_start and on_step; it must not throw, unless it
// writes part of the run's output (run.mcap) and cannot: its
// std::runtime_error then fails the run as a log that cannot be written does.
class RunObserver {
public:
    virtual ~RunObserver() = default;
    // Before the first step, after the reset; `source` drives the run.
    virtual void on_start(const Scenario &scenario, const CommandSource &source, long total_steps) = 0;
    // After step `records.step`: its inputs, the three records copied out after
    // it and every field the host derives from them (StepRecords). The same
    // object is passed every step and stays valid until on_end returns.
    virtual void on_step(const StepRecords &records) = 0;
    // After the last step run (also of a run ended early or interrupted), once
    // the logs are complete, before the run folder is put in place.
    virtual void on_end(const RunSummary &summary) = 0;
};

struct RunOptions {
    std::filesystem::path library;       // the vehicle library to dlopen
    std::filesystem::path output_folder; // where the CSV logs go
    long every = 10;                     // one log row every this many steps
    bool mcap = true;                    // write run.mcap beside the CSV logs
    bool realtime = false;               // pace the steps to the wall clock
    bool progress = false;               // draw a progress bar on standard error
    // Replaces the scenario's own command source when set (an outside autopilot).
    std::unique_ptr<CommandSource> command_source;
    // Set from a signal handler to stop the run after the current step; the
    // steps run are kept. `signal` holds the number of the signal that set it.
    const std::atomic<bool> *cancel = nullptr;
    const std::atomic<int> *signal = nullptr;
    // Called with the complete summary once every file of the run is written,
    // just before the run folder is put in place (the summary JSON is written
    // then, so that a summary that cannot be written leaves no logs either);
    // what it throws fails the run.
    std::function<void(const RunSummary &)> before_commit;
    // Told of every step, in this order (not owned).
    std::vector<RunObserver *> observers;
};

struct RunSummary {
    std::string scenario;                // name
    std::filesystem::path scenario_file;
    std::string command_source;
    std::string terrain;
    long steps = 0;
    double simulated_s = 0.0;
    double distance_m = 0.0;             // horizontal path length of the true position
    double final_north_m = 0.0, final_east_m = 0.0, final_down_m = 0.0;
    double final_roll_deg = 0.0, final_pitch_deg = 0.0, final_heading_deg = 0.0;
    double final_speed_m_s = 0.0;
    double mean_gps_horizontal_error_m = 0.0;
    double max_gps_horizontal_error_m = 0.0;
    double mean_gps_vertical_error_m = 0.0;  // mean of the magnitudes
    double wall_s = 0.0;
    double steps_per_second = 0.0;
    double realtime_factor = 0.0;
    std::filesystem::path output_folder;
    std::filesystem::path library;       // the vehicle library the run loaded
    // The noise of the run: the run seed (none when [noise.seeds] gave the
    // channel seeds), the twenty channel seeds and the level written before
    // the reset; seeds and level are empty with a library without the noise
    // settings (its compiled-in noise, run seed 0).
    std::optional<std::uint64_t> noise_seed;
    std::vector<double> noise_seeds;
    std::optional<double> noise_level;
    std::vector<AppliedFault> faults;    // the scenario's faults and the steps each was active
    std::vector<std::filesystem::path> files;
    long rows = 0;
    long every = 0;
    std::string ended_early;             // why the command source ended the run early; empty when it ran through
    std::string finished;                // why the command source ended the run normally before its duration; else empty
    std::optional<AutopilotReport> autopilot;  // an autopilot the run started
    std::string source_report;           // the command source's own line
    bool interrupted = false;            // a signal stopped the run after `steps` steps
    int signal = 0;                      // that signal's number, when known
    std::string warning;                 // something that went wrong after the logs were in place
};

// Exit statuses of a run.
inline constexpr int kExitRunFailed = 1;
inline constexpr int kExitEndedEarly = 4;
// 0 ran through, 4 ended early by its command source, 128 + the signal's
// number when interrupted (130 SIGINT, 143 SIGTERM, 129 SIGHUP).
int exit_status_of(const RunSummary &summary);
// "SIGINT", "SIGTERM", "SIGHUP", else "signal N".
std::string signal_name(int signal);

class RunCancelled : public std::runtime_error {
public:
    RunCancelled() : std::runtime_error("run cancelled") {}
};

// Runs `call` into an outside autopilot's link for a command source: the
// link's error of kind `cancelled` (Ctrl-C during a wait) cancels the run, any
// other error of the link ends the source with the message after `link_name`.
template <class LinkError, class Call>
void call_link(const char *link_name, Call &&call) {
    try {
        call();
    } catch (const LinkError &error) {
        if (error.kind() == LinkError::Kind::cancelled) {
            throw RunCancelled();
        }
        throw CommandSourceEnded(std::string(link_name) + ": " + error.what());
    }
}

// Throws LibraryError, OutputConflict (the output folder holds what a run
// must not replace; nothing run) or std::runtime_error (output); on any of
// them the output folder is left as it was. A run stopped by `cancel` returns
// normally, with `interrupted` set and its logs kept.
RunSummary run_scenario(const Scenario &scenario, RunOptions options);

// The summary as printed at the end of a run, and its noise line alone.
std::string format_summary(const RunSummary &summary);
std::string format_noise(const RunSummary &summary);

}  // namespace ugv_run
