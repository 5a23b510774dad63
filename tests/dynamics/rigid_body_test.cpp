/*
 * Checks rigid-body motion in two ways: whole steps from rest, on the terrain and in free fall,
 * and single output passes over states set by hand. The tests work on the model m of the fixture:
 * they write inputs, parameters or states first, then run it and read back its states and signals.
 */
#include "dynamics/rigid_body.h"

#include <cmath>

#include "dynamics_fixture.h"

namespace ugv {
namespace {

using RigidBodyTest = DynamicsTest;

TEST_F(RigidBodyTest, AtRestOnTheTerrainNothingMoves) {
    m.Inputs.TerrainHeight = 0.0;
    Steps(10000);
    const double* x = m.States.X;
    const double unchanged[] = {1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    for (int i = 0; i < 13; ++i) {
        // Comparing bits also rejects -0.0, which == would accept as 0.0, so not even a sign may
        // drift in 10000 steps.
        EXPECT_EQ(std::bit_cast<uint64_t>(x[kQuaternionStates + i]), std::bit_cast<uint64_t>(unchanged[i]))
            << "state " << kQuaternionStates + i;
        for (int stage = 0; stage < 4; ++stage) {
            EXPECT_EQ(m.Timing.StageDerivatives[stage][kQuaternionStates + i], 0.0);
        }
    }
    for (int s = kActuatorLagStates; s < kStateCount; ++s) EXPECT_EQ(x[s], 0.0);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(m.Signals.RigidBody.EarthForce[i], 0.0);
        EXPECT_EQ(m.Signals.RigidBody.BodyForce[i], 0.0);
    }
}

TEST_F(RigidBodyTest, FreeFallFromRest) {
    Airborne();
    double expectedDown = 0.0;
    for (int k = 0; k < 100; ++k) {
        StepModel(m);
        const double a = 9.8;
        // This is the Runge-Kutta weighting (1, 2, 2, 1)/6 for a 0.001 s step, adding about 0.0098
        // m/s. The sum runs step by step, because the exact comparison below needs the same
        // roundings.
        expectedDown = expectedDown + (0.001 / 6.0) * (((a + 2.0 * a) + 2.0 * a) + a);
        ASSERT_EQ(m.Signals.RigidBody.BodyAcceleration[2], 9.8);
        ASSERT_EQ(m.Signals.RigidBody.BodyVelocityDerivative[2], 9.8);
        ASSERT_EQ(m.States.X[kBodyVelocityStates + 2], expectedDown) << "step " << k + 1;
    }
    EXPECT_NEAR(m.States.X[kBodyVelocityStates + 2], 100 * 0.0098, 1e-12);
}

TEST_F(RigidBodyTest, RotationalAndTranslationalCouplings) {
    Airborne();
    struct Case {
        double p, q, r, u;
        double angularAcceleration[3];
        double bodyVelocityDerivative[3];
    };
    // For rates (1, 0, 1) the pitch term is (Izz - Ixx) / Iyy = 0.0775 / 0.1095, about 0.708. For
    // u = 1 and r = 1, -omega x v gives -1 on the y axis.
    const Case cases[] = {
        // Pure yaw rate: omega x (I omega) vanishes for a diagonal inertia.
        {0.0, 0.0, 1.0, 0.0, {0.0, 0.0, 0.0}, {0.0, 0.0, 9.8}},
        // Roll and yaw rate: the gyroscopic pitch acceleration.
        {1.0, 0.0, 1.0, 0.0, {0.0, (0.183 - 0.10550000000000001) / 0.1095, 0.0}, {0.0, 0.0, 9.8}},
        // Forward speed with yaw rate: the velocity turns with the body.
        {0.0, 0.0, 1.0, 1.0, {0.0, 0.0, 0.0}, {0.0, -1.0, 9.8}},
    };
    for (const Case& c : cases) {
        ResetModel(m);
        Airborne();
        double* x = m.States.X;
        x[kBodyRateStates] = c.p;
        x[kBodyRateStates + 1] = c.q;
        x[kBodyRateStates + 2] = c.r;
        x[kBodyVelocityStates] = c.u;
        RunOutputPass(m);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(m.Signals.RigidBody.AngularAcceleration[i], c.angularAcceleration[i])
                << "rates " << c.p << " " << c.q << " " << c.r << " axis " << i;
            EXPECT_EQ(m.Signals.RigidBody.BodyVelocityDerivative[i], c.bodyVelocityDerivative[i])
                << "u " << c.u << " axis " << i;
        }
    }
}

TEST_F(RigidBodyTest, SingularInertiaGivesNonFiniteRates) {
    for (double& v : m.Parameters.RigidBody.InertiaMatrix) v = 0.0;
    m.States.X[kBodyRateStates] = 1.0;
    RunOutputPass(m);
    // Infinity and NaN both satisfy this; the division by zero must stay visible.
    EXPECT_FALSE(std::isfinite(m.Signals.RigidBody.AngularAcceleration[0]));
}

}  // namespace
}  // namespace ugv
