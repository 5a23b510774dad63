// WGS 84 normal gravity: Somigliana's formula on the ellipsoid, continued to
// the height above it by the second-order series in height.
#pragma once

namespace ugv {

// latitude in radians, height in metres; returns g in m/s^2 (positive).
double NormalGravity(double latitude, double height);

}  // namespace ugv
