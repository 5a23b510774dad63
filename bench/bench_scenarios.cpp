#include "bench_scenarios.h"

#include "step/step.h"
#include "host/entry_points.h"

namespace ugv::bench {

namespace {

constexpr double kCurveCommands[16] = {0.6, 0.4};
constexpr double kCurveData[32] = {1.0};

}  // namespace

bool ParseSituation(std::string_view name, Situation& situation) {
    if (name == "rest") {
        situation = Situation::AtRest;
    } else if (name == "driving") {
        situation = Situation::Driving;
    } else if (name == "skid-turn") {
        situation = Situation::SkidTurn;
    } else if (name == "curve") {
        situation = Situation::Curve;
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
        case Situation::Curve:
            in.PwmInputs[0] = kCurveCommands[0];
            in.PwmInputs[1] = kCurveCommands[1];
            break;
    }
}

void RunStep(Situation situation, HostRecords& records) {
    if (situation != Situation::Curve) {
        StepModel(TheModel);
        return;
    }
    DllInputPWMs(kCurveCommands);
    DllInputTerrain(0.0);
    DllInCopterData(kCurveData);
    Dllstep();
    DlloutputSensors(records.Sensor);
    DlloutputGPS(records.Gps);
    DlloutModel3DInfo(records.Display);
}

}  // namespace ugv::bench
