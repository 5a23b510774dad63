#include "environment/gravity.h"

#include <cmath>

#include "foundation/wgs84.h"

namespace ugv {

// The constants are those of the WGS 84 definition as tabulated there (the
// eccentricity squared is the published value, not one derived from the
// flattening).
double NormalGravity(double latitude, double height) {
    const double s = std::sin(latitude);
    const double s2 = s * s;
    // Somigliana: normal gravity on the ellipsoid surface.
    const double surface =
        (wgs84::kEquatorialNormalGravity * (1.0 + wgs84::kNormalGravityConstant * s2)) /
        std::sqrt(1.0 - wgs84::kFirstEccentricitySquared * s2);
    // Second-order series in height: 1 - 2(1 + f + m - 2 f sin^2)h/a + 3h^2/a^2.
    const double t = (wgs84::kOnePlusFlattening + wgs84::kGravityRatio) - (2.0 * s2) / wgs84::kInverseFlattening;
    return surface *
           ((1.0 - ((2.0 * t) * height) / wgs84::kSemiMajorAxis) +
            ((3.0 * height) * height) / wgs84::kSemiMajorAxisSquared);
}

double NormalGravityCached(double latitude, double height, GravityCache& cache) {
    double g;
    if (!cache.Lookup(GravityInputs{latitude, height}, g)) {
        g = NormalGravity(latitude, height);
        cache.Store(g);
    }
    return g;
}

}  // namespace ugv
