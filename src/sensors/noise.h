// Seeded uniform noise sources: minimal-standard multiplicative congruential
// generators (multiplier 16807, modulus 2^31 - 1), one per channel.
#pragma once

#include <cstdint>

namespace ugv {

struct ModelInstance;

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

uint32_t ConditionSeed(double seed);
// Advances state by one generator step; returns state / (2^31 - 1).
double NextUniform(uint32_t& state);
void DrawNoiseChannel(NoiseChannel& channel, double min, double max);

void ResetNoiseSources(ModelInstance& m);
// Update phase of the major pass: one draw on every channel of each due group.
void RedrawNoiseSources(ModelInstance& m, bool due250Hz, bool due100Hz, bool due5Hz);

}  // namespace ugv
