#include "environment/flat_earth.h"
namespace ugv {
void UpdateOriginTerms(const FlatEarthParameters&, const GeodeticOrigin&, FlatEarthOriginTerms&) {}
GeodeticPosition ConvertToGeodetic(const FlatEarthParameters&, const FlatEarthOriginTerms&, double,
                                   double, double) {
    return GeodeticPosition{};
}
}  // namespace ugv
