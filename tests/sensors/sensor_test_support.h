// Shared fixture of the sensor and record tests: every test starts from the
// compiled-in parameters and a fresh reset of the one model instance, and
// restores the defaults afterwards (a reset never restores parameters).
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "instance/model_instance.h"
#include "step/step.h"

namespace ugv::test {

inline float F32(double x) { return static_cast<float>(x); }

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

class SensorFixture : public ::testing::Test {
protected:
    void SetUp() override {
        m.Parameters = ModelParameters{};
        ResetModel(m);
    }
    void TearDown() override {
        m.Parameters = ModelParameters{};
        ResetModel(m);
    }

    // Parameter changes that the reset reads (initial states, seeds) need a
    // reset after them; host inputs are cleared by the reset and set after it.
    void Reset() { ResetModel(m); }

    void Step(int count = 1) {
        for (int i = 0; i < count; ++i) {
            StepModel(m);
        }
    }

    // Every noise term exactly zero: the level and the floors of the shaping
    // factors are 0, and the velocity-error input (not shaped by the level)
    // has a zero gain.
    void LeaveOutNoise() {
        ModelParameters& p = m.Parameters;
        p.Noise.NoiseLevel = 0.0;
        p.Inertial.AccelNoiseFloor = 0.0;
        p.Inertial.GyroNoiseFloor = 0.0;
        p.SensorOutput.MagNoiseFloor = 0.0;
        p.SensorOutput.BaroNoiseFloor = 0.0;
        p.SensorOutput.DiffPressureNoiseFloor = 0.0;
        p.Gps.GpsPositionNoiseFloor = 0.0;
        p.Gps.GpsVelocityNoiseGain = 0.0;
    }

    // A vehicle far above the terrain and without weight: no contact force,
    // no moment, so body velocity and body rates stay exactly as set, and the
    // attitude changes only through the rates. Call after the reset.
    void FloatFreely() {
        m.Parameters.RigidBody.DynamicsGravityNed[0] = 0.0;
        m.Parameters.RigidBody.DynamicsGravityNed[1] = 0.0;
        m.Parameters.RigidBody.DynamicsGravityNed[2] = 0.0;
        m.Inputs.TerrainHeight = 1000.0;
    }

    // Attitude states taken as they are instead of being loaded from the
    // initial Euler angles in the first pass. Call after the reset.
    void SetAttitude(double q0, double q1, double q2, double q3) {
        m.Work.Attitude.AttitudeInitPending = 0;
        double* q = m.States.X + kQuaternionStates;
        q[0] = q0;
        q[1] = q1;
        q[2] = q2;
        q[3] = q3;
    }

    void SetBodyVelocity(double u, double v, double w) {
        double* x = m.States.X + kBodyVelocityStates;
        x[0] = u;
        x[1] = v;
        x[2] = w;
    }

    void SetBodyRates(double p, double q, double r) {
        double* x = m.States.X + kBodyRateStates;
        x[0] = p;
        x[1] = q;
        x[2] = r;
    }

    // State i as the last minor pass of the latest step saw it: the saved
    // states plus the step size times the third stage derivative.
    double FourthStageState(int i) const {
        return m.Timing.SavedStates[i] + m.Timing.StepSize * m.Timing.StageDerivatives[2][i];
    }

    ModelInstance& m = TheModel;
};

// Reads a little-endian field of a record by its byte offset.
template <typename T, typename Record>
T FieldAt(const Record& record, size_t offset) {
    T value;
    std::memcpy(&value, reinterpret_cast<const unsigned char*>(&record) + offset, sizeof(T));
    return value;
}

template <typename Record>
bool AllZero(const Record& record) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&record);
    for (size_t i = 0; i < sizeof(Record); ++i) {
        if (bytes[i] != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace ugv::test
