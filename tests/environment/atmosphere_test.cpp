// Standard atmosphere against the 1976 standard atmosphere tables, with the
// saturations below sea level and above 20 000 m.
#include "environment/atmosphere.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace ugv {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Default parameters serve both steps: the altitude gives the shared terms, and the density
// follows from them.
double Density(double altitude) {
    const AtmosphereParameters air;
    return AirDensityFrom(air, StandardAtmosphere(air, altitude));
}

double Pressure(double altitude) {
    const AtmosphereParameters baro;
    return StaticPressureFrom(baro, StandardAtmosphere(baro, altitude));
}

TEST(AtmosphereTest, SeaLevelValuesExactlyAtAndBelowZero) {
    // Minus infinity and -1e9 must land on the same limit as zero, so the comparisons are exact:
    // the power and exponential factors have to be exactly 1.
    for (const double altitude : {0.0, -0.0, -1.0, -500.0, -1e9, -kInfinity}) {
        EXPECT_EQ(Density(altitude), 1.225) << altitude;
        EXPECT_EQ(Pressure(altitude), 101325.0) << altitude;
        const AtmosphereTerms t = StandardAtmosphere(AtmosphereParameters{}, altitude);
        EXPECT_EQ(t.Temperature, 288.15);
        EXPECT_EQ(t.TemperatureRatio, 1.0);
        EXPECT_EQ(t.PressureRatio, 1.0);
        EXPECT_EQ(t.IsothermalFactor, 1.0);
    }
}

TEST(AtmosphereTest, MatchesThe1976StandardAtmosphere) {
    struct Row {
        double altitude, pressure, density;
    };
    const Row rows[] = {
        {1000.0, 89874.6, 1.11164},
        {5000.0, 54019.9, 0.736116},
        {11000.0, 22632.1, 0.363918},
        {20000.0, 5474.89, 0.0880349},
    };
    for (const Row& r : rows) {
        // The ratio makes the tolerance relative, so one bound of 1e-4 suits both 89874.6 Pa and
        // 5474.89 Pa.
        EXPECT_NEAR(Pressure(r.altitude) / r.pressure, 1.0, 1e-4) << r.altitude;
        EXPECT_NEAR(Density(r.altitude) / r.density, 1.0, 1e-4) << r.altitude;
    }
}

TEST(AtmosphereTest, IsothermalAboveTheTropopauseAndHeldFrom20000m) {
    // The expected value repeats the lapse formula, 288.15 - 71.5, because in doubles it falls
    // just below 216.65. The two checks that follow pin that rounding, and the loop can then
    // compare exactly.
    const double tropopause = 288.15 - 0.0065 * 11000.0;
    EXPECT_LT(tropopause, 216.65);
    EXPECT_GT(tropopause, 216.65 - 1e-12);
    for (const double altitude : {11000.0, 15000.0, 20000.0, 50000.0}) {
        const AtmosphereTerms t = StandardAtmosphere(AtmosphereParameters{}, altitude);
        EXPECT_EQ(t.Temperature, tropopause) << altitude;
    }
    EXPECT_EQ(StandardAtmosphere(AtmosphereParameters{}, 11000.0).IsothermalFactor, 1.0);
    // Pressure still falls through the isothermal layer, although the temperature is constant
    // there.
    EXPECT_LT(Pressure(15000.0), Pressure(11000.0));
    EXPECT_GT(Pressure(15000.0), Pressure(20000.0));

    const double density20 = Density(20000.0);
    const double pressure20 = Pressure(20000.0);
    // The 20000.5 entry tests directly above the limit, and infinity tests that no NaN arises from
    // the clamped height.
    for (const double altitude : {20000.0, 20000.5, 30000.0, 100000.0, 1e7, kInfinity}) {
        EXPECT_EQ(Density(altitude), density20) << altitude;
        EXPECT_EQ(Pressure(altitude), pressure20) << altitude;
    }
}

TEST(AtmosphereTest, NanAltitudePassesTheSaturations) {
    // A NaN compares false with both limits, so it must come out as NaN instead of a plausible
    // value at a limit.
    EXPECT_TRUE(std::isnan(Density(std::nan(""))));
    EXPECT_TRUE(std::isnan(Pressure(std::nan(""))));
}

}  // namespace
}  // namespace ugv
