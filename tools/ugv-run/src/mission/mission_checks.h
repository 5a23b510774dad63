// mission_checks.h - the verdict of a run: the scenario's [checks] judged
// against the true track, the planned route and what an outside autopilot
// reported.
//
// The truth is the display record's position after every step (north, east,
// m, about the scenario origin). The checker keeps a few seconds of it and
// judges each step one second late, so that a mission start, a completion or
// a position estimate the ground station hears up to a second after the fact
// still counts at its own time; memory does not grow with the run.
#pragma once

#include <array>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "geodesy.h"
#include "mission/autopilot_observations.h"
#include "run.h"
#include "scenario.h"

namespace ugv_run {

// One check, as the summary, the JSON and the JUnit report give it. The names
// are stable: waypoints, mission_complete, path_deviation,
// max_estimate_error, mean_estimate_error, failsafe.
struct CheckResult {
    std::string name;
    std::string key;          // the [checks] key that sets its limit
    bool applicable = true;   // false: the run has nothing this check can judge
    bool passed = false;      // meaningful only when applicable
    double figure = std::numeric_limits<double>::quiet_NaN();  // what was found; NaN: nothing to measure
    double limit = std::numeric_limits<double>::quiet_NaN();   // NaN: no number bounds it
    std::string unit;         // "m", "s", "count"
    std::string message;      // one line saying what was found
};

struct Verdict {
    std::vector<CheckResult> checks;  // empty: no check was on (or the run did not get to them)
    std::string not_checked;          // why the checks were not judged (the run ended early); else empty
    // Some check applied and did not hold.
    bool failed() const;
    // The names of the failed checks, comma-separated.
    std::string failed_names() const;
};

// The checks of one run, fed step by step.
class MissionChecker {
public:
    // `autopilot`: the run flies an outside autopilot's mission (its
    // observations are handed to add() and finish()); else the route is the
    // built-in driver's and the checks are on only with a [checks] table.
    MissionChecker(const CheckSettings &settings, const Origin &origin, bool autopilot);

    // Whether any check is on; add() and finish() do nothing otherwise.
    bool active() const { return active_; }

    // The true position after a step at `time_s` (times increasing), and what
    // the command source knows by then (either may be null).
    void add(double time_s, double north_m, double east_m, const PlannedRoute *route,
             const AutopilotObservations *observations);

    // After the last step: every check that is on, in a fixed order.
    std::vector<CheckResult> finish(const PlannedRoute *route, const AutopilotObservations *observations);

    // Truth kept for the late judgement, samples (a power of two), and the delay, s.
    static constexpr std::size_t kKeptSamples = 4096;
    static constexpr double kJudgementDelayS = 1.0;

private:
    struct Sample {
        double time_s, north_m, east_m;
    };

    void judge_samples_until(double time_s, const PlannedRoute *route, const AutopilotObservations *observations);
    void judge_sample(const Sample &sample, const PlannedRoute *route, const AutopilotObservations *observations);
    void judge_estimates_until(double time_s, const AutopilotObservations *observations, bool final);
    double path_distance(double north_m, double east_m) const;
    double mission_start_s(const AutopilotObservations *observations) const;
    double mission_end_s(const AutopilotObservations *observations) const;

    CheckResult waypoints_result(const AutopilotObservations *observations) const;
    CheckResult mission_complete_result(const AutopilotObservations *observations) const;
    CheckResult path_deviation_result(const AutopilotObservations *observations) const;
    CheckResult estimate_result(bool maximum, const AutopilotObservations *observations) const;
    CheckResult failsafe_result(const AutopilotObservations *observations) const;

    CheckSettings settings_;
    LocalFrame frame_;
    bool autopilot_;
    bool active_;

    std::array<Sample, kKeptSamples> kept_{};
    std::size_t added_ = 0;   // samples added so far
    std::size_t judged_ = 0;  // samples judged so far (the first ones)
    double last_time_s_ = -std::numeric_limits<double>::infinity();

    // From the first sample of the mission on.
    bool started_ = false;
    bool ended_ = false;                  // past the mission's end (path and estimates)
    std::vector<PlannedRoute::Point> route_;  // as it stood when the mission started
    std::vector<std::array<double, 2>> path_; // the start position, then the route
    std::size_t next_point_ = 0;          // the point sought; route_.size() once all are passed
    std::vector<double> closest_m_;       // closest approach of each point (infinity: not yet sought)
    std::vector<double> passed_s_;        // when each point was passed
    double last_passed_s_ = -1.0;

    double deviation_max_m_ = 0.0;
    double deviation_at_s_ = 0.0;
    double anchor_north_m_ = 0.0, anchor_east_m_ = 0.0, anchor_distance_m_ = 0.0;
    bool anchored_ = false;
    long deviation_samples_ = 0;

    std::size_t next_estimate_ = 0;
    long estimates_ = 0;
    long estimates_unmatched_ = 0;  // no truth kept at their time
    double estimate_error_max_m_ = 0.0;
    double estimate_error_max_at_s_ = 0.0;
    double estimate_error_sum_m_ = 0.0;
};

// Feeds a MissionChecker from a run: the display record's position every step,
// the command source's route and observations. The verdict is judged in
// on_end; a run that ended early is not judged.
class MissionCheckObserver final : public RunObserver {
public:
    void on_start(const Scenario &scenario, const CommandSource &source, long total_steps) override;
    void on_step(const StepRecords &records) override;
    void on_end(const RunSummary &summary) override;

    const Verdict &verdict() const { return verdict_; }

private:
    const Scenario *scenario_ = nullptr;
    const CommandSource *source_ = nullptr;
    std::unique_ptr<MissionChecker> checker_;  // made at the first step, once the source has started
    bool decided_ = false;
    Verdict verdict_;
};

// A check's figure as the summary prints it ("0.296 m", "40.629 s", "2";
// "-" when there is none) and its limit ("2 m", as written; empty when none).
std::string figure_text(const CheckResult &check);
std::string limit_text(const CheckResult &check);

// The summary's lines of the verdict: one per check (name, PASS, FAIL or n/a,
// figure, limit, what was found) and the verdict; empty when nothing was checked.
std::string format_verdict(const Verdict &verdict);

}  // namespace ugv_run
