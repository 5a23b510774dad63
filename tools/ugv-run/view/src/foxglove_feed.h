// foxglove_feed.h - ugv-run's live Foxglove feed (--foxglove PORT): the run's
// records as the ROS 2 topics of run.mcap, served over the Foxglove WebSocket
// protocol as the run goes (foxglove_server.h). The plug-in over it is
// foxglove_plugin() (plugin.h).
#pragma once

#include <atomic>
#include <limits>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "foxglove_server.h"
#include "pacer.h"
#include "run.h"
#include "step_topics.h"
#include "ugv_mcap/ugv_topics.h"

namespace ugv_view {

struct FoxgloveCommandLine {
    ListenOptions listen;
    std::vector<std::string> origins;
    double wait_s = std::numeric_limits<double>::infinity();
    CLI::Option *option = nullptr;

    // Registers --foxglove, --foxglove-bind, --foxglove-host, --foxglove-origin, --foxglove-wait.
    void add_to(CLI::App &app);
};

// Serves the feed of one run: waits for the first client (at most `wait_s`)
// and its first subscription (at most 2 s more), writes each step's topics to the subscribed clients and, unless the view
// paces the run, paces it at `speed` times real time.
class FoxgloveFeed final : public ugv_run::RunObserver {
public:
    struct Pace {
        bool pace = true;   // false: the view paces the run
        double speed = 1.0;
    };
    FoxgloveFeed(const FoxgloveCommandLine &options, Pace pace, long every, const std::atomic<bool> *cancel);

    void on_start(const ugv_run::Scenario &scenario, const ugv_run::CommandSource &source, long total_steps) override;
    void on_step(const ugv_run::StepRecords &records) override;
    void on_end(const ugv_run::RunSummary &summary) override;

private:
    FoxgloveServer server_;
    ugv_mcap::TopicWriter topics_;
    ugv_run::StepTopics steps_;
    const std::atomic<bool> *cancel_;
    double wait_s_;
    Pace pace_;
    Pacer pacer_;
};

}  // namespace ugv_view
