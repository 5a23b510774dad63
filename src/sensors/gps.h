// GPS receiver: position error (5 Hz), velocity error filters, terrain-limited
// down position, geodetic conversion and the 32-byte GPS record.
#pragma once

#include <cstdint>

#include "environment/flat_earth.h"

namespace ugv {

struct ModelInstance;

struct GpsParameters {
    double GpsPositionNoiseGain = 0.2;  // m
    double GpsPositionNoiseLevelWeight = 0.7;
    double GpsPositionNoiseFloor = 0.3;
    double GpsVelocityNoiseGain = 0.1;  // m/s
    double GpsVelocityFilterA[3] = {-20.0, -20.0, -20.0};  // 1/s
    double GpsVelocityFilterC[3] = {20.0, 20.0, 20.0};     // 1/s
    double GpsLatitudeScale = 10000000.0;
    double GpsLongitudeScale = 10000000.0;
    double GpsAltitudeScale = 1000.0;
    double GpsHorizontalAccuracy = 0.3;  // m
    double GpsVerticalAccuracy = 0.4;    // m
    double GpsEphScale = 100.0;
    double GpsEpvScale = 100.0;
    double GpsSpeedScale = 100.0;
    double GpsVelocityScale = 100.0;
    double GpsCourseScale = 100.0;
    double GpsFixType = 3.0;
    double GpsSatellitesVisible = 10.0;
};

struct GpsSignals {
    double GpsPositionErrorTerm[3];   // m, 5 Hz
    double GpsVelocityErrorInput[3];  // m/s, 5 Hz
    uint16_t HeldEph;
    uint16_t HeldEpv;
    uint8_t HeldFixType;
    uint8_t HeldSatellitesVisible;
    double HeldOriginAltitudeNegated;
    FlatEarthOriginTerms OriginTerms;  // of the GPS instance of the conversion
    double GpsDownLimited;             // m
    GeodeticPosition GpsPosition;
    double GpsVelocityError[3];
    double GpsNedVelocity[3];          // m/s
    double GpsGroundSpeed;             // m/s
    double GpsCourse;                  // deg
};

struct GpsWork {
    FlatEarthOriginCache OriginTerms;
};

// Length of (x0, x1) without overflow or underflow of the squares.
double ScaledNorm2(double x0, double x1);

// Noise term and held values in their groups; the receiver's position and
// velocity and the record with writeRecords.
void ComputeGps(ModelInstance& m, bool majorPass, bool due5Hz, bool writeRecords);
void ComputeGpsVelocityErrorInput(ModelInstance& m);

}  // namespace ugv
