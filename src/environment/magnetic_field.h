// World Magnetic Model 2015 (degree and order 12) with input limits and
// change-driven caching. Field in nanotesla, earth frame X north, Y east, Z down.
#pragma once

#include <array>
#include <cstdint>

#include "environment/magnetic_coefficients.h"
#include "foundation/evaluation_cache.h"
#include "foundation/wgs84.h"

namespace ugv {

constexpr int kMagneticOrder = 13;  // degrees 0..12

using MagneticMatrix = std::array<std::array<double, kMagneticOrder>, kMagneticOrder>;

struct MagneticModelParameters {
    double MagneticModelDate = 2017.8383561643836;  // decimal year, 2017 + 306/365
    double MagneticModelEpoch = 2015.0;
    // Schmidt-normalised WMM2015 coefficients: for degree n and order m, g at
    // [m][n] and, for m >= 1, h at [n][m - 1].
    MagneticMatrix MagneticMainFieldCoefficients = kWmm2015MainFieldCoefficients;
    MagneticMatrix MagneticSecularVariationCoefficients = kWmm2015SecularVariationCoefficients;
    double MagneticReferenceRadius = wgs84::kMagneticReferenceRadiusKm;  // km
    double EllipsoidSemiMajorAxisKm = wgs84::kSemiMajorAxisKm;
    double EllipsoidSemiMinorAxisKm = wgs84::kSemiMinorAxisKm;
    double MagneticLongitudeLimits[2] = {-180.0, 180.0};   // deg
    double MagneticLatitudeLimits[2] = {-90.0, 90.0};      // deg
    double MagneticHeightLimits[2] = {0.0, 100000.0};      // m
    double MagneticModelHeightLimits[2] = {0.0, 1000000.0};  // m
    MagneticMatrix LegendreRecursionCoefficients = kLegendreRecursionCoefficients;
    MagneticMatrix PoleLegendreRecursionCoefficients = kLegendreRecursionCoefficients;
    int32_t MagneticMaxDegree = 12;
    // Reset values of the held date, longitude, latitude and height.
    double HeldInputResetValue[4] = {-1000.0, -1000.0, -1000.0, -1000.0};
};

// Field components in geodetic axes (nT) and the field vector rebuilt from
// their declination, inclination and intensity.
struct MagneticComponents {
    double X;
    double Y;
    double Z;
};
struct MagneticVector {
    double V[3];
};
void RebuildField(const MagneticComponents& components, double fieldNed[3]);

// Held inputs, latched flags and cached intermediate values.
struct MagneticModelState {
    double HeldMagneticDate;
    double HeldMagneticLongitude;  // deg, saturated
    double HeldMagneticLatitude;   // deg, saturated
    double HeldMagneticHeight;     // km
    uint8_t MagneticLongitudeChanged;
    uint8_t MagneticPositionChanged;
    // Saturated inputs of the latest major pass, for UpdateMagneticHeldInputs.
    double InputLongitude;
    double InputLatitude;
    double InputHeightKm;
    MagneticMatrix TimeAdjustedCoefficients;
    double HarmonicCosines[kMagneticOrder];  // cos, sin of m * longitude, m = 2..12,
    double HarmonicSines[kMagneticOrder];    // formed in the major pass
    double LongitudeCosines[kMagneticOrder];
    double LongitudeSines[kMagneticOrder];
    double SphericalCoordinates[5];  // r (km), ca, sa, ct, st
    MagneticMatrix LegendreValues;
    MagneticMatrix LegendreDerivatives;
    double PoleLegendreValues[kMagneticOrder];
    double MagneticSphericalSums[4];  // bt, bp, br, bpp (nT)
    // Set whenever an input of the sums is written (the time-adjusted
    // coefficients, the longitude arrays, the spherical coordinates; the
    // Legendre functions follow the coordinates). The sums are a pure
    // function of these and of constant parameters, so while it is clear the
    // held sums are the ones the expansion would form again.
    uint8_t SumsInputsWritten;
    EvaluationCache<MagneticComponents, MagneticVector> FieldCache;
};

void ResetMagneticModel(const MagneticModelParameters& p, MagneticModelState& s);
// latitude, longitude in degrees, altitude in metres; field in nT. The two
// halves of it: UpdateMagneticTerms (input limits, change flags, harmonics,
// spherical coordinates and, in the major pass, the sums) and
// MagneticFieldFromTerms (rotation to geodetic axes and the field vector).
void UpdateMagneticTerms(const MagneticModelParameters& p, MagneticModelState& s, bool majorPass,
                         double latitude, double longitude, double altitude);
void MagneticFieldFromTerms(MagneticModelState& s, double fieldNed[3]);
void EvaluateMagneticField(const MagneticModelParameters& p, MagneticModelState& s,
                           bool majorPass, double latitude, double longitude, double altitude,
                           double fieldNed[3]);
void UpdateMagneticHeldInputs(const MagneticModelParameters& p, MagneticModelState& s);

// Stand-alone point evaluation at a given date (decimal year), with the
// model's input limits, from a fresh state.
void MagneticFieldAt(double latitude, double longitude, double altitude, double date,
                     double fieldNed[3]);

}  // namespace ugv
