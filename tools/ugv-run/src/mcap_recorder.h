// mcap_recorder.h - run.mcap: the run's records as ROS 2 topics in an MCAP
// file beside the CSV logs, written as the run goes.
//
// An observer of the run (run.h) over the writer and the topic mapping of
// tools/mcap (ugv_mcap/ugv_topics.h), with the schedule of step_topics.h
// (which topic in which step) that the live Foxglove feed shares: the
// sensors at their rates, the truth, inputs and /clock with the log rows up
// to 100 Hz, /origin once at time 0.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

#include "run.h"
#ifndef UGV_RUN_NO_MCAP
#include "step_topics.h"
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
    static long truth_period_steps(long every) { return StepTopics::truth_period_steps(every); }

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
    StepTopics steps_;
};
#endif

}  // namespace ugv_run
