// Time base, rate-group schedule and counter wraps of the step, through the
// model instance.
#include "step/step.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "instance/model_instance.h"

namespace ugv {
namespace {

class StepTest : public ::testing::Test {
protected:
    void SetUp() override { ResetModel(m); }
    ModelInstance& m = TheModel;
};

TEST_F(StepTest, FirstStepTimestampAndTime) {
    StepModel(m);
    EXPECT_EQ(m.Records.Sensor.timestamp_us, 1000u);
    EXPECT_EQ(m.Records.Gps.timestamp_us, 1000u);
    EXPECT_EQ(m.Records.Display.time_s, 0.001);
    EXPECT_EQ(m.Timing.StepCount, 1u);
    EXPECT_EQ(m.Timing.ModelTime, 0.001);
    EXPECT_EQ(m.Timing.PassKind, kMajorPass);
}

TEST_F(StepTest, TimestampIsFlooredNotRounded) {
    // 1000000 * (1025 * 0.001) falls just below 1025000 in double precision;
    // 1025 is the first step count where it does.
    for (uint32_t k = 1; k <= 1026; ++k) {
        StepModel(m);
        const uint32_t expected = (k == 1025) ? 1024999u : 1000u * k;
        ASSERT_EQ(m.Records.Sensor.timestamp_us, expected) << "step " << k;
        ASSERT_EQ(m.Records.Display.time_s, static_cast<double>(k) * 0.001);
    }
}

TEST_F(StepTest, RateGroupSchedule) {
    // Counting steps from n = 0 after the reset: 250 Hz runs when n % 4 == 0,
    // 100 Hz when n % 10 == 0, 5 Hz when n % 200 == 0.
    for (int n = 0; n < 401; ++n) {
        const PassFlags pass = PassFlagsOf(m, false);
        ASSERT_TRUE(pass.Major) << n;
        ASSERT_EQ(pass.Due250Hz, n % 4 == 0) << n;
        ASSERT_EQ(pass.Due100Hz, n % 10 == 0) << n;
        ASSERT_EQ(pass.Due5Hz, n % 200 == 0) << n;
        ASSERT_FALSE(pass.WriteRecords) << n;
        StepModel(m);
    }
    // The steps numbered 1, 5, 11 and 201 from one are n = 0, 4, 10 and 200.
    // A reset in between starts the schedule again.
    for (int n = 0; n < 6; ++n) {
        StepModel(m);
    }
    EXPECT_FALSE(PassFlagsOf(m, false).Due250Hz);
    ResetModel(m);
    const PassFlags first = PassFlagsOf(m, true);
    EXPECT_TRUE(first.Due250Hz);
    EXPECT_TRUE(first.Due100Hz);
    EXPECT_TRUE(first.Due5Hz);
    EXPECT_TRUE(first.WriteRecords);
    StepModel(m);
    EXPECT_EQ(m.Records.Sensor.timestamp_us, 1000u);
    EXPECT_FALSE(PassFlagsOf(m, false).Due250Hz);
    // No group is due in a minor pass, whatever the counters.
    m.Timing.PassKind = kMinorPass;
    m.Timing.RateCounter250Hz = m.Timing.RateCounter100Hz = m.Timing.RateCounter5Hz = 0;
    const PassFlags minor = PassFlagsOf(m, false);
    EXPECT_FALSE(minor.Major || minor.Due250Hz || minor.Due100Hz || minor.Due5Hz);
    m.Timing.PassKind = kMajorPass;
}

TEST_F(StepTest, TimestampWrapsWhileModelTimeGrows) {
    // 1e6 * t passes 2^32 at t = 4294.967296 s, step 4294967.
    m.Timing.StepCount = 4294966;
    m.Timing.ModelTime = 4294966 * 0.001;
    StepModel(m);
    EXPECT_EQ(m.Records.Sensor.timestamp_us,
              static_cast<uint32_t>(std::floor(1000000.0 * (4294967.0 * 0.001))));
    EXPECT_GT(m.Records.Sensor.timestamp_us, 4294966000u);
    StepModel(m);
    EXPECT_EQ(m.Timing.ModelTime, 4294968.0 * 0.001);
    EXPECT_EQ(m.Records.Sensor.timestamp_us,
              static_cast<uint32_t>(static_cast<uint64_t>(1000000.0 * (4294968.0 * 0.001)) %
                                    4294967296ull));
    EXPECT_LT(m.Records.Sensor.timestamp_us, 1000000u);
}

TEST_F(StepTest, StepCountWrapsToZero) {
    m.Timing.StepCount = 0xFFFFFFFFu;
    m.Timing.ModelTime = 4294967295.0 * 0.001;
    StepModel(m);
    EXPECT_EQ(m.Timing.StepCount, 0u);
    EXPECT_EQ(m.Timing.ModelTime, 0.0);
    EXPECT_EQ(m.Records.Display.time_s, 0.0);
    StepModel(m);
    EXPECT_EQ(m.Timing.ModelTime, 0.001);
}

TEST_F(StepTest, StepBeforeAnyResetResetsFirst) {
    std::vector<unsigned char> afterReset(sizeof(ModelInstance));
    StepModel(m);
    std::memcpy(afterReset.data(), &m.Records, sizeof(OutputRecords));
    // Simulate a freshly loaded instance: the timing block is all zero.
    m.Timing = TimingBlock{};
    m.Signals = ModelSignals{};
    m.States = ContinuousStates{};
    m.Work = ModelWorkData{};
    m.Records = OutputRecords{};
    StepModel(m);
    EXPECT_EQ(std::memcmp(afterReset.data(), &m.Records, sizeof(OutputRecords)), 0);
}

}  // namespace
}  // namespace ugv
