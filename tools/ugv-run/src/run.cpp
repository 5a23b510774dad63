// run.cpp - the host loop: settings, reset, then per step inputs, Dllstep and
// the record copies.
#include "run.h"

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <sstream>
#include <thread>

#include "faults/fault_events.h"
#include "faults/fault_injector.h"
#include "geodesy.h"
#include "mcap_recorder.h"
#include "number_text.h"
#include "plant_library.h"
#include "record_log.h"
#include "scenario_copy.h"
#include "staged_folder.h"

namespace ugv_run {
namespace {

constexpr double kDegToRad = 0.017453292519943295;

// A one-line bar on standard error, drawn only once a run has taken a second.
class ProgressBar {
public:
    // The clock for the one-second rule starts at construction, so the object is made right before
    // the loop.
    ProgressBar(bool enabled, long total) : enabled_(enabled), total_(total) {}

    // Draws nothing in the first second and then at most ten times a second, so short runs leave
    // the terminal alone. At step 30000 of 120000 the fraction is 0.25: 10 of 40 marks, 25%, 30.0
    // / 120.0 s.
    void update(long step, std::chrono::steady_clock::time_point now) {
        if (!enabled_ || now - start_ < std::chrono::seconds(1) || now - last_ < std::chrono::milliseconds(100)) {
            return;
        }
        last_ = now;
        drawn_ = true;
        const double fraction = static_cast<double>(step) / static_cast<double>(total_);
        constexpr int kWidth = 40;
        // Stays within 0 to 40 as long as the step does not exceed the total; the resize then only
        // adds dots.
        const int filled = static_cast<int>(fraction * kWidth);
        std::string bar(static_cast<std::size_t>(filled), '#');
        bar.resize(kWidth, '.');
        std::fprintf(stderr, "\r[%s] %3d%%  %.1f / %.1f s simulated", bar.c_str(),
                     static_cast<int>(fraction * 100.0), static_cast<double>(step) * UGV_STEP_SIZE_S,
                     static_cast<double>(total_) * UGV_STEP_SIZE_S);
        std::fflush(stderr);
    }

    // Erases the bar by returning to the line's start and clearing it. As a destructor it also
    // runs when an exception leaves the loop, so a message printed afterwards starts on a clean
    // line.
    ~ProgressBar() {
        if (drawn_) {
            std::fprintf(stderr, "\r\033[K");
            std::fflush(stderr);
        }
    }

private:
    bool enabled_;
    long total_;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point last_{};
};

// Relaxed order is enough, because the flag is only polled and no other data is read on the
// strength of it. A null pointer means the run cannot be cancelled this way.
bool cancelled(const std::atomic<bool> *cancel) { return cancel != nullptr && cancel->load(std::memory_order_relaxed); }

}  // namespace

// Follows the shell's convention of 128 plus the signal number, so SIGINT, number 2, gives 130. An
// interruption is tested first and wins over an early end; a source that finished normally counts
// as success.
int exit_status_of(const RunSummary &summary) {
    if (summary.interrupted) {
        return 128 + summary.signal;
    }
    return summary.ended_early.empty() ? 0 : kExitEndedEarly;
}

std::string signal_name(int signal) {
    // SIGHUP and SIGBREAK do not exist on each platform, so their cases are compiled only where
    // defined. Other numbers get a generic text, so the result is never empty.
    switch (signal) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
#ifdef SIGHUP
    case SIGHUP:
        return "SIGHUP";
#endif
#ifdef SIGBREAK
    case SIGBREAK:  // Windows: Ctrl-Break
        return "SIGBREAK";
#endif
    default:
        return "signal " + std::to_string(signal);
    }
}

// Prepares the library and the staging folder, runs the loop, then closes the files and commits
// the folder. An exception on the way skips the commit. The options are taken by value because the
// command source is moved out of them.
RunSummary run_scenario(const Scenario &scenario, RunOptions options) {
    PlantLibrary library(options.library);
    const PlantEntryPoints &api = library.api();
    const UgvPlantToolsEntryPoints *tools = library.tools();
    // Checked before the staging folder exists, so a scenario the library cannot serve fails
    // without touching any output. Without a [noise] table the missing entry points are accepted,
    // and the noise settings below are skipped.
    if (scenario.noise.given && tools == nullptr) {
        throw LibraryError("the vehicle library " + options.library.string() + " does not export the entry point \"" +
                           library.missing_setting() +
                           "\", which the scenario's [noise] table needs: run it with the tools' library "
                           "(libugv_plant_tools.so.1)");
    }
    // A source handed in by the caller takes precedence over the one the scenario describes.
    std::unique_ptr<CommandSource> source =
        options.command_source ? std::move(options.command_source) : make_command_source(scenario);
    const LocalFrame frame(scenario.origin);
    // Only a scenario with faults pays for them.
    std::optional<FaultInjector> faults;
    if (!scenario.faults.empty()) {
        faults.emplace(scenario.faults, scenario.origin, fault_noise_seed(scenario));
    }

    RunSummary summary;
    summary.scenario = scenario.name;
    summary.scenario_file = scenario.file;
    summary.command_source = source->name();
    summary.terrain = scenario.terrain->describe();
    summary.output_folder = options.output_folder;
    summary.library = options.library;
    summary.every = options.every;

    // Everything the run leaves is written here and put in place at the end.
    StagedFolder folder(options.output_folder);
    // Declared after the staging folder and so destroyed before it: when an exception unwinds the
    // run, the log files are closed before the folder object goes.
    RecordLogs logs(folder.path(), faults.has_value());
    std::unique_ptr<McapRecorder> mcap;
    std::vector<RunObserver *> observers;
    // The recorder is put ahead of the caller's observers, so it is called first at the start, at
    // each step and at the end.
    if (options.mcap) {
        mcap = std::make_unique<McapRecorder>(folder.path() / kMcapName, options.every);
        observers.push_back(mcap.get());
    }
    observers.insert(observers.end(), options.observers.begin(), options.observers.end());

    // Settings, then the reset. Every host-settable parameter is written,
    // so a run does not depend on what an earlier run left in the library.
    api.CreatModel();
    const double position[3] = {scenario.initial.north_m, scenario.initial.east_m, scenario.initial_down_m()};
    // Only the yaw can be set; the vehicle starts with zero roll and pitch. A yaw of 90 degrees is
    // passed as about 1.5708 rad.
    const double angles[3] = {0.0, 0.0, scenario.initial.yaw_deg * kDegToRad};
    api.InitPosAngState(position, angles);
    const double origin[3] = {scenario.origin.latitude_deg, scenario.origin.longitude_deg,
                              scenario.origin.altitude_m};
    api.InitGpsPos(origin);
    // Left empty when the scenario gives channel seeds, which format_noise takes as the sign to
    // name [noise.seeds] instead of a single seed.
    if (!scenario.noise.seeds_given()) {
        summary.noise_seed = scenario.noise.seed.value_or(0);
    }
    if (tools != nullptr) {
        // Without [noise]: the compiled-in seeds and level, as the host library has them.
        double seeds[UGV_NOISE_CHANNEL_COUNT];
        // All channels are first derived from the one seed, then a channel with a seed of its own
        // replaces its entry. The order matters, since value_or falls back to the derived value.
        tools->DeriveNoiseSeeds(scenario.noise.seed.value_or(0), seeds);
        for (int i = 0; i < UGV_NOISE_CHANNEL_COUNT; ++i) {
            seeds[i] = scenario.noise.channel_seeds[i].value_or(seeds[i]);
        }
        tools->SetNoiseSeeds(seeds);
        if (tools->SetNoiseLevel(scenario.noise.level.value_or(tools->DefaultNoiseLevel())) != 0) {
            throw std::runtime_error("the vehicle library refused the noise level");  // checked by the reader
        }
        // Records what was really handed to the library, and the level as the library reports it
        // back, so the summary does not rely on the request alone.
        summary.noise_seeds.assign(seeds, seeds + UGV_NOISE_CHANNEL_COUNT);
        summary.noise_level = tools->GetNoiseLevel();
    }
    // The noise, position and origin settings above have to be in place before this reset.
    api.ReInitModel();
    for (RunObserver *observer : observers) {
        observer->on_start(scenario, *source, scenario.step_count());
    }
    // Interrupted before the first step (waiting for an autopilot): nothing
    // was simulated, so nothing replaces what the output folder holds.
    source->set_run_folder(folder.path());
    // Comes after set_run_folder, so the source already knows its folder when it starts, and after
    // the observers have been told of the run.
    source->start(scenario);

    const long total = scenario.step_count();
    StepRecords records;
    StepContext context;
    // The context points into `records`, which is reused for the whole run. In update() the source
    // therefore sees the records of the step before, with that step's faults applied; before step
    // 1 they are all zero.
    context.sensors = &records.sensors;
    context.gps = &records.gps;
    context.display = &records.display;
    context.link = &records.link;
    StepInputs faulted_inputs;  // what the model gets under drive faults
    context.north_m = position[0];
    context.east_m = position[1];
    context.yaw_rad = angles[2];
    // Starts at the initial position, so the first step adds only what the vehicle really moved,
    // not its distance from the origin.
    double previous_north = position[0], previous_east = position[1];
    double gps_horizontal_sum = 0.0, gps_vertical_sum = 0.0, gps_horizontal_max = 0.0;

    ProgressBar progress(options.progress, total);
    const auto wall_start = std::chrono::steady_clock::now();
    long done = 0;  // steps run
    for (long k = 1; k <= total; ++k) {
        // A signal stops the run between two steps: every log ends on the
        // same step.
        if (cancelled(options.cancel)) {
            summary.interrupted = true;
            break;
        }
        context.step = k;
        // The time at which the step begins: 0 for step 1 and 1.0 s for step 1001. The records of
        // the same step carry its end time, k times the step size.
        context.start_time_s = static_cast<double>(k - 1) * UGV_STEP_SIZE_S;
        context.first = k == 1;
        try {
            source->update(context, records.inputs);
        } catch (const CommandSourceEnded &ended) {
            // An early end and a normal finish both leave the loop before this step is run, but
            // they fill different fields: ended_early changes the exit status, finished does not.
            summary.ended_early = ended.what();
            break;
        } catch (const CommandSourceFinished &finished) {
            summary.finished = finished.what();
            break;
        } catch (const RunCancelled &) {
            // Ctrl-C during a wait for the autopilot: this step is not run.
            summary.interrupted = true;
            break;
        }
        // Set only once the source has delivered its inputs. When update() throws at step 501, 500
        // steps count as done, matching the records left from the last full step.
        done = k;

        // The ground under the vehicle where the last record put it.
        records.terrain_down_m = scenario.terrain->down(context.north_m, context.east_m);
        // Without faults the model reads the source's inputs directly and nothing is copied. With
        // faults it reads the second set, while the logs and observers go on reading
        // records.inputs.
        const StepInputs *model_inputs = &records.inputs;
        if (faults) {
            faults->apply_to_commands(k, records.inputs, faulted_inputs);
            model_inputs = &faulted_inputs;
        }
        // The inputs and the terrain go in before Step, and the three records are copied out after
        // it. Copying earlier would pair this step's inputs with the previous step's state.
        api.InputPWMs(model_inputs->commands.data());
        api.InputTerrain(records.terrain_down_m);
        api.InCopterData(model_inputs->data.data());
        api.Step();
        api.OutputSensors(&records.sensors);
        api.OutputGps(&records.gps);
        api.OutModel3DInfo(&records.display);
        records.step = k;
        records.time_s = static_cast<double>(k) * UGV_STEP_SIZE_S;
        if (faults) {
            // On the copies: what the logs, the observers and the source read.
            faults->apply_to_records(records);
        }

        const DisplayRecord &display = records.display;
        // The double-precision position fields are used here, not the f32 ones. They feed the
        // terrain lookup of the next step as well as the distance.
        context.north_m = display.position_north_m;
        context.east_m = display.position_east_m;
        context.yaw_rad = display.yaw;
        context.velocity_north_m_s = display.velocity_north;
        context.velocity_east_m_s = display.velocity_east;
        // Adds the horizontal move of one step, so the sum follows the driven path. A vehicle that
        // returns to its start still shows the full length, and height changes do not count.
        summary.distance_m += std::hypot(context.north_m - previous_north, context.east_m - previous_east);
        previous_north = context.north_m;
        previous_east = context.east_m;

        // The derived fields, once per step, for the logs, the observers and the summary.
        records.true_altitude_m = frame.altitude(display.position_down_m);
        records.ground_speed_m_s =
            std::hypot(static_cast<double>(display.velocity_north), static_cast<double>(display.velocity_east));
        // A yaw of -1.5708 rad becomes -90 and then 270 degrees.
        records.heading_deg = heading_deg_of(display.yaw);
        // Integer units to degrees and metres: 473977420 becomes 47.397742 degrees, and an
        // altitude of 488000 mm becomes 488 m. This follows the faults, so a faulted fix shows up
        // in the decoded values and in the errors.
        records.gps_latitude_deg = records.gps.latitude_e7 * 1e-7;
        records.gps_longitude_deg = records.gps.longitude_e7 * 1e-7;
        records.gps_altitude_m = records.gps.altitude_mm * 1e-3;
        // Brings the fix into the same north/east frame as the true position, so the two can be
        // subtracted in metres. Its two results are written to the last two arguments.
        frame.to_north_east(records.gps_latitude_deg, records.gps_longitude_deg, records.gps_north_m,
                            records.gps_east_m);
        records.gps_horizontal_error_m =
            std::hypot(records.gps_north_m - context.north_m, records.gps_east_m - context.east_m);
        records.gps_vertical_error_m = records.gps_altitude_m - records.true_altitude_m;
        gps_horizontal_sum += records.gps_horizontal_error_m;
        // A NaN error (a non-finite fix) makes the maximum NaN for good, as it does the mean.
        if (!std::isnan(gps_horizontal_max) && !(records.gps_horizontal_error_m <= gps_horizontal_max)) {
            gps_horizontal_max = records.gps_horizontal_error_m;
        }
        // The absolute value keeps errors above and below from cancelling out in the mean.
        gps_vertical_sum += std::fabs(records.gps_vertical_error_m);

        // Observers are called at each step, whatever the log spacing, and only after the derived
        // fields are filled.
        for (RunObserver *observer : observers) {
            observer->on_step(records);
        }
        // With a spacing of 10 the rows are steps 10, 20 and so on; a run of 1005 steps gives 100
        // rows, the last for step 1000. The spacing must not be zero. The error sums above still
        // cover the steps between rows.
        if (k % options.every == 0) {
            logs.write(records);
        }

        if (options.realtime) {
            // Waits for an absolute time, 1.5 s after the start for step 1500, so small delays do
            // not add up. A step that is already late does not wait, which lets the run catch up.
            std::this_thread::sleep_until(wall_start + std::chrono::microseconds(k * 1000));
        }
        // True once in 1024 steps, so the clock is not read at each one.
        if ((k & 1023) == 0) {
            progress.update(k, std::chrono::steady_clock::now());
        }
    }
    // Taken right after the loop, so the speed figures leave out closing and committing the files.
    const auto wall_end = std::chrono::steady_clock::now();
    if (summary.interrupted && options.signal != nullptr) {
        summary.signal = options.signal->load();
    }
    // Thrown before the commit at the end, so the staged files do not take the place of an earlier
    // run's output.
    if (summary.interrupted && done == 0) {
        throw RunCancelled();
    }
    api.DestroyModel();
    write_scenario_copy(scenario, folder.path());
    // Closed here rather than by the destructor, so that a failed write throws and prevents the
    // commit.
    logs.close();
    if (faults) {
        summary.faults = applied_faults(scenario, faults->applied_steps());
        OutputFile events(folder.path() / kFaultEventsName);
        events.write(fault_events_csv(summary.faults));
        events.close();
    }

    // Holds the last step that was run. If the source ended before step 1 it is still all zero,
    // and so are the final values below.
    const DisplayRecord &display = records.display;
    summary.steps = done;
    summary.source_report = source->report();
    summary.autopilot = source->autopilot_report();
    summary.simulated_s = display.time_s;
    summary.final_north_m = display.position_north_m;
    summary.final_east_m = display.position_east_m;
    summary.final_down_m = display.position_down_m;
    summary.final_roll_deg = display.roll * kRadToDeg;
    summary.final_pitch_deg = display.pitch * kRadToDeg;
    summary.final_heading_deg = records.heading_deg;
    summary.final_speed_m_s = records.ground_speed_m_s;
    // Divides by the steps run, not the rows logged; the test avoids 0 / 0 when the source ended
    // at once.
    summary.mean_gps_horizontal_error_m = done > 0 ? gps_horizontal_sum / static_cast<double>(done) : 0.0;
    summary.max_gps_horizontal_error_m = gps_horizontal_max;
    summary.mean_gps_vertical_error_m = done > 0 ? gps_vertical_sum / static_cast<double>(done) : 0.0;
    summary.wall_s = std::chrono::duration<double>(wall_end - wall_start).count();
    summary.steps_per_second = summary.wall_s > 0.0 ? static_cast<double>(done) / summary.wall_s : 0.0;
    // Simulated seconds per wall-clock second: 20000 steps/s at 1 ms a step is 20 times real time.
    summary.realtime_factor = summary.steps_per_second * UGV_STEP_SIZE_S;
    for (const std::string &name : logs.names()) {
        // Lists the paths as they will be after the commit, not those in the staging folder, where
        // the files still are at this point.
        summary.files.push_back(options.output_folder / name);
    }
    if (faults) {
        summary.files.push_back(options.output_folder / kFaultEventsName);
    }
    if (mcap) {
        summary.files.push_back(options.output_folder / kMcapName);
    }
    summary.rows = logs.rows();
    // The order here matters: the summary already lists files and rows, on_end can still add to
    // the recording because the recorder is closed after it, and before_commit can still stop the
    // run from being put in place by throwing.
    for (RunObserver *observer : observers) {
        observer->on_end(summary);
    }
    if (mcap) {
        mcap->close();
    }
    if (options.before_commit) {
        options.before_commit(summary);
    }
    folder.commit();
    // Known only after the commit, so the observers and before_commit have seen the summary
    // without it.
    summary.warning = folder.warning();
    return summary;
}

// An empty level means the library had no noise entry points, so nothing was set and no seed is
// named. Otherwise seed 7 with level 0.5 reads "seed 7, level 0.5".
std::string format_noise(const RunSummary &s) {
    if (!s.noise_level) {
        return "the compiled-in seeds and level (the library has no noise settings)";
    }
    std::string text;
    if (!s.noise_seed) {
        text = "channel seeds of [noise.seeds]";
    } else if (*s.noise_seed == 0) {
        text = "seed 0 (the compiled-in seeds)";
    } else {
        text = "seed " + std::to_string(*s.noise_seed);
    }
    std::string level;
    append_shortest(level, *s.noise_level);
    return text + ", level " + level;
}

// Builds the text from the summary alone, one labelled line at a time, with labels padded to 13
// characters. Optional lines appear only when their field is set. snprintf cuts a line that would
// exceed the buffer rather than overrun it; the free-form reports go straight to the stream.
std::string format_summary(const RunSummary &s) {
    char line[4096];
    std::ostringstream out;
    std::snprintf(line, sizeof line, "scenario     %s (%s)\n", s.scenario.c_str(), s.scenario_file.string().c_str());
    out << line;
    std::snprintf(line, sizeof line, "commands     %s; terrain %s\n", s.command_source.c_str(), s.terrain.c_str());
    out << line;
    if (!s.source_report.empty()) {
        out << "link         " << s.source_report << "\n";
    }
    if (s.autopilot) {
        const AutopilotReport &a = *s.autopilot;
        std::string ports;
        for (const auto &[role, port] : a.ports) {
            ports += (ports.empty() ? "" : ", ") + role + " " + std::to_string(port);
        }
        out << "autopilot    " << (a.kind == "px4" ? "PX4" : "ArduPilot") << " instance " << a.instance << " ("
            << ports << "), working folder " << a.folder << "\n";
        out << "mission      " << a.mission << " (" << a.mission_items << " items): " << a.outcome << "\n";
    }
    // At most one of the next three lines appears for a summary from run_scenario, because each of
    // these reasons leaves its loop at once.
    if (!s.ended_early.empty()) {
        out << "ended early  after " << s.steps << " steps: " << s.ended_early << "\n";
    }
    if (!s.finished.empty()) {
        out << "finished     after " << s.steps << " steps: " << s.finished << "\n";
    }
    if (s.interrupted) {
        std::snprintf(line, sizeof line, "interrupted  at t = %.3f s (%s), after %ld steps\n", s.simulated_s,
                      signal_name(s.signal).c_str(), s.steps);
        out << line;
    }
    std::snprintf(line, sizeof line, "simulated    %.3f s (%ld steps of 1 ms)\n", s.simulated_s, s.steps);
    out << line;
    std::snprintf(line, sizeof line, "distance     %.2f m driven\n", s.distance_m);
    out << line;
    std::snprintf(line, sizeof line,
                  "final pose   north %.3f m, east %.3f m, down %.3f m, heading %.1f deg, roll %.1f deg, "
                  "pitch %.1f deg, speed %.2f m/s\n",
                  s.final_north_m, s.final_east_m, s.final_down_m, s.final_heading_deg, s.final_roll_deg,
                  s.final_pitch_deg, s.final_speed_m_s);
    out << line;
    std::snprintf(line, sizeof line, "GPS error    mean %.3f m horizontal, %.3f m vertical (against the truth)\n",
                  s.mean_gps_horizontal_error_m, s.mean_gps_vertical_error_m);
    out << line;
    out << "noise        " << format_noise(s) << "\n";
    for (const AppliedFault &f : s.faults) {
        // The index is padded to six characters to keep the 13-character label. Steps are
        // milliseconds, so step 2500 prints as 2.500 s. The applied count is printed beside the
        // range because it is a separate figure.
        std::snprintf(line, sizeof line, "fault %-6zu %s %.3f to %.3f s (steps %ld to %ld, %ld applied)%s%s\n", f.index,
                      f.kind.c_str(), static_cast<double>(f.first_step) * 1e-3, static_cast<double>(f.last_step) * 1e-3,
                      f.first_step, f.last_step, f.steps_applied, f.settings.empty() ? "" : ": ",
                      f.settings.c_str());
        out << line;
    }
    std::snprintf(line, sizeof line, "speed        %.0f steps/s, %.1f x real time (%.2f s wall clock)\n",
                  s.steps_per_second, s.realtime_factor, s.wall_s);
    out << line;
    // Only the file names are joined, since the folder is printed once in front of them.
    std::string names;
    for (const std::filesystem::path &file : s.files) {
        names += (names.empty() ? "" : ", ") + file.filename().string();
    }
    const std::string spacing = s.every == 1 ? "every step" : "one every " + std::to_string(s.every) + " steps";
    std::snprintf(line, sizeof line, "logs         %s/ (%s: %ld rows, %s)\n", s.output_folder.string().c_str(),
                  names.c_str(), s.rows, spacing.c_str());
    out << line;
    return out.str();
}

}  // namespace ugv_run
