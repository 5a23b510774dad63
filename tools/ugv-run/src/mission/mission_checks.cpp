// mission_checks.cpp - judging a run against its [checks].
#include "mission/mission_checks.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

#include "command_source.h"
#include "number_text.h"
#include "record_log.h"

namespace ugv_run {
namespace {

// Turns the true track of a run, step by step, into a list of check results and sets them as the
// text of a verdict. The observer creates the checker at the first step and hands it each position
// together with the route and observations known by then. The checker puts positions into a ring
// and, once they are old enough, judges them in order, moving one shared state forward: mission
// start, copied route, point sought, largest deviation, estimate errors. finish() first judges
// what still waits in the ring and then builds the results, because the result methods only read
// that state.
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Length of a north/east offset. Positions here are metres near the origin,
// far from where squaring overflows, so the plain root serves (std::hypot
// costs several times as much, and this runs a few times a step).
double length(double north, double east) { return std::sqrt(north * north + east * east); }

// Distance of a point from the segment a-b, all north/east in metres.
double segment_distance(double north, double east, const std::array<double, 2> &a, const std::array<double, 2> &b) {
    // Projects the point onto the line a-b as a fraction of its length, clamped to the segment's
    // ends. With a = (0, 0) and b = (10, 0), the point (4, 3) gives 0.4 and a distance of 3 m; the
    // point (13, 4) gives 1.3, clamped to 1, and a distance of 5 m from b.
    const double along_north = b[0] - a[0], along_east = b[1] - a[1];
    const double length_squared = along_north * along_north + along_east * along_east;
    double fraction = 0.0;
    // Two equal route points make a segment of no length; the fraction then stays 0 and the result
    // is the distance to a, without a division by zero.
    if (length_squared > 0.0) {
        fraction = std::clamp(((north - a[0]) * along_north + (east - a[1]) * along_east) / length_squared, 0.0, 1.0);
    }
    return length(north - (a[0] + fraction * along_north), east - (a[1] + fraction * along_east));
}

// "%.3f" and the unit: the figures of the messages.
std::string fixed(double value, const char *unit) {
    char text[64];
    std::snprintf(text, sizeof text, "%.3f %s", value, unit);
    return text;
}

// A limit as written in the scenario (shortest form) and its unit.
std::string limit_text(double value, const char *unit) {
    std::string text;
    append_shortest(text, value);
    return text + " " + unit;
}

// An autopilot's text quoted for a message line: control characters (a
// terminal's escape sequences among them) become '?'.
std::string quoted(const std::string &text) {
    std::string out = "'";
    for (const char c : text) {
        // Compared as unsigned, so bytes from 0x80 up (UTF-8 sequences) pass unchanged; where char
        // is signed they would be negative and fall under 0x20.
        const auto byte = static_cast<unsigned char>(c);
        out += byte < 0x20 || byte == 0x7f ? '?' : c;
    }
    return out + "'";
}

// Plain substring search with both sides lowered, so "return" is found in "Switched to RETURN".
// The cast to unsigned char is required: std::tolower is undefined for negative values other than
// EOF.
bool contains_ignoring_case(const std::string &text, const std::string &pattern) {
    const auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
    return std::search(text.begin(), text.end(), pattern.begin(), pattern.end(),
                       [&lower](char a, char b) { return lower(a) == lower(b); }) != text.end();
}

// Gives both numbers because they can differ: index counts route points from 0, item counts the
// mission as written. If item 0 is a home entry left out of the route, point 0 is item 1.
std::string point_name(std::size_t index, const PlannedRoute::Point &point) {
    char text[160];
    std::snprintf(text, sizeof text, "point %zu (item %d, north %.3f m, east %.3f m)", index, point.item,
                  point.north_m, point.east_m);
    return text;
}

// The result starts out applicable, not passed, and with NaN as figure and limit. A result method
// that returns early with just a message therefore reports a failed check; passing has to be set
// explicitly.
CheckResult new_check(std::string name, std::string key, std::string unit) {
    CheckResult result;
    result.name = std::move(name);
    result.key = std::move(key);
    result.unit = std::move(unit);
    return result;
}

// Leaves passed false, but failed() and failed_names() look at applicable first, so such a result
// never fails the run.
CheckResult not_applicable(const char *name, const char *key, const char *unit, const std::string &why) {
    CheckResult result = new_check(name, key, unit);
    result.applicable = false;
    result.message = "not applicable: " + why;
    return result;
}

const char *const kNoRoute = "the run follows no planned route (no [driver] waypoints, no autopilot mission)";
const char *const kNoAutopilot = "no outside autopilot flies this run";

}  // namespace

// A verdict without checks, or with none that applies, has not failed.
bool Verdict::failed() const {
    return std::any_of(checks.begin(), checks.end(), [](const CheckResult &c) { return c.applicable && !c.passed; });
}

std::string Verdict::failed_names() const {
    std::string names;
    for (const CheckResult &check : checks) {
        if (check.applicable && !check.passed) {
            names += (names.empty() ? "" : ", ") + check.name;
        }
    }
    return names;
}

// With an outside autopilot the checks are on even without a [checks] table, and finish() then
// reports waypoints, completion and failsafes under whatever settings were passed in.
MissionChecker::MissionChecker(const CheckSettings &settings, const Origin &origin, bool autopilot)
    : settings_(settings), frame_(origin), autopilot_(autopilot), active_(autopilot || settings.present) {}

// A negative value means the mission has not started as far as is known now; callers must test for
// it before using it as a time.
double MissionChecker::mission_start_s(const AutopilotObservations *observations) const {
    if (!autopilot_) {
        return 0.0;  // the driver's mission is the run
    }
    return observations != nullptr ? observations->mission_started_s : -1.0;
}

// Infinity stands for a mission still under way, so comparisons like "time > end" are simply false
// until the end is known. For the driver the end is the moment the last point was passed, which
// judge_sample() records.
double MissionChecker::mission_end_s(const AutopilotObservations *observations) const {
    if (autopilot_) {
        return observations != nullptr && observations->mission_complete_s >= 0.0 ? observations->mission_complete_s
                                                                                    : kInfinity;
    }
    return !route_.empty() && next_point_ == route_.size() ? passed_s_.back() : kInfinity;
}

void MissionChecker::add(double time_s, double north_m, double east_m, const PlannedRoute *route,
                         const AutopilotObservations *observations) {
    if (!active_) {
        return;
    }
    // The ring is full of unjudged samples, which happens when more than 4096 steps fall within
    // the one-second delay, that is with steps under about 0.24 ms. Judging the oldest one early
    // keeps every sample in the judgement, at the price of a shorter delay.
    if (added_ - judged_ == kKeptSamples) {
        // Coarser steps than a run's: judge the oldest before it is overwritten.
        judge_sample(kept_[judged_ % kKeptSamples], route, observations);
        ++judged_;
    }
    // added_ and judged_ count up without wrapping and only the index is reduced, so added_ -
    // judged_ is the number of samples waiting.
    kept_[added_ % kKeptSamples] = {time_s, north_m, east_m};
    ++added_;
    last_time_s_ = time_s;
    // A sample is judged once the track is a second past it. If a mission starts at 12.0 s and
    // this is heard at 12.7 s, the sample of 12.0 s is judged at about 13.0 s, when the start is
    // already known.
    judge_samples_until(time_s - kJudgementDelayS, route, observations);
    judge_estimates_until(time_s - kJudgementDelayS, observations, false);
}

// Stops at the first sample that is too young, which relies on times increasing. Passing infinity
// empties the queue, as finish() does.
void MissionChecker::judge_samples_until(double time_s, const PlannedRoute *route,
                                         const AutopilotObservations *observations) {
    while (judged_ < added_ && kept_[judged_ % kKeptSamples].time_s <= time_s) {
        judge_sample(kept_[judged_ % kKeptSamples], route, observations);
        ++judged_;
    }
}

// Takes samples strictly in time order, each once: the start, the point sought and the end only
// ever move forward. The waypoint part must come before the path part, because passing the last
// point is what sets the end of a driver's mission.
void MissionChecker::judge_sample(const Sample &sample, const PlannedRoute *route,
                                  const AutopilotObservations *observations) {
    if (!started_) {
        const double start = mission_start_s(observations);
        if (start < 0.0 || sample.time_s < start) {
            return;
        }
        started_ = true;
    }
    if (route_.empty()) {
        // The route as it stands when the mission starts (or, uploaded
        // later, when it comes); the path begins where the vehicle is then.
        if (route == nullptr || route->points.empty()) {
            return;
        }
        // Copied once and not refreshed, so a route changed during the mission does not shift the
        // points already counted or the path measured against.
        route_ = route->points;
        path_.push_back({sample.north_m, sample.east_m});
        for (const PlannedRoute::Point &point : route_) {
            path_.push_back({point.north_m, point.east_m});
        }
        // These two vectors run parallel to route_ and must keep its size; next_point_ indexes all
        // three.
        closest_m_.assign(route_.size(), kInfinity);
        passed_s_.assign(route_.size(), -1.0);
    }
    const std::size_t count = route_.size();

    // Waypoints, to the end of the run: the point sought, passed the first
    // time the track comes within the radius; the point passed last keeps
    // its closest approach until the next one is passed.
    const auto distance_to = [&sample, this](std::size_t k) {
        return length(sample.north_m - route_[k].north_m, sample.east_m - route_[k].east_m);
    };
    // A loop rather than a single test, since one sample may pass several points in a row. With a
    // radius of 2 m, points at 10 m and 11 m north are both passed by a sample at 9.5 m (0.5 m and
    // 1.5 m away).
    while (next_point_ < count) {
        const double distance = distance_to(next_point_);
        closest_m_[next_point_] = std::min(closest_m_[next_point_], distance);
        // Written as a negated <= so that a NaN distance counts as not passed.
        if (!(distance <= settings_.waypoint_radius_m)) {
            break;
        }
        passed_s_[next_point_] = sample.time_s;
        ++next_point_;
    }
    // A point is passed at the edge of its radius, before the vehicle is nearest to it. If it was
    // passed at 1.9 m and the track then comes to 0.3 m, the figure becomes 0.3 m.
    if (next_point_ > 0) {
        const std::size_t last = next_point_ - 1;
        closest_m_[last] = std::min(closest_m_[last], distance_to(last));
    }

    // The path, from the mission's start to its end.
    if (ended_) {
        return;
    }
    // The sample exactly at the end still counts, so the step on which the driver passes its last
    // point is part of the path; the first one after it closes the path for good.
    if (sample.time_s > mission_end_s(observations)) {
        ended_ = true;
        return;
    }
    if (settings_.max_path_deviation_m) {
        // Counted before the shortcut below, so the count covers skipped samples too;
        // path_deviation_result() uses it to tell "no step measured" from "no deviation".
        ++deviation_samples_;
        // The distance from a polyline changes by at most the distance moved,
        // so a sample that cannot beat the largest so far needs no search.
        if (anchored_ && anchor_distance_m_ + length(sample.north_m - anchor_north_m_,
                                                         sample.east_m - anchor_east_m_) <= deviation_max_m_) {
            return;
        }
        const double distance = path_distance(sample.north_m, sample.east_m);
        anchored_ = true;
        anchor_north_m_ = sample.north_m;
        anchor_east_m_ = sample.east_m;
        anchor_distance_m_ = distance;
        if (distance > deviation_max_m_ || std::isnan(distance)) {
            deviation_max_m_ = distance;
            deviation_at_s_ = sample.time_s;
        }
    }
}

// The nearest of all segments counts, not the one being driven, so where the route crosses itself
// either leg will do. A NaN position leaves the result at infinity, because std::min keeps its
// first argument when the comparison is false; such a step then exceeds every finite limit.
double MissionChecker::path_distance(double north_m, double east_m) const {
    double best = kInfinity;
    for (std::size_t i = 1; i < path_.size(); ++i) {
        best = std::min(best, segment_distance(north_m, east_m, path_[i - 1], path_[i]));
    }
    return best;
}

// Compares each reported position with the true track at the same moment. next_estimate_ persists
// between calls, so an estimate is dealt with once; this needs a list that only grows at its end.
void MissionChecker::judge_estimates_until(double time_s, const AutopilotObservations *observations, bool final) {
    if (observations == nullptr || !(settings_.max_estimate_error_m || settings_.mean_estimate_error_m)) {
        return;
    }
    const std::vector<AutopilotObservations::Estimate> &estimates = observations->estimates;
    // First sample still in the ring. After 5000 samples the ring holds numbers 904 to 4999.
    const std::size_t oldest = added_ > kKeptSamples ? added_ - kKeptSamples : 0;
    for (; next_estimate_ < estimates.size(); ++next_estimate_) {
        const AutopilotObservations::Estimate &estimate = estimates[next_estimate_];
        // An estimate too recent to judge stops the loop and is looked at again on the next step;
        // in the final pass nothing waits any longer.
        if (!final && !(estimate.time_s <= time_s)) {
            break;
        }
        const double start = mission_start_s(observations);
        // Estimates outside the mission are dropped for good, not kept back, so the start has to
        // be known by the time they are judged.
        if (start < 0.0 || estimate.time_s < start || estimate.time_s > mission_end_s(observations)) {
            continue;
        }
        // The truth at the estimate's time, interpolated between the steps around it.
        const auto time_of = [this](std::size_t i) { return kept_[i % kKeptSamples].time_s; };
        // Without true positions on both sides there is nothing to compare with, so the estimate
        // is only counted and later named in the message. The negated comparisons send a NaN time
        // here as well.
        if (added_ == 0 || !(estimate.time_s >= time_of(oldest)) || !(estimate.time_s <= time_of(added_ - 1))) {
            ++estimates_unmatched_;
            continue;
        }
        // Binary search for the two neighbouring samples. With a single sample in the ring low
        // equals high, the span is 0 and its position is taken as it is.
        std::size_t low = oldest, high = added_ - 1;  // time_of(low) <= t <= time_of(high)
        while (high - low > 1) {
            const std::size_t middle = low + (high - low) / 2;
            (time_of(middle) <= estimate.time_s ? low : high) = middle;
        }
        const Sample &a = kept_[low % kKeptSamples];
        const Sample &b = kept_[high % kKeptSamples];
        const double span = b.time_s - a.time_s;
        // For samples at 10.00 s and 10.02 s with 5.0 m and 5.2 m north, an estimate at 10.005 s
        // gives 0.25 and a true north of 5.05 m.
        const double fraction = span > 0.0 ? (estimate.time_s - a.time_s) / span : 0.0;
        const double true_north = a.north_m + fraction * (b.north_m - a.north_m);
        const double true_east = a.east_m + fraction * (b.east_m - a.east_m);
        double north = 0.0, east = 0.0;
        frame_.to_north_east(estimate.latitude_deg, estimate.longitude_deg, north, east);
        // Horizontal only; the estimate's altitude plays no part.
        const double error = length(north - true_north, east - true_east);
        ++estimates_;
        estimate_error_sum_m_ += error;
        // A NaN error is taken as the maximum and no later number can replace it, since
        // comparisons with NaN are false. The check then fails, because NaN <= limit is false as
        // well.
        if (error > estimate_error_max_m_ || std::isnan(error)) {
            estimate_error_max_m_ = error;
            estimate_error_max_at_s_ = estimate.time_s;
        }
    }
}

std::vector<CheckResult> MissionChecker::finish(const PlannedRoute *route, const AutopilotObservations *observations) {
    std::vector<CheckResult> results;
    if (!active_) {
        return results;
    }
    // Samples of the last second are still waiting and must be judged before any result is built,
    // or points passed at the very end would be missing.
    judge_samples_until(kInfinity, route, observations);
    judge_estimates_until(kInfinity, observations, true);
    // Without this copy, a driver's route on which no step was judged would look like no route at
    // all, and its checks would come out as not applicable instead of failed.
    if (!autopilot_ && !started_ && route != nullptr) {
        route_ = route->points;  // a run without a step judged
    }

    results.push_back(waypoints_result(observations));
    // For an autopilot, completion is checked even without a timeout; it then only has to be
    // reported.
    if (autopilot_ || settings_.mission_timeout_s) {
        results.push_back(mission_complete_result(observations));
    }
    if (settings_.max_path_deviation_m) {
        results.push_back(path_deviation_result(observations));
    }
    if (settings_.max_estimate_error_m) {
        results.push_back(estimate_result(true, observations));
    }
    if (settings_.mean_estimate_error_m) {
        results.push_back(estimate_result(false, observations));
    }
    if (autopilot_ || settings_.failsafe_given) {
        results.push_back(failsafe_result(observations));
    }
    return results;
}

CheckResult MissionChecker::waypoints_result(const AutopilotObservations *observations) const {
    if (!autopilot_ && route_.empty()) {
        return not_applicable("waypoints", "waypoint_radius_m", "m", kNoRoute);
    }
    CheckResult result = new_check("waypoints", "waypoint_radius_m", "m");
    result.limit = settings_.waypoint_radius_m;
    const std::string radius = limit_text(settings_.waypoint_radius_m, "m");
    if (!started_) {
        result.message = observations != nullptr && observations->mission_started_s >= 0.0
                             ? "the mission started after the last step"
                             : "the mission never started";
        return result;
    }
    if (route_.empty()) {
        result.message = "the mission has no position items";
        return result;
    }
    const std::size_t count = route_.size();
    // Since indices start at 0, next_point_ is both the index of the point missed and the number
    // of points passed: with 3, points 0 to 2 were passed and point 3 is named. Later points were
    // never sought, even if the track happened to cross them.
    if (next_point_ < count) {
        result.figure = closest_m_[next_point_];
        result.message = point_name(next_point_, route_[next_point_]) + " not passed within " + radius +
                         ": closest approach " + fixed(result.figure, "m") +
                         (next_point_ > 0 ? " after point " + std::to_string(next_point_ - 1) + " was passed"
                                          : " after the mission started") +
                         " (" + std::to_string(next_point_) + " of " + std::to_string(count) + " points passed)";
        return result;
    }
    // The worst of the closest approaches shows how much of the radius was needed; among equal
    // ones std::max_element names the first.
    const auto farthest = std::max_element(closest_m_.begin(), closest_m_.end());
    const auto index = static_cast<std::size_t>(farthest - closest_m_.begin());
    result.figure = *farthest;
    result.passed = true;
    result.message = "all " + std::to_string(count) + " points passed in order within " + radius +
                     "; farthest closest approach " + fixed(result.figure, "m") + " at " +
                     point_name(index, route_[index]);
    return result;
}

CheckResult MissionChecker::mission_complete_result(const AutopilotObservations *observations) const {
    if (!autopilot_ && route_.empty()) {
        return not_applicable("mission_complete", "mission_timeout_s", "s", kNoRoute);
    }
    CheckResult result = new_check("mission_complete", "mission_timeout_s", "s");
    if (settings_.mission_timeout_s) {
        result.limit = *settings_.mission_timeout_s;
    }
    const double start = mission_start_s(observations);
    if (start < 0.0) {
        result.message = "the mission never started";
        return result;
    }
    double complete = -1.0;
    if (autopilot_) {
        complete = observations != nullptr ? observations->mission_complete_s : -1.0;
    } else if (!route_.empty() && next_point_ == route_.size()) {
        complete = passed_s_.back();
    }
    if (complete < 0.0) {
        // The time is floored at 0 because last_time_s_ is minus infinity when no step was added,
        // and may lie before a start reported late.
        result.message = std::string(autopilot_ ? "the autopilot did not report the mission complete"
                                                : "the last point was not passed") +
                         " by the end of the run, " + fixed(std::max(0.0, last_time_s_ - start), "s") +
                         " after the mission started";
        return result;
    }
    result.figure = complete - start;
    // Without a timeout, completing is enough; with one, finishing exactly on it still passes. A
    // start at 4.0 s and completion at 44.6 s give a figure of 40.6 s.
    result.passed = !settings_.mission_timeout_s || result.figure <= *settings_.mission_timeout_s;
    result.message = "complete " + fixed(result.figure, "s") + " after its start" +
                     (settings_.mission_timeout_s ? std::string(result.passed ? ", within " : ", later than ") +
                                                        limit_text(result.limit, "s")
                                                  : std::string());
    return result;
}

CheckResult MissionChecker::path_deviation_result(const AutopilotObservations *observations) const {
    if (!autopilot_ && route_.empty()) {
        return not_applicable("path_deviation", "max_path_deviation_m", "m", kNoRoute);
    }
    CheckResult result = new_check("path_deviation", "max_path_deviation_m", "m");
    result.limit = *settings_.max_path_deviation_m;
    if (!started_ || route_.empty()) {
        result.message = !started_ ? "the mission never started" : "the mission has no position items";
        (void)observations;
        return result;
    }
    // An untouched maximum of 0 would pass any limit, so a mission without a measured step is
    // reported as failed here.
    if (deviation_samples_ == 0) {
        result.message = "no step between the mission's start and its end";
        return result;
    }
    result.figure = deviation_max_m_;
    result.passed = deviation_max_m_ <= result.limit;
    result.message = "largest distance from the planned path " + fixed(result.figure, "m") + " at " +
                     fixed(deviation_at_s_, "s") + (result.passed ? ", within " : ", beyond ") +
                     limit_text(result.limit, "m");
    return result;
}

// Serves both estimate checks from the same sums. The caller must ask only for a limit that is
// set, since the optional is read without a test.
CheckResult MissionChecker::estimate_result(bool maximum, const AutopilotObservations *observations) const {
    const char *name = maximum ? "max_estimate_error" : "mean_estimate_error";
    const char *key = maximum ? "max_estimate_error_m" : "mean_estimate_error_m";
    if (!autopilot_) {
        return not_applicable(name, key, "m", kNoAutopilot);
    }
    CheckResult result = new_check(name, key, "m");
    result.limit = maximum ? *settings_.max_estimate_error_m : *settings_.mean_estimate_error_m;
    const std::string unmatched =
        estimates_unmatched_ > 0 ? "; " + std::to_string(estimates_unmatched_) +
                                       (estimates_unmatched_ == 1 ? " estimate" : " estimates") +
                                       " at times without truth kept (left out)"
                                 : std::string();
    // Having no estimate to judge fails the check, and this also keeps the mean below from
    // dividing by zero.
    if (estimates_ == 0) {
        result.message = (mission_start_s(observations) < 0.0 ? "the mission never started"
                                                               : "no position estimate during the mission") +
                         unmatched;
        return result;
    }
    result.figure = maximum ? estimate_error_max_m_ : estimate_error_sum_m_ / static_cast<double>(estimates_);
    result.passed = result.figure <= result.limit;
    result.message = std::string(maximum ? "largest" : "mean") + " horizontal error of the autopilot's estimate " +
                     fixed(result.figure, "m") +
                     (maximum ? " at " + fixed(estimate_error_max_at_s_, "s") : std::string()) + " over " +
                     std::to_string(estimates_) + " estimates" + (result.passed ? ", within " : ", beyond ") +
                     limit_text(result.limit, "m") + unmatched;
    return result;
}

constexpr std::size_t kFailsafesNamed = 3;

CheckResult MissionChecker::failsafe_result(const AutopilotObservations *observations) const {
    if (!autopilot_) {
        return not_applicable("failsafe", "failsafe", "count", kNoAutopilot);
    }
    CheckResult result = new_check("failsafe", "failsafe", "count");
    result.limit = 0.0;
    // The setting "none" allows no failsafe at all. Any other text is one that must occur, found
    // as part of the failsafe's description.
    const bool expecting = settings_.failsafe != "none";
    long expected = 0;
    // Pointers into the observations, used only until the message is built; the list must not
    // change meanwhile.
    std::vector<const AutopilotObservations::Failsafe *> unexpected_ones;  // the first few, named in the message
    long unexpected = 0;
    if (observations != nullptr) {
        for (const AutopilotObservations::Failsafe &failsafe : observations->failsafes) {
            if (expecting && contains_ignoring_case(failsafe.what, settings_.failsafe)) {
                ++expected;
            } else {
                ++unexpected;
                if (unexpected_ones.size() < kFailsafesNamed) {
                    unexpected_ones.push_back(&failsafe);
                }
            }
        }
    }
    result.figure = static_cast<double>(unexpected);
    // Two conditions: nothing unexpected, and the expected failsafe seen at least once. Expecting
    // "return" with "Return mode" and "Hold mode" reported gives one expected and one unexpected,
    // so the check fails with a figure of 1.
    result.passed = unexpected == 0 && (!expecting || expected > 0);
    std::string message;
    if (unexpected > 0) {
        message = std::to_string(unexpected) + (expecting ? " unexpected" : "") +
                  (unexpected == 1 ? " failsafe: " : " failsafes: ");
        for (std::size_t i = 0; i < unexpected_ones.size(); ++i) {
            message += (i == 0 ? "" : ", ") + quoted(unexpected_ones[i]->what) + " at " +
                       fixed(unexpected_ones[i]->time_s, "s");
        }
        if (unexpected > static_cast<long>(unexpected_ones.size())) {
            message += ", ...";
        }
    } else {
        message = expecting ? "no unexpected failsafe" : "no failsafe";
    }
    if (expecting) {
        message += expected > 0 ? "; the expected " + quoted(settings_.failsafe) + " happened"
                                : "; the expected " + quoted(settings_.failsafe) + " did not happen";
    }
    result.message = message;
    return result;
}

// Keeps pointers, not copies, so scenario and source must live until on_end() has run.
void MissionCheckObserver::on_start(const Scenario &scenario, const CommandSource &source, long /*total_steps*/) {
    scenario_ = &scenario;
    source_ = &source;
}

void MissionCheckObserver::on_step(const StepRecords &records) {
    // Decided once for the whole run. When no check is on, the checker is dropped again, later
    // steps cost only a test, and the verdict stays empty.
    if (!decided_) {
        // The source has started by the first step: it tells now whether it flies a mission.
        decided_ = true;
        // Observations that are not null are what marks the run as flown by an outside autopilot.
        checker_ = std::make_unique<MissionChecker>(scenario_->checks, scenario_->origin,
                                                    source_->observations() != nullptr);
        if (!checker_->active()) {
            checker_.reset();
        }
    }
    if (checker_) {
        checker_->add(records.time_s, records.display.position_north_m, records.display.position_east_m,
                      source_->planned_route(), source_->observations());
    }
}

void MissionCheckObserver::on_end(const RunSummary &summary) {
    if (!checker_) {
        return;
    }
    // Returns before finish(), so a run cut short gives only the reason and no results, not even
    // for points already passed.
    if (!summary.ended_early.empty()) {
        verdict_.not_checked = summary.ended_early;
        return;
    }
    verdict_.checks = checker_->finish(source_->planned_route(), source_->observations());
}

std::string figure_text(const CheckResult &check) {
    // Infinity prints as "-" just like NaN.
    if (!std::isfinite(check.figure)) {
        return "-";
    }
    char text[64];
    if (check.unit == "count") {
        std::snprintf(text, sizeof text, "%.0f", check.figure);
    } else {
        std::snprintf(text, sizeof text, "%.3f %s", check.figure, check.unit.c_str());
    }
    return text;
}

std::string limit_text(const CheckResult &check) {
    if (!std::isfinite(check.limit)) {
        return {};
    }
    std::string text;
    append_shortest(text, check.limit);
    return check.unit == "count" ? text : text + " " + check.unit;
}

std::string format_verdict(const Verdict &verdict) {
    if (!verdict.not_checked.empty()) {
        return "verdict      not judged: the run ended early\n";
    }
    std::string out;
    if (verdict.checks.empty()) {
        return out;
    }
    // Fixed columns, the name padded to the 19 characters of "mean_estimate_error". A check that
    // does not apply keeps its line, with figure and limit left blank.
    for (const CheckResult &check : verdict.checks) {
        const std::string figure = check.applicable ? figure_text(check) : "";
        const std::string limit = check.applicable && std::isfinite(check.limit) ? "limit " + limit_text(check) : "";
        char line[256];
        std::snprintf(line, sizeof line, "check        %-19s %-4s  %-10s  %-14s  ", check.name.c_str(),
                      !check.applicable ? "n/a" : check.passed ? "PASS" : "FAIL", figure.c_str(), limit.c_str());
        // The message is added outside the buffer, so its length is not bound by the 256 bytes of
        // the columns.
        out += line + check.message + "\n";
    }
    // Only checks that applied are counted. If none did, the verdict is "none" rather than PASS,
    // so a run on which nothing could be judged does not read as a success.
    const auto applicable = std::count_if(verdict.checks.begin(), verdict.checks.end(),
                                          [](const CheckResult &c) { return c.applicable; });
    if (verdict.failed()) {
        out += "verdict      FAIL: " + verdict.failed_names() + "\n";
    } else if (applicable == 0) {
        out += "verdict      none: no check applies to this run\n";
    } else {
        out += "verdict      PASS (" + std::to_string(applicable) + (applicable == 1 ? " check" : " checks") + ")\n";
    }
    return out;
}

}  // namespace ugv_run
