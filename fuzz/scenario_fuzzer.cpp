// Fuzz target of the ugv-run scenario reader: any byte string as a scenario
// file must load, or fail with an InputError that names the file and says
// what is wrong. No other exception, no crash, no sanitizer report, no hang.
//
// A scenario that loads is then used as ugv-run uses it, without the library:
// its step count, its initial down coordinate, and a bounded run (at most
// kMaxSteps) of its command source against a simple kinematic stand-in of the
// vehicle, with the terrain evaluated under the vehicle every step, its
// faults applied to the commands and to records of a vehicle at rest, and the
// scenario's checks judged on that track (as the driver's run and as an
// outside autopilot's mission whose estimates are the track itself).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <typeinfo>
#include <sys/stat.h>
#include <unistd.h>


#include "command_source.h"
#include "faults/fault_events.h"
#include "faults/fault_injector.h"
#include "geodesy.h"
#include "mission/mission_checks.h"
#include "scenario.h"

namespace {

constexpr long kMaxSteps = 2000;

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "scenario_fuzzer: %s\n", what.c_str());
    std::abort();
}

// A private folder holding the scenario under test, a valid grid that
// scenarios may name as "grid.csv" and a FIFO, "fifo.csv", that must be
// refused without blocking.
const std::filesystem::path& WorkFolder() {
    static const std::filesystem::path folder = [] {
        const auto path = std::filesystem::temp_directory_path() /
                          ("ugv-fuzz-scenario-" + std::to_string(getpid()));
        std::filesystem::create_directories(path);
        std::ofstream(path / "grid.csv") << "# elevations, m\n0, 0.5, 1\n0.25, 0.75, 1.25\n0.5, 1, 1.5\n";
        if (mkfifo((path / "fifo.csv").c_str(), 0600) != 0) {
            Fail("cannot make the FIFO");
        }
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(WorkFolder(), ignored);
        });
        return path;
    }();
    return folder;
}

void UseScenario(const ugv_run::Scenario& scenario) {
    if (!scenario.terrain) {
        Fail("a loaded scenario has no terrain");
    }
    const long steps = scenario.step_count();
    if (steps < 1) {
        Fail("a loaded scenario has no step to run");
    }
    (void)scenario.terrain->describe();
    // What becomes a host input is finite.
    if (!std::isfinite(scenario.initial_down_m())) {
        Fail("a loaded scenario has no finite ground under its initial position");
    }
    for (const ugv_run::TimelineEntry& entry : scenario.timeline) {
        const auto finite = [](const auto& values) {
            return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
        };
        if ((entry.commands && !finite(*entry.commands)) || (entry.data && !finite(*entry.data))) {
            Fail("a loaded timeline holds a non-finite command or data value");
        }
    }
    // The noise settings the host hands the tools' library are within its ranges.
    const ugv_run::NoiseSettings& noise = scenario.noise;
    if (noise.level && !(*noise.level >= UGV_NOISE_LEVEL_MIN && *noise.level <= UGV_NOISE_LEVEL_MAX)) {
        Fail("a loaded noise level is outside the library's range");
    }
    for (const std::optional<double>& seed : noise.channel_seeds) {
        if (seed && !(*seed >= 0.0 && *seed <= 4294967295.0 && *seed == std::floor(*seed))) {
            Fail("a loaded channel seed is not a whole number of 32 bits");
        }
    }
    if (noise.seed && noise.seeds_given()) {
        Fail("a loaded scenario has a run seed and channel seeds");
    }
    // An autopilot table names a known autopilot, one kind of mission, finite
    // points and parameter values, and never comes with the driver.
    if (scenario.autopilot) {
        const ugv_run::AutopilotSettings& autopilot = *scenario.autopilot;
        if (!autopilot.kind.empty() && autopilot.kind != "px4" && autopilot.kind != "ardupilot") {
            Fail("a loaded autopilot of an unknown kind");
        }
        if (autopilot.mission && !autopilot.waypoints.empty()) {
            Fail("a loaded autopilot with a mission file and waypoints");
        }
        for (const auto& point : autopilot.waypoints) {
            if (!std::isfinite(point[0]) || !std::isfinite(point[1])) {
                Fail("a loaded autopilot waypoint is not finite");
            }
        }
        for (const auto& [name, value] : autopilot.parameters) {
            if (name.empty() || name.size() > 16 || !std::isfinite(value)) {
                Fail("a loaded autopilot parameter is not a name and a finite value");
            }
        }
        if (scenario.mode == ugv_run::CommandMode::driver) {
            Fail("a loaded scenario with an autopilot and a driver");
        }
    }
    const ugv_run::TerrainShape shape = scenario.terrain->shape();
    if (std::fabs(shape.elevation) > ugv_run::kMaxElevationM || std::fabs(shape.rise) > ugv_run::kMaxElevationM ||
        std::fabs(shape.slope_north) > ugv_run::kMaxSlope || std::fabs(shape.slope_east) > ugv_run::kMaxSlope) {
        Fail("a loaded terrain is beyond the elevation or slope limits");
    }
    // Every fault window lies on the run's steps.
    for (const ugv_run::Fault& fault : scenario.faults) {
        if (fault.first_step < 1 || fault.end_step <= fault.first_step || fault.end_step > steps + 1) {
            Fail("a loaded fault window is not within the run");
        }
    }
    std::optional<ugv_run::FaultInjector> faults;
    if (!scenario.faults.empty()) {
        faults.emplace(scenario.faults, scenario.origin, ugv_run::fault_noise_seed(scenario));
    }
    ugv_run::StepRecords records;
    ugv_run::StepInputs faulted;

    double north = scenario.initial.north_m;
    double east = scenario.initial.east_m;
    double yaw = scenario.initial.yaw_deg * 0.017453292519943295;
    (void)scenario.initial_down_m();

    auto source = ugv_run::make_command_source(scenario);
    source->start(scenario);
    const ugv_run::PlannedRoute* route = source->planned_route();
    ugv_run::MissionChecker driver_checks(scenario.checks, scenario.origin, false);
    ugv_run::MissionChecker mission_checks(scenario.checks, scenario.origin, true);
    ugv_run::AutopilotObservations observations;
    observations.mission_started_s = 0.0;
    const ugv_run::LocalFrame frame(scenario.origin);
    const SensorRecord sensors{};
    const GpsRecord gps{};
    const DisplayRecord display{};
    ugv_run::StepInputs inputs;
    const long bounded = std::min(steps, kMaxSteps);
    for (long k = 1; k <= bounded; ++k) {
        ugv_run::StepContext context;
        context.step = k;
        context.start_time_s = static_cast<double>(k - 1) * UGV_STEP_SIZE_S;
        context.first = k == 1;
        context.sensors = &sensors;
        context.gps = &gps;
        context.display = &display;
        context.north_m = north;
        context.east_m = east;
        context.yaw_rad = yaw;
        source->update(context, inputs);
        if (faults) {
            faults->apply_to_commands(k, inputs, faulted);
            if (!std::all_of(faulted.commands.begin(), faulted.commands.end(), [](double v) { return std::isfinite(v); })) {
                Fail("a drive fault made a command that is not finite");
            }
            records.step = k;
            records.sensors.pressure_altitude_m = 50.0f;
            records.sensors.abs_pressure_hpa = 1007.3f;
            records.gps.latitude_e7 = 401540302;
            records.gps.longitude_e7 = 1162593683;
            faults->apply_to_records(records);
        }
        // Skid steering, roughly: speed from the mean, yaw rate from the
        // difference of the left and right commands.
        const double left = std::clamp(inputs.commands[0], -1.0, 1.0);
        const double right = std::clamp(inputs.commands[1], -1.0, 1.0);
        const double speed = 33.7 * (left + right) / 2.0;
        yaw += 0.68 * (left - right) * UGV_STEP_SIZE_S;
        north += speed * std::cos(yaw) * UGV_STEP_SIZE_S;
        east += speed * std::sin(yaw) * UGV_STEP_SIZE_S;
        if (std::isfinite(north) && std::isfinite(east) && !std::isfinite(scenario.terrain->down(north, east))) {
            Fail("the ground under a finite position is not finite");
        }
        const double time = static_cast<double>(k) * UGV_STEP_SIZE_S;
        if (k % 10 == 0) {
            const auto estimate = frame.to_geodetic(north, east, 0.0);
            observations.estimates.push_back({time, estimate.latitude_deg, estimate.longitude_deg, 0.0});
        }
        driver_checks.add(time, north, east, route, nullptr);
        mission_checks.add(time, north, east, route, &observations);
    }
    observations.mission_complete_s = static_cast<double>(bounded) * UGV_STEP_SIZE_S;
    for (const auto& results : {driver_checks.finish(route, nullptr), mission_checks.finish(route, &observations)}) {
        for (const ugv_run::CheckResult& check : results) {
            if (check.name.empty() || check.message.empty()) {
                Fail("a check without a name or a message");
            }
            if (check.applicable && check.passed && std::isnan(check.figure)) {
                Fail("check " + check.name + " passed on no figure");
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::filesystem::path file = WorkFolder() / "scenario.toml";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    ugv_run::Scenario scenario;
    try {
        scenario = ugv_run::load_scenario(file);
    } catch (const ugv_run::InputError& error) {
        if (std::string(error.what()).empty()) {
            Fail("an InputError without a message");
        }
        return 0;
    } catch (const std::exception& error) {
        Fail(std::string("load_scenario threw ") + typeid(error).name() + ": " + error.what());
    }
    UseScenario(scenario);
    return 0;
}
