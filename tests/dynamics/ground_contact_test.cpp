/*
 * Checks the contact forces and moments, first against hand-built values from single passes, then
 * through the speeds at which long runs settle. Channel speeds are preset through the actuators'
 * initial inputs, which survive ResetModel and load in the first pass, so traction acts at once
 * without waiting for the lags. Exact comparisons repeat the model's order of operations, because
 * another grouping could differ in the last bit.
 */
#include "dynamics/ground_contact.h"

#include <cmath>
#include <limits>

#include "dynamics_fixture.h"

namespace ugv {
namespace {

using GroundContactTest = DynamicsTest;

constexpr double kWeight = 1.515 * 9.8;

TEST_F(GroundContactTest, SupportForceByPenetrationBand) {
    const double vD = 0.2;  // sinking, level attitude: w is the down velocity
    const struct {
        double penetration;
        double normalForce;
    } cases[] = {
        {0.0, (-kWeight) - 10.0 * vD},
        {0.049, (-kWeight) - 10.0 * vD},
        {0.05, ((-kWeight) - 0.5 * 0.05) - 20.0 * vD},
        {0.1, ((-kWeight) - 0.1) - 50.0 * vD},
        {0.3, ((-kWeight) - 0.3) - 50.0 * vD},
        {-0.000001, 0.0},
        {std::numeric_limits<double>::quiet_NaN(), 0.0},
    };
    // The support is the weight plus a stiffness and a damping term that grow with depth. At 0.3
    // it is -14.847 - 0.3 - 50 * 0.2 = -25.147, negative because the axis points down. Just above
    // the ground, or with a NaN depth, there is no force.
    for (const auto& c : cases) {
        ResetModel(m);
        m.Inputs.TerrainHeight = 1.0;
        // Position and terrain height share the downward axis, so a larger value than the
        // terrain's means that the vehicle is in the ground.
        m.States.X[kPositionStates + 2] = 1.0 + c.penetration;
        m.States.X[kBodyVelocityStates + 2] = vD;
        RunOutputPass(m);
        EXPECT_EQ(m.Signals.Contact.ContactNormalForce, c.normalForce) << c.penetration;
    }
}

TEST_F(GroundContactTest, TractionAndSteeringFromTheDriveChannels) {
    const struct {
        double speeds[4];
        double force;
        double yawMoment;
    } cases[] = {
        {{100.0, 100.0, 100.0, 100.0}, 20.0, 0.0},
        {{100.0, 100.0, 0.0, 0.0}, 10.0, 1.0},
        {{0.0, 0.0, 100.0, 100.0}, 10.0, -1.0},
    };
    // Each drive channel pulls with 0.05 times its speed: four at 100 give 20. With the left pair
    // alone the force is 10, and the lever of 0.1 turns it into a yaw moment of 1, positive to the
    // right.
    for (const auto& c : cases) {
        for (int i = 0; i < 4; ++i) m.Parameters.Actuators.InitialInputs[i] = c.speeds[i];
        ResetModel(m);
        RunOutputPass(m);
        EXPECT_EQ(m.Signals.Contact.ContactBodyForce[0], c.force);
        EXPECT_EQ(m.Signals.Contact.DriveBodyMoment[2], c.yawMoment);
        // Airborne with the channels running: no traction, no yaw moment.
        ResetModel(m);
        Airborne();
        RunOutputPass(m);
        EXPECT_EQ(m.Signals.Contact.ContactBodyForce[0], 0.0);
        EXPECT_EQ(m.Signals.Contact.DriveBodyMoment[2], 0.0);
    }
}

TEST_F(GroundContactTest, LevellingAndDampingMoments) {
    RunOutputPass(m);  // load the attitude
    m.Signals.Attitude.TiltR1 = 0.05;
    m.States.X[kBodyRateStates + 2] = 0.5;
    // Called directly, since a full pass would compute the tilt anew and overwrite the value set
    // above.
    ComputeGroundContact(m);
    // With these numbers the roll moment is about -0.494 and the yaw moment below about -6.18;
    // both oppose the tilt or rate that causes them.
    EXPECT_EQ(m.Signals.Contact.ContactBodyMoment[0], (((-20.0 * 0.05) - 0.0) * kWeight) * 0.0333);
    EXPECT_EQ(m.Signals.Contact.ContactBodyMoment[2],
              (((-5.0 * 0.5) + (-20.0 * 0.5)) * kWeight) * 0.0333);
}

TEST_F(GroundContactTest, DrivesForwardAndSettlesAtTheFrictionLimit) {
    // About 0.119, inside the band that is neither gated to zero nor limited, so the demand equals
    // the preset speed and the lags start settled.
    const double command = 100.0 / 842.1;
    const double channelSpeed = command * 842.1;  // the demand the lags settle at
    for (int i = 0; i < 4; ++i) m.Parameters.Actuators.InitialInputs[i] = channelSpeed;
    ResetModel(m);
    Drive(command, command);
    // With a mass of 1.515 and a drag of 5 per m/s the speed settles with a time constant near 0.3
    // s, so 8 s leave far less than the tolerance.
    Steps(8000);
    // Traction 4 * 0.05 * speed against 5 N per m/s of forward speed.
    EXPECT_NEAR(m.States.X[kBodyVelocityStates], (4.0 * 0.05 * channelSpeed) / 5.0, 1e-9);
    EXPECT_NEAR(m.States.X[kBodyVelocityStates], 4.0, 1e-9);
    EXPECT_NEAR(m.States.X[kPositionStates + 1], 0.0, 1e-12);  // straight ahead
    // Equal traction on both sides cancels exactly, so no rounding residue starts a turn.
    EXPECT_EQ(m.States.X[kBodyRateStates + 2], 0.0);
}

TEST_F(GroundContactTest, SkidTurnSettlesAtTheDampedYawRate) {
    const double command = 100.0 / 842.1;
    const double channelSpeed = command * 842.1;
    m.Parameters.Actuators.InitialInputs[0] = channelSpeed;
    m.Parameters.Actuators.InitialInputs[1] = channelSpeed;
    ResetModel(m);
    Drive(command, 0.0);
    Steps(5000);
    // 1 N m of drive moment against 25 |W| 0.0333 N m per rad/s of yaw damping.
    const double driveMoment = ((0.05 * channelSpeed + 0.05 * channelSpeed) - 0.0) * 0.1;
    // 25 is the sum of the two yaw damping factors, 5 and 20, seen in the moment test above; the
    // settled rate is then about 1 / 12.36 = 0.081 rad/s.
    const double damping = 25.0 * kWeight * 0.0333;
    EXPECT_NEAR(m.States.X[kBodyRateStates + 2], driveMoment / damping, 1e-12);
    EXPECT_NEAR(m.States.X[kBodyRateStates + 2], 1.0 / damping, 1e-12);
    EXPECT_GT(m.Signals.Attitude.YawAngle, 0.0);  // nose turning right
}

}  // namespace
}  // namespace ugv
