// The 152-byte display record: held id and type code, field layout, channel
// speeds in rpm, the terrain-limited down position, the pitch angle, the
// display quaternion, the alignment gap, and the pass the record comes from.
#include "sensors/display_record.h"

#include <string>

#include "dynamics/attitude.h"
#include "sensor_test_support.h"

namespace ugv::test {
namespace {

constexpr double kHalfPi = 1.5707963267948966;

class DisplayRecordTest : public SensorFixture {};

TEST_F(DisplayRecordTest, FirstStepAtRestAtTheOrigin) {
    Step(1);
    const DisplayRecord& r = m.Records.Display;
    EXPECT_EQ(r.vehicle_id, 1u);
    EXPECT_EQ(r.vehicle_type, 50);
    EXPECT_EQ(r.time_s, 0.001);
    EXPECT_EQ(r.time_s, m.Timing.StepEndTime);
    EXPECT_EQ(r.quaternion[0], 1.0f);
    EXPECT_EQ(r.quaternion[1], 0.0f);
    EXPECT_EQ(r.quaternion[2], 0.0f);
    EXPECT_EQ(r.quaternion[3], 0.0f);
    EXPECT_EQ(r.roll, 0.0f);
    EXPECT_EQ(r.pitch, 0.0f);
    EXPECT_EQ(r.yaw, 0.0f);
    for (float rpm : r.channel_rpm) {
        EXPECT_EQ(rpm, 0.0f);
    }
    EXPECT_EQ(r.position_north_m, 0.0);
    EXPECT_EQ(r.position_east_m, 0.0);
    EXPECT_EQ(r.position_down_m, 0.0);
    EXPECT_EQ(r.reserved, 0u);
}

TEST_F(DisplayRecordTest, VehicleIdIsFlooredAndWrapped) {
    struct Case {
        double Id;
        uint32_t Field;
    };
    const Case cases[] = {
        {1.0, 1u},  {2.7, 2u},  {-1.0, 4294967295u}, {-0.5, 4294967295u},
        {kNaN, 0u}, {kInf, 0u}, {-kInf, 0u},         {4294967299.0, 3u},
    };
    for (const Case& c : cases) {
        m.Parameters.Display.DisplayVehicleId = c.Id;
        Step(1);
        EXPECT_EQ(m.Records.Display.vehicle_id, c.Field) << "id " << c.Id;
    }
}

TEST_F(DisplayRecordTest, VehicleTypeIsSignExtended) {
    const int8_t types[] = {50, -56, -128, 127, 0, -1};
    for (int8_t type : types) {
        m.Parameters.Display.DisplayVehicleType = type;
        Step(1);
        EXPECT_EQ(m.Records.Display.vehicle_type, static_cast<int32_t>(type));
        EXPECT_EQ(FieldAt<int32_t>(m.Records.Display, 4), static_cast<int32_t>(type));
    }
    m.Parameters.Display.DisplayVehicleType = -56;
    Step(1);
    EXPECT_EQ(FieldAt<uint32_t>(m.Records.Display, 4), 0xFFFFFFC8u);
}

TEST_F(DisplayRecordTest, ChannelSpeedsInRpmByChannelNumber) {
    // Initial speeds held by lags that do not move within the test (a very
    // long time constant): channel k at offset 68 + 4 (k - 1), although its
    // lag state is 36 - k.
    const double speeds[8] = {100.0, -50.0, 12.5, 0.0, 7.0, 1000.0, -0.1, 3.0};
    for (int i = 0; i < 8; ++i) {
        m.Parameters.Actuators.InitialInputs[i] = speeds[i];
    }
    m.Parameters.Actuators.ActuatorTimeConstant = 1e300;
    Reset();
    Step(3);
    for (int k = 1; k <= 8; ++k) {
        const size_t offset = 68 + 4 * static_cast<size_t>(k - 1);
        ASSERT_EQ(m.States.X[ActuatorLagState(k)], speeds[k - 1]);
        EXPECT_EQ(FieldAt<float>(m.Records.Display, offset), F32(9.549296585513721 * speeds[k - 1]))
            << "channel " << k;
    }
    EXPECT_EQ(m.Records.Display.channel_rpm[0], F32(100.0 * 9.549296585513721));
}

TEST(PitchAngleFromSine, LimitsTheSineBeforeTheArcsine) {
    EXPECT_EQ(PitchAngleFromSine(1.0000000000000002), kHalfPi);
    EXPECT_EQ(PitchAngleFromSine(-1.0000000000000002), -kHalfPi);
    EXPECT_EQ(PitchAngleFromSine(2.0), kHalfPi);
    EXPECT_EQ(PitchAngleFromSine(1.0), kHalfPi);
    EXPECT_EQ(PitchAngleFromSine(0.5), std::asin(0.5));
    EXPECT_EQ(PitchAngleFromSine(0.0), 0.0);
    EXPECT_TRUE(std::isnan(PitchAngleFromSine(kNaN)));
}

TEST_F(DisplayRecordTest, PitchSineJustAboveOneGivesHalfPi) {
    // Nose straight up: (cos 45, 0, sin 45, 0) with both components the
    // double 0.7071067811865476, whose square rounds above one half.
    FloatFreely();
    SetAttitude(0.7071067811865476, 0.0, 0.7071067811865476, 0.0);
    Step(1);
    ASSERT_EQ(m.Signals.Attitude.PitchSine, 1.0000000000000002);
    EXPECT_EQ(m.Signals.Display.PitchAngle, kHalfPi);
    EXPECT_EQ(m.Records.Display.pitch, F32(kHalfPi));
}

TEST_F(DisplayRecordTest, FieldsSitAtTheirOffsetsAndComeFromTheLastMinorPass) {
    // A floating, moving, rotating vehicle with spinning channels: every
    // field distinct. Continuous fields show the fourth-stage states (saved
    // states plus h times the third stage derivative), not the states after
    // the integration; the time is the step's end time.
    for (int i = 0; i < 8; ++i) {
        m.Parameters.Actuators.InitialInputs[i] = 10.0 * (i + 1);
    }
    Reset();
    FloatFreely();
    m.Parameters.RigidBody.DynamicsGravityNed[2] = 9.8;  // falling: a body acceleration
    SetAttitude(0.9, 0.1, -0.2, 0.3);
    SetBodyRates(0.3, -0.2, 0.5);
    SetBodyVelocity(3.0, -1.0, 0.5);
    m.States.X[kPositionStates] = 12.0;
    m.States.X[kPositionStates + 1] = -7.0;
    m.States.X[kPositionStates + 2] = -2.0;
    Step(5);
    const DisplayRecord& r = m.Records.Display;
    const ModelSignals& s = m.Signals;
    EXPECT_EQ(FieldAt<uint32_t>(r, 0), 1u);
    EXPECT_EQ(FieldAt<int32_t>(r, 4), 50);
    EXPECT_EQ(FieldAt<double>(r, 8), m.Timing.StepEndTime);
    EXPECT_EQ(FieldAt<double>(r, 8), 0.005);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE("axis " + std::to_string(i));
        const size_t k = static_cast<size_t>(i);
        const double position = FourthStageState(kPositionStates + i);
        ASSERT_NE(position, m.States.X[kPositionStates + i]);
        EXPECT_EQ(FieldAt<float>(r, 16 + 4 * k), F32(s.RigidBody.NedVelocity[i]));
        EXPECT_EQ(FieldAt<float>(r, 28 + 4 * k), F32(position));
        EXPECT_EQ(FieldAt<double>(r, 128 + 8 * k), position);
        EXPECT_EQ(FieldAt<float>(r, 100 + 4 * k), F32(s.RigidBody.BodyVelocityDerivative[i]));
        EXPECT_EQ(FieldAt<float>(r, 112 + 4 * k), F32(FourthStageState(kBodyRateStates + i)));
    }
    EXPECT_EQ(FieldAt<float>(r, 40), F32(s.Attitude.RollAngle));
    EXPECT_EQ(FieldAt<float>(r, 44), F32(s.Display.PitchAngle));
    EXPECT_EQ(FieldAt<float>(r, 48), F32(s.Attitude.YawAngle));
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(FieldAt<float>(r, 52 + 4 * i), F32(m.Work.Display.DisplayQuaternion.Quaternion[i]));
    }
    for (int k = 1; k <= 8; ++k) {
        EXPECT_EQ(FieldAt<float>(r, 68 + 4 * static_cast<size_t>(k - 1)),
                  F32(9.549296585513721 * FourthStageState(ActuatorLagState(k))));
    }
    EXPECT_EQ(FieldAt<uint32_t>(r, 124), 0u);
    // The named fields are the same bytes.
    EXPECT_EQ(r.velocity_east, FieldAt<float>(r, 20));
    EXPECT_EQ(r.position_down, FieldAt<float>(r, 36));
    EXPECT_EQ(r.yaw_rate, FieldAt<float>(r, 120));
    EXPECT_EQ(r.position_east_m, FieldAt<double>(r, 136));
}

TEST_F(DisplayRecordTest, DisplayQuaternionEqualsTheAttitudeConversionInEveryPass) {
    struct Case {
        const char* Name;
        double Q[4];
    };
    // One attitude per branch of the conversion: positive trace, and each
    // dominant diagonal element; ties; a general attitude.
    const Case cases[] = {
        {"level", {1.0, 0.0, 0.0, 0.0}},
        {"yaw 180 (R22 dominant)", {0.0, 0.0, 0.0, 1.0}},
        {"roll 180 (R00 dominant)", {0.0, 1.0, 0.0, 0.0}},
        {"pitch 180 (R11 dominant)", {0.0, 0.0, 1.0, 0.0}},
        {"zero trace, equal diagonal", {0.5, 0.5, 0.5, 0.5}},
        {"general", {0.1, 0.7, -0.5, 0.5}},
        // The trace falls through 0 inside the first step: the minor passes
        // keep the branch the major pass chose.
        {"trace crossing zero", {0.5001, 0.5, 0.5, 0.5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        m.Parameters = ModelParameters{};
        Reset();
        FloatFreely();
        SetAttitude(c.Q[0], c.Q[1], c.Q[2], c.Q[3]);
        SetBodyRates(0.3, -0.2, 0.5);
        for (int n = 0; n < 20; ++n) {
            Step(1);
            // The record of the last minor pass, then an extra major pass at
            // the integrated states. The attitude instance itself runs in the
            // major pass only (it feeds the ground contact): in the minor
            // pass it is compared as it would convert that pass's matrix with
            // its latches.
            for (int pass = 0; pass < 2; ++pass) {
                const DcmToQuaternionState& display = m.Work.Display.DisplayQuaternion;
                const DcmToQuaternionState& attitudeInstance = m.Work.Attitude.DcmAttitudeQuaternion;
                DcmToQuaternionState attitude = attitudeInstance;
                const double* r = m.Signals.Attitude.BodyToNedDcm;
                DcmToQuaternion(r, (r[0] + r[4]) + r[8], false,
                                m.Parameters.Attitude.AttitudeConversion, attitude);
                ASSERT_EQ(display.TraceBranchLatch, attitude.TraceBranchLatch) << n;
                ASSERT_EQ(display.DiagonalBranchLatch, attitude.DiagonalBranchLatch) << n;
                for (int i = 0; i < 4; ++i) {
                    ASSERT_EQ(display.Quaternion[i], attitude.Quaternion[i]) << n << " " << i;
                    ASSERT_EQ(m.Records.Display.quaternion[i], F32(attitude.Quaternion[i]));
                    if (pass == 1) {
                        ASSERT_EQ(attitudeInstance.Quaternion[i], attitude.Quaternion[i]) << n;
                    }
                }
                if (pass == 0) {
                    RunOutputPass(m);
                }
            }
        }
    }
}

TEST_F(DisplayRecordTest, AlignmentGapStaysZeroWhileInputsChange) {
    m.Inputs.CopterData[0] = 1.0;  // commands from the host
    for (int n = 0; n < 1000; ++n) {
        for (int i = 0; i < 16; ++i) {
            m.Inputs.PwmInputs[i] = std::sin(0.01 * n + i);
        }
        m.Inputs.TerrainHeight = 0.1 * std::sin(0.003 * n);
        m.Inputs.CopterData[2] = (n / 100) % 2 == 0 ? 1.0 : 0.0;
        Step(1);
        ASSERT_EQ(FieldAt<uint32_t>(m.Records.Display, 124), 0u) << "step " << n;
    }
    // The vehicle did move.
    EXPECT_NE(m.Records.Display.position_north_m, 0.0);
}

TEST_F(DisplayRecordTest, NonFiniteHostValuesGiveDefinedRecords) {
    // Every host input and host setting in turn non-finite; the model keeps
    // stepping, the integer fields of a non-finite value are 0 and the gap
    // stays 0. The sanitizer build turns any undefined conversion into a
    // failure.
    struct Case {
        const char* Name;
        void (*Apply)(ModelInstance&);
    };
    const Case cases[] = {
        {"commands NaN",
         [](ModelInstance& mi) {
             mi.Inputs.CopterData[0] = 1.0;
             for (double& u : mi.Inputs.PwmInputs) u = kNaN;
         }},
        {"commands infinite",
         [](ModelInstance& mi) {
             mi.Inputs.CopterData[0] = 1.0;
             for (double& u : mi.Inputs.PwmInputs) u = kInf;
         }},
        {"terrain NaN", [](ModelInstance& mi) { mi.Inputs.TerrainHeight = kNaN; }},
        {"terrain +inf", [](ModelInstance& mi) { mi.Inputs.TerrainHeight = kInf; }},
        {"terrain -inf", [](ModelInstance& mi) { mi.Inputs.TerrainHeight = -kInf; }},
        {"data vector NaN",
         [](ModelInstance& mi) {
             for (double& d : mi.Inputs.CopterData) d = kNaN;
         }},
        // Host settings are read by the reset or held every step.
        {"origin NaN",
         [](ModelInstance& mi) {
             mi.Parameters.Origin.GpsOriginLatitude = kNaN;
             mi.Parameters.Origin.GpsOriginLongitude = kNaN;
             mi.Parameters.Origin.GpsOriginAltitudeNegated = kNaN;
         }},
        {"origin infinite",
         [](ModelInstance& mi) {
             mi.Parameters.Origin.GpsOriginLatitude = kInf;
             mi.Parameters.Origin.GpsOriginLongitude = -kInf;
             mi.Parameters.Origin.GpsOriginAltitudeNegated = kInf;
         }},
        {"initial position NaN",
         [](ModelInstance& mi) {
             for (double& x : mi.Parameters.RigidBody.InitialPosition) x = kNaN;
             ResetModel(mi);
         }},
        {"initial position infinite",
         [](ModelInstance& mi) {
             for (double& x : mi.Parameters.RigidBody.InitialPosition) x = -kInf;
             ResetModel(mi);
         }},
        {"initial yaw infinite",
         [](ModelInstance& mi) { mi.Parameters.Attitude.InitialEulerAngles[2] = kInf; }},
        {"initial yaw NaN",
         [](ModelInstance& mi) { mi.Parameters.Attitude.InitialEulerAngles[2] = kNaN; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        m.Parameters = ModelParameters{};
        Reset();
        c.Apply(m);
        for (int n = 1; n <= 250; ++n) {
            Step(1);
            const DisplayRecord& d = m.Records.Display;
            const GpsRecord& g = m.Records.Gps;
            ASSERT_EQ(d.time_s, n * 0.001);
            ASSERT_EQ(m.Records.Sensor.timestamp_us, g.timestamp_us);
            ASSERT_EQ(FieldAt<uint32_t>(d, 124), 0u);
            ASSERT_EQ(m.Records.Sensor.fields_updated, 8191u);
            ASSERT_EQ(d.vehicle_id, 1u);
            if (std::isnan(d.velocity_north)) {
                ASSERT_EQ(g.velocity_north_cm_s, 0);
                ASSERT_EQ(g.ground_speed_cm_s, 0u);
                ASSERT_EQ(g.course_cdeg, 0u);
            }
            if (std::isnan(d.position_down)) {
                ASSERT_EQ(g.altitude_mm, 0);
            }
        }
    }
}

}  // namespace
}  // namespace ugv::test
