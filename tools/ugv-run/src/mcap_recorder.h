// mcap_recorder.h - run.mcap: the run's records as ROS 2 topics in an MCAP
// file beside the CSV logs, written as the run goes.
//
// An observer of the run (run.h) over the writer and the topic mapping of
// tools/mcap (ugv_mcap/ugv_topics.h). The sensors go at the rates the model
// samples them, in the steps their rate groups run (counting from 0 at the
// reset: the 250 Hz group in every 4th step from the first, the 100 Hz group
// in every 10th, the 5 Hz group in every 200th): /imu and /imu/mag at 250 Hz,
// /baro/pressure and /baro/temperature at 100 Hz, /gps/fix and /gps/vel at
// 5 Hz. The truth (/odom, /tf, /joint_states), the inputs (/commands, /data)
// and /clock go with the log rows, but at most at 100 Hz: every
// truth_period_steps(every) steps, a multiple of --every, so that each of them
// has a CSV row of the same step. /origin is written once, at time 0.
// Stamps and log times are the simulated time since the reset, in ns.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

#include "run.h"
#ifndef UGV_RUN_NO_MCAP
#include "ugv_mcap/ugv_topics.h"
#include "ugv_mcap/writer.h"
#endif

namespace ugv_run {

inline constexpr const char *kMcapName = "run.mcap";

#ifdef UGV_RUN_NO_MCAP
// A build without the MCAP writer (the Windows build: no compression or CRC
// library for it): run.mcap is refused, a run never gets here with it.
class McapRecorder : public RunObserver {
public:
    McapRecorder(const std::filesystem::path &, long) {
        throw std::runtime_error("run.mcap is not in this build");
    }
    void on_start(const Scenario &, const CommandSource &, long) override {}
    void on_step(const StepRecords &) override {}
    void on_end(const RunSummary &) override {}
    void close() {}
};
#else

class McapRecorder : public RunObserver {
public:
    // The smallest multiple of `every` that is at least 10 steps (100 Hz).
    static long truth_period_steps(long every);

    // Creates the file (magic, header, every schema and channel). Throws
    // std::runtime_error.
    McapRecorder(const std::filesystem::path &file, long every);

    void on_start(const Scenario &scenario, const CommandSource &source, long total_steps) override;
    // Throws std::runtime_error when the file cannot be written (a full disk):
    // the run then fails as when a CSV log cannot be written.
    void on_step(const StepRecords &records) override;
    void on_end(const RunSummary &) override {}

    // Writes the open chunk and the summary and footer. Throws std::runtime_error.
    void close();

private:
    ugv_mcap::Writer writer_;
    ugv_mcap::TopicWriter topics_;
    long truth_period_;
};
#endif

}  // namespace ugv_run
