// Actuator channels: command selection and eight clamped, gated, lagged channels.
// Channels are numbered 1 to 8 (1, 2 left drive, 3, 4 right drive, 5 to 8 only
// reported); arrays below are indexed by channel - 1.
#pragma once

#include <cstdint>

namespace ugv {

struct ModelInstance;

constexpr int kChannelCount = 8;

struct ActuatorParameters {
    double ActuatorSpeedGain = 842.1;       // rad/s per unit command
    double ActuatorDeadZone = 0.05;
    double ActuatorTimeConstant = 0.0214;   // s
    double CommandUpperLimit[kChannelCount] = {0.95, 0.95, 0.95, 0.95, 0.95, 0.95, 0.95, 0.95};
    double CommandLowerLimit[kChannelCount] = {-0.95, -0.95, -0.95, -0.95,
                                               -0.95, -0.95, -0.95, -0.95};
    double ChannelMapThreshold = 0.5;
    double InitialInputs[16] = {};          // rad/s; 0 to 7 are the channels' initial speeds
    double DefaultCommands[16] = {};        // used while CopterData[0] is zero
};

struct ActuatorSignals {
    double ChannelCommand[16];
    // rad/s; from the inputs and the gate band alone, which stay the same
    // through a step, so formed in the major pass and reused by the minor ones.
    double ChannelDemand[kChannelCount];
    double ChannelSpeed[kChannelCount];       // rad/s
    double ChannelDerivative[kChannelCount];  // derivative of each lag state
    double CommandGateBand[kChannelCount][2]; // upper, lower
};

struct ActuatorWork {
    int32_t ActuatorInitPending[kChannelCount];
    double HeldInitialInputs[16];
};

void ResetActuators(ModelInstance& m);
// Command selection and demands in the major pass (the host's inputs do not
// change inside a step), the lags in every pass.
void ComputeActuators(ModelInstance& m, bool majorPass);
void ClearActuatorInitPending(ModelInstance& m);

}  // namespace ugv
