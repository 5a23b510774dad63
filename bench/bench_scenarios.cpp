#include "bench_scenarios.h"

namespace ugv::bench {

bool ParseSituation(std::string_view name, Situation& situation) {
    if (name == "rest") {
        situation = Situation::AtRest;
    } else if (name == "driving") {
        situation = Situation::Driving;
    } else if (name == "skid-turn") {
        situation = Situation::SkidTurn;
    } else {
        return false;
    }
    return true;
}

void StartSituation(ModelInstance& m, Situation situation) {
    ResetModel(m);
    ExternalInputs& in = m.Inputs;
    in.TerrainHeight = 0.0;
    in.CopterData[0] = situation == Situation::AtRest ? 0.0 : 1.0;
    switch (situation) {
        case Situation::AtRest:
            break;
        case Situation::Driving:
            in.PwmInputs[0] = 0.1;
            in.PwmInputs[1] = 0.1;
            break;
        case Situation::SkidTurn:
            in.PwmInputs[0] = 0.3;
            in.PwmInputs[1] = -0.3;
            break;
    }
}

}  // namespace ugv::bench
