#include "dynamics/attitude.h"

#include <cmath>
#include <numbers>

#include "dynamics_fixture.h"

namespace ugv {
namespace {

using AttitudeTest = DynamicsTest;
using std::numbers::pi;

TEST_F(AttitudeTest, LevelStartIsTheIdentity) {
    RunOutputPass(m);
    const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(m.Signals.Attitude.BodyToNedDcm[i], identity[i]);
    EXPECT_EQ(m.Signals.Attitude.RollAngle, 0.0);
    EXPECT_EQ(m.Signals.Attitude.PitchSine, 0.0);
    EXPECT_EQ(m.Signals.Attitude.YawAngle, 0.0);
    for (const DcmToQuaternionState* q : {&m.Work.Attitude.HeadingQuaternion, &m.Work.Attitude.DcmAttitudeQuaternion}) {
        EXPECT_EQ(q->TraceBranchLatch, 0);
        EXPECT_EQ(q->Quaternion[0], 1.0);
        EXPECT_EQ(q->Quaternion[3], 0.0);
    }
    EXPECT_EQ(m.Signals.Attitude.TiltR1, 0.0);
    EXPECT_EQ(m.Signals.Attitude.TiltR2, 0.0);
}

TEST_F(AttitudeTest, LatchesAreUnsetAfterResetAndTheOutputsHeld) {
    for (const DcmToQuaternionState* q : {&m.Work.Attitude.HeadingQuaternion, &m.Work.Attitude.DcmAttitudeQuaternion}) {
        EXPECT_EQ(q->TraceBranchLatch, 255);
        EXPECT_EQ(q->DiagonalBranchLatch, 255);
        EXPECT_EQ(q->Quaternion[0], 1.0);
    }
    // A latch of 255 selects no branch: the output keeps its value.
    DcmToQuaternionState state{{0.25, 0.5, 0.75, 1.0}, kNoBranchChosen, kNoBranchChosen};
    const double r[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    DcmToQuaternion(r, 3.0, false, DcmToQuaternionParameters{}, state);
    EXPECT_EQ(state.Quaternion[0], 0.25);
    EXPECT_EQ(state.Quaternion[3], 1.0);
}

TEST_F(AttitudeTest, InitialYawOfHalfPi) {
    m.Parameters.Attitude.InitialEulerAngles[2] = pi / 2;
    ResetModel(m);
    RunOutputPass(m);
    const double* q = m.States.X + kQuaternionStates;
    EXPECT_EQ(q[0], std::cos(0.5 * (pi / 2)));
    EXPECT_EQ(q[1], 0.0);
    EXPECT_EQ(q[2], 0.0);
    EXPECT_EQ(q[3], std::sin(0.5 * (pi / 2)));
    EXPECT_NEAR(m.Signals.Attitude.YawAngle, pi / 2, 4e-16);
    EXPECT_LE(m.Signals.Attitude.YawAngle, pi / 2);
}

TEST_F(AttitudeTest, HeadingsPastTwoThirdsPiTakeTheDiagonalBranch) {
    for (const double yaw : {2.2, 3.0, -2.2, -3.0, pi}) {
        m.Parameters.Attitude.InitialEulerAngles[2] = yaw;
        ResetModel(m);
        RunOutputPass(m);
        const DcmToQuaternionState& h = m.Work.Attitude.HeadingQuaternion;
        EXPECT_EQ(h.TraceBranchLatch, 1) << yaw;
        EXPECT_EQ(h.DiagonalBranchLatch, 1) << yaw;  // R22 dominant
        const double c = std::cos(m.Signals.Attitude.YawAngle);
        EXPECT_NEAR(h.Quaternion[3], 0.5 * std::sqrt(2.0 - 2.0 * c), 1e-15);
        EXPECT_GE(h.Quaternion[3], 0.0);
        if (yaw != pi) {
            EXPECT_EQ(std::signbit(h.Quaternion[0]), std::signbit(std::sin(m.Signals.Attitude.YawAngle)));
        }
        // The heading quaternion describes the same rotation as the attitude.
        const DcmToQuaternionState& a = m.Work.Attitude.DcmAttitudeQuaternion;
        const double dot = h.Quaternion[0] * a.Quaternion[0] + h.Quaternion[3] * a.Quaternion[3];
        EXPECT_NEAR(std::abs(dot), 1.0, 1e-15);
    }
}

TEST_F(AttitudeTest, BranchChosenInTheMajorPassHoldsThroughTheMinorPasses) {
    // Yaw just below 2 pi / 3 with a fast yaw rate: the trace of HeadingDcm is
    // positive in the major pass and negative in the later stages.
    m.Parameters.Attitude.InitialEulerAngles[2] = 2.0 * pi / 3.0 - 0.0002;
    m.Parameters.RigidBody.InitialBodyRates[2] = 1.0;
    ResetModel(m);
    Airborne();
    StepModel(m);
    // A pure yaw: the attitude matrix is the heading matrix. The heading and
    // attitude conversions run in the major pass only (they feed the ground
    // contact); the display conversion runs again in the last minor pass,
    // whose matrix has a negative trace, with the major pass's branch.
    const double* r = m.Signals.Attitude.BodyToNedDcm;
    EXPECT_LT((r[0] + r[4]) + r[8], 0.0);                 // trace of the last minor pass
    EXPECT_EQ(m.Work.Attitude.HeadingQuaternion.TraceBranchLatch, 0);
    EXPECT_GT(m.Work.Attitude.HeadingQuaternion.Quaternion[0], 0.0);
    const DcmToQuaternionState& display = m.Work.Display.DisplayQuaternion;
    EXPECT_EQ(display.TraceBranchLatch, 0);  // still the major pass's choice
    const double s = std::sqrt(((r[0] + r[4]) + r[8]) + 1.0);
    EXPECT_EQ(display.Quaternion[0], 0.5 * s);
    EXPECT_EQ(display.Quaternion[3], (r[3] - r[1]) / (s * 2.0));
    StepModel(m);
    EXPECT_EQ(m.Work.Attitude.HeadingQuaternion.TraceBranchLatch, 1);
    EXPECT_EQ(m.Work.Attitude.HeadingQuaternion.DiagonalBranchLatch, 1);
    EXPECT_EQ(display.TraceBranchLatch, 1);
    EXPECT_EQ(display.DiagonalBranchLatch, 1);
}

TEST_F(AttitudeTest, NormalisationAndTheNormKeepingTerm) {
    m.Parameters.Attitude.InitialEulerAngles[2] = 0.7;
    ResetModel(m);
    RunOutputPass(m);
    double unitDcm[9];
    for (int i = 0; i < 9; ++i) unitDcm[i] = m.Signals.Attitude.BodyToNedDcm[i];
    const double unitYaw = m.Signals.Attitude.YawAngle;
    m.Work.Attitude.AttitudeInitPending = 0;
    double* q = m.States.X + kQuaternionStates;
    for (int i = 0; i < 4; ++i) q[i] = 1.01 * q[i];
    RunOutputPass(m);
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(m.Signals.Attitude.BodyToNedDcm[i], unitDcm[i], 4.5e-16);
    EXPECT_NEAR(m.Signals.Attitude.YawAngle, unitYaw, 4.5e-16);
    const double k = 1.0 - m.Signals.Attitude.QuaternionNormSquared;
    EXPECT_NEAR(k, 1.0 - 1.01 * 1.01, 1e-15);
    for (int i = 0; i < 4; ++i) {
        // No body rate: only the K q term, pulling the norm back down.
        EXPECT_EQ(m.Signals.Attitude.QuaternionDerivative[i], (0.0 + k * q[i]) + (i == 0 ? -0.0 : 0.0));
    }
    EXPECT_LT(m.Signals.Attitude.QuaternionDerivative[0] * q[0], 0.0);
}

TEST_F(AttitudeTest, PitchSineJustAboveOneGivesHalfPi) {
    EXPECT_EQ(PitchAngleFromSine(1.0000000000000002), pi / 2);
    EXPECT_EQ(PitchAngleFromSine(-1.0000000000000002), -pi / 2);
    EXPECT_TRUE(std::isnan(PitchAngleFromSine(std::nan(""))));
    m.Signals.Attitude.PitchSine = 1.0000000000000002;
    // Through the display record.
    m.Parameters.Attitude.InitialEulerAngles[1] = 0.0;
    RunOutputPass(m);
    EXPECT_FLOAT_EQ(m.Records.Display.pitch, 0.0f);
}

TEST_F(AttitudeTest, YawSetBetweenResetAndFirstStepTakesEffect) {
    m.Parameters.Attitude.InitialEulerAngles[2] = 1.0;  // as DllInitPosAngState after the reset
    StepModel(m);
    EXPECT_NEAR(m.Signals.Attitude.YawAngle, 1.0, 1e-12);
    m.Parameters.Attitude.InitialEulerAngles[2] = -1.0;  // later: waits for the next reset
    StepModel(m);
    EXPECT_NEAR(m.Signals.Attitude.YawAngle, 1.0, 1e-12);
    ResetModel(m);
    StepModel(m);
    EXPECT_NEAR(m.Signals.Attitude.YawAngle, -1.0, 1e-12);
}

}  // namespace
}  // namespace ugv
