// scenario.h - a scenario file: what to run, where, on which ground, with
// which commands.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "faults/fault_plan.h"
#include "terrain.h"
#include "ugv_plant_tools.h"

namespace ugv_run {

// Bad input: a scenario, grid or option that cannot be used. Carries the file,
// the line (0 when none applies) and the dotted key (empty when none applies).
class InputError : public std::runtime_error {
public:
    InputError(std::filesystem::path file, int line, std::string key, const std::string &message);
    const std::filesystem::path &file() const { return file_; }
    int line() const { return line_; }
    const std::string &key() const { return key_; }

private:
    std::filesystem::path file_;
    int line_;
    std::string key_;
};

// Why an input file cannot be read: "no such file", "is a FIFO, not a regular
// file", "is larger than 64 MiB", ... (never anything of its content).
class UnreadableFile : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Largest scenario file or terrain grid accepted, bytes.
constexpr std::uintmax_t kMaxInputFileBytes = std::uintmax_t{64} << 20;

// The whole content of a regular file of at most kMaxInputFileBytes. The file
// is opened without blocking and checked after the open, so that a FIFO, a
// device or a folder is refused instead of read. Throws UnreadableFile.
std::string read_input_file(const std::filesystem::path &file);

// Geodetic position of the earth-frame origin (DllInitGpsPos). Defaults are the
// library's own.
struct Origin {
    double latitude_deg = 40.1540302;
    double longitude_deg = 116.2593683;
    double altitude_m = 50.0;  // positive up
};

// Initial pose (DllInitPosAngState). An unset down places the vehicle on the
// terrain under its initial north/east.
struct InitialPose {
    double north_m = 0.0;
    double east_m = 0.0;
    std::optional<double> down_m;
    double yaw_deg = 0.0;  // from north towards east
};

using Commands = std::array<double, UGV_PWM_INPUT_COUNT>;
using DataVector = std::array<double, UGV_COPTER_DATA_COUNT>;

// From `time_s` on, the given commands and/or data vector replace the previous
// ones (an entry without one of them keeps it).
struct TimelineEntry {
    double time_s = 0.0;
    std::optional<Commands> commands;
    std::optional<DataVector> data;
};

// The host-side waypoint driver: heading and speed control on the two
// skid-steer commands.
struct DriverSettings {
    std::vector<std::array<double, 2>> waypoints;  // north, east, m
    double speed_m_s = 2.5;              // cruise speed
    double acceptance_radius_m = 0.5;    // a waypoint is passed within this distance
    double heading_gain = 1.0;           // steering command (left - right) per rad of heading error
    double max_steering = 0.6;           // limit of the steering command
    double turn_in_place_deg = 20.0;     // above this heading error the vehicle stops and turns
    double speed_gain = 0.1;             // command per m/s of speed error
    double approach_gain = 0.6;          // 1/s: speed demand per metre still to go to the last waypoint
    double speed_per_command = 33.7;     // m/s of steady forward speed per unit command
    double min_command = 0.05;           // smallest command the channels act on
    double hold_tolerance_m = 0.05;      // the last point is held to within this distance
};

// The sensor noise ([noise]): a run seed from which the library derives the
// twenty channel seeds, or channel seeds of some groups (the others keep the
// compiled-in ones), and the common level. Needs the tools' library.
struct NoiseSettings {
    bool given = false;                   // the scenario has a [noise] table
    std::optional<std::uint64_t> seed;    // run seed; 0 is the compiled-in seeds
    std::array<std::optional<double>, UGV_NOISE_CHANNEL_COUNT> channel_seeds;  // from [noise.seeds]
    std::optional<double> level;

    bool seeds_given() const {
        for (const std::optional<double> &channel_seed : channel_seeds) {
            if (channel_seed) return true;
        }
        return false;
    }
};

enum class CommandMode { idle, timeline, driver };

// An outside autopilot that ugv-run starts and flies a mission with
// ([autopilot]); the command line's --autopilot, --mission override it.
struct AutopilotSettings {
    std::string kind;                                      // "px4" or "ardupilot"; empty: from the command line
    std::optional<std::filesystem::path> mission;          // mission file, resolved against the scenario file
    std::vector<std::array<double, 2>> waypoints;          // or the mission as north, east (m) of the origin
    std::vector<std::pair<std::string, double>> parameters;  // the autopilot's parameters, in file order
    int line = 0;                                          // of the table, for messages
};

// The [checks] table: the limits of the run's verdict. A check without a
// default is on only when its key is given; `present` tells whether the
// scenario has the table at all (the built-in driver is checked only then, an
// outside autopilot's mission always).
struct CheckSettings {
    bool present = false;
    double waypoint_radius_m = 2.0;               // every planned point passed within this, in order
    std::optional<double> mission_timeout_s;      // mission complete within this of its start
    std::optional<double> max_path_deviation_m;   // largest distance of the track from the planned path
    std::optional<double> max_estimate_error_m;   // autopilot's position estimate against the truth
    std::optional<double> mean_estimate_error_m;
    // "none": any failsafe fails the run; else a text that an expected
    // failsafe contains (case-insensitive), which then must happen.
    std::string failsafe = "none";
    bool failsafe_given = false;
};

// Longest accepted duration, s: keeps the step count well inside a long.
constexpr double kMaxDurationS = 1e9;

// Largest terrain elevation (any kind, either side of a step, any grid node),
// m, and largest plane slope, m/m: the ground then stays a finite number under
// any position the vehicle can reach.
constexpr double kMaxElevationM = 1e6;
constexpr double kMaxSlope = 1e3;

struct Scenario {
    std::filesystem::path file;
    std::string text;          // the file's content as read
    std::string name;          // defaults to the file's stem
    std::string description;
    double duration_s = 0.0;
    Origin origin;
    InitialPose initial;
    std::shared_ptr<const Terrain> terrain;
    CommandMode mode = CommandMode::idle;
    std::vector<TimelineEntry> timeline;
    DriverSettings driver;
    NoiseSettings noise;
    CheckSettings checks;
    std::optional<AutopilotSettings> autopilot;
    std::vector<Fault> faults;  // [[fault]], windows placed for duration_s

    long step_count() const;                 // number of 1 ms steps of the duration, at least 1
    double initial_down_m() const;           // the resolved initial down coordinate
};

// Reads and checks a scenario file (TOML). Throws InputError.
Scenario load_scenario(const std::filesystem::path &file);

// Sets the run's duration and places the fault windows on it. Throws InputError.
void set_duration(Scenario &scenario, double duration_s);

}  // namespace ugv_run
