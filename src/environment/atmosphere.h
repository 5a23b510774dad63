// International Standard Atmosphere, troposphere and the isothermal layer up to
// 20 000 m.
#pragma once

#include "foundation/evaluation_cache.h"

namespace ugv {

// Constants of one atmosphere instance; every instance has its own copy.
struct AtmosphereParameters {
    double AtmosphereAltitudeLimits[2] = {0.0, 100000.0};   // m
    double TroposphereAltitudeLimits[2] = {0.0, 11000.0};   // m
    double SeaLevelTemperature = 288.15;                    // K
    double TemperatureLapseRate = 0.0065;                   // K/m
    double InverseSeaLevelTemperature = 0.00347041471455839;  // 1/K
    double PressureRatioExponent = 5.255875601466713;       // g / (L R)
    double TropopauseAltitude = 11000.0;                    // m
    double StratosphereDepthLimits[2] = {-9000.0, 0.0};     // m
    double IsothermalDecayCoefficient = 0.03416319140953364;  // K/m, g / R
    double SeaLevelDensity = 1.225;                         // kg/m^3
    double SeaLevelPressure = 101325.0;                     // Pa
};

struct AtmosphereTerms {
    double Temperature;       // K
    double TemperatureRatio;  // theta
    double PressureRatio;     // delta, troposphere
    double IsothermalFactor;  // E
};

AtmosphereTerms StandardAtmosphere(const AtmosphereParameters& constants, double altitude);

struct AtmosphereInputs {
    AtmosphereParameters Constants;
    double Altitude;
};
using AtmosphereCache = EvaluationCache<AtmosphereInputs, AtmosphereTerms>;

// StandardAtmosphere, reusing the last terms while the altitude is unchanged.
AtmosphereTerms StandardAtmosphereCached(const AtmosphereParameters& constants, double altitude,
                                         AtmosphereCache& cache);
// ((delta / theta) * rho0) * E, kg/m^3
double AirDensityFrom(const AtmosphereParameters& constants, const AtmosphereTerms& terms);
// E * (P0 * delta), Pa
double StaticPressureFrom(const AtmosphereParameters& constants, const AtmosphereTerms& terms);

}  // namespace ugv
