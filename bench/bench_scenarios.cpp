/*
 * Prepares a benchmark situation on a model instance, then advances it one step at a time with
 * constant inputs. StartSituation must run before RunStep, since it fills held, which the Curve
 * path sends again on each step. RunStep works on TheModel, so that must be the instance that was
 * started.
 */
#include "bench_scenarios.h"

#include "host/entry_points.h"
#include "host/host_contract.h"
#include "scenarios.h"
#include "step/step.h"

namespace ugv::bench {

namespace {

const char* ScenarioName(Situation situation) {
    switch (situation) {
        case Situation::AtRest:
            return "rest";
        case Situation::Driving:
            return "driving";
        case Situation::SkidTurn:
            return "skid-turn";
        case Situation::Curve:
            // Leaves the switch for the final return, so an enumerator without its own case would
            // also be named curve.
            break;
    }
    return "curve";
}

// The inputs of the situation's first step, which are those of every step.
ugv_scenarios::StepInputs held;

}  // namespace

// Compares the name exactly with ScenarioName of each listed situation; without a match, situation
// stays unchanged.
bool ParseSituation(std::string_view name, Situation& situation) {
    for (Situation s : {Situation::AtRest, Situation::Driving, Situation::SkidTurn, Situation::Curve}) {
        if (name == ScenarioName(s)) {
            situation = s;
            return true;
        }
    }
    return false;
}

void StartSituation(ModelInstance& m, Situation situation) {
    const ugv_scenarios::Scenario& scenario = *ugv_scenarios::FindScenario(ScenarioName(situation));
    SetInitialPose(m, scenario.InitialPosition, scenario.InitialAngles);
    if (scenario.SetOrigin) {
        SetGeodeticOrigin(m, scenario.Origin);
    }
    ResetModel(m);
    scenario.Inputs(0, DisplayRecord{}, held);
    WriteCommands(m, held.Commands);
    WriteTerrainHeight(m, held.Terrain);
    WriteCopterData(m, held.Data);
}

void RunStep(Situation situation, HostRecords& records) {
    if (situation != Situation::Curve) {
        // Writes no inputs: the step relies on those StartSituation left in the instance.
        StepModel(TheModel);
        return;
    }
    DllInputPWMs(held.Commands);
    DllInputTerrain(held.Terrain);
    DllInCopterData(held.Data);
    Dllstep();
    DlloutputSensors(records.Sensor);
    DlloutputGPS(records.Gps);
    DlloutModel3DInfo(records.Display);
}

}  // namespace ugv::bench
