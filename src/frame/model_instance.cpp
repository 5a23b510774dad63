#include "frame/model_instance.h"

#include "frame/numeric.h"

namespace ugv {

// Constant-initialised: default member initialisers give the parameters, every
// other member is zero.
constinit ModelInstance TheModel{};

void ResetModel(ModelInstance& m) {
    InitNonFiniteConstants();

    m.Timing = TimingBlock{};
    m.Timing.PassKind = kMajorPass;
    m.Timing.StepSize = 0.001;

    m.Signals = ModelSignals{};
    m.States = ContinuousStates{};
    m.Work = ModelWorkData{};
    m.Inputs = ExternalInputs{};
    m.Records = OutputRecords{};

    // Branch latches to "none chosen", held quaternions to their initial
    // outputs, pending loads of the attitude and the actuator lags.
    ResetAttitude(m);
    ResetActuators(m);
    ResetDisplay(m);
    ResetRigidBody(m);
    ResetNoiseSources(m);
    ResetMagneticModel(m.Parameters.Magnetic, m.Work.Magnetic);
}

}  // namespace ugv
