#include "environment/flat_earth.h"

#include <cmath>

#include "foundation/numeric.h"

namespace ugv {
namespace {

constexpr double kDegToRad = 0.017453292519943295;
constexpr double kRadToDeg = 57.29577951308232;

// -1 below zero, +1 above, 0 at either zero; NaN stays NaN.
double Sign(double x) {
    if (x < 0.0) {
        return -1.0;
    }
    if (x > 0.0) {
        return 1.0;
    }
    if (x == 0.0) {
        return 0.0;
    }
    return x;
}

// Brings an angle into [-half, half] when its magnitude exceeds half
// (strictly: exactly +-half is kept). A non-finite angle becomes NaN only
// through the modulo; NaN fails the test and passes unchanged.
double WrapAngle(double angle, double half, double period) {
    if (AbsValue(angle) > half) {
        return FlooredMod(angle + half, period) - half;
    }
    return angle;
}

// Reflection of a latitude beyond the pole: sign(L) * (180 - |L|), written as
// the mirror image about the pole latitude.
double ReflectOverPole(double latitude, double pole) {
    return Sign(latitude) * ((AbsValue(latitude) - pole) * -1.0 + pole);
}

}  // namespace

void UpdateOriginTerms(const FlatEarthParameters& constants, const GeodeticOrigin& origin,
                       FlatEarthOriginTerms& terms) {
    const double a = constants.EarthEquatorialRadius;
    const double f = constants.EarthFlattening;
    const double half = constants.WrapHalfPeriod;
    const double period = constants.WrapPeriod;
    const double pole = constants.PoleLatitude;

    const double heading = constants.FlatEarthHeading * kDegToRad;
    terms.HeadingSine = std::sin(heading);
    terms.HeadingCosine = std::cos(heading);

    // First eccentricity of the ellipsoid; its square is taken from e itself.
    const double e = std::sqrt(1.0 - (1.0 - f) * (1.0 - f));
    const double e2 = e * e;

    double latitude = WrapAngle(origin.GpsOriginLatitude, half, period);
    bool reflected = false;
    if (AbsValue(latitude) > pole) {
        latitude = ReflectOverPole(latitude, pole);
        reflected = true;
    }
    terms.OriginLatitudeWrapped = latitude;

    // Radii of curvature at the origin latitude: prime vertical RN and meridian RM.
    const double s = std::sin(latitude * kDegToRad);
    const double w = 1.0 - e2 * s * s;
    const double rn = a / std::sqrt(w);
    const double rm = (1.0 - e2) * rn / w;

    // Angle subtended by one metre along each axis at the origin.
    terms.NorthToLatitudeScale = SafeAtan2(1.0, rm);
    terms.EastToLongitudeScale = SafeAtan2(1.0, rn * std::cos(latitude * kDegToRad));

    // An origin reflected over the pole lies on the opposite meridian.
    const double longitude = (reflected ? half : 0.0) + origin.GpsOriginLongitude;
    terms.OriginLongitudeWrapped = WrapAngle(longitude, half, period);

    terms.HeldReferenceHeight = origin.GpsOriginAltitudeNegated;
}

void UpdateOriginTermsCached(const FlatEarthParameters& constants, const GeodeticOrigin& origin,
                             FlatEarthOriginTerms& terms, FlatEarthOriginCache& cache) {
    if (cache.Lookup(FlatEarthOriginInputs{constants, origin}, terms)) {
        return;
    }
    UpdateOriginTerms(constants, origin, terms);
    cache.Store(terms);
}

GeodeticPosition ConvertToGeodetic(const FlatEarthParameters& constants,
                                   const FlatEarthOriginTerms& terms, double north, double east,
                                   double down) {
    const double half = constants.WrapHalfPeriod;
    const double period = constants.WrapPeriod;
    const double pole = constants.PoleLatitude;

    GeodeticPosition position;

    double latitude =
        ((north * terms.HeadingCosine - east * terms.HeadingSine) * terms.NorthToLatitudeScale) *
            kRadToDeg +
        terms.OriginLatitudeWrapped;
    latitude = WrapAngle(latitude, half, period);
    // Past the pole the track continues down the opposite meridian.
    double shift = 0.0;
    if (AbsValue(latitude) > pole) {
        latitude = ReflectOverPole(latitude, pole);
        shift = half;
    }
    position.Latitude = latitude;

    const double longitude =
        (((north * terms.HeadingSine + east * terms.HeadingCosine) * terms.EastToLongitudeScale) *
             kRadToDeg +
         terms.OriginLongitudeWrapped) +
        shift;
    position.Longitude = WrapAngle(longitude, half, period);

    // The reference height is minus the origin altitude.
    position.Altitude = -down - terms.HeldReferenceHeight;
    return position;
}

}  // namespace ugv
