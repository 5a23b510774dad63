// Timing and integration block of the model instance.
#pragma once

#include <cstdint>

#include "instance/continuous_states.h"

namespace ugv {

constexpr int32_t kMajorPass = 1;
constexpr int32_t kMinorPass = 0;

// Periods, in steps, of the slower rate groups.
constexpr uint16_t kPeriod250Hz = 4;
constexpr uint16_t kPeriod100Hz = 10;
constexpr uint16_t kPeriod5Hz = 200;

struct TimingParameters {
    double TimestampScale = 1000000.0;  // 1/s, ModelTime to TimestampMicros
};

struct TimingBlock {
    int32_t PassKind;     // 1 in the major pass and between steps, 0 in the minor passes
    double StepSize;      // 0.001 s after every reset; 0 only before the first reset
    double ModelTime;     // s; in a minor pass the time of the stage being evaluated
    double StepEndTime;   // s, set at the start of the major pass
    uint32_t StepCount;   // steps since the reset, modulo 2^32
    uint16_t RateCounter250Hz;
    uint16_t RateCounter100Hz;
    uint16_t RateCounter5Hz;
    // RK4 working storage.
    double SavedStates[kStateCount];
    double StageDerivatives[4][kStateCount];
};

}  // namespace ugv
