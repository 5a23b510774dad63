// WGS 84 normal gravity against the values of the WGS 84 definition.
#include "environment/gravity.h"

#include <gtest/gtest.h>

#include <cmath>

namespace ugv {
namespace {

constexpr double kDegToRad = 0.017453292519943295;

TEST(GravityTest, EquatorAndPoleValuesOfWgs84) {
    // At the equator the sine is zero and at zero height the height correction is too, so the
    // defining constant must come back unchanged.
    EXPECT_EQ(NormalGravity(0.0, 0.0), 9.7803253359);
    EXPECT_NEAR(NormalGravity(90.0 * kDegToRad, 0.0), 9.8321849378, 1e-9);
    EXPECT_NEAR(NormalGravity(-90.0 * kDegToRad, 0.0), 9.8321849378, 1e-9);
}

TEST(GravityTest, SymmetricInLatitude) {
    for (const double deg : {10.0, 30.0, 40.1540302, 60.0, 89.0}) {
        for (const double height : {-100.0, 0.0, 1000.0}) {
            // Exact equality requires the sign of the latitude to cancel completely, as it does
            // when only the squared sine enters.
            EXPECT_EQ(NormalGravity(deg * kDegToRad, height), NormalGravity(-deg * kDegToRad, height))
                << deg << " " << height;
        }
    }
}

TEST(GravityTest, DecreasesAboutThreeMicroPerMetreOfHeight) {
    for (const double deg : {0.0, 40.1540302, 90.0}) {
        const double lat = deg * kDegToRad;
        const double g0 = NormalGravity(lat, 0.0);
        // The secant over 100 m stays close to the surface gradient, about -2g/a = -3.086e-6 per
        // second squared.
        const double gradient = (NormalGravity(lat, 100.0) - g0) / 100.0;
        EXPECT_GT(gradient, -3.2e-6) << deg;
        EXPECT_LT(gradient, -3.0e-6) << deg;
        EXPECT_GT(NormalGravity(lat, -100.0), g0) << deg;
        // Between 10 and 20 km the second-order height term, which has the opposite sign, must not
        // yet reverse the decrease.
        EXPECT_LT(NormalGravity(lat, 20000.0), NormalGravity(lat, 10000.0)) << deg;
    }
    EXPECT_NEAR((NormalGravity(0.0, 1.0) - NormalGravity(0.0, 0.0)), -3.086e-6, 0.01e-6);
}

TEST(GravityTest, NanInputsGiveNan) {
    EXPECT_TRUE(std::isnan(NormalGravity(std::nan(""), 0.0)));
    EXPECT_TRUE(std::isnan(NormalGravity(0.5, std::nan(""))));
}

}  // namespace
}  // namespace ugv
