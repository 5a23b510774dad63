#include "environment/atmosphere.h"
namespace ugv {
AtmosphereTerms StandardAtmosphere(const AtmosphereParameters&, double) { return AtmosphereTerms{}; }
double AirDensityFrom(const AtmosphereParameters&, const AtmosphereTerms&) { return 0.0; }
double StaticPressureFrom(const AtmosphereParameters&, const AtmosphereTerms&) { return 0.0; }
}  // namespace ugv
