// WGS 84 normal gravity: Somigliana's formula on the ellipsoid, continued to
// the height above it by the second-order series in height.
#pragma once

#include "foundation/evaluation_cache.h"

namespace ugv {

// latitude in radians, height in metres; returns g in m/s^2 (positive).
double NormalGravity(double latitude, double height);

struct GravityInputs {
    double Latitude;
    double Height;
};
using GravityCache = EvaluationCache<GravityInputs, double>;

// NormalGravity, reusing the last value while latitude and height are unchanged.
double NormalGravityCached(double latitude, double height, GravityCache& cache);

}  // namespace ugv
