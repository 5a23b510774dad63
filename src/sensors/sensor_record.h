// Magnetometer, air data (dynamic pressure, pressure altitude, absolute and
// differential pressure), temperature, and the 60-byte sensor record.
#pragma once

#include <cstdint>

#include "environment/atmosphere.h"

namespace ugv {

struct ModelInstance;

struct SensorRecordParameters {
    double MagFieldGain = 1.0;
    double MagFieldScale = 1e-05;  // gauss per nT
    double MagNoiseGain = 2.0;     // gauss
    double MagNoiseLevelWeight = 0.8;
    double MagNoiseFloor = 0.2;
    double AirspeedDisturbanceGain = 0.0;
    double AirspeedAxisScale[3] = {1.0, 1.0, 1.0};
    double DynamicPressureFactor = 0.5;
    double DynamicPressureAltitudeGain = 0.0;  // m/Pa
    double BaroNoiseGain = 0.2;                // m
    double BaroNoiseLevelWeight = 0.7;
    double BaroNoiseFloor = 0.3;
    double AbsPressureScale = 0.01;            // hPa/Pa
    double DiffPressureScale = 0.01;           // hPa/Pa
    double DiffPressureNoiseGain = 0.01;       // hPa
    double DiffPressureNoiseLevelWeight = 0.7;
    double DiffPressureNoiseFloor = 0.3;
    double SensorTemperature = 25.0;           // degrees Celsius
    double SensorFieldsMask = 8191.0;
};

struct SensorRecordSignals {
    double AirspeedFactor[3];       // 1 kHz
    double HeldDynamicPressureAltitudeGain;
    double HeldSensorTemperature;
    uint32_t HeldFieldsMask;
    double MagNoiseTerm[3];         // 250 Hz
    double BaroNoiseTerm;           // 100 Hz
    double DiffPressureNoiseTerm;   // 100 Hz
    double MagneticFieldBody[3];    // gauss, before noise
    double AirRelativeVelocity[3];  // m/s
    double DynamicPressure;         // Pa
    double PressureAltitude;        // m
};

struct SensorRecordWork {
    AtmosphereCache Barometer;
};

void HoldAirspeedFactors(ModelInstance& m);
// Held values and noise terms in their groups; the magnetometer, the air data
// and the record with writeRecords.
void ComputeSensorRecord(ModelInstance& m, bool majorPass, bool due250Hz, bool due100Hz,
                         bool writeRecords);

}  // namespace ugv
