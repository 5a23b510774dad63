// view_cli.h - ugv-run's view options and the two ways to use them: a live
// view of the run (--view PORT) and the replay of a saved run folder
// (--replay RUN_DIR --view PORT). The plug-in over them is view_plugin()
// (plugin.h).
#pragma once

#include <atomic>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>

#include <CLI/CLI.hpp>

#include "pacer.h"
#include "run.h"
#include "view_server.h"

namespace ugv_view {

struct ViewCommandLine {
    ListenOptions listen;
    double speed = 1.0;
    double wait_s = std::numeric_limits<double>::infinity();
    bool exit_with_run = false;
    std::string replay_folder;
    CLI::Option *view_option = nullptr;
    CLI::Option *replay_option = nullptr;
    // --foxglove (foxglove_feed.h), set when its plug-in registers it: --speed
    // paces a run with the view, the Foxglove feed or both.
    CLI::Option *feed_option = nullptr;

    // Registers --view, --view-bind, --view-host, --speed, --view-wait,
    // --view-exit, --replay.
    void add_to(CLI::App &app);
};

// The view plug-in's options as the command line set them (the Foxglove feed
// shares --speed, and leaves the pacing to the view when both are asked for).
ViewCommandLine &view_command_line();

// Watches a run: waits for the first page, paces the steps, publishes frames.
// When the run is over it goes on serving the whole run until `cancel` is set
// (unless --view-exit): its destructor waits for that, so a front end keeps it
// alive as long as it should serve.
class LiveView final : public ugv_run::RunObserver {
public:
    LiveView(const ViewCommandLine &options, const std::atomic<bool> *cancel);
    ~LiveView() override;

    void on_start(const ugv_run::Scenario &scenario, const ugv_run::CommandSource &source, long total_steps) override;
    void on_step(const ugv_run::StepRecords &records) override;
    void on_end(const ugv_run::RunSummary &summary) override;

private:
    ViewServer server_;
    const std::atomic<bool> *cancel_;
    double wait_s_;
    bool exit_with_run_;
    const ugv_run::CommandSource *source_ = nullptr;
    const ugv_run::StepRecords *last_records_ = nullptr;
    bool ended_ = false;
    Pacer pacer_;
    Clock::time_point last_publish_, rate_wall_;
    double rate_time_s_ = 0.0, realtime_factor_ = 0.0;
};

// Serves a saved run folder (its logs and scenario.toml) until `cancel` is
// set. Returns the exit status: 0, or 2 when the folder cannot be read.
int serve_replay(const ViewCommandLine &options, const std::atomic<bool> *cancel);

}  // namespace ugv_view
