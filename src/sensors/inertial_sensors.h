// Accelerometer and gyroscope: misalignment and bias, second-order filters as
// continuous states, filter switch, saturation, then 250 Hz noise.
// Vectors are body x, y, z; matrices stored column by column (i + 3j).
#pragma once

namespace ugv {

struct ModelInstance;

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

// The raw signals (filter inputs) in every pass, the record outputs with
// writeRecords.
void ComputeInertialSensors(ModelInstance& m, bool majorPass, bool due250Hz, bool writeRecords);

}  // namespace ugv
