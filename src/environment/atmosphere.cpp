/*
 * Evaluates the atmosphere at an altitude as a set of shared terms, from which density and static
 * pressure are then formed. Both layers go through the same formulas without a branch, because the
 * clamps hold one layer's term constant while the other varies.
 */
#include "environment/atmosphere.h"

#include <cmath>

#include "foundation/numeric.h"

namespace ugv {

AtmosphereTerms StandardAtmosphere(const AtmosphereParameters& constants, double altitude) {
    const double hc = Saturate(altitude, constants.AtmosphereAltitudeLimits);
    // Troposphere: linear lapse from sea level, frozen at the tropopause.
    const double ht = Saturate(hc, constants.TroposphereAltitudeLimits);
    AtmosphereTerms terms;
    terms.Temperature = constants.SeaLevelTemperature - constants.TemperatureLapseRate * ht;
    terms.TemperatureRatio = constants.InverseSeaLevelTemperature * terms.Temperature;
    terms.PressureRatio = SafePow(terms.TemperatureRatio, constants.PressureRatioExponent);
    // Isothermal layer: exponential decay with the depth above the tropopause,
    // zero below it and held at 9000 m (20 000 m altitude) above.
    const double hs = Saturate(constants.TropopauseAltitude - hc, constants.StratosphereDepthLimits);
    // With the default constants, 15 000 m gives a temperature of 216.65 K and hs = -4000, so the
    // factor is about 0.53; up to 11 000 m hs is 0 and the factor is 1.
    terms.IsothermalFactor =
        std::exp((1.0 / terms.Temperature) * (constants.IsothermalDecayCoefficient * hs));
    return terms;
}

AtmosphereTerms StandardAtmosphereCached(const AtmosphereParameters& constants, double altitude,
                                         AtmosphereCache& cache) {
    AtmosphereTerms terms;
    // The constants are part of the key, so changing one forces a new evaluation even at the same
    // altitude.
    if (!cache.Lookup(AtmosphereInputs{constants, altitude}, terms)) {
        terms = StandardAtmosphere(constants, altitude);
        cache.Store(terms);
    }
    return terms;
}

double AirDensityFrom(const AtmosphereParameters& constants, const AtmosphereTerms& terms) {
    // By the ideal gas law the density ratio is the pressure ratio divided by the temperature
    // ratio.
    return ((terms.PressureRatio / terms.TemperatureRatio) * constants.SeaLevelDensity) *
           terms.IsothermalFactor;
}

double StaticPressureFrom(const AtmosphereParameters& constants, const AtmosphereTerms& terms) {
    return terms.IsothermalFactor * (constants.SeaLevelPressure * terms.PressureRatio);
}

}  // namespace ugv
