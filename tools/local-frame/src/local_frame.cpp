// local_frame.cpp - the flat-earth scales at the origin and the two directions.
#include "ugv_local_frame/local_frame.h"

#include <cmath>

#include "foundation/wgs84.h"

namespace ugv_local_frame {
namespace {
constexpr double kDegToRad = 0.017453292519943295;
}  // namespace

LocalFrame::LocalFrame(double origin_latitude_deg, double origin_longitude_deg, double origin_altitude_m)
    : latitude0_(origin_latitude_deg), longitude0_(origin_longitude_deg), altitude0_(origin_altitude_m) {
    // e^2 = 1 - (1 - f)^2 (the model squares e = sqrt of that: the radii agree
    // to within rounding).
    const double e2 = 1.0 - (1.0 - ugv::wgs84::kFlattening) * (1.0 - ugv::wgs84::kFlattening);
    const double s = std::sin(origin_latitude_deg * kDegToRad);
    const double w = 1.0 - e2 * s * s;
    const double prime_vertical = ugv::wgs84::kSemiMajorAxis / std::sqrt(w);
    const double meridian = (1.0 - e2) * prime_vertical / w;
    // atan(1 / radius) radians per metre, in degrees.
    degrees_per_metre_north_ = std::atan2(1.0, meridian) / kDegToRad;
    degrees_per_metre_east_ = std::atan2(1.0, prime_vertical * std::cos(origin_latitude_deg * kDegToRad)) / kDegToRad;
    metres_per_degree_north_ = 1.0 / degrees_per_metre_north_;
    metres_per_degree_east_ = 1.0 / degrees_per_metre_east_;
}

GeodeticPosition LocalFrame::to_geodetic(double north_m, double east_m, double down_m) const {
    GeodeticPosition p;
    p.latitude_deg = latitude0_ + north_m * degrees_per_metre_north_;
    p.longitude_deg = std::remainder(longitude0_ + east_m * degrees_per_metre_east_, 360.0);
    p.altitude_m = altitude(down_m);
    return p;
}

void LocalFrame::to_north_east(double latitude_deg, double longitude_deg, double &north_m, double &east_m) const {
    const double d_longitude = std::remainder(longitude_deg - longitude0_, 360.0);
    north_m = (latitude_deg - latitude0_) * metres_per_degree_north_;
    east_m = d_longitude * metres_per_degree_east_;
}

}  // namespace ugv_local_frame
