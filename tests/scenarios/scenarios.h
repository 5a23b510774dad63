// The scenario programs of the golden-record test, the record player (the
// Linux/Windows comparison, bench/compare_builds.sh) and the benchmarks: host
// settings and the inputs of every step, played through the entry-point table
// exactly as a host plays them. One definition for all three, so that a
// scenario of the same name is the same run everywhere.
//
// The inputs of a scenario marked ExactInputs are computed with exactly
// rounded operations only (+, -, *, / and comparisons on values that are
// exact in binary64), never with a mathematical library function, so that a
// player built for Windows and one built for Linux hand the model
// bit-identical inputs.
#pragma once

#include <cstdint>

#include "ugv_plant.h"

namespace ugv_scenarios {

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
    // The inputs of step `step` (from 0); `last` is the display record the
    // host copied after the step before (all zero before the first step).
    void (*Inputs)(uint32_t step, const DisplayRecord& last, StepInputs& inputs);
    bool ExactInputs;
};

// The scenarios, terminated by an entry with a null name.
const Scenario* Scenarios();
const Scenario* FindScenario(const char* name);

// Bytes of one step's records as a host copies them out: the sensor, GPS and
// display records back to back.
constexpr uint32_t kStepRecordBytes =
    UGV_SENSOR_RECORD_SIZE + UGV_GPS_RECORD_SIZE + UGV_DISPLAY_RECORD_SIZE;

// Called after every step with that step's records; false stops the play.
using RecordSink = bool (*)(void* context, uint32_t step, const unsigned char* records);

// Plays the scenario on a loaded model: DllCreatModel, the initial pose, the
// origin, DllGetInitInputs and the reset, then per step the inputs (a new
// origin first when the step has one), Dllstep and the three record copies,
// and DllDestroyModel at the end. False when the sink stopped it.
bool Play(const UgvPlantEntryPoints& plant, const Scenario& scenario, RecordSink sink,
          void* context);

}  // namespace ugv_scenarios
