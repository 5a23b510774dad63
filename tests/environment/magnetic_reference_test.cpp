// Independent cross-check of the field against GeographicLib's MagneticModel
// (Clenshaw summation, exact geodetic to geocentric conversion) loaded with
// the same WMM2015 coefficients, at random points inside the model's limits.
#include <GeographicLib/MagneticModel.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "environment/magnetic_field.h"

namespace ugv {
namespace {

// Each pass draws a point and a date, asks both implementations for the field there and compares
// them component by component. An ASSERT stops the test at the first disagreement, so the worst
// error is recorded only when all 500 points agree.
TEST(MagneticReferenceTest, AgreesWithGeographicLibAtRandomPoints) {
    const GeographicLib::MagneticModel reference("wmm15t", UGV_GEOGRAPHICLIB_MODEL_DIR);
    std::mt19937_64 random(20150101u);
    std::uniform_real_distribution<double> latitude(-89.999, 89.999);
    std::uniform_real_distribution<double> longitude(-180.0, 180.0);
    std::uniform_real_distribution<double> height(0.0, 100000.0);
    std::uniform_real_distribution<double> date(2015.0, 2020.0);
    double worst = 0.0;
    for (int i = 0; i < 500; ++i) {
        const double lat = latitude(random);
        const double lon = longitude(random);
        const double h = height(random);
        // The first pass uses the default model date in place of a random one, so that date is
        // covered as well.
        const double t = i == 0 ? MagneticModelParameters{}.MagneticModelDate : date(random);
        double field[3];
        MagneticFieldAt(lat, lon, h, t, field);
        double east = 0.0;
        double north = 0.0;
        double up = 0.0;
        reference(t, lat, lon, h, east, north, up);
        // GeographicLib gives east, north, up, while MagneticFieldAt fills north, east, down: east
        // 1, north 20, up -40 becomes {20, 1, 40}.
        const double expected[3] = {north, east, -up};
        for (int k = 0; k < 3; ++k) {
            const double error = std::fabs(field[k] - expected[k]);
            worst = std::max(worst, error);
            // A NaN error fails here too, since NaN is not less than anything.
            ASSERT_LT(error, 1e-5) << "component " << k << " at " << lat << ", " << lon << ", "
                                   << h << " m, " << t;
        }
    }
    RecordProperty("worst_error_nT", std::to_string(worst));
}

}  // namespace
}  // namespace ugv
