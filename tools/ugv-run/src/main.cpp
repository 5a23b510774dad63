// main.cpp - ugv-run SCENARIO... [options]: runs scenarios through the vehicle
// library and writes decoded CSV logs and a summary; several scenarios run in
// parallel processes with --jobs.
//
// Exit status: 0 success, 1 the run failed (output could not be written,
// interrupted), 2 bad input (scenario, terrain grid, options), 3 the vehicle
// library cannot be loaded or lacks an entry point, 4 the MAVLink autopilot
// or ArduPilot went away, stopped answering or restarted (the logs of the steps
// run are kept).
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <map>
#include <vector>

#include <CLI/CLI.hpp>

#include "ardupilot_source.h"
#include "batch.h"
#include "mavlink_source.h"
#include "plant_library.h"
#include "run.h"
#include "scenario.h"
#include "summary_json.h"
#ifdef UGV_RUN_HAS_VIEW
#include "view_cli.h"
#endif

#ifndef UGV_RUN_VERSION
#define UGV_RUN_VERSION "unknown"
#endif

namespace {

constexpr int kExitRunFailed = 1;
constexpr int kExitBadInput = 2;
constexpr int kExitLibrary = 3;
constexpr int kExitEndedEarly = 4;

std::atomic<bool> g_cancel{false};

extern "C" void on_signal(int) { g_cancel.store(true); }

void report_input_error(const ugv_run::InputError &error) {
    std::string where = error.file().string();
    if (error.line() > 0) {
        where += ":" + std::to_string(error.line());
    }
    if (!error.key().empty()) {
        where += ": " + error.key();
    }
    std::fprintf(stderr, "ugv-run: %s: %s\n", where.c_str(), error.what());
}

// Several scenarios: every file is read and checked before any run starts, so
// bad input stops the batch with nothing written.
int run_batch_of(const std::vector<std::string> &paths, bool override_duration, double duration,
                 const std::string &library_path, const std::string &output_folder, long every, int jobs,
                 bool quiet) {
    std::vector<ugv_run::BatchRun> runs;
    std::map<std::filesystem::path, std::string> folders;
    try {
        for (const std::string &path : paths) {
            ugv_run::BatchRun run;
            run.scenario = ugv_run::load_scenario(path);
            if (override_duration) {
                if (!std::isfinite(duration) || !(duration > 0.0) || duration > ugv_run::kMaxDurationS) {
                    throw ugv_run::InputError("--duration", 0, "",
                                              "must be a positive finite number of seconds, at most 1e9");
                }
                run.scenario.duration_s = duration;
            }
            const std::filesystem::path stem = std::filesystem::path(path).stem();
            run.output_folder = (output_folder.empty() ? std::filesystem::path("runs")
                                                       : std::filesystem::path(output_folder)) /
                                stem;
            const auto [existing, added] = folders.emplace(run.output_folder, path);
            if (!added) {
                throw ugv_run::InputError(path, 0, "",
                                          "writes into the same folder " + run.output_folder.string() + " as " +
                                              existing->second + "; rename one of them");
            }
            runs.push_back(std::move(run));
        }
    } catch (const ugv_run::InputError &error) {
        report_input_error(error);
        return kExitBadInput;
    }
    ugv_run::BatchOptions options;
    options.library = library_path.empty() ? ugv_run::default_library_path() : std::filesystem::path(library_path);
    options.every = every;
    options.jobs = jobs;
    options.quiet = quiet;
    options.cancel = &g_cancel;
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    return ugv_run::run_batch(runs, options);
}

// --check: reads every scenario and reports every bad one; runs nothing.
int check_scenarios(const std::vector<std::string> &paths, bool quiet) {
    int status = 0;
    for (const std::string &path : paths) {
        try {
            ugv_run::load_scenario(path);
            if (!quiet) {
                std::printf("%s: ok\n", path.c_str());
            }
        } catch (const ugv_run::InputError &error) {
            report_input_error(error);
            status = kExitBadInput;
        }
    }
    return status;
}

}  // namespace

int main(int argc, char **argv) {
    CLI::App app{"Runs a vehicle scenario through the ugv-plant library and writes decoded CSV logs."};
    std::vector<std::string> scenario_paths;
    int jobs = 1;
    std::string library_path;
    std::string output_folder;
    long every = 10;
    double duration = 0.0;
    bool realtime = false;
    bool quiet = false;
    bool no_progress = false;
    app.add_option("SCENARIO", scenario_paths, "scenario file (TOML); several run as a batch");
    app.add_option("--jobs,-j", jobs, "with several scenarios: how many run at once, each in its own process")
        ->default_val(1)
        ->check(CLI::Range(1, 1024));
    app.add_option("--library", library_path,
                   "vehicle library to load (default: the one in ../lib or the installation's library folder "
                   "beside the program, then the installed one)");
    app.add_option("--out", output_folder,
                   "folder for the CSV logs (default: runs/<scenario file name>); with several scenarios, "
                   "the folder that holds one folder per scenario");
    app.add_option("--every", every, "write one log row every N steps of 1 ms")
        ->default_val(10)
        ->check(CLI::Range(1L, 1000000000L));
    app.add_option("--duration", duration, "override the scenario's duration, s");
    app.add_flag("--realtime", realtime, "pace the steps to the wall clock");
    app.add_flag("--quiet,-q", quiet, "print no summary");
    app.add_flag("--no-progress", no_progress, "never draw the progress bar");
    std::string summary_json_path;
    app.add_option("--summary-json", summary_json_path,
                   "after a run that succeeded or ended early, write its summary as JSON to FILE (- for standard "
                   "output, the printed summary then goes to standard error)");
    bool check_only = false;
    app.add_flag("--check", check_only, "read and check the scenarios only; run nothing (exit 0 or 2)");
    int mavlink_port = 0;
    ugv_mavlink::MavlinkSourceOptions mavlink;
    CLI::Option *listen = app.add_option("--mavlink-listen", mavlink_port,
                                         "act as a MAVLink HIL simulator: wait for an autopilot on this TCP port "
                                         "(4560 by convention, 0: any free port)")
                              ->check(CLI::Range(0, 65535));
    app.add_option("--mavlink-bind", mavlink.link.bind_address, "numeric address to listen on")
        ->default_val("127.0.0.1")
        ->needs(listen);
    app.add_option("--mavlink-gps-rate", mavlink.rates.gps_hz, "HIL_GPS messages per second (0: none)")
        ->default_val(10.0)
        ->check(CLI::Range(0.0, 1e6))
        ->needs(listen);
    app.add_option("--mavlink-state-rate", mavlink.rates.state_hz,
                   "HIL_STATE_QUATERNION messages per second (0: none)")
        ->default_val(50.0)
        ->check(CLI::Range(0.0, 1e6))
        ->needs(listen);
    app.add_option("--mavlink-control-period", mavlink.lockstep.control_period_s,
                   "the autopilot's control period, s: each step waits for an answer to sensors younger than "
                   "this (0: learned from its HIL_ACTUATOR_CONTROLS)")
        ->default_val(0.0)
        ->check(CLI::Range(0.0, 10.0))
        ->needs(listen);
    app.add_option("--mavlink-max-control-age", mavlink.lockstep.max_control_age_s,
                   "end the run when a step's controls answer sensors older than this, s (0: 5 control periods)")
        ->default_val(0.0)
        ->check(CLI::Range(0.0, 1e6))
        ->needs(listen);
    app.add_option("--mavlink-idle-speed", mavlink.lockstep.idle_speed,
                   "times real time while the autopilot sends no controls (booting, disarmed; 0: unpaced)")
        ->default_val(1.0)
        ->check(CLI::Range(0.0, 1e6))
        ->needs(listen);
    app.add_option("--mavlink-timeout", mavlink.link.timeout_s,
                   "seconds to wait for the connection, the HEARTBEAT and each answer")
        ->default_val(10.0)
        ->check(CLI::Range(1e-3, 1e6))
        ->needs(listen);
    ugv_ardupilot::ArduPilotCli ardupilot;
    ugv_ardupilot::add_ardupilot_options(app, ardupilot);
    ardupilot.option->excludes(listen);
#ifdef UGV_RUN_HAS_VIEW
    ugv_view::ViewCommandLine view;  // --view, --replay and their settings
    view.add_to(app);
#endif
    app.set_version_flag("--version", "ugv-run " UGV_RUN_VERSION);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &error) {
        const int status = app.exit(error);
        return status == 0 ? 0 : kExitBadInput;
    }
#ifdef UGV_RUN_HAS_VIEW
    if (view.replay_requested()) {
        if (!scenario_paths.empty()) {
            std::fprintf(stderr, "ugv-run: --replay serves a saved run folder; it takes no SCENARIO\n");
            return kExitBadInput;
        }
        std::signal(SIGINT, on_signal);
        std::signal(SIGTERM, on_signal);
        return ugv_view::serve_replay(view, &g_cancel);
    }
    if (view.live_requested() && scenario_paths.size() > 1) {
        std::fprintf(stderr, "ugv-run: --view: one scenario at a time\n");
        return kExitBadInput;
    }
#endif
    if (scenario_paths.empty()) {
        std::fprintf(stderr, "ugv-run: SCENARIO is required\nRun with --help for more information.\n");
        return kExitBadInput;
    }

    if (check_only) {
        return check_scenarios(scenario_paths, quiet);
    }
    if (scenario_paths.size() > 1 && !summary_json_path.empty()) {
        std::fprintf(stderr, "ugv-run: --summary-json: one scenario at a time\n");
        return kExitBadInput;
    }
    if (scenario_paths.size() > 1 && (listen->count() > 0 || ardupilot.requested())) {
        std::fprintf(stderr, "ugv-run: %s: one scenario at a time (one autopilot drives one vehicle)\n",
                     listen->count() > 0 ? "--mavlink-listen" : "--ardupilot");
        return kExitBadInput;
    }
    if (scenario_paths.size() > 1) {
        return run_batch_of(scenario_paths, app.count("--duration") > 0, duration, library_path, output_folder,
                            every, jobs, quiet);
    }
    const std::string &scenario_path = scenario_paths.front();
    ugv_run::Scenario scenario;
    try {
        scenario = ugv_run::load_scenario(scenario_path);
        if (app.count("--duration") > 0) {
            if (!std::isfinite(duration) || !(duration > 0.0) || duration > ugv_run::kMaxDurationS) {
                throw ugv_run::InputError("--duration", 0, "",
                                          "must be a positive finite number of seconds, at most 1e9");
            }
            scenario.duration_s = duration;
        }
    } catch (const ugv_run::InputError &error) {
        report_input_error(error);
        return kExitBadInput;
    }

    ugv_run::RunOptions options;
    options.library = library_path.empty() ? ugv_run::default_library_path() : std::filesystem::path(library_path);
    options.output_folder = output_folder.empty()
                                ? std::filesystem::path("runs") / std::filesystem::path(scenario_path).stem()
                                : std::filesystem::path(output_folder);
    std::error_code ignored;
    if (std::filesystem::exists(options.output_folder, ignored) &&
        !std::filesystem::is_directory(options.output_folder, ignored)) {
        std::fprintf(stderr, "ugv-run: --out %s: exists and is not a folder\n", options.output_folder.c_str());
        return kExitBadInput;
    }
    if (!summary_json_path.empty() && summary_json_path != "-") {
        const std::filesystem::path json(summary_json_path);
        const std::filesystem::path parent = json.parent_path().empty() ? "." : json.parent_path();
        if (std::filesystem::is_directory(json, ignored) || !std::filesystem::is_directory(parent, ignored)) {
            std::fprintf(stderr, "ugv-run: --summary-json %s: not a file in an existing folder\n",
                         summary_json_path.c_str());
            return kExitBadInput;
        }
    }
    options.every = every;
    options.realtime = realtime;
    options.progress = !no_progress && isatty(STDERR_FILENO) == 1;
    options.cancel = &g_cancel;
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    if (listen->count() > 0) {
        mavlink.link.port = static_cast<std::uint16_t>(mavlink_port);
        mavlink.link.cancel = &g_cancel;
        try {
            options.command_source = ugv_mavlink::make_mavlink_source(mavlink);
        } catch (const ugv_mavlink::LinkError &error) {
            std::fprintf(stderr, "ugv-run: --mavlink-listen: %s\n", error.what());
            return kExitBadInput;
        }
    }
    if (ardupilot.requested()) {
        try {
            options.command_source = ugv_ardupilot::make_ardupilot_source(ardupilot.source_options(&g_cancel));
        } catch (const std::exception &error) {
            std::fprintf(stderr, "ugv-run: --ardupilot: %s\n", error.what());
            return kExitBadInput;
        }
    }

#ifdef UGV_RUN_HAS_VIEW
    // Declared before the run, so that it serves on after it until Ctrl-C.
    std::unique_ptr<ugv_view::LiveView> live_view;
    if (view.live_requested()) {
        try {
            live_view = std::make_unique<ugv_view::LiveView>(view, &g_cancel);
        } catch (const std::runtime_error &error) {
            std::fprintf(stderr, "ugv-run: --view: %s\n", error.what());
            return kExitBadInput;
        }
        options.observer = live_view.get();
    }
#endif
    try {
        const ugv_run::RunSummary summary = ugv_run::run_scenario(scenario, std::move(options));
        const int status = summary.ended_early.empty() ? 0 : kExitEndedEarly;
        if (!quiet) {
            std::fputs(ugv_run::format_summary(summary).c_str(), summary_json_path == "-" ? stderr : stdout);
        }
        if (!summary_json_path.empty()) {
            ugv_run::write_summary_json(summary_json_path, ugv_run::summary_json(summary, status));
        }
        if (status == kExitEndedEarly) {
            std::fprintf(stderr, "ugv-run: %s; logs of the %ld steps run kept\n", summary.ended_early.c_str(),
                         summary.steps);
            return kExitEndedEarly;
        }
    } catch (const ugv_run::LibraryError &error) {
        std::fprintf(stderr, "ugv-run: %s\n", error.what());
        return kExitLibrary;
    } catch (const ugv_run::RunCancelled &) {
        std::fprintf(stderr, "ugv-run: interrupted; no logs written\n");
        return kExitRunFailed;
    } catch (const std::exception &error) {
        std::fprintf(stderr, "ugv-run: %s; no logs written\n", error.what());
        return kExitRunFailed;
    }
    return 0;
}
