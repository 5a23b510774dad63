// local_frame.h - the vehicle's local frame as the tools see it: north, east,
// down (m) about a geodetic origin, converted to and from WGS 84 latitude,
// longitude (deg) and altitude (m, positive up).
//
// The conversion is the model's own first-order flat-earth approximation: the
// north and east offsets are scaled by atan(1 / R) radians per metre, R the
// meridian and the prime-vertical radius of curvature at the origin latitude.
// Both directions use the same two scales, so a round trip returns the
// offsets to within rounding. Longitudes are brought into [-180, 180].
#pragma once

namespace ugv_local_frame {

struct GeodeticPosition {
    double latitude_deg = 0.0;
    double longitude_deg = 0.0;
    double altitude_m = 0.0;  // positive up
};

class LocalFrame {
public:
    LocalFrame(double origin_latitude_deg, double origin_longitude_deg, double origin_altitude_m);

    // North, east, down (m) to latitude, longitude, altitude.
    GeodeticPosition to_geodetic(double north_m, double east_m, double down_m) const;
    // Latitude, longitude (deg) to north, east (m); the longitude difference
    // is taken the short way round.
    void to_north_east(double latitude_deg, double longitude_deg, double &north_m, double &east_m) const;
    // Altitude (m, positive up) of a down coordinate, and the inverse.
    double altitude(double down_m) const { return altitude0_ - down_m; }
    double down(double altitude_m) const { return altitude0_ - altitude_m; }

    double origin_latitude_deg() const { return latitude0_; }
    double origin_longitude_deg() const { return longitude0_; }
    double origin_altitude_m() const { return altitude0_; }

private:
    double latitude0_, longitude0_, altitude0_;
    double degrees_per_metre_north_, degrees_per_metre_east_;
    double metres_per_degree_north_, metres_per_degree_east_;
};

}  // namespace ugv_local_frame
