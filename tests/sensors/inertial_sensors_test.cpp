// Accelerometer and gyroscope chains: gravity at rest, the filter switch,
// saturation before noise, the lever-arm terms, misalignment, bias and
// g-sensitivity, and the filter response the first record carries.
#include "sensors/inertial_sensors.h"

#include <string>

#include "sensor_test_support.h"

namespace ugv::test {
namespace {

class InertialSensors : public SensorFixture {};

// Output of a second-order filter pair after one RK4 step from zero states
// with an input u constant over the step, at the fourth stage (the saved
// states plus h times the third stage derivative): what the last minor pass
// of the first step reports.
double FirstStepFilterOutput(double a1, double a2, double c1, double c2, double u, double h) {
    const double hHalf = 0.5 * h;
    double k[2] = {((0.0 + a1 * 0.0) + a2 * 0.0) + u, 0.0 + 0.0};
    double s1 = 0.0 + hHalf * k[0];
    double s2 = 0.0 + hHalf * k[1];
    k[0] = ((0.0 + a1 * s1) + a2 * s2) + u;
    k[1] = 0.0 + s1;
    s1 = 0.0 + hHalf * k[0];
    s2 = 0.0 + hHalf * k[1];
    k[0] = ((0.0 + a1 * s1) + a2 * s2) + u;
    k[1] = 0.0 + s1;
    s1 = 0.0 + h * k[0];
    s2 = 0.0 + h * k[1];
    return c1 * s1 + c2 * s2;
}

TEST_F(InertialSensors, AtRestLevelTheSettledAccelerometerReadsMinusGravityDown) {
    Step(500);
    const double gD = m.Signals.GravityNed[2];
    // Normal gravity near 40 degrees latitude and 50 m, not the 9.8 of the
    // weight in the dynamics.
    EXPECT_NEAR(gD, 9.8017, 0.002);
    EXPECT_NE(gD, 9.8);
    const InertialSensorSignals& s = m.Signals.Inertial;
    const SensorRecord& r = m.Records.Sensor;
    // x and y carry exactly their noise terms; z the settled filter output.
    EXPECT_EQ(r.accel_x, F32(s.AccelNoiseTerm[0]));
    EXPECT_EQ(r.accel_y, F32(s.AccelNoiseTerm[1]));
    EXPECT_NEAR(r.accel_z, -gD + s.AccelNoiseTerm[2], 2e-5);
    EXPECT_EQ(s.AccelRaw[2], -gD);
    EXPECT_EQ(r.gyro_x, F32(s.GyroNoiseTerm[0]));
    EXPECT_EQ(r.gyro_y, F32(s.GyroNoiseTerm[1]));
    EXPECT_EQ(r.gyro_z, F32(s.GyroNoiseTerm[2]));
}

TEST_F(InertialSensors, FirstRecordCarriesTheFilterResponseAfterOneStep) {
    // A bias is a constant input at rest, independent of the environment.
    const double accelBias[3] = {1.0, -2.0, 3.0};
    const double gyroBias[3] = {0.1, -0.2, 0.3};
    InertialSensorParameters& p = m.Parameters.Inertial;
    for (int i = 0; i < 3; ++i) {
        p.AccelBias[i] = accelBias[i];
        p.GyroBias[i] = gyroBias[i];
    }
    Step(1);
    const InertialSensorSignals& s = m.Signals.Inertial;
    const SensorRecord& r = m.Records.Sensor;
    const float accel[3] = {r.accel_x, r.accel_y, r.accel_z};
    const float gyro[3] = {r.gyro_x, r.gyro_y, r.gyro_z};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE("axis " + std::to_string(i));
        const double uA = s.AccelRaw[i];
        if (i < 2) {
            EXPECT_EQ(uA, accelBias[i]);
        }
        const double yA = FirstStepFilterOutput(p.AccelFilterA1[i], p.AccelFilterA2[i],
                                                p.AccelFilterC1[i], p.AccelFilterC2[i], uA, 0.001);
        EXPECT_EQ(accel[i], F32(yA + s.AccelNoiseTerm[i]));
        // About 1.6 % of the input after 1 ms: neither the input nor zero.
        EXPECT_NEAR(yA / uA, 0.0156, 0.001);
        EXPECT_EQ(s.GyroRaw[i], gyroBias[i]);
        const double yG = FirstStepFilterOutput(p.GyroFilterA1[i], p.GyroFilterA2[i],
                                                p.GyroFilterC1[i], p.GyroFilterC2[i], gyroBias[i], 0.001);
        EXPECT_EQ(gyro[i], F32(yG + s.GyroNoiseTerm[i]));
        // The filter states are the fourth-stage ones, not the integrated ones.
        const int s2 = kAccelFilterStates + 2 * i + 1;
        EXPECT_EQ(FourthStageState(s2) * p.AccelFilterC2[i], yA);
        EXPECT_NE(m.States.X[s2], FourthStageState(s2));
    }
}

TEST_F(InertialSensors, FilterSwitchSelectsFilteredOrRaw) {
    struct Case {
        double Switch;
        bool Filtered;
    };
    const Case cases[] = {
        {1.0, true}, {0.5, true} /* the threshold itself */, {2.0, true},
        {0.0, false}, {0.49999999999999994, false}, {kNaN, false}, {-1.0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("switch " + std::to_string(c.Switch));
        m.Parameters = ModelParameters{};
        m.Parameters.Inertial.AccelBias[0] = 1.5;
        m.Parameters.Inertial.GyroBias[1] = -0.25;
        m.Parameters.Inertial.AccelFilterSwitch = c.Switch;
        m.Parameters.Inertial.GyroFilterSwitch = c.Switch;
        Reset();
        Step(1);
        const InertialSensorParameters& p = m.Parameters.Inertial;
        const InertialSensorSignals& s = m.Signals.Inertial;
        const double accelFiltered = FirstStepFilterOutput(
            p.AccelFilterA1[0], p.AccelFilterA2[0], p.AccelFilterC1[0], p.AccelFilterC2[0], 1.5, 0.001);
        const double gyroFiltered = FirstStepFilterOutput(
            p.GyroFilterA1[1], p.GyroFilterA2[1], p.GyroFilterC1[1], p.GyroFilterC2[1], -0.25, 0.001);
        EXPECT_EQ(m.Records.Sensor.accel_x,
                  F32((c.Filtered ? accelFiltered : 1.5) + s.AccelNoiseTerm[0]));
        EXPECT_EQ(m.Records.Sensor.gyro_y,
                  F32((c.Filtered ? gyroFiltered : -0.25) + s.GyroNoiseTerm[1]));
    }
}

TEST_F(InertialSensors, SwitchIsHeldFromTheMajorPassOfEachStep) {
    m.Parameters.Inertial.AccelBias[0] = 1.5;
    Step(3);
    const double filtered = m.Signals.Inertial.AccelOutput[0];
    m.Parameters.Inertial.AccelFilterSwitch = 0.0;
    EXPECT_EQ(m.Signals.Inertial.HeldAccelFilterSwitch, 1.0);
    Step(1);
    EXPECT_EQ(m.Signals.Inertial.HeldAccelFilterSwitch, 0.0);
    EXPECT_EQ(m.Signals.Inertial.AccelOutput[0], 1.5 + m.Signals.Inertial.AccelNoiseTerm[0]);
    EXPECT_NE(filtered, m.Signals.Inertial.AccelOutput[0]);
}

TEST_F(InertialSensors, SaturationActsBeforeTheNoise) {
    // 200 m/s^2 on x and -200 on y through the bias, and a steady yaw rate of
    // -5 rad/s, with the default filters settled.
    Reset();
    FloatFreely();
    SetBodyRates(0.0, 0.0, -5.0);
    m.Parameters.Inertial.AccelBias[0] = 200.0;
    m.Parameters.Inertial.AccelBias[1] = -200.0;
    Step(300);
    const InertialSensorSignals& s = m.Signals.Inertial;
    const SensorRecord& r = m.Records.Sensor;
    ASSERT_EQ(m.States.X[kBodyRateStates + 2], -5.0);
    ASSERT_NE(s.AccelNoiseTerm[0], 0.0);
    ASSERT_NE(s.GyroNoiseTerm[2], 0.0);
    EXPECT_EQ(r.accel_x, F32(160.0 + s.AccelNoiseTerm[0]));
    EXPECT_EQ(r.accel_y, F32(-160.0 + s.AccelNoiseTerm[1]));
    EXPECT_EQ(r.gyro_z, F32(-4.36 + s.GyroNoiseTerm[2]));
    EXPECT_NE(r.accel_x, 160.0f);
    EXPECT_NE(r.gyro_z, -4.36f);
}

TEST_F(InertialSensors, SaturationPerAxisLimitsAndNaNPassesThrough) {
    m.Parameters.Inertial.AccelFilterSwitch = 0.0;
    m.Parameters.Inertial.GyroFilterSwitch = 0.0;
    m.Parameters.Inertial.AccelUpperLimit[0] = 1.0;
    m.Parameters.Inertial.AccelBias[0] = 1.25;
    m.Parameters.Inertial.AccelBias[1] = 1.25;  // below the default 160
    m.Parameters.Inertial.GyroLowerLimit[2] = -0.5;
    m.Parameters.Inertial.GyroBias[2] = -0.75;
    m.Parameters.Inertial.GyroBias[0] = kNaN;
    Step(1);
    const InertialSensorSignals& s = m.Signals.Inertial;
    const SensorRecord& r = m.Records.Sensor;
    EXPECT_EQ(r.accel_x, F32(1.0 + s.AccelNoiseTerm[0]));
    EXPECT_EQ(r.accel_y, F32(1.25 + s.AccelNoiseTerm[1]));
    EXPECT_EQ(r.gyro_z, F32(-0.5 + s.GyroNoiseTerm[2]));
    EXPECT_TRUE(std::isnan(r.gyro_x));
}

TEST_F(InertialSensors, LeverArmTermsOfAConstantYawRate) {
    struct Case {
        double Location[3];
        double LeverArm[3];
        double Centripetal[3];
    };
    // d = (CenterOfGravityScale * CenterOfGravity - AccelLocation) * AccelAxisSigns,
    // with the default signs (1, -1, 1); cp = w x (w x d).
    const Case cases[] = {
        {{0.1, 0.0, 0.0}, {-0.1, 0.0, 0.0}, {0.4, 0.0, 0.0}},
        {{0.0, 0.1, 0.0}, {0.0, 0.1, 0.0}, {0.0, -0.4, 0.0}},
        {{0.0, 0.0, 0.3}, {0.0, 0.0, -0.3}, {0.0, 0.0, 0.0}},  // on the rotation axis
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("location " + std::to_string(c.Location[0]) + " " +
                     std::to_string(c.Location[1]) + " " + std::to_string(c.Location[2]));
        m.Parameters = ModelParameters{};
        m.Parameters.Inertial.AccelFilterSwitch = 0.0;
        for (int i = 0; i < 3; ++i) {
            m.Parameters.Inertial.AccelLocation[i] = c.Location[i];
        }
        Reset();
        FloatFreely();
        SetBodyRates(0.0, 0.0, 2.0);
        Step(1);
        const InertialSensorSignals& s = m.Signals.Inertial;
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(s.LeverArm[i], c.LeverArm[i]) << i;
        }
        // Weightless and airborne: no body acceleration, no angular
        // acceleration, so x and y are the lever-arm term alone.
        EXPECT_EQ(s.SpecificForce[0], c.Centripetal[0]);
        EXPECT_EQ(s.SpecificForce[1], c.Centripetal[1]);
        EXPECT_EQ(s.SpecificForce[2], c.Centripetal[2] - m.Signals.GravityNed[2]);
        EXPECT_EQ(m.Records.Sensor.accel_x, F32(c.Centripetal[0] + s.AccelNoiseTerm[0]));
        EXPECT_EQ(m.Records.Sensor.accel_y, F32(c.Centripetal[1] + s.AccelNoiseTerm[1]));
    }
}

TEST_F(InertialSensors, CenterOfGravityEntersTheLeverArmScaled) {
    m.Parameters.Inertial.CenterOfGravity[0] = 0.2;
    m.Parameters.Inertial.CenterOfGravityScale = 0.5;
    m.Parameters.Inertial.AccelLocation[0] = 0.3;
    m.Parameters.Inertial.CenterOfGravity[1] = 0.5;
    Step(1);
    EXPECT_EQ(m.Signals.Inertial.LeverArm[0], (0.5 * 0.2 - 0.3) * 1.0);
    EXPECT_EQ(m.Signals.Inertial.LeverArm[1], (0.5 * 0.5 - 0.0) * -1.0);
}

TEST_F(InertialSensors, MisalignmentMatricesAreStoredColumnByColumn) {
    // Entry (i, j) at position i + 3j: position 3 is (0, 1), position 1 is (1, 0).
    InertialSensorParameters& p = m.Parameters.Inertial;
    p.AccelFilterSwitch = 0.0;
    p.GyroFilterSwitch = 0.0;
    p.AccelLocation[1] = 0.1;      // a lever-arm term on y while rolling
    p.AccelMisalignment[3] = 2.0;  // x picks up 2 * f(y)
    p.AccelBias[0] = 0.125;
    p.GyroMisalignment[1] = 0.5;   // y picks up 0.5 * p
    p.GyroBias[1] = 0.0625;
    FloatFreely();
    SetBodyRates(0.2, 0.0, 0.0);  // about a principal axis: no angular acceleration
    Step(1);
    const InertialSensorSignals& s = m.Signals.Inertial;
    ASSERT_EQ(m.States.X[kBodyRateStates], 0.2);
    ASSERT_NE(s.SpecificForce[1], 0.0);
    EXPECT_EQ(s.AccelRaw[0], ((2.0 * s.SpecificForce[1] + 1.0 * s.SpecificForce[0]) +
                              0.0 * s.SpecificForce[2]) + 0.125);
    EXPECT_EQ(s.AccelRaw[1], s.SpecificForce[1]);
    EXPECT_EQ(m.Records.Sensor.accel_x, F32(s.AccelRaw[0] + s.AccelNoiseTerm[0]));
    EXPECT_EQ(s.GyroRaw[0], 0.2);
    EXPECT_EQ(s.GyroRaw[1], ((0.2 * 0.5 + 1.0 * 0.0) + 0.0 * 0.0) + 0.0625);
    EXPECT_EQ(m.Records.Sensor.gyro_y, F32(s.GyroRaw[1] + s.GyroNoiseTerm[1]));
}

TEST_F(InertialSensors, GyroGSensitivityUsesTheBodyAccelerationPerAxis) {
    // Sliding forward on the ground: friction decelerates along x only.
    InertialSensorParameters& p = m.Parameters.Inertial;
    p.GyroGSensitivity[0] = 0.5;
    p.GyroGSensitivity[2] = 0.25;
    Reset();
    SetBodyVelocity(3.0, 0.0, 0.0);
    Step(1);
    const double* a = m.Signals.RigidBody.BodyAcceleration;
    ASSERT_LT(a[0], -5.0);
    ASSERT_EQ(a[1], 0.0);
    const InertialSensorSignals& s = m.Signals.Inertial;
    EXPECT_EQ(s.GyroRaw[0], (1.0 * (a[0] * 0.10197162129779282)) * 0.5);
    EXPECT_EQ(s.GyroRaw[1], 0.0);
    // Axis z sees the z acceleration only (0 at rest on the ground), not x.
    EXPECT_EQ(s.GyroRaw[2], (1.0 * (a[2] * 0.10197162129779282)) * 0.25);
}

}  // namespace
}  // namespace ugv::test
