// Seeded uniform noise sources: seed conditioning, the generator, the draw,
// the reset draws, the redraw schedule of the rate groups, and when a sample
// first reaches the records.
#include "sensors/noise.h"

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/numeric.h"
#include "sensor_test_support.h"

namespace ugv::test {
namespace {

constexpr uint64_t kModulus = 2147483647u;  // 2^31 - 1

// One scalar channel of the twenty: its generator, its bounds and seed
// parameters, and the period in steps of the rate group that redraws it.
struct ChannelRef {
    std::string Name;
    NoiseChannel* Channel;
    double* Min;
    double* Max;
    double* Seed;
    int Period;
};

// In the reset's table order: source by source, channel 0 to 2 within each.
std::vector<ChannelRef> AllChannels(ModelInstance& m) {
    NoiseWork& w = m.Work.Noise;
    NoiseParameters& p = m.Parameters.Noise;
    std::vector<ChannelRef> all;
    auto add = [&all](const char* name, NoiseChannel* channels, double* min, double* max,
                      double* seed, int count, int period) {
        for (int i = 0; i < count; ++i) {
            all.push_back({std::string(name) + "[" + std::to_string(i) + "]", &channels[i],
                           &min[i], &max[i], &seed[i], period});
        }
    };
    add("AirspeedNoise", w.AirspeedNoise, p.AirspeedNoiseMin, p.AirspeedNoiseMax,
        p.AirspeedNoiseSeed, 3, 1);
    add("AccelNoise", w.AccelNoise, p.AccelNoiseMin, p.AccelNoiseMax, p.AccelNoiseSeed, 3, 4);
    add("GyroNoise", w.GyroNoise, p.GyroNoiseMin, p.GyroNoiseMax, p.GyroNoiseSeed, 3, 4);
    add("MagNoise", w.MagNoise, p.MagNoiseMin, p.MagNoiseMax, p.MagNoiseSeed, 3, 4);
    add("BaroNoise", w.BaroNoise, p.BaroNoiseMin, p.BaroNoiseMax, p.BaroNoiseSeed, 1, 10);
    add("DiffPressureNoise", w.DiffPressureNoise, p.DiffPressureNoiseMin, p.DiffPressureNoiseMax,
        p.DiffPressureNoiseSeed, 1, 10);
    add("GpsPositionNoise", w.GpsPositionNoise, p.GpsPositionNoiseMin, p.GpsPositionNoiseMax,
        p.GpsPositionNoiseSeed, 3, 200);
    add("GpsVelocityNoise", w.GpsVelocityNoise, p.GpsVelocityNoiseMin, p.GpsVelocityNoiseMax,
        p.GpsVelocityNoiseSeed, 3, 200);
    return all;
}

// The generator written as the plain congruence, on 64-bit integers.
uint32_t Congruence(uint32_t state) {
    return static_cast<uint32_t>((16807u * static_cast<uint64_t>(state)) % kModulus);
}

double Draw(double min, double max, uint32_t state) {
    return (max - min) * (static_cast<double>(state) * 4.656612875245797e-10) + min;
}

TEST(ConditionSeed, TableOfSeeds) {
    struct Case {
        double Seed;
        uint32_t State;
    };
    const Case cases[] = {
        {0.0, 1144108930u},           // the half swap of 0 is 0, replaced
        {kNaN, 1144108930u},          // non-finite conditions like 0
        {kInf, 1144108930u},
        {-kInf, 1144108930u},
        {4294967296.0, 1144108930u},  // 2^32 wraps to 0
        {1.0, 65536u},                // the low half moves up
        {2.7, 131072u},               // floored to 2
        {-1.0, 2147483646u},          // 4294967295, swapped above the range, clamped
        {-0.5, 2147483646u},          // floored to -1, not truncated to 0
        {32768.0, 32768u},            // bit 15 alone: (32768 + 32768) << 16 wraps to 0
        {65536.0, 1u},                // the high half moves down
        {4294967297.0, 65536u},       // 2^32 + 1 behaves as 1
        {564565.0, 492142600u},       // a default seed: bit 15 set, carried into the high half
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ConditionSeed(c.Seed), c.State) << "seed " << c.Seed;
    }
}

TEST(NextUniform, FollowsTheCongruenceOverALongRun) {
    // Starting states at both ends of the range and two seeds' states.
    const uint32_t starts[] = {1u, 2u, 2147483646u, 1144108930u, 127773u, 65536u};
    for (uint32_t start : starts) {
        uint32_t state = start;
        uint32_t expected = start;
        for (int n = 0; n < 200000; ++n) {
            const double r = NextUniform(state);
            expected = Congruence(expected);
            ASSERT_EQ(state, expected) << "start " << start << ", draw " << n;
            ASSERT_EQ(r, static_cast<double>(expected) * 4.656612875245797e-10);
            ASSERT_GT(r, 0.0);
            ASSERT_LT(r, 1.0);
        }
    }
}

TEST(NextUniform, ExtremeStatesAndReturnBounds) {
    uint32_t state = 1u;
    EXPECT_EQ(NextUniform(state), 16807.0 * 4.656612875245797e-10);
    EXPECT_EQ(state, 16807u);
    // 16807 * (2^31 - 2) mod (2^31 - 1) = 2^31 - 1 - 16807.
    state = 2147483646u;
    NextUniform(state);
    EXPECT_EQ(state, 2147466840u);
}

TEST(DrawNoiseChannel, DifferenceTimesSamplePlusMin) {
    struct Case {
        double Min;
        double Max;
    };
    const Case cases[] = {
        {-0.1, 0.1}, {-2.0, 2.0}, {0.3, -0.7} /* reversed bounds */, {0.25, 0.25} /* constant */,
    };
    for (const Case& c : cases) {
        NoiseChannel channel{ConditionSeed(12233.0), 0.0};
        uint32_t state = channel.State;
        for (int n = 0; n < 50; ++n) {
            DrawNoiseChannel(channel, c.Min, c.Max);
            state = Congruence(state);
            ASSERT_EQ(channel.State, state);
            ASSERT_EQ(channel.Value, Draw(c.Min, c.Max, state)) << c.Min << " " << c.Max;
            ASSERT_GE(channel.Value, std::fmin(c.Min, c.Max));
            ASSERT_LE(channel.Value, std::fmax(c.Min, c.Max));
        }
    }
    NoiseChannel constant{ConditionSeed(1.0), 0.0};
    DrawNoiseChannel(constant, 0.25, 0.25);
    EXPECT_EQ(constant.Value, 0.25);
}

class NoiseSources : public SensorFixture {};

TEST_F(NoiseSources, ResetSeedsAndDrawsEveryChannelOnce) {
    const std::vector<ChannelRef> channels = AllChannels(m);
    ASSERT_EQ(channels.size(), 20u);
    for (const ChannelRef& c : channels) {
        const uint32_t state = Congruence(ConditionSeed(*c.Seed));
        EXPECT_EQ(c.Channel->State, state) << c.Name;
        EXPECT_EQ(c.Channel->Value, Draw(*c.Min, *c.Max, state)) << c.Name;
    }
}

TEST_F(NoiseSources, TwoResetsGiveTheSameFirstValues) {
    const NoiseWork first = m.Work.Noise;
    Step(237);
    ASSERT_NE(std::memcmp(&first, &m.Work.Noise, sizeof(NoiseWork)), 0);
    Reset();
    EXPECT_EQ(std::memcmp(&first, &m.Work.Noise, sizeof(NoiseWork)), 0);
}

TEST_F(NoiseSources, SeedsAreReadOnlyByTheReset) {
    const std::vector<ChannelRef> channels = AllChannels(m);
    std::vector<uint32_t> before;
    for (const ChannelRef& c : channels) {
        before.push_back(c.Channel->State);
        *c.Seed = *c.Seed + 17.0;
    }
    Step(1);
    // The first step draws every channel once, from the state of the old seed.
    for (size_t k = 0; k < channels.size(); ++k) {
        EXPECT_EQ(channels[k].Channel->State, Congruence(before[k])) << channels[k].Name;
    }
    Reset();
    for (const ChannelRef& c : channels) {
        EXPECT_EQ(c.Channel->State, Congruence(ConditionSeed(*c.Seed))) << c.Name;
    }
}

TEST_F(NoiseSources, RedrawScheduleByRateGroup) {
    // Counting steps from n = 0 after the reset, a channel of period N draws
    // exactly once in the steps with n divisible by N and keeps its value in
    // all others; all groups draw in the first step.
    const std::vector<ChannelRef> channels = AllChannels(m);
    for (int n = 0; n < 401; ++n) {
        std::vector<NoiseChannel> before;
        for (const ChannelRef& c : channels) {
            before.push_back(*c.Channel);
        }
        Step(1);
        for (size_t k = 0; k < channels.size(); ++k) {
            const ChannelRef& c = channels[k];
            if (n % c.Period == 0) {
                const uint32_t state = Congruence(before[k].State);
                ASSERT_EQ(c.Channel->State, state) << c.Name << " step " << n;
                ASSERT_EQ(c.Channel->Value, Draw(*c.Min, *c.Max, state)) << c.Name << " step " << n;
            } else {
                ASSERT_EQ(c.Channel->State, before[k].State) << c.Name << " step " << n;
                ASSERT_EQ(c.Channel->Value, before[k].Value) << c.Name << " step " << n;
            }
        }
    }
}

TEST_F(NoiseSources, SamplesReachTheRecordsAtTheNextActivationOfTheirGroup) {
    // At rest, level, at the origin: accelerometer and gyroscope x carry only
    // their noise terms, the differential pressure only its noise term, the
    // pressure altitude the true altitude plus its noise term, the GPS
    // altitude the origin altitude minus the down position error. Each term
    // is the sample that was current when the group's major pass ran: drawn
    // at the group's previous activation (or by the reset), never the one
    // drawn in the same step.
    const ModelParameters& p = m.Parameters;
    const double nl = p.Noise.NoiseLevel;
    const double kA = p.Inertial.AccelNoiseLevelWeight * nl + p.Inertial.AccelNoiseFloor;
    const double kG = p.Inertial.GyroNoiseLevelWeight * nl + p.Inertial.GyroNoiseFloor;
    const double kM = p.SensorOutput.MagNoiseLevelWeight * nl + p.SensorOutput.MagNoiseFloor;
    const double kB = p.SensorOutput.BaroNoiseLevelWeight * nl + p.SensorOutput.BaroNoiseFloor;
    const double kD =
        p.SensorOutput.DiffPressureNoiseLevelWeight * nl + p.SensorOutput.DiffPressureNoiseFloor;
    const double kP = p.Gps.GpsPositionNoiseLevelWeight * nl + p.Gps.GpsPositionNoiseFloor;
    const NoiseWork& w = m.Work.Noise;

    double accel = 0.0, gyro = 0.0, mag = 0.0, baro = 0.0, diff = 0.0, gpsDown = 0.0, gpsVel = 0.0;
    for (int n = 0; n < 401; ++n) {
        if (n % 4 == 0) {
            accel = w.AccelNoise[0].Value;
            gyro = w.GyroNoise[0].Value;
            mag = w.MagNoise[0].Value;
        }
        if (n % 10 == 0) {
            baro = w.BaroNoise[0].Value;
            diff = w.DiffPressureNoise[0].Value;
        }
        if (n % 200 == 0) {
            gpsDown = w.GpsPositionNoise[2].Value;
            gpsVel = w.GpsVelocityNoise[0].Value;
        }
        Step(1);
        SCOPED_TRACE("step " + std::to_string(n));
        const SensorRecord& s = m.Records.Sensor;
        ASSERT_EQ(s.accel_x, F32((p.Inertial.AccelNoiseGain * accel) * kA));
        ASSERT_EQ(s.gyro_x, F32((p.Inertial.GyroNoiseGain * gyro) * kG));
        ASSERT_EQ(m.Signals.SensorOutput.MagNoiseTerm[0], (p.SensorOutput.MagNoiseGain * mag) * kM);
        ASSERT_EQ(s.mag_x, F32(m.Signals.SensorOutput.MagneticFieldBody[0] +
                               (p.SensorOutput.MagNoiseGain * mag) * kM));
        const double baroTerm = kB * (p.SensorOutput.BaroNoiseGain * baro);
        ASSERT_EQ(m.Signals.SensorOutput.BaroNoiseTerm, baroTerm);
        ASSERT_EQ(s.pressure_altitude_m, F32((0.0 + m.Signals.TruePosition.Altitude) + baroTerm));
        ASSERT_EQ(s.diff_pressure_hpa, F32(0.0 + kD * (p.SensorOutput.DiffPressureNoiseGain * diff)));
        const double downTerm = (p.Gps.GpsPositionNoiseGain * gpsDown) * kP;
        ASSERT_EQ(m.Signals.Gps.GpsPositionErrorTerm[2], downTerm);
        ASSERT_EQ(m.Records.Gps.altitude_mm,
                  static_cast<int32_t>(WrapToBits(
                      RoundHalfAway((-(0.0 + downTerm) - p.Origin.GpsOriginAltitudeNegated) *
                                    p.Gps.GpsAltitudeScale),
                      32)));
        ASSERT_EQ(m.Signals.Gps.GpsVelocityErrorInput[0], p.Gps.GpsVelocityNoiseGain * gpsVel);
    }
}

TEST_F(NoiseSources, EveryConsumerShapesItsSampleWithItsOwnFactor) {
    // Gain, level weight and floor distinct for every consumer, so that a
    // consumer reading another's parameters shows; the first step takes the
    // reset samples.
    for (double level : {0.4, 0.0, 1.0, 2.5}) {
        SCOPED_TRACE("noise level " + std::to_string(level));
        m.Parameters = ModelParameters{};
        ModelParameters& p = m.Parameters;
        p.Noise.NoiseLevel = level;
        p.Inertial.AccelNoiseGain = 5.5;
        p.Inertial.AccelNoiseLevelWeight = 0.75;
        p.Inertial.AccelNoiseFloor = 0.125;
        p.Inertial.GyroNoiseGain = 3.0;
        p.Inertial.GyroNoiseLevelWeight = 0.6;
        p.Inertial.GyroNoiseFloor = 0.3;
        p.SensorOutput.MagNoiseGain = 2.5;
        p.SensorOutput.MagNoiseLevelWeight = 0.9;
        p.SensorOutput.MagNoiseFloor = 0.05;
        p.SensorOutput.BaroNoiseGain = 0.3;
        p.SensorOutput.BaroNoiseLevelWeight = 0.65;
        p.SensorOutput.BaroNoiseFloor = 0.35;
        p.SensorOutput.DiffPressureNoiseGain = 0.02;
        p.SensorOutput.DiffPressureNoiseLevelWeight = 0.55;
        p.SensorOutput.DiffPressureNoiseFloor = 0.45;
        p.SensorOutput.AirspeedDisturbanceGain = 1.5;
        p.Gps.GpsPositionNoiseGain = 0.4;
        p.Gps.GpsPositionNoiseLevelWeight = 0.85;
        p.Gps.GpsPositionNoiseFloor = 0.15;
        p.Gps.GpsVelocityNoiseGain = 0.2;
        Reset();
        const NoiseWork w = m.Work.Noise;
        Step(1);
        const double kA = 0.75 * level + 0.125;
        const double kG = 0.6 * level + 0.3;
        const double kM = 0.9 * level + 0.05;
        const double kB = 0.65 * level + 0.35;
        const double kD = 0.55 * level + 0.45;
        const double kP = 0.85 * level + 0.15;
        const ModelSignals& s = m.Signals;
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE("channel " + std::to_string(i));
            EXPECT_EQ(s.Inertial.AccelNoiseTerm[i], (5.5 * w.AccelNoise[i].Value) * kA);
            EXPECT_EQ(s.Inertial.GyroNoiseTerm[i], (3.0 * w.GyroNoise[i].Value) * kG);
            EXPECT_EQ(s.SensorOutput.MagNoiseTerm[i], (2.5 * w.MagNoise[i].Value) * kM);
            EXPECT_EQ(s.Gps.GpsPositionErrorTerm[i], (0.4 * w.GpsPositionNoise[i].Value) * kP);
            // The velocity-error input and the airspeed disturbance are not
            // shaped by weight and floor.
            EXPECT_EQ(s.Gps.GpsVelocityErrorInput[i], 0.2 * w.GpsVelocityNoise[i].Value);
            EXPECT_EQ(s.SensorOutput.AirspeedFactor[i],
                      ((1.5 * w.AirspeedNoise[i].Value) * level) + 1.0);
        }
        // The level factor first in the two pressure products.
        EXPECT_EQ(s.SensorOutput.BaroNoiseTerm, kB * (0.3 * w.BaroNoise[0].Value));
        EXPECT_EQ(s.SensorOutput.DiffPressureNoiseTerm, kD * (0.02 * w.DiffPressureNoise[0].Value));
    }
}

TEST_F(NoiseSources, DefaultShapingFactors) {
    // 0.8 * 0.4 + 0.2 = 0.52 for the inertial sensors and the magnetometer,
    // 0.7 * 0.4 + 0.3 = 0.58 for the barometer, differential pressure and GPS.
    const ModelParameters& p = m.Parameters;
    const double nl = p.Noise.NoiseLevel;
    EXPECT_EQ(nl, 0.4);
    EXPECT_DOUBLE_EQ(p.Inertial.AccelNoiseLevelWeight * nl + p.Inertial.AccelNoiseFloor, 0.52);
    EXPECT_DOUBLE_EQ(p.Inertial.GyroNoiseLevelWeight * nl + p.Inertial.GyroNoiseFloor, 0.52);
    EXPECT_DOUBLE_EQ(p.SensorOutput.MagNoiseLevelWeight * nl + p.SensorOutput.MagNoiseFloor, 0.52);
    EXPECT_DOUBLE_EQ(p.SensorOutput.BaroNoiseLevelWeight * nl + p.SensorOutput.BaroNoiseFloor, 0.58);
    EXPECT_DOUBLE_EQ(
        p.SensorOutput.DiffPressureNoiseLevelWeight * nl + p.SensorOutput.DiffPressureNoiseFloor, 0.58);
    EXPECT_DOUBLE_EQ(p.Gps.GpsPositionNoiseLevelWeight * nl + p.Gps.GpsPositionNoiseFloor, 0.58);
    // Over a run the terms stay within the amplitudes these factors give.
    for (int n = 0; n < 2000; ++n) {
        Step(1);
        const ModelSignals& s = m.Signals;
        ASSERT_LE(std::fabs(s.Inertial.AccelNoiseTerm[0]), 0.26 + 1e-12);
        ASSERT_LE(std::fabs(s.Inertial.AccelNoiseTerm[2]), 0.52 + 1e-12);
        ASSERT_LE(std::fabs(s.Inertial.GyroNoiseTerm[1]), 0.026 + 1e-12);
        ASSERT_LE(std::fabs(s.SensorOutput.MagNoiseTerm[2]), 0.0104 + 1e-12);
        ASSERT_LE(std::fabs(s.SensorOutput.BaroNoiseTerm), 0.232 + 1e-12);
        ASSERT_LE(std::fabs(s.SensorOutput.DiffPressureNoiseTerm), 0.0058 + 1e-12);
        ASSERT_LE(std::fabs(s.Gps.GpsPositionErrorTerm[0]), 0.116 + 1e-12);
        ASSERT_LE(std::fabs(s.Gps.GpsPositionErrorTerm[2]), 0.232 + 1e-12);
        ASSERT_EQ(s.SensorOutput.AirspeedFactor[0], 1.0);  // disturbance gain 0
    }
}

TEST_F(NoiseSources, AirspeedFactorTakesTheSampleOfTheStepStart) {
    // The 1 kHz group holds the airspeed factors in the major pass, before the
    // update redraws the airspeed noise.
    m.Parameters.SensorOutput.AirspeedDisturbanceGain = 0.5;
    const SensorRecordParameters& p = m.Parameters.SensorOutput;
    const double nl = m.Parameters.Noise.NoiseLevel;
    for (int n = 0; n < 5; ++n) {
        double sample[3];
        for (int i = 0; i < 3; ++i) {
            sample[i] = m.Work.Noise.AirspeedNoise[i].Value;
        }
        Step(1);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(m.Signals.SensorOutput.AirspeedFactor[i],
                      ((p.AirspeedDisturbanceGain * sample[i]) * nl) + p.AirspeedAxisScale[i])
                << "step " << n << " axis " << i;
            EXPECT_NE(m.Work.Noise.AirspeedNoise[i].Value, sample[i]);
        }
    }
}

}  // namespace
}  // namespace ugv::test
