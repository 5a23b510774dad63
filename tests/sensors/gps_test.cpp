// GPS receiver: ScaledNorm2, the course rule, integer packing of the
// velocity fields, the terrain limit, the held fields, the 5 Hz position
// error and the velocity error filters.
#include "sensors/gps.h"

#include <string>

#include "foundation/numeric.h"
#include "sensor_test_support.h"

namespace ugv::test {
namespace {

class GpsTest : public SensorFixture {};

TEST(ScaledNorm2, TableOfCases) {
    struct Case {
        double X0;
        double X1;
        double Length;
        double RelativeTolerance;  // 0: exact
    };
    const Case cases[] = {
        {3.0, 4.0, 5.0, 0.0},
        {0.0, -5.0, 5.0, 0.0},
        {-3.0, 0.0, 3.0, 0.0},
        {0.0, 0.0, 0.0, 0.0},
        {0.0, 1.0, 1.0, 0.0},
        // Squares that would underflow or overflow on their own.
        {1e-200, 1e-200, 1.4142135623730951e-200, 1e-15},
        {1e-200, 0.0, 1e-200, 1e-15},
        {-1e200, 1e200, 1.4142135623730951e200, 1e-15},
        {kInf, 1.0, kInf, 0.0},
    };
    for (const Case& c : cases) {
        const double length = ScaledNorm2(c.X0, c.X1);
        if (c.RelativeTolerance == 0.0) {
            EXPECT_EQ(length, c.Length) << c.X0 << " " << c.X1;
        } else {
            EXPECT_NEAR(length, c.Length, c.RelativeTolerance * c.Length) << c.X0 << " " << c.X1;
        }
    }
    EXPECT_TRUE(std::isnan(ScaledNorm2(kNaN, 1.0)));
    EXPECT_TRUE(std::isnan(ScaledNorm2(1.0, kNaN)));
}

TEST_F(GpsTest, VelocityFieldsAndCourse) {
    struct Case {
        double Velocity[3];  // north, east, down (m/s), level with yaw 0
        uint16_t Speed;      // cm/s
        int16_t North;
        int16_t East;
        int16_t Down;
        uint16_t Course;     // centidegrees
    };
    const Case cases[] = {
        {{0.6, 0.6, 0.0}, 85, 60, 60, 0, 0},            // below 1 m/s: course 0, not 45
        {{-1.0, -1.0, 0.0}, 141, -100, -100, 0, 22500},
        {{1.0, 1.0, 0.0}, 141, 100, 100, 0, 4500},
        {{0.0, -2.0, 0.0}, 200, 0, -200, 0, 27000},
        {{-3.0, 0.0, 0.0}, 300, -300, 0, 0, 18000},
        {{0.0, 1.0, 0.0}, 100, 0, 100, 0, 9000},        // exactly 1 m/s is not below
        {{0.0, 0.999, 0.0}, 100, 0, 100, 0, 0},
        {{400.0, 0.0, 0.0}, 40000, 40000 - 65536, 0, 0, 0},  // signed field wraps
        {{300.0, -400.0, 0.0}, 50000, 30000, -40000 + 65536, 0, 30687},
        {{-700.0, 0.0, 0.0}, 70000 - 65536, -70000 + 65536, 0, 0, 18000},  // speed wraps too
        {{0.0, 0.0, 0.125}, 0, 0, 0, 13, 0},            // 12.5 rounds away from zero
        {{0.0, 0.0, -0.125}, 0, 0, 0, -13, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("velocity " + std::to_string(c.Velocity[0]) + " " +
                     std::to_string(c.Velocity[1]) + " " + std::to_string(c.Velocity[2]));
        m.Parameters = ModelParameters{};
        LeaveOutNoise();
        Reset();
        FloatFreely();
        SetBodyVelocity(c.Velocity[0], c.Velocity[1], c.Velocity[2]);
        Step(1);
        const GpsRecord& r = m.Records.Gps;
        EXPECT_EQ(r.ground_speed_cm_s, c.Speed);
        EXPECT_EQ(r.velocity_north_cm_s, c.North);
        EXPECT_EQ(r.velocity_east_cm_s, c.East);
        EXPECT_EQ(r.velocity_down_cm_s, c.Down);
        EXPECT_EQ(r.course_cdeg, c.Course);
    }
}

TEST_F(GpsTest, DownPositionIsLimitedToTheTerrain) {
    // Terrain and down are both positive below the origin: a vehicle below
    // the ground is reported on it, by the GPS altitude and both display
    // down fields.
    struct Case {
        double Down;
        double Terrain;
        double Limited;
        int32_t AltitudeMm;
    };
    const Case cases[] = {
        {2.0, 1.5, 1.5, 48500},
        {0.5, 0.2, 0.2, 49800},
        {1.5, 1.5, 1.5, 48500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("down " + std::to_string(c.Down) + " terrain " + std::to_string(c.Terrain));
        m.Parameters = ModelParameters{};
        LeaveOutNoise();
        Reset();
        m.States.X[kPositionStates + 2] = c.Down;
        m.Inputs.TerrainHeight = c.Terrain;
        Step(1);
        ASSERT_GE(FourthStageState(kPositionStates + 2), c.Terrain);
        EXPECT_EQ(m.Signals.Gps.GpsDownLimited, c.Limited);
        EXPECT_EQ(m.Records.Gps.altitude_mm, c.AltitudeMm);
        EXPECT_EQ(m.Records.Display.position_down, F32(c.Limited));
        EXPECT_EQ(m.Records.Display.position_down_m, c.Limited);
    }
    // Above the terrain the position itself, at the fourth integration stage.
    m.Parameters = ModelParameters{};
    LeaveOutNoise();
    Reset();
    m.States.X[kPositionStates + 2] = -1.0;
    Step(1);
    const double down = FourthStageState(kPositionStates + 2);
    ASSERT_LT(down, -1.0 + 1e-4);
    EXPECT_EQ(m.Records.Display.position_down_m, down);
    EXPECT_EQ(m.Records.Gps.altitude_mm,
              static_cast<int32_t>(WrapToBits(RoundHalfAway((-(down + 0.0) - -50.0) * 1000.0), 32)));
    // A NaN down position is not above the terrain: it stays NaN, and the
    // GPS altitude field reads 0.
    Reset();
    m.States.X[kPositionStates + 2] = kNaN;
    Step(1);
    EXPECT_TRUE(std::isnan(m.Signals.Gps.GpsDownLimited));
    EXPECT_TRUE(std::isnan(m.Records.Display.position_down_m));
    EXPECT_TRUE(std::isnan(m.Records.Display.position_down));
    EXPECT_EQ(m.Records.Gps.altitude_mm, 0);
}

TEST_F(GpsTest, HeldFieldsAreRoundedHalfAwayAndWrapped) {
    struct Case {
        const char* Name;
        void (*Set)(GpsParameters&);
        uint16_t Eph, Epv;
        uint8_t Fix, Satellites;
    };
    const Case cases[] = {
        {"defaults", [](GpsParameters&) {}, 30, 40, 3, 10},
        {"fix 2.5", [](GpsParameters& p) { p.GpsFixType = 2.5; }, 30, 40, 3, 10},
        {"fix -1", [](GpsParameters& p) { p.GpsFixType = -1.0; }, 30, 40, 255, 10},
        {"satellites 300", [](GpsParameters& p) { p.GpsSatellitesVisible = 300.0; }, 30, 40, 3, 44},
        {"satellites NaN", [](GpsParameters& p) { p.GpsSatellitesVisible = kNaN; }, 30, 40, 3, 0},
        {"eph 0.125 m", [](GpsParameters& p) { p.GpsHorizontalAccuracy = 0.125; }, 13, 40, 3, 10},
        {"eph 1000 m", [](GpsParameters& p) { p.GpsHorizontalAccuracy = 1000.0; }, 34464, 40, 3, 10},
        {"epv -0.5 m", [](GpsParameters& p) { p.GpsVerticalAccuracy = -0.5; }, 30, 65486, 3, 10},
        {"epv infinite", [](GpsParameters& p) { p.GpsVerticalAccuracy = kInf; }, 30, 0, 3, 10},
        {"eph scale 10", [](GpsParameters& p) { p.GpsEphScale = 10.0; }, 3, 40, 3, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        m.Parameters = ModelParameters{};
        c.Set(m.Parameters.Gps);
        Reset();
        Step(1);
        const GpsRecord& r = m.Records.Gps;
        EXPECT_EQ(r.eph_cm, c.Eph);
        EXPECT_EQ(r.epv_cm, c.Epv);
        EXPECT_EQ(r.fix_type, c.Fix);
        EXPECT_EQ(r.satellites_visible, c.Satellites);
    }
}

TEST_F(GpsTest, AtTheOriginWithoutNoise) {
    LeaveOutNoise();
    Step(1);
    const GpsRecord& r = m.Records.Gps;
    EXPECT_EQ(r.timestamp_us, 1000u);
    EXPECT_EQ(r.altitude_mm, 50000);
    EXPECT_EQ(r.eph_cm, 30u);
    EXPECT_EQ(r.epv_cm, 40u);
    EXPECT_EQ(r.ground_speed_cm_s, 0u);
    EXPECT_EQ(r.velocity_north_cm_s, 0);
    EXPECT_EQ(r.velocity_east_cm_s, 0);
    EXPECT_EQ(r.velocity_down_cm_s, 0);
    EXPECT_EQ(r.course_cdeg, 0u);
    EXPECT_EQ(r.fix_type, 3u);
    EXPECT_EQ(r.satellites_visible, 10u);
    EXPECT_EQ(r.latitude_e7, 401540302);
    EXPECT_EQ(r.longitude_e7, 1162593683);
}

TEST_F(GpsTest, PositionErrorMovesTheReportedPosition) {
    // A large position error gain: the reported latitude and longitude move
    // by the north and east errors over the meridian radius (about
    // 6362 km) and over the radius of the parallel (about 4882 km) at
    // 40.154 degrees; the altitude by the down error.
    m.Parameters.Gps.GpsPositionNoiseGain = 10.0;
    Step(1);
    const GpsRecord& r = m.Records.Gps;
    const double* e = m.Signals.Gps.GpsPositionErrorTerm;
    ASSERT_GT(std::fabs(e[0]), 0.5);
    ASSERT_GT(std::fabs(e[1]), 0.5);
    EXPECT_EQ(r.altitude_mm,
              static_cast<int32_t>(WrapToBits(RoundHalfAway((-(0.0 + e[2]) - -50.0) * 1000.0), 32)));
    EXPECT_NEAR(r.latitude_e7 - 401540302, e[0] * 90.06, 0.005 * std::fabs(e[0]) * 90.06 + 1.0);
    EXPECT_NEAR(r.longitude_e7 - 1162593683, e[1] * 117.36, 0.005 * std::fabs(e[1]) * 117.36 + 1.0);
}

TEST_F(GpsTest, SouthernOriginGivesANegativeLatitude) {
    LeaveOutNoise();
    m.Parameters.Origin.GpsOriginLatitude = -33.5;
    m.Parameters.Origin.GpsOriginLongitude = 151.25;
    m.Parameters.Origin.GpsOriginAltitudeNegated = -10.0;
    Reset();
    Step(1);
    EXPECT_EQ(m.Records.Gps.altitude_mm, 10000);
    EXPECT_EQ(m.Records.Gps.latitude_e7, -335000000);
    EXPECT_EQ(m.Records.Gps.longitude_e7, 1512500000);
}

TEST_F(GpsTest, PositionErrorChangesOnlyEveryTwoHundredSteps) {
    double previous[3] = {};
    for (int n = 0; n < 601; ++n) {
        Step(1);
        const double* e = m.Signals.Gps.GpsPositionErrorTerm;
        for (int i = 0; i < 3; ++i) {
            if (n % 200 == 0) {
                ASSERT_NE(e[i], previous[i]) << "step " << n << " axis " << i;
            } else {
                ASSERT_EQ(e[i], previous[i]) << "step " << n << " axis " << i;
            }
            previous[i] = e[i];
        }
    }
}

TEST_F(GpsTest, VelocityErrorInputIsSetInTheFiveHertzPassBeforeTheIntegration) {
    // The filters of the step in which the input changes already integrate
    // the new input from their first stage on; the record reports the filter
    // output at the fourth stage plus the true velocity (0 at rest).
    const GpsParameters& p = m.Parameters.Gps;
    double input[3] = {};
    for (int n = 0; n < 401; ++n) {
        if (n % 200 == 0) {
            for (int i = 0; i < 3; ++i) {
                input[i] = p.GpsVelocityNoiseGain * m.Work.Noise.GpsVelocityNoise[i].Value;
            }
        }
        Step(1);
        SCOPED_TRACE("step " + std::to_string(n));
        for (int i = 0; i < 3; ++i) {
            const int state = kGpsVelocityErrorStates + i;
            ASSERT_EQ(m.Signals.Gps.GpsVelocityErrorInput[i], input[i]);
            for (int k = 0; k < 4; ++k) {
                const double x = k == 0 ? m.Timing.SavedStates[state]
                               : k == 3 ? FourthStageState(state)
                                        : m.Timing.SavedStates[state] +
                                              0.5 * 0.001 * m.Timing.StageDerivatives[k - 1][state];
                ASSERT_EQ(m.Timing.StageDerivatives[k][state],
                          (0.0 + p.GpsVelocityFilterA[i] * x) + input[i]);
            }
        }
        const double error = p.GpsVelocityFilterC[0] * FourthStageState(kGpsVelocityErrorStates);
        ASSERT_EQ(m.Records.Gps.velocity_north_cm_s,
                  static_cast<int16_t>(WrapToBits(RoundHalfAway(100.0 * (error + 0.0)), 16)));
    }
}

TEST_F(GpsTest, VelocityErrorSettlesToItsInput) {
    // Constant samples (Min equal to Max): each filter sees a step input of
    // 0.1 * 0.5 from the first step on. Unity static gain, time constant 0.05 s.
    for (int i = 0; i < 3; ++i) {
        m.Parameters.Noise.GpsVelocityNoiseMin[i] = 0.5;
        m.Parameters.Noise.GpsVelocityNoiseMax[i] = 0.5;
    }
    Reset();
    Step(200);
    for (int i = 0; i < 3; ++i) {
        const double error = 20.0 * m.States.X[kGpsVelocityErrorStates + i];
        EXPECT_NEAR(error, 0.05 * (1.0 - std::exp(-0.2 / 0.05)), 1e-6) << i;
    }
    Step(800);
    const GpsRecord& r = m.Records.Gps;
    EXPECT_EQ(r.velocity_north_cm_s, 5);
    EXPECT_EQ(r.velocity_east_cm_s, 5);
    EXPECT_EQ(r.velocity_down_cm_s, 5);
    EXPECT_EQ(r.ground_speed_cm_s, 7);  // 0.0707 m/s
    EXPECT_EQ(r.course_cdeg, 0u);        // below 1 m/s
}

}  // namespace
}  // namespace ugv::test
