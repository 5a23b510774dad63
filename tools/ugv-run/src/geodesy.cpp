// geodesy.cpp - inverse of the flat-earth conversion about the origin.
#include "geodesy.h"

#include <cmath>

namespace ugv_run {

LocalFrame::LocalFrame(const Origin &origin) : origin_(origin) {
    constexpr double kEquatorialRadius = 6378137.0;          // WGS 84 semi-major axis, m
    constexpr double kFlattening = 1.0 / 298.257223563;      // WGS 84
    constexpr double kDegToRad = 0.017453292519943295;
    const double e2 = 1.0 - (1.0 - kFlattening) * (1.0 - kFlattening);
    const double s = std::sin(origin.latitude_deg * kDegToRad);
    const double w = 1.0 - e2 * s * s;
    const double prime_vertical = kEquatorialRadius / std::sqrt(w);
    const double meridian = (1.0 - e2) * prime_vertical / w;
    // The library scales by atan(1 / radius) radians per metre.
    metres_per_degree_north_ = 1.0 / (std::atan2(1.0, meridian) / kDegToRad);
    metres_per_degree_east_ =
        1.0 / (std::atan2(1.0, prime_vertical * std::cos(origin.latitude_deg * kDegToRad)) / kDegToRad);
}

void LocalFrame::to_north_east(double latitude_deg, double longitude_deg, double &north_m, double &east_m) const {
    const double d_longitude = std::remainder(longitude_deg - origin_.longitude_deg, 360.0);
    north_m = (latitude_deg - origin_.latitude_deg) * metres_per_degree_north_;
    east_m = d_longitude * metres_per_degree_east_;
}

}  // namespace ugv_run
