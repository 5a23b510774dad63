// command_source.cpp - the timeline, the waypoint driver and the idle source.
#include "command_source.h"

#include <algorithm>
#include <cmath>

namespace ugv_run {
namespace {

class IdleSource final : public CommandSource {
public:
    void update(const StepContext &, StepInputs &inputs) override { inputs = StepInputs{}; }
    const char *name() const override { return "idle"; }
};

class TimelineSource final : public CommandSource {
public:
    explicit TimelineSource(std::vector<TimelineEntry> timeline) : timeline_(std::move(timeline)) {}

    void update(const StepContext &context, StepInputs &inputs) override {
        // An entry applies to every step that starts at or after its time.
        // Compare step indices, not accumulated times: the start of step k is
        // (k - 1) * 1 ms, and an entry at t applies from index ceil(t / 1 ms)
        // (compared as doubles: a time far beyond any run stays representable).
        const double start_index = static_cast<double>(context.step - 1);
        while (next_ < timeline_.size() &&
               std::ceil(timeline_[next_].time_s / UGV_STEP_SIZE_S - 1e-6) <= start_index) {
            const TimelineEntry &entry = timeline_[next_];
            if (entry.commands) {
                inputs.commands = *entry.commands;
            }
            if (entry.data) {
                inputs.data = *entry.data;
            }
            ++next_;
        }
    }
    const char *name() const override { return "timeline"; }

private:
    std::vector<TimelineEntry> timeline_;
    std::size_t next_ = 0;
};

constexpr double kPi = 3.14159265358979323846;
constexpr double kCreepSpeed = 0.1;                       // m/s: "nearly at rest" for the nudge
constexpr double kHeadingTolerance = 2.0 * kPi / 180.0;   // rad: close enough when turning on the spot

// Skid-steer waypoint follower. Yaw is measured from north towards east, so a
// target to the right of the nose gives a positive heading error, and a
// positive steering command (left side faster than right) turns the nose
// right. Forward command = speed demand fed forward through the vehicle's
// speed per unit command, plus a proportional speed correction; the steering
// command is split evenly between the two sides.
class WaypointDriver final : public CommandSource {
public:
    explicit WaypointDriver(DriverSettings settings) : settings_(std::move(settings)) {
        for (std::size_t i = 0; i < settings_.waypoints.size(); ++i) {
            route_.points.push_back({settings_.waypoints[i][0], settings_.waypoints[i][1], static_cast<int>(i)});
        }
    }

    void update(const StepContext &context, StepInputs &inputs) override {
        inputs = StepInputs{};
        inputs.data[0] = 1.0;  // commands from DllInputPWMs, left/right routing (data[2] = 0)

        const double cos_yaw = std::cos(context.yaw_rad);
        const double sin_yaw = std::sin(context.yaw_rad);
        const double forward_speed = context.velocity_north_m_s * cos_yaw + context.velocity_east_m_s * sin_yaw;

        const std::size_t last = settings_.waypoints.size() - 1;
        double to_north = 0.0, to_east = 0.0, distance = 0.0;
        for (;;) {
            to_north = settings_.waypoints[current_][0] - context.north_m;
            to_east = settings_.waypoints[current_][1] - context.east_m;
            distance = std::hypot(to_north, to_east);
            if (current_ < last && distance < settings_.acceptance_radius_m) {
                ++current_;
                continue;
            }
            break;
        }
        if (current_ == last && distance < settings_.acceptance_radius_m) {
            arrived_ = true;  // latched: from here on only hold the point
        }

        double speed_demand = 0.0;
        double steering = 0.0;
        bool turning_in_place = false;
        double heading_error = 0.0;
        if (arrived_) {
            // Hold the last point along the nose direction without steering: near the
            // point its bearing swings wildly and would spin the vehicle.
            const double along = to_north * cos_yaw + to_east * sin_yaw;
            if (std::fabs(along) > settings_.hold_tolerance_m) {
                speed_demand =
                    std::clamp(settings_.approach_gain * along, -settings_.speed_m_s, settings_.speed_m_s);
            }
        } else {
            const double bearing = std::atan2(to_east, to_north);
            heading_error = std::remainder(bearing - context.yaw_rad, 2.0 * kPi);
            steering =
                std::clamp(settings_.heading_gain * heading_error, -settings_.max_steering, settings_.max_steering);
            speed_demand = settings_.speed_m_s;
            if (current_ == last) {
                speed_demand = std::min(speed_demand, settings_.approach_gain * distance);
            }
            if (std::fabs(heading_error) > settings_.turn_in_place_deg * kPi / 180.0) {
                speed_demand = 0.0;  // stop and turn on the spot
                turning_in_place = true;
            } else {
                speed_demand *= std::cos(heading_error);
            }
        }
        double forward =
            speed_demand / settings_.speed_per_command + settings_.speed_gain * (speed_demand - forward_speed);
        // The channels ignore commands inside +-min_command. A demand whose command
        // falls inside that band would leave the vehicle standing short of its
        // goal: nudge it with a band-edge command while it is nearly at rest.
        const double band = settings_.min_command;
        if (speed_demand != 0.0 && std::fabs(forward) < band && std::fabs(forward_speed) < kCreepSpeed &&
            (forward == 0.0 || std::signbit(forward) == std::signbit(speed_demand))) {
            forward = std::copysign(band, speed_demand);
        }
        if (turning_in_place && std::fabs(0.5 * steering) < band &&
            std::fabs(heading_error) > kHeadingTolerance) {
            steering = std::copysign(2.0 * band, heading_error);
        }
        inputs.commands[0] = forward + 0.5 * steering;  // left pair
        inputs.commands[1] = forward - 0.5 * steering;  // right pair
    }
    const char *name() const override { return "waypoint driver"; }
    int target_waypoint() const override { return static_cast<int>(current_); }
    const PlannedRoute *planned_route() const override { return &route_; }

private:
    DriverSettings settings_;
    PlannedRoute route_;  // the waypoints, each its own item
    std::size_t current_ = 0;
    bool arrived_ = false;
};

}  // namespace

std::unique_ptr<CommandSource> make_timeline_source(const std::vector<TimelineEntry> &timeline) {
    return std::make_unique<TimelineSource>(timeline);
}

std::unique_ptr<CommandSource> make_waypoint_driver(const DriverSettings &settings) {
    return std::make_unique<WaypointDriver>(settings);
}

std::unique_ptr<CommandSource> make_idle_source() { return std::make_unique<IdleSource>(); }

std::unique_ptr<CommandSource> make_command_source(const Scenario &scenario) {
    switch (scenario.mode) {
    case CommandMode::timeline: return make_timeline_source(scenario.timeline);
    case CommandMode::driver: return make_waypoint_driver(scenario.driver);
    case CommandMode::idle: break;
    }
    return make_idle_source();
}

}  // namespace ugv_run

namespace ugv_run {

std::string CommandSource::cannot_carry(const Fault &fault) const {
    return fault_sensor(fault.kind) == FaultSensor::link ? "a link fault acts on an autopilot link's messages: run the scenario "
                                         "with --mavlink-listen"
                                       : "";
}

}  // namespace ugv_run
