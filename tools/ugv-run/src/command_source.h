// command_source.h - where the per-step commands come from.
//
// Before every step the host asks its command source for the 16 commands
// (DllInputPWMs) and the 32-value data vector (DllInCopterData). A source sees
// the records of the previous step, so a closed-loop source (the waypoint
// driver, an outside autopilot over a link) can react to the vehicle. To add
// a source, derive from CommandSource and hand an instance to run_scenario
// (RunOptions::command_source): from the command line through a plug-in
// (plugin.h), from the scenario file by extending make_command_source.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "faults/fault_plan.h"
#include "mission/autopilot_observations.h"
#include "scenario.h"
#include "ugv_plant.h"

namespace ugv_run {

// What a source may look at before step `step` (1-based): the records the
// library returned after the previous step. Before the first step the records
// are all zero and `first` is set; the pose fields then hold the initial pose
// (its velocities zero).
// What an autopilot link delivers of a step's records, as the scenario's link
// faults leave it (all delivered, samples of their own step, outside them).
struct LinkDelivery {
    bool sensors_withheld = false;  // the sensor record holds no new sample (its fields_updated is 0)
    long sensor_sample_step = 0;    // the step whose samples the sensor record holds; 0: its own
    bool gps_withheld = false;      // no GPS message goes out with these records
};

struct StepContext {
    long step = 1;
    double start_time_s = 0.0;  // model time at the start of the step
    bool first = true;
    const SensorRecord *sensors = nullptr;
    const GpsRecord *gps = nullptr;
    const DisplayRecord *display = nullptr;
    const LinkDelivery *link = nullptr;  // how a link delivers `sensors` and `gps`
    // Pose from the last display record (initial pose before the first step).
    double north_m = 0.0, east_m = 0.0, yaw_rad = 0.0;
    double velocity_north_m_s = 0.0, velocity_east_m_s = 0.0;
};

struct StepInputs {
    Commands commands{};
    DataVector data{};
};

// Thrown by a source that can give no more commands (an outside autopilot that
// went away): the run stops before that step and keeps the logs of the steps done.
class CommandSourceEnded : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Thrown by a source whose work is done (an autopilot's mission complete and
// the vehicle stopped): the run ends normally before that step, its logs
// written as after a run to the scenario's end.
class CommandSourceFinished : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An autopilot that the run started and flew a mission with, for the summary.
struct AutopilotReport {
    std::string kind;                                 // "px4" or "ardupilot"
    int instance = -1;                                // its -i N / -I N
    std::vector<std::pair<std::string, int>> ports;   // what for, port
    std::string mission;                              // the mission file, or "scenario waypoints"
    int mission_items = 0;                            // items of the mission (without a home)
    std::string phase;                                // how far the ground station got
    std::string outcome;                              // one phrase: complete or not, points reached, failsafes
    bool complete = false;
    std::string folder;                               // the autopilot's working folder
};

class CommandSource {
public:
    virtual ~CommandSource() = default;
    // Where the run's files go while it runs (a staging folder, put in place
    // under the output folder's name when the run ends); told before start().
    virtual void set_run_folder(const std::filesystem::path & /*staging*/) {}
    // Called once before the first step.
    virtual void start(const Scenario &) {}
    // Writes the inputs of the coming step; `inputs` still holds those of the
    // previous step, which a source may keep.
    virtual void update(const StepContext &context, StepInputs &inputs) = 0;
    // One word for the summary.
    virtual const char *name() const = 0;
    // One more line for the summary, if the source has something to say.
    virtual std::string report() const { return {}; }
    // Index of the scenario waypoint the source is heading for; -1 when it
    // follows no waypoints.
    virtual int target_waypoint() const { return -1; }
    // Why the source cannot carry `fault` to what it drives, or empty when it
    // can (most faults reach it through the records it reads). Link faults
    // need an autopilot link; the host's own sources have none.
    virtual std::string cannot_carry(const Fault &fault) const;
    // The route the source follows (the driver's waypoints, an autopilot's
    // mission once uploaded); nullptr, or no points, while it has none.
    virtual const PlannedRoute *planned_route() const { return nullptr; }
    // What an outside autopilot has reported so far: non-null from start() on
    // for a source that flies a mission (its checks then apply), nullptr for
    // the others. Read on the run's thread between calls of update(), where
    // the vectors only grow and the times only advance.
    virtual const AutopilotObservations *observations() const { return nullptr; }
    // An autopilot the source started, for the summary; nothing for other sources.
    virtual std::optional<AutopilotReport> autopilot_report() const { return std::nullopt; }
};

// Sets the listed commands and data from each entry's time on.
std::unique_ptr<CommandSource> make_timeline_source(const std::vector<TimelineEntry> &timeline);
// Follows the waypoints on the two skid-steer commands.
std::unique_ptr<CommandSource> make_waypoint_driver(const DriverSettings &settings);
// All inputs zero: the library then drives its channels with its default commands.
std::unique_ptr<CommandSource> make_idle_source();
// The source the scenario asks for.
std::unique_ptr<CommandSource> make_command_source(const Scenario &scenario);

}  // namespace ugv_run
