// geodesy.h - the host's view of the library's flat-earth frame.
//
// The library converts its north/east/down position to WGS 84 latitude,
// longitude and altitude with a first-order flat-earth approximation about the
// origin; the host inverts that to compare a GPS fix with the true position in
// metres. The conversion is the tools' one (tools/local-frame).
#pragma once

#include "scenario.h"
#include "ugv_local_frame/local_frame.h"

namespace ugv_run {

class LocalFrame : public ugv_local_frame::LocalFrame {
public:
    explicit LocalFrame(const Origin &origin)
        : ugv_local_frame::LocalFrame(origin.latitude_deg, origin.longitude_deg, origin.altitude_m) {}
};

}  // namespace ugv_run
