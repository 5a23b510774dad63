// The benchmark situations: scenarios of tests/scenarios whose inputs stay
// the same every step, so that the model step alone can be timed. Their
// settings and inputs are applied to the model instance once, at the start.
#pragma once

#include <string_view>

#include "instance/model_instance.h"

namespace ugv::bench {

enum class Situation {
    AtRest,    // "rest": standing on flat ground, the magnetic caches stay warm
    Driving,   // "driving": straight ahead at a few m/s, the position changes every step
    SkidTurn,  // "skid-turn": turning on the spot
    Curve,     // "curve": left 0.6, right 0.4 through the entry points, with the three
               // record copies: latitude, longitude and heading change every step
};

bool ParseSituation(std::string_view name, Situation& situation);
// Resets the instance and sets the inputs of the situation.
void StartSituation(ModelInstance& m, Situation situation);

// One step of the situation on TheModel: the model step itself, or for Curve
// what a host does every step (inputs, Dllstep, the three record copies).
struct HostRecords {
    unsigned char Sensor[sizeof(SensorRecord)];
    unsigned char Gps[sizeof(GpsRecord)];
    unsigned char Display[sizeof(DisplayRecord)];
};
void RunStep(Situation situation, HostRecords& records);

}  // namespace ugv::bench
