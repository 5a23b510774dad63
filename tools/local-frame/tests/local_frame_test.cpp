// The tools' local frame against the model's own flat-earth conversion, and
// its round trip.
#include "ugv_local_frame/local_frame.h"

#include <gtest/gtest.h>

#include <cmath>

#include "environment/flat_earth.h"

namespace {

using ugv_local_frame::GeodeticPosition;
using ugv_local_frame::LocalFrame;

struct Origin {
    double latitude, longitude, altitude;
};
struct Offset {
    double north, east, down;
};

// The default origin, the equator, near the antimeridian (the track crosses
// it), high north and high south.
const Origin kOrigins[] = {
    {40.1540302, 116.2593683, 50.0}, {0.0, 0.0, 0.0}, {-33.5, 179.9999, 0.0},
    {64.1466, -21.9426, 30.0},       {-85.0, -170.0, -20.0},
};
const Offset kOffsets[] = {
    {0.0, 0.0, 0.0},       {1000.0, -250.0, -2.5}, {-3000.0, 4000.0, 10.0},
    {0.001, -0.001, 0.25}, {25.0, 30000.0, -100.0},
};

// What the model computes for the same point (true-position conversion with
// its compiled-in constants, heading 0).
GeodeticPosition ModelPosition(const Origin& o, const Offset& d) {
    const ugv::FlatEarthParameters constants{};
    const ugv::GeodeticOrigin origin{o.latitude, o.longitude, -o.altitude};
    ugv::FlatEarthOriginTerms terms{};
    ugv::UpdateOriginTerms(constants, origin, terms);
    const ugv::GeodeticPosition p = ugv::ConvertToGeodetic(constants, terms, d.north, d.east, d.down);
    return {p.Latitude, p.Longitude, p.Altitude};
}

TEST(LocalFrame, AgreesWithTheModelsConversion) {
    for (const Origin& o : kOrigins) {
        const LocalFrame frame(o.latitude, o.longitude, o.altitude);
        for (const Offset& d : kOffsets) {
            const GeodeticPosition tool = frame.to_geodetic(d.north, d.east, d.down);
            const GeodeticPosition model = ModelPosition(o, d);
            // The same scales, rounded in another order: a few units in the
            // last place of the degrees (1e-11 deg is about 1 micrometre).
            EXPECT_NEAR(tool.latitude_deg, model.latitude_deg, 1e-11) << o.latitude << " " << d.north;
            EXPECT_NEAR(tool.longitude_deg, model.longitude_deg, 1e-11) << o.longitude << " " << d.east;
            EXPECT_EQ(tool.altitude_m, model.altitude_m);
            EXPECT_LE(std::fabs(tool.longitude_deg), 180.0);
        }
    }
}

TEST(LocalFrame, RoundTripReturnsTheOffsets) {
    for (const Origin& o : kOrigins) {
        const LocalFrame frame(o.latitude, o.longitude, o.altitude);
        for (const Offset& d : kOffsets) {
            const GeodeticPosition p = frame.to_geodetic(d.north, d.east, d.down);
            double north = 0.0;
            double east = 0.0;
            frame.to_north_east(p.latitude_deg, p.longitude_deg, north, east);
            EXPECT_NEAR(north, d.north, 1e-8 * (1.0 + std::fabs(d.north))) << o.latitude;
            EXPECT_NEAR(east, d.east, 1e-8 * (1.0 + std::fabs(d.east))) << o.longitude;
            EXPECT_EQ(frame.down(p.altitude_m), d.down);
        }
    }
}

TEST(LocalFrame, OriginMapsToItselfAndLongitudesWrap) {
    const LocalFrame frame(-33.5, 179.9999, 12.0);
    const GeodeticPosition at = frame.to_geodetic(0.0, 0.0, 0.0);
    EXPECT_EQ(at.latitude_deg, -33.5);
    EXPECT_EQ(at.longitude_deg, 179.9999);
    EXPECT_EQ(at.altitude_m, 12.0);
    // 1 km east crosses the antimeridian; the way back is the short one.
    const GeodeticPosition across = frame.to_geodetic(0.0, 1000.0, 0.0);
    EXPECT_LT(across.longitude_deg, -179.98);
    double north = 1.0;
    double east = 0.0;
    frame.to_north_east(across.latitude_deg, across.longitude_deg, north, east);
    EXPECT_EQ(north, 0.0);
    EXPECT_NEAR(east, 1000.0, 1e-6);
}

}  // namespace
