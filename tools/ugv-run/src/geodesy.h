// geodesy.h - the host's view of the library's flat-earth frame.
//
// The library converts its north/east/down position to WGS 84 latitude,
// longitude and altitude with a first-order flat-earth approximation about the
// origin: north and east offsets scaled by the meridian and prime-vertical
// radii of curvature at the origin latitude. The host inverts that to compare a
// GPS fix with the true position in metres.
#pragma once

#include "scenario.h"

namespace ugv_run {

class LocalFrame {
public:
    explicit LocalFrame(const Origin &origin);
    // GPS latitude/longitude (deg) to north/east (m) relative to the origin.
    void to_north_east(double latitude_deg, double longitude_deg, double &north_m, double &east_m) const;
    // Altitude (m, positive up) of a down coordinate.
    double altitude(double down_m) const { return origin_.altitude_m - down_m; }

private:
    Origin origin_;
    double metres_per_degree_north_ = 0.0;
    double metres_per_degree_east_ = 0.0;
};

}  // namespace ugv_run
