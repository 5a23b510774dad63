#include "environment/gravity.h"

#include <cmath>

namespace ugv {

// The constants are those of the WGS 84 definition as tabulated there (the
// eccentricity squared is the published value, not one derived from the
// flattening): equatorial normal gravity 9.7803253359 m/s^2, the normal
// gravity constant k, e^2, 1 + f, m (centrifugal over gravitational
// acceleration at the equator), 1/f, the semi-major axis a and a^2.
double NormalGravity(double latitude, double height) {
    const double s = std::sin(latitude);
    const double s2 = s * s;
    // Somigliana: normal gravity on the ellipsoid surface.
    const double surface =
        (9.7803253359 * (1.0 + 0.00193185265241 * s2)) / std::sqrt(1.0 - 0.00669437999014 * s2);
    // Second-order series in height: 1 - 2(1 + f + m - 2 f sin^2)h/a + 3h^2/a^2.
    const double t = (1.0033528106647476 + 0.0034497865068163266) - (2.0 * s2) / 298.257223563;
    return surface *
           ((1.0 - ((2.0 * t) * height) / 6378137.0) + ((3.0 * height) * height) / 40680631590769.0);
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
