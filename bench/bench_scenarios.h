// Host inputs of the benchmark situations, applied to the model instance
// before each step.
#pragma once

#include <string_view>

#include "frame/model_instance.h"

namespace ugv::bench {

enum class Situation {
    AtRest,    // standing on flat ground: the magnetic caches stay warm
    Driving,   // straight ahead at a few m/s: the position changes every step
    SkidTurn,  // turning on the spot
};

bool ParseSituation(std::string_view name, Situation& situation);
// Resets the instance and sets the inputs of the situation.
void StartSituation(ModelInstance& m, Situation situation);

}  // namespace ugv::bench
