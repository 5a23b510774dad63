// step_topics.h - which of the run's records go out as which ROS 2 topic in
// which step: the one schedule of run.mcap (mcap_recorder.h) and the live
// Foxglove feed, so that both carry the same messages, byte for byte.
//
// Over the topic mapping of tools/mcap (ugv_mcap/ugv_topics.h). The sensors
// go at the rates the model samples them, in the steps their rate groups run
// (counting from 0 at the reset: the 250 Hz group in every 4th step from the
// first, the 100 Hz group in every 10th, the 5 Hz group in every 200th):
// /imu and /imu/mag at 250 Hz, /baro/pressure and /baro/temperature at
// 100 Hz, /gps/fix and /gps/vel at 5 Hz. The truth (/odom, /tf,
// /joint_states), the inputs (/commands, /data) and /clock go with the log
// rows, but at most at 100 Hz: every truth_period_steps(every) steps, a
// multiple of --every, so that each of them has a CSV row of the same step.
// /origin is written once, at time 0. Stamps and log times are the simulated
// time since the reset, in ns.
#pragma once

#include <cstdint>

#include "record_log.h"
#include "scenario.h"
#include "ugv_mcap/ugv_topics.h"

namespace ugv_run {

inline constexpr std::uint64_t kNsPerStep = 1'000'000;  // 1 ms steps

class StepTopics {
public:
    // The smallest multiple of `every` that is at least 10 steps (100 Hz).
    static long truth_period_steps(long every);

    StepTopics(ugv_mcap::TopicWriter &topics, long every);

    void write_start(const Scenario &scenario);  // /origin
    void write_step(const StepRecords &records);
    long truth_period() const { return truth_period_; }

private:
    ugv_mcap::TopicWriter &topics_;
    long truth_period_;
};

}  // namespace ugv_run
