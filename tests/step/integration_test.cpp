// RK4 integration of the continuous states.
#include "step/integration.h"

#include <gtest/gtest.h>

#include "instance/model_instance.h"
#include "step/step.h"

namespace ugv {
namespace {

TEST(Rk4, ConstantDerivativeAdvancesByTheWeightedSum) {
    ModelInstance& m = TheModel;
    ResetModel(m);
    // North GPS velocity-error filter with no pole and a constant input of 1:
    // its derivative is 1.0 in all four stages.
    m.Parameters.Gps.GpsVelocityFilterA[0] = 0.0;
    m.Parameters.Gps.GpsVelocityNoiseGain = 1.0;
    m.Parameters.Noise.GpsVelocityNoiseMin[0] = 1.0;
    m.Parameters.Noise.GpsVelocityNoiseMax[0] = 1.0;
    ResetModel(m);
    const int state = kGpsVelocityErrorStates;
    double expected = 0.0;
    for (int k = 0; k < 5; ++k) {
        StepModel(m);
        for (int stage = 0; stage < 4; ++stage) {
            ASSERT_EQ(m.Timing.StageDerivatives[stage][state], 1.0);
        }
        expected = expected + (0.001 / 6.0) * (((1.0 + 2.0 * 1.0) + 2.0 * 1.0) + 1.0);
        ASSERT_EQ(m.States.X[state], expected);
    }
    EXPECT_EQ(0.001 + 0.0, (0.001 / 6.0) * 6.0);  // one step of v = 1 is exactly 0.001
    m.Parameters.Gps = GpsParameters{};
    m.Parameters.Noise = NoiseParameters{};
}

TEST(Rk4, IntegrationStartsFromTheLoadedAttitude) {
    ModelInstance& m = TheModel;
    m.Parameters.Attitude.InitialEulerAngles[2] = 0.3;
    ResetModel(m);
    StepModel(m);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(m.Timing.SavedStates[kQuaternionStates + i], m.Signals.Attitude.InitialQuaternion[i]);
    }
    EXPECT_NE(m.Timing.SavedStates[kQuaternionStates + 3], 0.0);
    m.Parameters.Attitude.InitialEulerAngles[2] = 0.0;
}

TEST(Rk4, LastMinorPassRunsAtTheStepEndTimeOnTheFourthStageStates) {
    ModelInstance& m = TheModel;
    ResetModel(m);
    m.Inputs.PwmInputs[0] = 0.8;
    m.Inputs.CopterData[0] = 1.0;
    StepModel(m);
    EXPECT_EQ(m.Records.Display.time_s, m.Timing.StepEndTime);
    // Channel 1 rises steeply from rest: its record value is the fourth-stage
    // state SavedStates + h k3, not the integrated one.
    const int lag = ActuatorLagState(1);
    const double fourthStage = m.Timing.SavedStates[lag] + m.Timing.StepSize * m.Timing.StageDerivatives[2][lag];
    const double rpm = m.Parameters.Display.SpeedToRpm;
    EXPECT_EQ(m.Records.Display.channel_rpm[0], static_cast<float>(rpm * fourthStage));
    EXPECT_NE(m.Records.Display.channel_rpm[0], static_cast<float>(rpm * m.States.X[lag]));
}

}  // namespace
}  // namespace ugv
