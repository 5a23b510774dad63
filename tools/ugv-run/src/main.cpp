// main.cpp - ugv-run SCENARIO... [options]: runs scenarios through the vehicle
// library and writes decoded CSV logs and a summary; several scenarios run in
// parallel processes with --jobs. The plug-ins (plugin.h) add an outside
// autopilot as the command source and the live view.
//
// Exit status: 0 success (every check held), 1 a check of the scenario's
// [checks] failed (the logs are kept and the summary names the check and its
// figure) or the run failed (output could not be written), 2 bad input
// (scenario, terrain grid, options, an output folder that holds what a run
// must not replace), 3 the vehicle library cannot be loaded or lacks an entry
// point, 4 the MAVLink autopilot or ArduPilot went away, stopped answering or
// restarted, 128 + the signal's number (130 SIGINT, 143 SIGTERM, 129 SIGHUP)
// when a signal stopped the run; in those last two cases the logs of the
// steps run are kept.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "batch.h"
#include "junit_report.h"
#include "mission/mission_checks.h"
#include "mission/mission_file.h"
#include "plant_library.h"
#include "platform/platform.h"
#include "plugin.h"
#include "run.h"
#include "scenario.h"
#include "faults/fault_support.h"
#include "staged_folder.h"
#include "summary_json.h"

#ifndef UGV_RUN_VERSION
#define UGV_RUN_VERSION "unknown"
#endif

namespace {

using ugv_run::kExitEndedEarly;
using ugv_run::kExitRunFailed;
constexpr int kExitCheckFailed = 1;
constexpr int kExitBadInput = 2;
constexpr int kExitLibrary = 3;

std::atomic<bool> g_cancel{false};
std::atomic<int> g_signal{0};  // the first signal that set g_cancel

extern "C" void on_signal(int signal) {
    int none = 0;
    g_signal.compare_exchange_strong(none, signal);
    g_cancel.store(true);
}

// From here on Ctrl-C, SIGTERM and SIGHUP (a closed terminal) set g_cancel,
// which the runs and the view poll: a run stops after its current step and
// keeps what it simulated. (Windows: Ctrl-C and Ctrl-Break.)
const std::atomic<bool> *catch_interrupts() {
    static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");
    ugv_run::platform::catch_interrupts(on_signal);
    return &g_cancel;
}

// The plug-ins this build has, in the order of their options in --help. A
// build without the plug-ins (Windows) has stand-ins that refuse their
// options (unavailable_plugins.cpp).
std::vector<ugv_run::Plugin *> plugins() {
    return {
        &ugv_run::mavlink_plugin(),
        &ugv_run::ardupilot_plugin(),
        &ugv_run::autopilot_plugin(),
#if defined(UGV_RUN_HAS_VIEW) || defined(UGV_RUN_NO_PLUGINS)
        &ugv_run::view_plugin(),
        &ugv_run::foxglove_plugin(),
#endif
    };
}

// What a build may lack beside the plug-ins: run.mcap (the MCAP writer's
// compression and CRC libraries) and --junit (the XML library).
#ifdef UGV_RUN_NO_MCAP
constexpr bool kHasMcap = false;
#else
constexpr bool kHasMcap = true;
#endif
#ifdef UGV_RUN_NO_JUNIT
constexpr bool kHasJunit = false;
#else
constexpr bool kHasJunit = true;
#endif
constexpr const char *kNotInThisBuild = "not in this build";

// The host's own options: what to run, where the logs go, how it is reported.
struct HostOptions {
    std::vector<std::string> scenario_paths;
    int jobs = 1;
    std::string library_path;
    std::string output_folder;
    long every = 10;
    double duration = 0.0;
    CLI::Option *duration_option = nullptr;
    bool realtime = false;
    bool quiet = false;
    bool no_progress = false;
    std::string summary_json_path;
    std::string junit_path;
    bool check_only = false;
    bool mcap = kHasMcap;
    long batch_child = -1;  // a batch's child started again: the run it runs

    void add_to(CLI::App &app) {
        app.add_option("SCENARIO", scenario_paths, "scenario file (TOML); several run as a batch");
        app.add_option("--jobs,-j", jobs, "with several scenarios: how many run at once, each in its own process")
            ->default_val(1)
            ->check(CLI::Range(1, 1024));
        app.add_option("--library", library_path, ugv_run::library_option_help());
        app.add_option("--out", output_folder,
                       "the run folder: CSV logs, run.mcap, scenario copy (default: runs/<scenario file name>), "
                       "put in place whole at the end of the run; with several scenarios, the folder that holds "
                       "one folder per scenario");
        app.add_option("--every", every, "write one log row every N steps of 1 ms")
            ->default_val(10)
            ->check(CLI::Range(1L, 1000000000L));
        duration_option = app.add_option("--duration", duration, "override the scenario's duration, s");
        app.add_flag("--realtime", realtime, "pace the steps to the wall clock");
        app.add_flag("--quiet,-q", quiet, "print no summary");
        app.add_flag("--no-progress", no_progress, "never draw the progress bar");
        app.add_flag("--mcap,!--no-mcap", mcap,
                     kHasMcap ? "write run.mcap (the records as ROS 2 topics) beside the CSV logs (default: on)"
                              : "write run.mcap: not in this build");
        app.add_option("--summary-json", summary_json_path,
                       "after a run that succeeded, ended early or was interrupted, write its summary as JSON to "
                       "FILE (- for standard output, the printed summary then goes to standard error)");
        app.add_option("--junit", junit_path,
                       kHasJunit ? "write the run's verdict as a JUnit XML report to FILE: one test case per check "
                                   "(a run that failed before its checks: one failed test case naming the failure)"
                                 : "write a JUnit XML report: not in this build");
        app.add_flag("--check", check_only, "read and check the scenarios only; run nothing (exit 0 or 2)");
        if (ugv_run::platform::kChildrenStartTheProgramAgain) {
            app.add_option(ugv_run::kBatchChildOption, batch_child)->group("");  // hidden
        }
    }

    // The option asked for that this build lacks, or empty.
    std::string missing_from_build() const {
        if (!kHasMcap && mcap) {
            return "--mcap";
        }
        if (!kHasJunit && !junit_path.empty()) {
            return "--junit";
        }
        return {};
    }

    std::filesystem::path library() const {
        return library_path.empty() ? ugv_run::default_library_path() : std::filesystem::path(library_path);
    }
};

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

// The scenario as it is to run: read from its file, with --duration applied.
// Throws InputError.
ugv_run::Scenario load_for_run(const std::string &path, const HostOptions &host) {
    ugv_run::Scenario scenario = ugv_run::load_scenario(path);
    if (host.duration_option->count() > 0) {
        if (!std::isfinite(host.duration) || !(host.duration > 0.0) || host.duration > ugv_run::kMaxDurationS) {
            throw ugv_run::InputError("--duration", 0, "", "must be a positive finite number of seconds, at most 1e9");
        }
        ugv_run::set_duration(scenario, host.duration);
    }
    return scenario;
}

// --check: reads every scenario and reports every bad one; runs nothing.
int check_scenarios(const HostOptions &host) {
    int status = 0;
    for (const std::string &path : host.scenario_paths) {
        try {
            const ugv_run::Scenario scenario = ugv_run::load_scenario(path);
            if (scenario.autopilot && scenario.autopilot->mission) {
                const ugv_run::Mission mission = ugv_run::read_mission_file(*scenario.autopilot->mission);
                // What the run would refuse before it starts: an item that
                // autopilot cannot fly, a place far from the scenario's origin.
                if (!scenario.autopilot->kind.empty()) {
                    ugv_run::check_mission(mission,
                                           scenario.autopilot->kind == "px4" ? ugv_run::AutopilotKind::px4
                                                                             : ugv_run::AutopilotKind::ardupilot,
                                           scenario.origin, ugv_run::kMaxMissionDistanceM);
                }
            }
            if (!host.quiet) {
                std::printf("%s: ok\n", path.c_str());
            }
        } catch (const ugv_run::InputError &error) {
            report_input_error(error);
            status = kExitBadInput;
        }
    }
    return status;
}

// Several scenarios: every file is read and checked before any run starts, so
// bad input stops the batch with nothing written.
int run_batch_of(const HostOptions &host) {
    std::vector<ugv_run::BatchRun> runs;
    std::map<std::filesystem::path, std::string> folders;
    try {
        for (const std::string &path : host.scenario_paths) {
            ugv_run::BatchRun run;
            run.scenario = load_for_run(path, host);
            if (run.scenario.autopilot) {
                throw ugv_run::InputError(path, run.scenario.autopilot->line, "autopilot",
                                          "a scenario with an autopilot runs alone (one autopilot drives one "
                                          "vehicle): start one ugv-run for it");
            }
            const std::filesystem::path stem = std::filesystem::path(path).stem();
            run.output_folder = (host.output_folder.empty() ? std::filesystem::path("runs")
                                                            : std::filesystem::path(host.output_folder)) /
                                stem;
            const auto [existing, added] = folders.emplace(run.output_folder, path);
            if (!added) {
                throw ugv_run::InputError(path, 0, "",
                                          "writes into the same folder " + run.output_folder.string() + " as " +
                                              existing->second + "; rename one of them");
            }
            ugv_run::check_faults_carried(run.scenario, *ugv_run::make_command_source(run.scenario));
            runs.push_back(std::move(run));
        }
    } catch (const ugv_run::InputError &error) {
        report_input_error(error);
        return kExitBadInput;
    }
    ugv_run::BatchOptions options;
    options.library = host.library();
    options.every = host.every;
    options.mcap = host.mcap;
    options.jobs = host.jobs;
    options.quiet = host.quiet;
    options.cancel = catch_interrupts();
    options.signal = &g_signal;
    if (host.batch_child >= 0) {
        if (static_cast<std::size_t>(host.batch_child) >= runs.size()) {
            return kExitBadInput;
        }
        return ugv_run::run_batch_child(runs, options, static_cast<std::size_t>(host.batch_child));
    }
    return ugv_run::run_batch(runs, options);
}

// Where the single run's output goes, checked before anything runs; empty
// when it is fine, else the message.
std::string check_output_paths(const HostOptions &host) {
    std::error_code ignored;
    const auto check_file = [&ignored](const char *option, const std::string &path) -> std::string {
        const std::filesystem::path file(path);
        const std::filesystem::path parent = file.parent_path().empty() ? "." : file.parent_path();
        if (std::filesystem::is_directory(file, ignored) || !std::filesystem::is_directory(parent, ignored)) {
            return std::string(option) + " " + path + ": not a file in an existing folder";
        }
        return {};
    };
    if (!host.summary_json_path.empty() && host.summary_json_path != "-") {
        if (std::string problem = check_file("--summary-json", host.summary_json_path); !problem.empty()) {
            return problem;
        }
    }
    if (!host.junit_path.empty()) {
        return check_file("--junit", host.junit_path);
    }
    return {};
}

// One scenario, driven and watched by the plug-ins asked for, on the command
// line or by the scenario itself (an [autopilot] table).
int run_one(const HostOptions &host, std::vector<std::pair<ugv_run::Plugin *, CLI::Option *>> asked,
            const std::vector<std::pair<ugv_run::Plugin *, CLI::Option *>> &all) {
    const std::string &scenario_path = host.scenario_paths.front();
    ugv_run::Scenario scenario;
    try {
        scenario = load_for_run(scenario_path, host);
    } catch (const ugv_run::InputError &error) {
        report_input_error(error);
        return kExitBadInput;
    }
    for (const auto &[plugin, option] : all) {
        const bool already = std::any_of(asked.begin(), asked.end(), [&](const auto &a) { return a.first == plugin; });
        if (already || !plugin->wanted_by(scenario)) {
            continue;
        }
        for (const auto &[other, other_option] : asked) {
            if (other->is_command_source() && plugin->is_command_source()) {
                std::fprintf(stderr, "ugv-run: %s: %d: [autopilot]: the scenario's autopilot drives the vehicle; "
                             "%s cannot drive it too\n", scenario_path.c_str(), scenario.autopilot->line,
                             other_option->get_name().c_str());
                return kExitBadInput;
            }
        }
        asked.emplace_back(plugin, option);
    }

    ugv_run::RunOptions options;
    options.library = host.library();
    options.output_folder = host.output_folder.empty()
                                ? std::filesystem::path("runs") / std::filesystem::path(scenario_path).stem()
                                : std::filesystem::path(host.output_folder);
    if (const std::string problem = check_output_paths(host); !problem.empty()) {
        std::fprintf(stderr, "ugv-run: %s\n", problem.c_str());
        return kExitBadInput;
    }
    try {
        ugv_run::check_output_folder(options.output_folder);
    } catch (const ugv_run::OutputConflict &error) {
        std::fprintf(stderr, "ugv-run: %s\n", error.what());
        return kExitBadInput;
    }
    options.every = host.every;
    options.mcap = host.mcap;
    options.realtime = host.realtime;
    options.progress = !host.no_progress && ugv_run::platform::stderr_is_terminal();
    options.cancel = catch_interrupts();
    options.signal = &g_signal;

    // Destroyed last: the live view serves on after the run until Ctrl-C.
    std::vector<std::unique_ptr<ugv_run::RunObserver>> observers;
    for (const auto &[plugin, option] : asked) {
        try {
            if (std::unique_ptr<ugv_run::CommandSource> source = plugin->make_source(scenario, options.output_folder, options.cancel)) {
                options.command_source = std::move(source);
            }
            if (std::unique_ptr<ugv_run::RunObserver> observer = plugin->make_observer(options.cancel)) {
                options.observers.push_back(observer.get());
                observers.push_back(std::move(observer));
            }
        } catch (const std::exception &error) {
            std::fprintf(stderr, "ugv-run: %s: %s\n", option->get_name().c_str(), error.what());
            return kExitBadInput;
        }
    }

    try {
        ugv_run::check_faults_carried(scenario, options.command_source ? *options.command_source
                                                                       : *ugv_run::make_command_source(scenario));
    } catch (const ugv_run::InputError &error) {
        report_input_error(error);
        return kExitBadInput;
    }

    ugv_run::MissionCheckObserver checks;
    options.observers.insert(options.observers.begin(), &checks);
    // The exit status of a run that returned: a signal, then the command
    // source ending it, then a failed check.
    const auto status_of = [&checks](const ugv_run::RunSummary &summary) {
        if (summary.interrupted || !summary.ended_early.empty()) {
            return ugv_run::exit_status_of(summary);
        }
        return checks.verdict().failed() ? kExitCheckFailed : 0;
    };

    // With --junit, every way out of the run leaves a report; a report that
    // cannot be written fails the run.
    ugv_run::JunitRun junit;
    junit.scenario = scenario.name;
    junit.scenario_file = scenario.file;
    const auto write_junit = [&host, &junit](int status) {
        if (host.junit_path.empty()) {
            return status;
        }
        try {
            ugv_run::write_junit(host.junit_path, ugv_run::junit_xml(junit));
        } catch (const std::exception &error) {
            std::fprintf(stderr, "ugv-run: --junit %s: %s\n", host.junit_path.c_str(), error.what());
            return kExitRunFailed;
        }
        return status;
    };

    // The summary JSON is made ready before the run (a folder that takes no
    // file refuses the run) and written before the logs are put in place, so
    // that when it cannot be written no logs are either; it is renamed into
    // place after them.
    const std::filesystem::path out = options.output_folder;
    std::unique_ptr<ugv_run::AtomicFile> json_file;
    std::string json_text;
    try {
        if (!host.summary_json_path.empty() && host.summary_json_path != "-") {
            json_file = std::make_unique<ugv_run::AtomicFile>(host.summary_json_path);
        }
    } catch (const std::exception &error) {
        std::fprintf(stderr, "ugv-run: --summary-json: %s; nothing run\n", error.what());
        junit.failure = std::string("--summary-json: ") + error.what() + "; nothing run";
        return write_junit(kExitRunFailed);
    }
    if (!host.summary_json_path.empty()) {
        options.before_commit = [&](const ugv_run::RunSummary &summary) {
            json_text = ugv_run::summary_json(summary, status_of(summary), &checks.verdict());
            if (json_file) {
                json_file->write(json_text);
                json_file->close();
            }
        };
    }

    ugv_run::RunSummary summary;
    try {
        summary = ugv_run::run_scenario(scenario, std::move(options));
    } catch (const ugv_run::LibraryError &error) {
        std::fprintf(stderr, "ugv-run: %s\n", error.what());
        junit.failure = error.what();
        return write_junit(kExitLibrary);
    } catch (const ugv_run::OutputConflict &error) {
        std::fprintf(stderr, "ugv-run: %s\n", error.what());
        junit.failure = error.what();
        return write_junit(kExitBadInput);
    } catch (const ugv_run::RunCancelled &) {
        const int signal = g_signal.load();
        std::fprintf(stderr, "ugv-run: interrupted by %s before the first step; nothing written, %s left as it was\n",
                     ugv_run::signal_name(signal).c_str(), out.string().c_str());
        junit.failure = "interrupted by " + ugv_run::signal_name(signal) + " before the first step; nothing written";
        return write_junit(128 + signal);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "ugv-run: %s; no logs written, %s left as it was\n", error.what(),
                     out.string().c_str());
        junit.failure = std::string(error.what()) + "; no logs written";
        return write_junit(kExitRunFailed);
    }

    const ugv_run::Verdict &verdict = checks.verdict();
    const int status = status_of(summary);
    if (!summary.finished.empty() && !host.quiet) {
        std::fprintf(stderr, "ugv-run: %s after %.3f s\n", summary.finished.c_str(), summary.simulated_s);
    }
    if (!host.quiet) {
        std::FILE *stream = host.summary_json_path == "-" ? stderr : stdout;
        std::fputs(ugv_run::format_summary(summary).c_str(), stream);
        std::fputs(ugv_run::format_verdict(verdict).c_str(), stream);
    }
    if (!summary.warning.empty()) {
        std::fprintf(stderr, "ugv-run: warning: %s\n", summary.warning.c_str());
    }
    junit.command_source = summary.command_source;
    junit.wall_s = summary.wall_s;
    junit.verdict = &verdict;
    if (!host.summary_json_path.empty()) {
        try {
            if (json_file) {
                json_file->commit();
            } else {
                ugv_run::write_summary_json("-", json_text);
            }
        } catch (const std::exception &error) {
            std::fprintf(stderr, "ugv-run: logs written to %s, but not the summary: %s\n", out.string().c_str(),
                         error.what());
            junit.failure = std::string("logs written, but not the summary: ") + error.what();
            return write_junit(kExitRunFailed);
        }
    }
    if (summary.interrupted) {
        junit.failure = "interrupted by " + ugv_run::signal_name(summary.signal) + " after " +
                        std::to_string(summary.steps) + " steps";
        std::fprintf(stderr, "ugv-run: interrupted by %s at t = %.3f s; logs of the %ld steps run kept in %s\n",
                     ugv_run::signal_name(summary.signal).c_str(), summary.simulated_s, summary.steps,
                     out.string().c_str());
    } else if (status == kExitEndedEarly) {
        junit.failure = "the run ended early after " + std::to_string(summary.steps) + " steps: " +
                        summary.ended_early;
        std::fprintf(stderr, "ugv-run: %s; logs of the %ld steps run kept\n", summary.ended_early.c_str(),
                     summary.steps);
    } else if (status == kExitCheckFailed) {
        std::fprintf(stderr, "ugv-run: check failed: %s; logs kept\n", verdict.failed_names().c_str());
    }
    return write_junit(status);
}

}  // namespace

int main(int argc, char **argv) {
    CLI::App app{"Runs a vehicle scenario through the ugv-plant library and writes decoded CSV logs."};
    // Options are --name on every platform: a path such as /data/a.toml is a
    // scenario, not a Windows-style /option.
    app.allow_windows_style_options(false);
    HostOptions host;
    host.add_to(app);
    std::vector<std::pair<ugv_run::Plugin *, CLI::Option *>> all;  // each plug-in and the option that asks for it
    for (ugv_run::Plugin *plugin : plugins()) {
        CLI::Option *option = plugin->add_options(app);
        for (const auto &[other, other_option] : all) {
            if (plugin->is_command_source() && other->is_command_source()) {
                option->excludes(other_option);  // one source drives the vehicle
            }
        }
        all.emplace_back(plugin, option);
    }
    app.set_version_flag("--version", "ugv-run " UGV_RUN_VERSION);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &error) {
        const int status = app.exit(error);
        return status == 0 ? 0 : kExitBadInput;
    }
    if (const std::string missing = host.missing_from_build(); !missing.empty()) {
        std::fprintf(stderr, "ugv-run: %s: %s\n", missing.c_str(), kNotInThisBuild);
        return kExitBadInput;
    }

    for (const auto &[plugin, option] : all) {
        if (plugin->replaces_run()) {
            return plugin->serve_instead(host.scenario_paths, catch_interrupts());
        }
    }
    std::vector<std::pair<ugv_run::Plugin *, CLI::Option *>> asked;
    for (const auto &[plugin, option] : all) {
        if (option->count() == 0) {
            continue;
        }
        if (const std::string problem = plugin->validate(host.scenario_paths.size()); !problem.empty()) {
            std::fprintf(stderr, "ugv-run: %s: %s\n", option->get_name().c_str(), problem.c_str());
            return kExitBadInput;
        }
        asked.emplace_back(plugin, option);
    }
    if (host.scenario_paths.empty()) {
        std::fprintf(stderr, "ugv-run: SCENARIO is required\nRun with --help for more information.\n");
        return kExitBadInput;
    }
    if (host.check_only) {
        return check_scenarios(host);
    }
    if (host.scenario_paths.size() > 1) {
        if (!host.summary_json_path.empty() || !host.junit_path.empty()) {
            std::fprintf(stderr, "ugv-run: %s: one scenario at a time\n",
                         host.summary_json_path.empty() ? "--junit" : "--summary-json");
            return kExitBadInput;
        }
        return run_batch_of(host);
    }
    return run_one(host, asked, all);
}
