// Flat-earth to geodetic conversion on the WGS 84 ellipsoid: local north, east,
// down offsets (m) about a geodetic origin to latitude, longitude (deg) and
// altitude (m, positive up). First order: the radii of curvature are those of
// the origin.
#pragma once

#include "foundation/evaluation_cache.h"
#include "foundation/wgs84.h"

namespace ugv {

// The geodetic origin of the earth frame, shared by both conversion instances.
struct GeodeticOrigin {
    double GpsOriginLatitude = 40.1540302;      // deg
    double GpsOriginLongitude = 116.2593683;    // deg
    double GpsOriginAltitudeNegated = -50.0;    // m, minus the origin altitude
};

// Constants of one conversion instance; every instance has its own copy.
struct FlatEarthParameters {
    double FlatEarthHeading = 0.0;                     // deg from north to the x axis, towards east
    double EarthEquatorialRadius = wgs84::kSemiMajorAxis;  // m
    double EarthFlattening = wgs84::kFlattening;
    double WrapHalfPeriod = 180.0;                     // deg, longitude range limit
    double WrapPeriod = 360.0;                         // deg
    double PoleLatitude = 90.0;                        // deg, latitude range limit
};

// Origin terms, computed in the major pass and held through the minor passes.
struct FlatEarthOriginTerms {
    double HeadingSine;
    double HeadingCosine;
    double OriginLatitudeWrapped;   // deg
    double OriginLongitudeWrapped;  // deg
    double NorthToLatitudeScale;    // rad/m
    double EastToLongitudeScale;    // rad/m
    double HeldReferenceHeight;     // m
};

struct GeodeticPosition {
    double Latitude;   // deg, [-90, 90]
    double Longitude;  // deg, [-180, 180]
    double Altitude;   // m, positive up
};

void UpdateOriginTerms(const FlatEarthParameters& constants, const GeodeticOrigin& origin,
                       FlatEarthOriginTerms& terms);

struct FlatEarthOriginInputs {
    FlatEarthParameters Constants;
    GeodeticOrigin Origin;
};
using FlatEarthOriginCache = EvaluationCache<FlatEarthOriginInputs, FlatEarthOriginTerms>;

// UpdateOriginTerms, reusing the terms of the last call while the origin and
// the constants are unchanged.
void UpdateOriginTermsCached(const FlatEarthParameters& constants, const GeodeticOrigin& origin,
                             FlatEarthOriginTerms& terms, FlatEarthOriginCache& cache);
GeodeticPosition ConvertToGeodetic(const FlatEarthParameters& constants,
                                   const FlatEarthOriginTerms& terms, double north, double east,
                                   double down);

}  // namespace ugv
