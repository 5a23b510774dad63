// Built-in scenarios of the record player: host settings and the inputs of
// every step as functions of the step index alone.
//
// The inputs are computed with exactly rounded operations only (+, -, *, /
// and comparisons on values that are exact in binary64), never with a
// mathematical library function, so that a player built for Windows and one
// built for Linux hand the model bit-identical inputs.
#pragma once

#include <cstdint>

#include "ugv_plant.h"

namespace ugv_windows {

struct StepInputs {
    double Commands[UGV_PWM_INPUT_COUNT];
    double Terrain;
    double Data[UGV_COPTER_DATA_COUNT];
    // A new geodetic origin handed over before this step (DllInitGpsPos).
    bool ChangeOrigin;
    double Origin[3];
};

struct Scenario {
    const char* Name;
    const char* Description;
    uint32_t Steps;
    double InitialPosition[3];  // north, east, down, m
    double InitialAngles[3];    // roll, pitch, yaw, rad (the model reads the yaw)
    bool SetOrigin;
    double Origin[3];           // latitude, longitude (deg), altitude (m, up)
    void (*Inputs)(uint32_t step, StepInputs& inputs);
};

// The scenarios, terminated by an entry with a null name.
const Scenario* Scenarios();
const Scenario* FindScenario(const char* name);

}  // namespace ugv_windows
