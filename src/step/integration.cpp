#include "step/integration.h"

#include "instance/model_instance.h"
#include "step/step.h"

namespace ugv {

namespace {

// No rate group is due in a minor pass; only the last one writes the records.
constexpr PassFlags kMinorPassFlags{false, false, false, false, false};
constexpr PassFlags kLastMinorPassFlags{false, false, false, false, true};

// Second-order filter pair: ds1 = ((0 + a1 s1) + a2 s2) + u, ds2 = s1.
void FilterPairDerivative(const double* x, int first, double a1, double a2, double input,
                          double* dx) {
    dx[first] = ((0.0 + a1 * x[first]) + a2 * x[first + 1]) + input;
    dx[first + 1] = 0.0 + x[first];
}

}  // namespace

// Every element is accumulated from 0.0, which fixes the sign of a zero result.
void EvaluateDerivatives(const ModelInstance& m, double dx[]) {
    const double* x = m.States.X;
    const InertialSensorParameters& ip = m.Parameters.Inertial;
    const InertialSensorSignals& is = m.Signals.Inertial;
    const ModelSignals& s = m.Signals;

    for (int axis = 0; axis < 3; ++axis) {
        FilterPairDerivative(x, kAccelFilterStates + 2 * axis, ip.AccelFilterA1[axis],
                             ip.AccelFilterA2[axis], is.AccelRaw[axis], dx);
    }
    for (int i = 0; i < 4; ++i) {
        dx[kQuaternionStates + i] = 0.0 + s.Attitude.QuaternionDerivative[i];
    }
    for (int i = 0; i < 3; ++i) {
        dx[kBodyRateStates + i] = 0.0 + s.RigidBody.AngularAcceleration[i];
        dx[kPositionStates + i] = 0.0 + s.RigidBody.NedVelocity[i];
        dx[kBodyVelocityStates + i] = 0.0 + s.RigidBody.BodyVelocityDerivative[i];
    }
    for (int axis = 0; axis < 3; ++axis) {
        FilterPairDerivative(x, kGyroFilterStates + 2 * axis, ip.GyroFilterA1[axis],
                             ip.GyroFilterA2[axis], is.GyroRaw[axis], dx);
    }
    for (int i = 0; i < 3; ++i) {
        const int state = kGpsVelocityErrorStates + i;
        dx[state] = (0.0 + m.Parameters.Gps.GpsVelocityFilterA[i] * x[state]) +
                    s.Gps.GpsVelocityErrorInput[i];
    }
    for (int channel = 1; channel <= kChannelCount; ++channel) {
        dx[ActuatorLagState(channel)] = 0.0 + s.Actuators.ChannelDerivative[channel - 1];
    }
}

// The stage loops name the instance's arrays directly (states, saved states
// and stage derivatives are distinct members), so the compiler may run two
// elements at a time; each element's arithmetic stays exactly as written.
void IntegrateRk4(ModelInstance& m) {
    TimingBlock& t = m.Timing;
    const double t0 = t.ModelTime;
    const double tEnd = t.StepEndTime;
    const double h = t.StepSize;

    t.PassKind = kMinorPass;
    for (int i = 0; i < kStateCount; ++i) {
        m.Timing.SavedStates[i] = m.States.X[i];
    }
    // k1 from the signals of the major pass.
    EvaluateDerivatives(m, t.StageDerivatives[0]);

    const double hHalf = 0.5 * h;
    for (int i = 0; i < kStateCount; ++i) {
        m.States.X[i] = m.Timing.SavedStates[i] + hHalf * m.Timing.StageDerivatives[0][i];
    }
    t.ModelTime = t0 + hHalf;
    RunOutputPass(m, kMinorPassFlags);
    EvaluateDerivatives(m, t.StageDerivatives[1]);

    for (int i = 0; i < kStateCount; ++i) {
        m.States.X[i] = m.Timing.SavedStates[i] + hHalf * m.Timing.StageDerivatives[1][i];
    }
    RunOutputPass(m, kMinorPassFlags);
    EvaluateDerivatives(m, t.StageDerivatives[2]);

    for (int i = 0; i < kStateCount; ++i) {
        m.States.X[i] = m.Timing.SavedStates[i] + h * m.Timing.StageDerivatives[2][i];
    }
    t.ModelTime = tEnd;
    RunOutputPass(m, kLastMinorPassFlags);  // the records the host copies
    EvaluateDerivatives(m, t.StageDerivatives[3]);

    const double hSixth = h / 6.0;
    for (int i = 0; i < kStateCount; ++i) {
        m.States.X[i] = m.Timing.SavedStates[i] + hSixth * (((m.Timing.StageDerivatives[0][i] + 2.0 * m.Timing.StageDerivatives[1][i]) +
                                                         2.0 * m.Timing.StageDerivatives[2][i]) +
                                                        m.Timing.StageDerivatives[3][i]);
    }
    t.PassKind = kMajorPass;
}

}  // namespace ugv
