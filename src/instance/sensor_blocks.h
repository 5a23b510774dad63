// Instance blocks of the sensors, grouped by the stage that computes them
// (src/sensors/): the parameters it reads, the signals it writes, its work
// data (noise generator states, latches, caches). Only the layout lives here;
// the computations are in the stage's own files.
#pragma once

#include <cstdint>

#include "environment/atmosphere.h"
#include "environment/flat_earth.h"
#include "instance/dynamics_blocks.h"

namespace ugv {

// ---- Noise sources (sensors/noise.cpp) --------------------------------------

struct NoiseParameters {
    double AirspeedNoiseMin[3] = {-1.0, -1.0, -0.5};
    double AirspeedNoiseMax[3] = {1.0, 1.0, 0.5};
    double AirspeedNoiseSeed[3] = {564565.0, 6846798.0, 46545.0};
    double AccelNoiseMin[3] = {-0.1, -0.1, -0.2};
    double AccelNoiseMax[3] = {0.1, 0.1, 0.2};
    double AccelNoiseSeed[3] = {12233.0, 645554.0, 678766.0};
    double GyroNoiseMin[3] = {-0.01, -0.01, -0.01};
    double GyroNoiseMax[3] = {0.01, 0.01, 0.01};
    double GyroNoiseSeed[3] = {3243.0, 44556.0, 2334343.0};
    double MagNoiseMin[3] = {-0.01, -0.01, -0.01};
    double MagNoiseMax[3] = {0.01, 0.01, 0.01};
    double MagNoiseSeed[3] = {45465.0, 454534.0, 1234232.0};
    double BaroNoiseMin[1] = {-2.0};
    double BaroNoiseMax[1] = {2.0};
    double BaroNoiseSeed[1] = {15634.0};
    double DiffPressureNoiseMin[1] = {-1.0};
    double DiffPressureNoiseMax[1] = {1.0};
    double DiffPressureNoiseSeed[1] = {25634.0};
    double GpsPositionNoiseMin[3] = {-1.0, -1.0, -2.0};
    double GpsPositionNoiseMax[3] = {1.0, 1.0, 2.0};
    double GpsPositionNoiseSeed[3] = {1452.0, 787.0, 69.0};
    double GpsVelocityNoiseMin[3] = {-1.0, -1.0, -2.0};
    double GpsVelocityNoiseMax[3] = {1.0, 1.0, 2.0};
    double GpsVelocityNoiseSeed[3] = {5445.0, 45433.0, 33433.0};
    double NoiseLevel = 0.4;  // common level of every sensor noise term
};

struct NoiseChannel {
    uint32_t State;  // in 1 .. 2147483646 after reset
    double Value;    // current sample, (Max - Min) * r + Min
};

struct NoiseWork {
    NoiseChannel AirspeedNoise[3];
    NoiseChannel AccelNoise[3];
    NoiseChannel GyroNoise[3];
    NoiseChannel MagNoise[3];
    NoiseChannel BaroNoise[1];
    NoiseChannel DiffPressureNoise[1];
    NoiseChannel GpsPositionNoise[3];
    NoiseChannel GpsVelocityNoise[3];
};

// ---- Accelerometer and gyroscope (sensors/inertial_sensors.cpp) -------------

struct InertialSensorParameters {
    double AccelInputGain = 1.0;
    double AccelGravityGain = 1.0;
    double AccelRateGain = 1.0;
    double AccelAngAccelGain = 1.0;
    double CenterOfGravity[3] = {0.0, 0.0, 0.0};  // m
    double CenterOfGravityScale = 1.0;
    double AccelLocation[3] = {0.0, 0.0, 0.0};    // m
    double AccelAxisSigns[3] = {1.0, -1.0, 1.0};
    double AccelMisalignment[9] = {1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0};
    double AccelBias[3] = {0.0, 0.0, 0.0};        // m/s^2
    double AccelFilterA1[3] = {-268.65999999999997, -268.65999999999997, -268.65999999999997};
    double AccelFilterA2[3] = {-36100.0, -36100.0, -36100.0};
    double AccelFilterC1[3] = {0.0, 0.0, 0.0};
    double AccelFilterC2[3] = {36100.0, 36100.0, 36100.0};
    double AccelFilterSwitch = 1.0;
    double AccelFilterThreshold = 0.5;
    double AccelUpperLimit[3] = {160.0, 160.0, 160.0};     // m/s^2
    double AccelLowerLimit[3] = {-160.0, -160.0, -160.0};
    double AccelNoiseGain = 5.0;
    double AccelNoiseLevelWeight = 0.8;
    double AccelNoiseFloor = 0.2;
    double GyroRateGain = 1.0;
    double GyroMisalignment[9] = {1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0};
    double GyroBias[3] = {0.0, 0.0, 0.0};          // rad/s
    double GyroGSensitivity[3] = {0.0, 0.0, 0.0};  // rad/s per g
    double GyroAccelGain = 1.0;
    double GyroFilterA1[3] = {-268.65999999999997, -268.65999999999997, -268.65999999999997};
    double GyroFilterA2[3] = {-36100.0, -36100.0, -36100.0};
    double GyroFilterC1[3] = {0.0, 0.0, 0.0};
    double GyroFilterC2[3] = {36100.0, 36100.0, 36100.0};
    double GyroFilterSwitch = 1.0;
    double GyroFilterThreshold = 0.5;
    double GyroUpperLimit[3] = {4.36, 4.36, 4.36};  // rad/s
    double GyroLowerLimit[3] = {-4.36, -4.36, -4.36};
    double GyroNoiseGain = 5.0;
    double GyroNoiseLevelWeight = 0.8;
    double GyroNoiseFloor = 0.2;
};

struct InertialSensorSignals {
    // Held in the 1 kHz group.
    double HeldAccelFilterSwitch;
    double HeldAccelMisalignment[9];
    double HeldAccelBias[3];
    double HeldGyroFilterSwitch;
    double HeldGyroMisalignment[9];
    double HeldGyroBias[3];
    double HeldGyroGSensitivity[3];
    double LeverArm[3];  // d, m
    // Held in the 250 Hz group.
    double AccelNoiseTerm[3];
    double GyroNoiseTerm[3];
    // Every pass.
    double SpecificForce[3];
    double AccelRaw[3];
    double GyroRaw[3];
    double AccelOutput[3];  // saturated selected signal plus noise
    double GyroOutput[3];
};

// ---- Magnetometer, air data, sensor record (sensors/sensor_record.cpp) ------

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

// ---- GPS receiver (sensors/gps.cpp) -----------------------------------------

struct GpsParameters {
    double GpsPositionNoiseGain = 0.2;  // m
    double GpsPositionNoiseLevelWeight = 0.7;
    double GpsPositionNoiseFloor = 0.3;
    double GpsVelocityNoiseGain = 0.1;  // m/s
    double GpsVelocityFilterA[3] = {-20.0, -20.0, -20.0};  // 1/s
    double GpsVelocityFilterC[3] = {20.0, 20.0, 20.0};     // 1/s
    double GpsLatitudeScale = 10000000.0;
    double GpsLongitudeScale = 10000000.0;
    double GpsAltitudeScale = 1000.0;
    double GpsHorizontalAccuracy = 0.3;  // m
    double GpsVerticalAccuracy = 0.4;    // m
    double GpsEphScale = 100.0;
    double GpsEpvScale = 100.0;
    double GpsSpeedScale = 100.0;
    double GpsVelocityScale = 100.0;
    double GpsCourseScale = 100.0;
    double GpsFixType = 3.0;
    double GpsSatellitesVisible = 10.0;
};

struct GpsSignals {
    double GpsPositionErrorTerm[3];   // m, 5 Hz
    double GpsVelocityErrorInput[3];  // m/s, 5 Hz
    uint16_t HeldEph;
    uint16_t HeldEpv;
    uint8_t HeldFixType;
    uint8_t HeldSatellitesVisible;
    double HeldOriginAltitudeNegated;
    FlatEarthOriginTerms OriginTerms;  // of the GPS instance of the conversion
    double GpsDownLimited;             // m
    GeodeticPosition GpsPosition;
    double GpsVelocityError[3];
    double GpsNedVelocity[3];          // m/s
    double GpsGroundSpeed;             // m/s
    double GpsCourse;                  // deg
};

struct GpsWork {
    FlatEarthOriginCache OriginTerms;
};

// ---- Display record (sensors/display_record.cpp) ----------------------------

struct DisplayParameters {
    double DisplayVehicleId = 1.0;
    int8_t DisplayVehicleType = 50;
    double SpeedToRpm = 9.549296585513721;  // 30 / pi
    DcmToQuaternionParameters DisplayConversion;
};

struct DisplaySignals {
    uint32_t HeldVehicleId;
    int32_t HeldVehicleType;
    double PitchAngle;  // rad
};

struct DisplayWork {
    DcmToQuaternionState DisplayQuaternion;
};

}  // namespace ugv
