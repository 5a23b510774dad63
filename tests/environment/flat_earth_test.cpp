// Flat-earth to geodetic conversion: origin terms against the WGS 84 radii of
// curvature, the offsets, the wraps and pole reflections with their strict
// comparisons, the heading, NaN propagation, and a new origin in the model.
#include "environment/flat_earth.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "instance/model_instance.h"
#include "step/step.h"

namespace ugv {
namespace {

constexpr double kRadToDeg = 57.29577951308232;
constexpr double kDegToRad = 0.017453292519943295;

struct Converted {
    FlatEarthOriginTerms terms;
    GeodeticPosition position;
};

// Runs the conversion in its required order: the origin terms are computed first, because
// ConvertToGeodetic takes them as input. Constants other than the heading keep their defaults, and
// the terms are returned too, so that tests can check the scales.
Converted Convert(const GeodeticOrigin& origin, double north, double east, double down,
                  double heading = 0.0) {
    FlatEarthParameters constants;
    constants.FlatEarthHeading = heading;
    Converted c{};
    UpdateOriginTerms(constants, origin, c.terms);
    c.position = ConvertToGeodetic(constants, c.terms, north, east, down);
    return c;
}

GeodeticOrigin Origin(double latitude, double longitude) {
    GeodeticOrigin origin;
    origin.GpsOriginLatitude = latitude;
    origin.GpsOriginLongitude = longitude;
    return origin;
}

TEST(FlatEarthTest, OriginMapsToItselfAndAltitudeIsMinusDownMinusReference) {
    const Converted c = Convert(GeodeticOrigin{}, 0.0, 0.0, 0.0);
    EXPECT_EQ(c.position.Latitude, 40.1540302);
    EXPECT_EQ(c.position.Longitude, 116.2593683);
    // Altitude is -down minus the reference. A result of 50 at down = 0 means a default reference
    // of -50, so down = -100 gives 100 + 50 = 150.
    EXPECT_EQ(c.position.Altitude, 50.0);
    EXPECT_EQ(Convert(GeodeticOrigin{}, 0.0, 0.0, -100.0).position.Altitude, 150.0);
    EXPECT_EQ(Convert(GeodeticOrigin{}, 0.0, 0.0, 1e9).position.Altitude, 50.0 - 1e9);
}

TEST(FlatEarthTest, ScalesAreTheWgs84RadiiOfCurvatureAtTheOrigin) {
    // Textbook forms of the meridian and prime-vertical radii.
    const double a = 6378137.0;
    // First eccentricity squared of the ellipsoid. The expected radii come from it independently
    // of the converter's own formula.
    const double e2 = 0.00669437999014;
    const double lat = 40.1540302 * kDegToRad;
    const double w = 1.0 - e2 * std::sin(lat) * std::sin(lat);
    const double meridian = a * (1.0 - e2) / std::pow(w, 1.5);
    const double primeVertical = a / std::sqrt(w);
    const Converted c = Convert(GeodeticOrigin{}, 0.0, 0.0, 0.0);
    // The scales are radians per metre, the reciprocals of the radii, so each product must be 1.
    // The east radius shrinks with the cosine of the latitude, as a parallel is a smaller circle
    // than the equator.
    EXPECT_NEAR(c.terms.NorthToLatitudeScale * meridian, 1.0, 1e-12);
    EXPECT_NEAR(c.terms.EastToLongitudeScale * primeVertical * std::cos(lat), 1.0, 1e-12);
    EXPECT_EQ(c.terms.HeadingSine, 0.0);
    EXPECT_EQ(c.terms.HeadingCosine, 1.0);
}

TEST(FlatEarthTest, HorizontalOffsetsMoveOneCoordinateEach) {
    const Converted north = Convert(GeodeticOrigin{}, 100.0, 0.0, 0.0);
    // Differences of the sums: within the rounding of the addition.
    EXPECT_NEAR(north.position.Latitude - 40.1540302,
                100.0 * north.terms.NorthToLatitudeScale * kRadToDeg, 1e-14);
    EXPECT_NEAR(north.position.Latitude - 40.1540302, 9.0e-4, 1e-5);  // about 111 km per degree
    EXPECT_EQ(north.position.Longitude, 116.2593683);

    const Converted east = Convert(GeodeticOrigin{}, 0.0, 100.0, 0.0);
    EXPECT_EQ(east.position.Latitude, 40.1540302);
    // The tolerance is wider than for latitude because doubles near 116 are spaced about 1.4e-14
    // apart, against 7e-15 near 40.
    EXPECT_NEAR(east.position.Longitude - 116.2593683,
                100.0 * east.terms.EastToLongitudeScale * kRadToDeg, 3e-14);
    EXPECT_NEAR(east.position.Longitude - 116.2593683, 1.176e-3, 1e-5);

    // Heading 90: the flat-earth x axis points east.
    const Converted turned = Convert(GeodeticOrigin{}, 100.0, 0.0, 0.0, 90.0);
    // Exact equality holds even if the cosine of 90 degrees leaves a residue near 1e-16: 100 m
    // times that is far below the spacing of doubles at 40 degrees.
    EXPECT_EQ(turned.position.Latitude, 40.1540302);
    EXPECT_EQ(turned.position.Longitude, east.position.Longitude);
}

TEST(FlatEarthTest, TrackPastThePoleComesBackOnTheOppositeMeridian) {
    const GeodeticOrigin origin = Origin(89.9, 116.2593683);
    FlatEarthOriginTerms terms{};
    UpdateOriginTerms(FlatEarthParameters{}, origin, terms);
    // Radians per metre times degrees per radian gives degrees per metre, so the division turns
    // 0.3 degrees into metres north.
    const double north = 0.3 / (terms.NorthToLatitudeScale * kRadToDeg);  // 0.3 deg north
    const GeodeticPosition p = ConvertToGeodetic(FlatEarthParameters{}, terms, north, 0.0, 0.0);
    // The sum is 89.9 + 0.3 = 90.2 degrees, which reflects to 180 - 90.2 = 89.8. The longitude
    // turns by 180 degrees and is wrapped back into range.
    EXPECT_NEAR(p.Latitude, 89.8, 1e-9);
    EXPECT_NEAR(p.Longitude, 116.2593683 - 180.0, 1e-9);
    // Southern pole, longitude shifted the other way round the wrap.
    const GeodeticPosition q =
        Convert(Origin(-89.9, -100.0), -north, 0.0, 0.0).position;
    // The offset computed at 89.9 serves here too, since the meridian radius depends on the
    // squared sine of the latitude. -90.2 reflects to -89.8, and -100 + 180 = 80 needs no wrap.
    EXPECT_NEAR(q.Latitude, -89.8, 1e-9);
    EXPECT_NEAR(q.Longitude, 80.0, 1e-9);
}

struct OriginCase {
    double latitude;
    double longitude;
    double expectedLatitude;
    double expectedLongitude;
    double tolerance;  // 0: exact
};

TEST(FlatEarthTest, OriginWrapsAndReflections) {
    // The offsets are zero, so only the origin handling acts: wrap the latitude, reflect it past a
    // pole, then wrap the longitude. For 200 the result is -160, then -20, with longitude 10 + 180
    // = 190 becoming -170. An origin at exactly 180 stays, while 540 is wrapped and lands on the
    // other end, -180.
    const OriginCase cases[] = {
        {100.0, 116.2593683, 80.0, 116.2593683 - 180.0, 1e-12},
        {-100.0, 10.0, -80.0, -170.0, 0.0},
        {40.0, 190.0, 40.0, -170.0, 0.0},
        {40.0, 180.0, 40.0, 180.0, 0.0},   // exactly the limit: kept
        {40.0, -180.0, 40.0, -180.0, 0.0},
        {40.0, 540.0, 40.0, -180.0, 0.0},
        {90.0, 10.0, 90.0, 10.0, 0.0},     // the pole itself is not reflected
        {-90.0, 10.0, -90.0, 10.0, 0.0},
        {200.0, 10.0, -20.0, -170.0, 0.0},  // wrapped to -160, then reflected
        {400.0, 10.0, 40.0, 10.0, 0.0},
    };
    for (const OriginCase& c : cases) {
        const GeodeticPosition p = Convert(Origin(c.latitude, c.longitude), 0.0, 0.0, 0.0).position;
        // Zero selects exact comparison; the fractional longitude of the first row picks up
        // rounding when it is shifted by 180 degrees.
        if (c.tolerance == 0.0) {
            EXPECT_EQ(p.Latitude, c.expectedLatitude) << c.latitude << ", " << c.longitude;
            EXPECT_EQ(p.Longitude, c.expectedLongitude) << c.latitude << ", " << c.longitude;
        } else {
            EXPECT_NEAR(p.Latitude, c.expectedLatitude, c.tolerance) << c.latitude;
            EXPECT_NEAR(p.Longitude, c.expectedLongitude, c.tolerance) << c.longitude;
        }
    }
}

TEST(FlatEarthTest, NonFiniteInputsPropagateOnlyWhereTheyEnter) {
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();

    // Down enters the altitude alone, so latitude and longitude must stay exactly at the origin.
    const GeodeticPosition down = Convert(GeodeticOrigin{}, 0.0, 0.0, nan).position;
    EXPECT_EQ(down.Latitude, 40.1540302);
    EXPECT_EQ(down.Longitude, 116.2593683);
    EXPECT_TRUE(std::isnan(down.Altitude));

    // Infinity also ends as NaN, because infinity times the zero heading sine is NaN and
    // contaminates the other axis.
    for (const double bad : {nan, inf, -inf}) {
        const GeodeticPosition north = Convert(GeodeticOrigin{}, bad, 0.0, 0.0).position;
        EXPECT_TRUE(std::isnan(north.Latitude)) << bad;
        EXPECT_TRUE(std::isnan(north.Longitude)) << bad;
        EXPECT_EQ(north.Altitude, 50.0);
        // Both offsets enter both rotated axes (times a zero heading sine).
        const GeodeticPosition east = Convert(GeodeticOrigin{}, 0.0, bad, 0.0).position;
        EXPECT_TRUE(std::isnan(east.Latitude)) << bad;
        EXPECT_TRUE(std::isnan(east.Longitude)) << bad;

        // A bad origin latitude spoils the longitude as well, through the east scale that depends
        // on it. A bad origin longitude, tested after it, leaves the latitude exact.
        const GeodeticPosition lat = Convert(Origin(bad, 116.0), 0.0, 0.0, 0.0).position;
        EXPECT_TRUE(std::isnan(lat.Latitude)) << bad;
        EXPECT_TRUE(std::isnan(lat.Longitude)) << bad;
        const GeodeticPosition lon = Convert(Origin(40.0, bad), 0.0, 0.0, 0.0).position;
        EXPECT_EQ(lon.Latitude, 40.0) << bad;
        EXPECT_TRUE(std::isnan(lon.Longitude)) << bad;
    }
}

TEST(FlatEarthTest, NewOriginTakesEffectInTheNextStep) {
    ModelInstance& m = TheModel;
    ResetModel(m);
    StepModel(m);
    const double before = m.Signals.TruePosition.Latitude;
    EXPECT_NEAR(before, 40.1540302, 1e-6);
    m.Parameters.Origin.GpsOriginLatitude = 10.0;
    m.Parameters.Origin.GpsOriginLongitude = 20.0;
    // Writing the parameter alone must not alter the signal already published; the new origin
    // shows only after a further step.
    EXPECT_EQ(m.Signals.TruePosition.Latitude, before);
    StepModel(m);
    EXPECT_NEAR(m.Signals.TruePosition.Latitude, 10.0, 1e-6);
    EXPECT_NEAR(m.Signals.TruePosition.Longitude, 20.0, 1e-6);
    // TheModel is shared by the whole test program, so the default parameters are put back for the
    // tests that run later.
    m.Parameters = ModelParameters{};
}

}  // namespace
}  // namespace ugv
