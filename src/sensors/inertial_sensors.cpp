/*
 * Derives accelerometer and gyroscope readings from the rigid-body motion. The raw signals are
 * recomputed in every pass because EvaluateDerivatives feeds them to the filter states at each
 * integration stage. Settings are held from the major pass and noise terms from the 250 Hz passes.
 * Only a record-writing pass goes on to select, limit and add noise to the outputs, which
 * ComputeSensorRecord then copies, so this code must run before it.
 */
#include "sensors/inertial_sensors.h"

#include "foundation/numeric.h"
#include "instance/model_instance.h"

namespace ugv {

namespace {

// m/s^2 to g: one unit in the last place below the double nearest 1 / 9.80665.
constexpr double kMetresPerSecondSquaredToG = 0.10197162129779282;

// The output must not overlap either input, since out[0] is written before a[0] and b[0] are read.
void Cross(const double a[3], const double b[3], double out[3]) {
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}

// Copies the settings once per major pass, so all stages of a step see the same switches,
// matrices, biases and lever arm.
void HoldInertialSettings(const InertialSensorParameters& p, InertialSensorSignals& s) {
    s.HeldAccelFilterSwitch = p.AccelFilterSwitch;
    s.HeldGyroFilterSwitch = p.GyroFilterSwitch;
    for (int i = 0; i < 9; ++i) {
        s.HeldAccelMisalignment[i] = p.AccelMisalignment[i];
        s.HeldGyroMisalignment[i] = p.GyroMisalignment[i];
    }
    for (int i = 0; i < 3; ++i) {
        s.HeldAccelBias[i] = p.AccelBias[i];
        s.HeldGyroBias[i] = p.GyroBias[i];
        s.HeldGyroGSensitivity[i] = p.GyroGSensitivity[i];
        // The arm is the scaled center of gravity minus the sensor location, with its direction
        // set per axis by the sign. With scale 1, center 0.1, location 0.3 and sign -1 it is 0.2.
        s.LeverArm[i] =
            ((p.CenterOfGravityScale * p.CenterOfGravity[i]) - p.AccelLocation[i]) * p.AccelAxisSigns[i];
    }
}

}  // namespace

void ComputeInertialSensors(ModelInstance& m, const PassFlags& pass) {
    const InertialSensorParameters& p = m.Parameters.Inertial;
    InertialSensorSignals& s = m.Signals.Inertial;
    const double* x = m.States.X;
    const double* a = m.Signals.RigidBody.BodyAcceleration;
    const double* omega = x + kBodyRateStates;
    const double* omegaDot = m.Signals.RigidBody.AngularAcceleration;
    const double* r = m.Signals.Attitude.BodyToNedDcm;
    const double* g = m.Signals.GravityNed;

    // The hold comes before the cross products and matrix products below, which read LeverArm and
    // the held matrices in this same pass.
    if (pass.Major) {
        HoldInertialSettings(p, s);
    }
    if (pass.Due250Hz) {
        const double noiseLevel = m.Parameters.Noise.NoiseLevel;
        const double kA = p.AccelNoiseLevelWeight * noiseLevel + p.AccelNoiseFloor;
        const double kG = p.GyroNoiseLevelWeight * noiseLevel + p.GyroNoiseFloor;
        for (int i = 0; i < 3; ++i) {
            s.AccelNoiseTerm[i] = (p.AccelNoiseGain * m.Work.Noise.AccelNoise[i].Value) * kA;
            s.GyroNoiseTerm[i] = (p.GyroNoiseGain * m.Work.Noise.GyroNoise[i].Value) * kG;
        }
    }

    // Specific force at the sensor location: body acceleration minus gravity in
    // body axes, plus the lever-arm terms w x (w x d) + wDot x d.
    double w[3];
    double wd[3];
    for (int i = 0; i < 3; ++i) {
        w[i] = p.AccelRateGain * omega[i];
        wd[i] = p.AccelAngAccelGain * omegaDot[i];
    }
    double t[3];
    double centripetal[3];
    double tangential[3];
    // The inner product needs its own array because Cross cannot work in place. For w = (0, 0, 2)
    // and an arm of (1, 0, 0), t is (0, 2, 0) and the centripetal term is (-4, 0, 0), pointing
    // back toward the axis.
    Cross(w, s.LeverArm, t);
    Cross(w, t, centripetal);
    Cross(wd, s.LeverArm, tangential);
    const double* mA = s.HeldAccelMisalignment;
    const double* mG = s.HeldGyroMisalignment;
    double* f = s.SpecificForce;
    for (int i = 0; i < 3; ++i) {
        const double gravityBody = r[6 + i] * g[2] + (r[3 + i] * g[1] + r[i] * g[0]);
        // Gravity is subtracted, so a level body at rest with unit gains and g = (0, 0, 9.81)
        // reads (0, 0, -9.81).
        f[i] = ((p.AccelInputGain * a[i] - p.AccelGravityGain * gravityBody) + centripetal[i]) +
               tangential[i];
    }
    for (int i = 0; i < 3; ++i) {
        // The bias is added after the misalignment product and so is not mixed between axes.
        s.AccelRaw[i] = ((mA[i + 3] * f[1] + mA[i] * f[0]) + mA[i + 6] * f[2]) + s.HeldAccelBias[i];
    }

    const double gyroP = p.GyroRateGain * omega[0];
    const double gyroQ = p.GyroRateGain * omega[1];
    const double gyroR = p.GyroRateGain * omega[2];
    for (int i = 0; i < 3; ++i) {
        // The g-sensitivity uses the body acceleration, per axis.
        const double accelG = a[i] * kMetresPerSecondSquaredToG;
        s.GyroRaw[i] = (((gyroP * mG[i] + mG[i + 3] * gyroQ) + mG[i + 6] * gyroR) + s.HeldGyroBias[i]) +
                       (p.GyroAccelGain * accelG) * s.HeldGyroGSensitivity[i];
    }

    // The raw signals drive the filter states; the outputs go to the record.
    if (!pass.WriteRecords) {
        return;
    }
    for (int i = 0; i < 3; ++i) {
        // Each axis owns two adjacent states, so z uses offsets 4 and 5.
        const double* accelFilter = x + kAccelFilterStates + 2 * i;
        const double accelFiltered = p.AccelFilterC1[i] * accelFilter[0] + p.AccelFilterC2[i] * accelFilter[1];
        // A switch value equal to the threshold selects the filtered signal.
        const double accelSelected =
            s.HeldAccelFilterSwitch >= p.AccelFilterThreshold ? accelFiltered : s.AccelRaw[i];
        // Noise is added after the limits, so an output may pass a limit by the size of the noise:
        // a signal held at 100 with noise 0.2 gives 100.2.
        s.AccelOutput[i] = Saturate(accelSelected, p.AccelLowerLimit[i], p.AccelUpperLimit[i]) +
                           s.AccelNoiseTerm[i];

        const double* gyroFilter = x + kGyroFilterStates + 2 * i;
        const double gyroFiltered = p.GyroFilterC1[i] * gyroFilter[0] + p.GyroFilterC2[i] * gyroFilter[1];
        const double gyroSelected =
            s.HeldGyroFilterSwitch >= p.GyroFilterThreshold ? gyroFiltered : s.GyroRaw[i];
        s.GyroOutput[i] =
            Saturate(gyroSelected, p.GyroLowerLimit[i], p.GyroUpperLimit[i]) + s.GyroNoiseTerm[i];
    }
}

}  // namespace ugv
