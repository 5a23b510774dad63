// The mission checks over small synthetic tracks, routes and autopilot
// reports; the JUnit report read back by libxml2's parser.
#include <gtest/gtest.h>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "command_source.h"
#include "geodesy.h"
#include "junit_report.h"
#include "mission/mission_checks.h"
#include "summary_json.h"

namespace ugv_run {
namespace {

// Feeds a made-up vehicle track to the mission checker one step at a time and compares the named
// results with figures worked out by hand. In most tests a route and a function of time go through
// a helper that calls add() for each step in time order, then finish() once, and files the results
// by name. Tests in which reports arrive during the run drive the checker step by step themselves,
// because what the checker has been told must change between steps. The later tests start from a
// filled-in verdict and look at how it is written out as JUnit XML and as JSON.
struct Position {
    double north, east;
};

PlannedRoute route_of(const std::vector<Position> &points) {
    PlannedRoute route;
    // The item number is the point's index plus one, so point 0 is item 1. The failure message
    // expected below, "point 0 (item 1, ...", depends on this.
    for (std::size_t i = 0; i < points.size(); ++i) {
        route.points.push_back({points[i].north, points[i].east, static_cast<int>(i) + 1});
    }
    return route;
}

// A track through `corners` at `speed` m/s, sampled every `step` s from
// `step` on, holding at the last corner until `end` s.
using Track = std::function<Position(double)>;
Track polyline_track(const std::vector<Position> &corners, double speed) {
    // The corners are captured by copy, so the track stays usable after the caller's braced list
    // is gone. At least one corner is required, because the fallback is corners.back(); with
    // exactly one corner the loop never runs and the vehicle stands still there.
    return [corners, speed](double time) {
        // The distance driven so far is used up leg by leg. With corners (0, 0), (10, 0), (10, 10)
        // at 2 m/s, time 6 s gives 12 m: the first leg takes 10, the remaining 2 m of the next 10
        // m leg give f = 0.2, and the position is (10, 2).
        double left = time * speed;
        for (std::size_t i = 1; i < corners.size(); ++i) {
            const double length = std::hypot(corners[i].north - corners[i - 1].north, corners[i].east - corners[i - 1].east);
            if (left <= length) {
                const double f = left / length;
                return Position{corners[i - 1].north + f * (corners[i].north - corners[i - 1].north),
                                corners[i - 1].east + f * (corners[i].east - corners[i - 1].east)};
            }
            left -= length;
        }
        return corners.back();
    };
}

// Passes the same route and observations at every step, so the checker knows the mission's start,
// end and estimates from the first sample. Tests about late reports can't use this helper. A null
// route means no planned route, and null observations mean no outside autopilot.
std::map<std::string, CheckResult> run_checks(const CheckSettings &settings, const Track &track, double end,
                                              const PlannedRoute *route, const AutopilotObservations *observations,
                                              double step = 0.01) {
    MissionChecker checker(settings, Origin{}, observations != nullptr);
    // Rounded, not truncated: end / step may fall just below a whole number, and truncation would
    // then drop the last step.
    const long steps = std::lround(end / step);
    for (long k = 1; k <= steps; ++k) {
        // Time is computed from the step number instead of being summed up, so rounding errors
        // don't build up over tens of thousands of steps.
        const double time = static_cast<double>(k) * step;
        const Position p = track(time);
        checker.add(time, p.north, p.east, route, observations);
    }
    std::map<std::string, CheckResult> results;
    // Results are filed under their names, so tests don't depend on the order finish() returns
    // them in. Two results with one name would collapse into one entry, which the size checks in
    // some tests would show as a missing result.
    for (CheckResult &result : checker.finish(route, observations)) {
        results[result.name] = result;
    }
    return results;
}

CheckSettings with_table() {
    // Only the table's presence is set; the other settings keep their defaults. On a driver run
    // that leaves the waypoint check as the single one reported, until a test sets further limits.
    CheckSettings settings;
    settings.present = true;
    return settings;
}

// The driver's route: no observations, checked only with a [checks] table.
TEST(MissionChecks, WaypointsInOrderWithTheirClosestApproach) {
    const PlannedRoute square = route_of({{10, 0}, {10, 10}, {0, 10}});
    struct Case {
        const char *name;
        std::vector<Position> corners;  // of the true track, from its start
        double radius;
        bool passed;
        double figure;            // the farthest closest approach, or that of the first point missed
        const char *message_part;
    };
    // The 8 m in the out-of-order case comes from where counting for point 1 begins. The track
    // visits (10, 10) first, which doesn't count, then comes down towards (10, 0) and enters its 2
    // m circle at (10, 2). From there on it only moves away from (10, 10), so 8 m stays the
    // closest approach to point 1.
    const Case cases[] = {
        {"through every point", {{0, 0}, {10, 0}, {10, 10}, {0, 10}}, 2.0, true, 0.0, "all 3 points passed"},
        // Cutting the corner at (10, 0) by 1 m on both legs: within 2 m, 1/sqrt(2) m away.
        {"cut corner", {{0, 0}, {9, 0}, {10, 1}, {10, 10}, {0, 10}}, 2.0, true, std::sqrt(0.5), "farthest"},
        {"cut corner, radius too small", {{0, 0}, {9, 0}, {10, 1}, {10, 10}, {0, 10}}, 0.5, false, std::sqrt(0.5),
         "point 0 (item 1, north 10.000 m, east 0.000 m) not passed within 0.5 m: closest approach 0.707 m after "
         "the mission started (0 of 3 points passed)"},
        // Points 1 and 0 visited in the wrong order: point 1 before point 0 does not count.
        {"out of order", {{0, 0}, {10, 10}, {10, 0}, {0, 0}}, 2.0, false, 8.0,
         "after point 0 was passed (1 of 3 points passed)"},
        {"never near", {{0, 0}, {0, -5}}, 2.0, false, std::hypot(10.0, 0.0), "0 of 3 points passed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CheckSettings settings = with_table();
        settings.waypoint_radius_m = c.radius;
        // The fine 1 ms step is needed for the tolerance below: at 2 m/s samples lie 2 mm apart,
        // while the default step would put them 2 cm apart. The longest track is about 34 m, or 17
        // s, so 60 s covers every case to its end.
        const auto results = run_checks(settings, polyline_track(c.corners, 2.0), 60.0, &square, nullptr, 0.001);
        // ASSERT, since the at() call that follows would throw if the waypoint result were
        // missing.
        ASSERT_EQ(results.size(), 1u);
        const CheckResult &waypoints = results.at("waypoints");
        EXPECT_TRUE(waypoints.applicable);
        EXPECT_EQ(waypoints.passed, c.passed);
        EXPECT_NEAR(waypoints.figure, c.figure, 2.5e-3);  // 2 m/s sampled every 1 ms
        EXPECT_EQ(waypoints.limit, c.radius);
        EXPECT_EQ(waypoints.unit, "m");
        // The message is streamed on failure, so a mismatch shows the full text and not just that
        // a part of it was absent.
        EXPECT_NE(waypoints.message.find(c.message_part), std::string::npos) << waypoints.message;
    }
}

TEST(MissionChecks, LastPassedPointKeepsItsClosestApproachUntilTheNextIsPassed) {
    // Enters point 0's 2 m circle 1.5 m to its side, then drives through it.
    const PlannedRoute route = route_of({{10, 0}, {10, 20}});
    const auto results =
        run_checks(with_table(), polyline_track({{0, 1.5}, {10, 1.5}, {10, 0}, {10, 20}}, 2.0), 30.0, &route, nullptr);
    EXPECT_TRUE(results.at("waypoints").passed);
    // The circle is entered 2 m from the point and the side pass comes to 1.5 m, but the track
    // then turns through the point itself. A figure fixed on entry would be about 2, so a value
    // near 0 shows that the approach went on being updated. The tolerance is one default step at 2
    // m/s, 0.02 m.
    EXPECT_NEAR(results.at("waypoints").figure, 0.0, 0.02);
}

TEST(MissionChecks, MissionCompleteAndPathDeviationForTheDriver) {
    // The deviation is measured on the leg from the start to the first point as well: the 1 m
    // bulge at (5, 1) lies before (10, 0). If the path did not end at the last point, the drive on
    // to (30, 10) would give 20 m instead.
    const PlannedRoute route = route_of({{10, 0}, {10, 10}});
    // 1 m off the first leg, 0.5 m off the second, then away from the last
    // point after passing it: the path ends when the last point is passed.
    const Track track = polyline_track({{0, 0}, {5, 1}, {10, 0}, {10.5, 5}, {10, 10}, {30, 10}}, 1.0);
    // The last leg heads straight for (10, 10): passed 2 m before its end.
    const double complete = 2.0 * std::hypot(5.0, 1.0) + 2.0 * std::hypot(0.5, 5.0) - 2.0;
    struct Case {
        const char *name;
        double timeout, deviation;
        bool complete_passed, deviation_passed;
    };
    // Completion works out at 10.198 + 10.050 - 2 = 18.248 s, so a timeout of 30 s passes and 15 s
    // fails. The largest deviation is 1 m, within 1.5 m and beyond 0.9 m. Both figures are the
    // same in the two cases; only the verdicts change.
    const Case cases[] = {
        {"within both", 30.0, 1.5, true, true},
        {"too slow, too far off", 15.0, 0.9, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CheckSettings settings = with_table();
        settings.mission_timeout_s = c.timeout;
        settings.max_path_deviation_m = c.deviation;
        const auto results = run_checks(settings, track, 60.0, &route, nullptr, 0.001);
        const CheckResult &mission = results.at("mission_complete");
        EXPECT_EQ(mission.passed, c.complete_passed);
        EXPECT_NEAR(mission.figure, complete, 2e-3);
        EXPECT_EQ(mission.limit, c.timeout);
        const CheckResult &deviation = results.at("path_deviation");
        EXPECT_EQ(deviation.passed, c.deviation_passed);
        EXPECT_NEAR(deviation.figure, 1.0, 1e-3);  // at the corner (5, 1)
        // Reads the time of the worst deviation out of the message. The 4 skips the characters of
        // " at ", and std::stod stops at the first character that isn't part of the number. At 1
        // m/s the corner (5, 1) is reached after 5.099 s, the length of the first leg.
        EXPECT_NEAR(std::stod(deviation.message.substr(deviation.message.find(" at ") + 4)), std::hypot(5.0, 1.0),
                    2e-3);
    }
}

TEST(MissionChecks, WhatIsOnAndWhatDoesNotApply) {
    const PlannedRoute route = route_of({{5, 0}});
    const Track track = polyline_track({{0, 0}, {5, 0}}, 1.0);
    // No table, no autopilot: nothing is on.
    EXPECT_TRUE(run_checks(CheckSettings{}, track, 10.0, &route, nullptr).empty());
    // With no table and no autopilot the checker also reports itself inactive, so a caller can
    // tell before any step that there is nothing to judge.
    MissionChecker idle(CheckSettings{}, Origin{}, false);
    EXPECT_FALSE(idle.active());

    // The autopilot-only keys on a driver run, and a run with no route.
    CheckSettings settings = with_table();
    // These keys need an autopilot's estimates or failsafe reports. On a driver run they have to
    // come back as not applicable, with NaN for the figure, while the waypoint and path checks on
    // the same run are still judged.
    settings.max_estimate_error_m = 1.0;
    settings.mean_estimate_error_m = 1.0;
    settings.failsafe_given = true;
    settings.max_path_deviation_m = 1.0;
    auto results = run_checks(settings, track, 10.0, &route, nullptr);
    EXPECT_TRUE(results.at("waypoints").passed);
    EXPECT_TRUE(results.at("path_deviation").passed);
    for (const char *name : {"max_estimate_error", "mean_estimate_error", "failsafe"}) {
        EXPECT_FALSE(results.at(name).applicable) << name;
        EXPECT_TRUE(std::isnan(results.at(name).figure)) << name;
    }
    settings.mission_timeout_s = 100.0;
    // The same settings with no route at all: the route checks turn from judged to not applicable,
    // and their messages give the reason.
    results = run_checks(settings, track, 10.0, nullptr, nullptr);
    for (const char *name : {"waypoints", "mission_complete", "path_deviation"}) {
        EXPECT_FALSE(results.at(name).applicable) << name;
        EXPECT_NE(results.at(name).message.find("no planned route"), std::string::npos);
    }
    // A check that doesn't apply must not count as a failed one, so a verdict made of such checks
    // doesn't fail.
    Verdict verdict;
    for (auto &[name, result] : results) {
        verdict.checks.push_back(result);
    }
    EXPECT_FALSE(verdict.failed());
}

AutopilotObservations::Estimate estimate_at(double time, double north, double east) {
    // The frame is built on the same default Origin that the checker gets in these tests. With
    // another origin, every estimate would be shifted by the distance between the two, and the
    // errors expected below would no longer hold.
    const LocalFrame frame{Origin{}};
    const auto position = frame.to_geodetic(north, east, 0.0);
    return {time, position.latitude_deg, position.longitude_deg, position.altitude_m};
}

// An outside autopilot's mission: the checks are on without a table, the
// window is the mission's start to its completion.
TEST(MissionChecks, AutopilotMissionWindowEstimatesAndFailsafes) {
    // The vehicle keeps driving north after 25 s and is at 35 m when the run ends at 40 s. The
    // checks therefore have to stop at the reported completion: going on would take the vehicle
    // past the end of the route and break the 0.1 m deviation limit.
    const PlannedRoute route = route_of({{10, 0}, {20, 0}});
    // Waits at (0, 0), starts at 5 s, 1 m/s north, complete at 25 s.
    const Track track = [](double time) { return Position{std::max(0.0, time - 5.0), 0.0}; };
    AutopilotObservations observations;
    observations.autopilot = "px4";
    observations.mission_started_s = 5.0;
    observations.mission_complete_s = 25.0;
    // Before the start (no position yet: 0, 0 in latitude and longitude), in
    // the mission 0.3 m east of the truth between two steps, after the end 9 m off.
    observations.estimates.push_back({1.0, 0.0, 0.0, 0.0});
    // One estimate per second from 5.0005 s to 24.0005 s, half a step away from the 1 ms samples,
    // so the truth has to be worked out between two of them. North matches the truth exactly,
    // which leaves the east offset as the whole error: 0.3 m, and 0.5 m once.
    for (int i = 0; i < 20; ++i) {
        const double time = 5.0 + i + 0.0005;
        observations.estimates.push_back(estimate_at(time, time - 5.0, i == 7 ? 0.5 : 0.3));
    }
    // At 27 s the truth is at 22 m north, so this estimate is 9 m off to the east. It lies outside
    // the window; if it counted, the largest error would be 9 m and the number of estimates 21.
    observations.estimates.push_back(estimate_at(27.0, 22.0, 9.0));
    CheckSettings settings;  // no [checks] table
    settings.max_estimate_error_m = 0.4;
    settings.mean_estimate_error_m = 0.4;
    settings.max_path_deviation_m = 0.1;
    settings.mission_timeout_s = 19.0;

    struct Case {
        const char *name;
        std::vector<AutopilotObservations::Failsafe> failsafes;
        std::string failsafe;
        bool passed;
    };
    // The expected text is compared without regard to case and needs to match only part of the
    // report: "HOLD" accepts "Hold: geofence". With "none", a single failsafe is a failure. With a
    // name, the check fails both when that failsafe doesn't occur and when another one occurs
    // beside it.
    const Case cases[] = {
        {"no failsafe", {}, "none", true},
        {"a failsafe", {{12.0, "Hold: geofence"}}, "none", false},
        {"the expected one", {{12.0, "Hold: geofence"}}, "HOLD", true},
        {"expected, missing", {}, "hold", false},
        {"expected and another", {{12.0, "Hold: geofence"}, {13.0, "battery\x1b[2J low"}}, "hold", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        observations.failsafes = c.failsafes;
        settings.failsafe = c.failsafe;
        const auto results = run_checks(settings, track, 40.0, &route, &observations, 0.001);
        // Six results without a table: waypoints, mission_complete, path_deviation, the two
        // estimate errors and failsafe.
        ASSERT_EQ(results.size(), 6u);
        EXPECT_TRUE(results.at("waypoints").passed);
        // Samples fall on (10, 0) at 15 s and on (20, 0) at 25 s, so both closest approaches are
        // zero up to rounding. The second one is the last moment of the mission window.
        EXPECT_NEAR(results.at("waypoints").figure, 0.0, 1e-9);
        EXPECT_FALSE(results.at("mission_complete").passed);  // 20 s against 19
        EXPECT_DOUBLE_EQ(results.at("mission_complete").figure, 20.0);
        EXPECT_TRUE(results.at("path_deviation").passed);
        EXPECT_NEAR(results.at("path_deviation").figure, 0.0, 1e-9);
        EXPECT_NEAR(results.at("max_estimate_error").figure, 0.5, 1e-6);
        EXPECT_FALSE(results.at("max_estimate_error").passed);
        // The mean is (19 * 0.3 + 0.5) / 20 = 0.31 m, under the 0.4 m limit, although the single
        // 0.5 m estimate breaks the same limit for the maximum. The count of 20 in the message
        // shows that the estimates before the start and after the end were left out.
        EXPECT_NEAR(results.at("mean_estimate_error").figure, (19 * 0.3 + 0.5) / 20, 1e-6);
        EXPECT_TRUE(results.at("mean_estimate_error").passed);
        EXPECT_NE(results.at("mean_estimate_error").message.find("over 20 estimates"), std::string::npos);
        const CheckResult &failsafe = results.at("failsafe");
        EXPECT_EQ(failsafe.passed, c.passed) << failsafe.message;
        EXPECT_EQ(failsafe.message.find('\x1b'), std::string::npos) << "a terminal escape reaches the summary";
    }
}

TEST(MissionChecks, AutopilotMissionThatNeverStarted) {
    const PlannedRoute route = route_of({{10, 0}});
    AutopilotObservations observations;
    observations.estimates.push_back(estimate_at(2.0, 0.0, 0.0));
    CheckSettings settings;
    settings.max_estimate_error_m = 1.0;
    settings.max_path_deviation_m = 1.0;
    // The vehicle does drive to (10, 0), but no mission start was reported. The checks must then
    // fail and still be applicable; treating them as not applicable would let a mission that never
    // began go through without a failure.
    const auto results = run_checks(settings, polyline_track({{0, 0}, {10, 0}}, 1.0), 20.0, &route, &observations);
    for (const char *name : {"waypoints", "mission_complete", "path_deviation", "max_estimate_error"}) {
        EXPECT_TRUE(results.at(name).applicable) << name;
        EXPECT_FALSE(results.at(name).passed) << name;
        EXPECT_NE(results.at(name).message.find("never started"), std::string::npos) << results.at(name).message;
    }
    EXPECT_TRUE(results.at("failsafe").passed);
    // Started, but with no position item to visit.
    observations.mission_started_s = 1.0;
    // An empty route is not the same as a null one. With an autopilot mission that has started,
    // having no point to visit is a failure, not a pass by having nothing to miss.
    const PlannedRoute empty;
    EXPECT_FALSE(run_checks(settings, polyline_track({{0, 0}}, 1.0), 5.0, &empty, &observations)
                     .at("waypoints")
                     .passed);
}

// What the ground station reports reaches the checker as the run goes: a
// start or a completion heard up to a second late still counts at its own
// time.
TEST(MissionChecks, MissionStartHeardLateCountsAtItsOwnTime) {
    CheckSettings settings;
    settings.waypoint_radius_m = 0.5;
    // Steps are added by hand here because the route, the start and the completion each become
    // known at a different step.
    MissionChecker checker(settings, Origin{}, true);
    AutopilotObservations observations;
    PlannedRoute route;
    for (long k = 1; k <= 10000; ++k) {
        const double time = static_cast<double>(k) * 0.001;
        // Starts at 2 s at 5 m/s north, passes (3, 0) at 2.6 s, holds at (20, 0) from 6 s.
        const double north = std::clamp(5.0 * (time - 2.0), 0.0, 20.0);
        // The route arrives at 1.5 s, after the checker has already been given 1499 steps with an
        // empty one, and before the mission starts at 2 s.
        if (k == 1500) {
            route = route_of({{3, 0}, {20, 0}});
        }
        // By 2.9 s the vehicle is at 4.5 m, 1.5 m past the first point and well outside its 0.5 m
        // radius. The point can count as passed only if positions from before the report are kept
        // and looked at again once the start is known.
        if (k == 2900) {
            observations.mission_started_s = 2.0;  // heard 0.9 s late, after the first point was passed
        }
        // Heard half a second late. The mission time must come from the reported times, 6 - 2 = 4
        // s, and not from the 6.5 s at which the report arrived.
        if (k == 6500) {
            observations.mission_complete_s = 6.0;
        }
        checker.add(time, north, 0.0, &route, &observations);
    }
    std::map<std::string, CheckResult> results;
    for (CheckResult &result : checker.finish(&route, &observations)) {
        results[result.name] = result;
    }
    EXPECT_TRUE(results.at("waypoints").passed) << results.at("waypoints").message;
    EXPECT_TRUE(results.at("mission_complete").passed);
    EXPECT_DOUBLE_EQ(results.at("mission_complete").figure, 4.0);
    EXPECT_TRUE(std::isnan(results.at("mission_complete").limit));  // no mission_timeout_s
}

TEST(MissionChecks, EstimatesHeardLateAreJudgedAgainstTheTruthAtTheirTime) {
    CheckSettings settings;
    settings.max_estimate_error_m = 1.0;
    MissionChecker checker(settings, Origin{}, true);
    AutopilotObservations observations;
    observations.mission_started_s = 0.0;
    const PlannedRoute route = route_of({{100, 0}});
    for (long k = 1; k <= 20000; ++k) {
        const double time = static_cast<double>(k) * 0.001;
        // The vehicle moves north at 1 m/s, so its north position equals the time. An estimate
        // heard at 10 s is for 9.5 s and says 9.7 m: 0.2 m off the truth of that moment, but 0.3 m
        // off the truth at 10 s. The figure of 0.2 tells the two comparisons apart.
        if (k % 100 == 0 && time > 1.0) {
            // 0.5 s old when heard, 0.2 m ahead of where the vehicle was then.
            observations.estimates.push_back(estimate_at(time - 0.5, time - 0.5 + 0.2, 0.0));
        }
        // Heard at 15 s but meant for 10 s, and 40 m off the truth at that time. The positions
        // from 5 s ago are no longer kept, so the estimate is counted in the message and not
        // judged; otherwise it would break the 1 m limit.
        if (k == 15000) {
            observations.estimates.push_back(estimate_at(time - 5.0, 50.0, 0.0));
        }
        checker.add(time, time, 0.0, &route, &observations);
    }
    const std::vector<CheckResult> results = checker.finish(&route, &observations);
    const auto estimate = std::find_if(results.begin(), results.end(),
                                       [](const CheckResult &r) { return r.name == "max_estimate_error"; });
    // The iterator is dereferenced right after this, so the test has to stop here if the check is
    // absent.
    ASSERT_NE(estimate, results.end());
    EXPECT_TRUE(estimate->passed) << estimate->message;
    EXPECT_NEAR(estimate->figure, 0.2, 1e-6);
    EXPECT_NE(estimate->message.find("1 estimate at times without truth kept"), std::string::npos)
        << estimate->message;
}

// The observer as run_scenario drives it: the source says whether it flies a
// mission once it has started.
class FakeMissionSource final : public CommandSource {
public:
    // The route is there from construction on, so the observer can ask for it before the source
    // has started.
    explicit FakeMissionSource(bool flies) : flies_(flies) { route_ = route_of({{1, 0}}); }
    void start(const Scenario &) override { observations_.mission_started_s = 0.0; }
    void update(const StepContext &, StepInputs &) override {}
    const char *name() const override { return "fake"; }
    const PlannedRoute *planned_route() const override { return &route_; }
    // A null pointer is how a source says that no outside autopilot flies the run. The other
    // source hands out its own member, so later changes to it are seen through the same pointer.
    const AutopilotObservations *observations() const override { return flies_ ? &observations_ : nullptr; }
    AutopilotObservations observations_;

private:
    bool flies_;
    PlannedRoute route_;
};

TEST(MissionChecks, ObserverJudgesAMissionWithoutATableAndNothingElse) {
    for (const bool flies : {true, false}) {
        SCOPED_TRACE(flies ? "flies a mission" : "no mission");
        Scenario scenario;
        FakeMissionSource source(flies);
        MissionCheckObserver observer;
        // The observer is started before the source, so at this point no mission start has been
        // reported yet. It has to look at the observations again later in the run, and the source
        // must live as long as the observer uses it.
        observer.on_start(scenario, source, 3000);
        source.start(scenario);
        StepRecords records;
        for (long k = 1; k <= 3000; ++k) {
            records.step = k;
            records.time_s = static_cast<double>(k) * 0.001;
            // Drives north at 1 m/s and holds at 1 m, the route's only point, from 1 s on.
            records.display.position_north_m = std::min(1.0, records.time_s);
            observer.on_step(records);
        }
        // Set after the last step, so the completion can reach the verdict only if on_end() reads
        // the observations once more.
        source.observations_.mission_complete_s = 1.0;
        RunSummary summary;
        observer.on_end(summary);
        const Verdict &verdict = observer.verdict();
        // Without a table or a mission there are no checks, and the formatted verdict is empty, so
        // nothing about checks is printed.
        if (!flies) {
            EXPECT_TRUE(verdict.checks.empty());
            EXPECT_EQ(format_verdict(verdict), "");
            continue;
        }
        ASSERT_EQ(verdict.checks.size(), 3u);  // waypoints, mission_complete, failsafe
        EXPECT_FALSE(verdict.failed()) << format_verdict(verdict);
        EXPECT_NE(format_verdict(verdict).find("verdict      PASS (3 checks)"), std::string::npos);
    }
    // A run that ended early is not judged.
    Scenario scenario;
    FakeMissionSource source(true);
    MissionCheckObserver observer;
    observer.on_start(scenario, source, 10);
    StepRecords records;
    records.time_s = 0.001;
    observer.on_step(records);
    RunSummary summary;
    summary.ended_early = "the link closed";
    // A reason for ending early goes into not_checked and the list of checks stays empty. The
    // single step given here would otherwise be judged as a mission that missed its point.
    observer.on_end(summary);
    EXPECT_TRUE(observer.verdict().checks.empty());
    EXPECT_EQ(observer.verdict().not_checked, "the link closed");
}

// --- JUnit ---

struct XmlDocument {
    // Without the recover option xmlReadMemory returns null for text that isn't well-formed, so
    // the null checks in the tests are the test of well-formedness. The flags keep the parser off
    // the network and stop it from printing errors.
    explicit XmlDocument(const std::string &text)
        : document(xmlReadMemory(text.data(), static_cast<int>(text.size()), "junit.xml", nullptr,
                                 XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING)) {}
    // The document owns its nodes: pointers from children() are valid only while this object
    // lives.
    ~XmlDocument() { xmlFreeDoc(document); }
    xmlDocPtr document;
};

std::string attribute(xmlNodePtr node, const char *name) {
    // xmlGetProp returns an allocated copy that the caller frees, so the text is copied into the
    // string first. An absent attribute gives an empty string, which makes it look the same as an
    // empty one.
    xmlChar *value = xmlGetProp(node, BAD_CAST name);
    std::string text = value != nullptr ? reinterpret_cast<const char *>(value) : "";
    xmlFree(value);
    return text;
}

std::vector<xmlNodePtr> children(xmlNodePtr node, const char *name) {
    std::vector<xmlNodePtr> found;
    for (xmlNodePtr child = node->children; child != nullptr; child = child->next) {
        // Looks at direct children only and skips text nodes, such as the line breaks and
        // indentation between elements.
        if (child->type == XML_ELEMENT_NODE && xmlStrcmp(child->name, BAD_CAST name) == 0) {
            found.push_back(child);
        }
    }
    return found;
}

TEST(JunitReport, OneTestCasePerCheckWhateverTheText) {
    Verdict verdict;
    CheckResult passed;
    passed.name = "waypoints";
    passed.key = "waypoint_radius_m";
    passed.passed = true;
    passed.figure = 0.25;
    passed.limit = 2.0;
    passed.unit = "m";
    passed.message = "all 4 points passed";
    // Copies keep the fields that aren't set again. The skipped check below therefore still has
    // passed = true, and must be reported as skipped because it isn't applicable, not as a pass.
    CheckResult failed = passed;
    failed.name = "failsafe";
    failed.passed = false;
    failed.figure = 1;
    failed.limit = 0;
    failed.unit = "count";
    // What an autopilot may send: markup, quotes, control bytes, broken UTF-8.
    failed.message = std::string("1 failsafe: '<Hold> & \"RTL\"\x01\x1b[0m\xff\xc3(' at 12 s \xc3\xa9");
    CheckResult skipped = passed;
    skipped.name = "max_estimate_error";
    skipped.applicable = false;
    skipped.message = "not applicable: no outside autopilot flies this run";
    verdict.checks = {passed, failed, skipped};

    JunitRun run;
    run.scenario = "square <\x02>";
    run.scenario_file = "examples/square.toml";
    run.command_source = "waypoint driver";
    run.wall_s = 0.5;
    run.verdict = &verdict;
    const std::string text = junit_xml(run);
    XmlDocument xml(text);
    ASSERT_NE(xml.document, nullptr) << text;
    xmlNodePtr root = xmlDocGetRootElement(xml.document);
    EXPECT_STREQ(reinterpret_cast<const char *>(root->name), "testsuites");
    // The total counts every check, the skipped one included: one passed, one failed, one skipped.
    EXPECT_EQ(attribute(root, "tests"), "3");
    EXPECT_EQ(attribute(root, "failures"), "1");
    EXPECT_EQ(attribute(root, "skipped"), "1");
    const auto suites = children(root, "testsuite");
    ASSERT_EQ(suites.size(), 1u);
    // The bytes EF BF BD are U+FFFD in UTF-8. Control byte 02 isn't allowed in XML 1.0 even as a
    // character reference, so it is replaced, while the angle brackets are escaped and come back
    // unchanged.
    EXPECT_EQ(attribute(suites[0], "name"), "square <\xEF\xBF\xBD>");
    const auto cases = children(suites[0], "testcase");
    ASSERT_EQ(cases.size(), 3u);
    EXPECT_EQ(attribute(cases[0], "name"), "waypoints");
    EXPECT_TRUE(children(cases[0], "failure").empty());
    const auto failure = children(cases[1], "failure");
    ASSERT_EQ(failure.size(), 1u);
    // The check's name, figure and limit come before its own message. Bytes 01, 1b and ff each
    // turn into one U+FFFD, and so does the lone lead byte c3, while the "(" after it is kept. The
    // complete pair c3 a9 is valid UTF-8 and stays as it is.
    EXPECT_EQ(attribute(failure[0], "message"),
              "failsafe failed: 1 (limit 0): 1 failsafe: '<Hold> & \"RTL\"\xEF\xBF\xBD\xEF\xBF\xBD[0m"
              "\xEF\xBF\xBD\xEF\xBF\xBD(' at 12 s \xc3\xa9");
    EXPECT_EQ(children(cases[2], "skipped").size(), 1u);
}

TEST(JunitReport, ARunThatFailedOrCheckedNothingIsOneTestCase) {
    // No verdict is set in either run. The report still holds one test case named "run", which
    // carries a failure element just when the run has a failure text.
    for (const std::string failure : {"", "MAVLink autopilot: the connection closed"}) {
        JunitRun run;
        run.scenario = "square";
        run.failure = failure;
        XmlDocument xml(junit_xml(run));
        ASSERT_NE(xml.document, nullptr);
        const auto suites = children(xmlDocGetRootElement(xml.document), "testsuite");
        ASSERT_EQ(suites.size(), 1u);
        const auto cases = children(suites[0], "testcase");
        ASSERT_EQ(cases.size(), 1u);
        EXPECT_EQ(attribute(cases[0], "name"), "run");
        const auto failures = children(cases[0], "failure");
        EXPECT_EQ(failures.size(), failure.empty() ? 0u : 1u);
        if (!failure.empty()) {
            EXPECT_EQ(attribute(failures[0], "message"), failure);
        }
    }
}

TEST(SummaryJson, ChecksAreOneObjectEach) {
    Verdict verdict;
    CheckResult check;
    check.name = "mission_complete";
    check.key = "mission_timeout_s";
    check.unit = "s";
    check.message = "not complete";
    verdict.checks = {check};
    RunSummary summary;
    // The figure and the limit were never set and appear as null, since JSON has no way to write
    // NaN. Exit code 1 together with a failed verdict gives the reason "check_failed".
    const std::string json = summary_json(summary, 1, &verdict);
    EXPECT_NE(json.find("\"exit_reason\": \"check_failed\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"verdict\": \"fail\""), std::string::npos);
    EXPECT_NE(json.find("{\"name\": \"mission_complete\", \"key\": \"mission_timeout_s\", \"applicable\": true, "
                        "\"passed\": false, \"figure\": null, \"limit\": null, \"unit\": \"s\", \"message\": "
                        "\"not complete\"}"),
              std::string::npos)
        << json;
    // Without a verdict the key "checks" is still written, with an empty array, so a reader can
    // rely on finding it.
    EXPECT_NE(summary_json(summary, 0).find("\"checks\": []"), std::string::npos);
}

}  // namespace
}  // namespace ugv_run
