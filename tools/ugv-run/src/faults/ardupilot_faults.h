// ardupilot_faults.h - the faults ArduPilot's JSON link cannot carry, as
// ArduPilot's own simulated-sensor parameters (SIM_*).
//
// ArduPilot makes its GPS, compass and barometer from the pose the JSON link
// sends, so a fault of those sensors reaches it only through the parameters
// of its simulated sensors: ugv-run, as its ground station, sets them at the
// fault's first step and restores them after its last. A fault with no such
// parameter is refused for this link.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "faults/fault_plan.h"
#include "scenario.h"

namespace ugv_run {

// MAVLink's MAV_PARAM_TYPE of a parameter (ArduPilot takes every value as a float).
enum class ParameterType : std::uint8_t { int8 = 2, int16 = 4, int32 = 6, real32 = 9 };

struct ParameterValue {
    std::string name;
    float value = 0.0f;
    ParameterType type = ParameterType::real32;
};

struct ArduPilotFault {
    std::vector<ParameterValue> at_start;  // set at the window's first step
    std::vector<ParameterValue> at_end;    // set after its last (the build's defaults)
};

// Whether the fault's sensor is one ArduPilot simulates from the pose (GPS,
// magnetometer, barometer): those need parameters.
bool needs_ardupilot_parameters(const Fault &fault);

// The parameters of `fault`; empty `reason` when there are some, else why not.
ArduPilotFault ardupilot_parameters(const Fault &fault, const Origin &origin, std::string &reason);

}  // namespace ugv_run
