/*
 * Turns the host's commands into eight lagged channel speeds. A major pass selects the commands
 * and computes the demands; minor passes reuse those demands and refresh only the speeds and
 * derivatives, so a major pass has to come first. ResetActuators latches the initial speeds and
 * raises a flag per channel, ComputeActuators writes them into the lag states while the flag is
 * up, and ClearActuatorInitPending must follow so that the states can move.
 */
#include "dynamics/actuators.h"

#include "foundation/numeric.h"
#include "instance/model_instance.h"

namespace ugv {

namespace {

// CopterData[0] exactly zero takes the default commands; anything else, NaN
// included, the host's. CopterData[2] above the threshold gives each drive
// channel its own command.
void SelectChannelCommands(ModelInstance& m) {
    const ExternalInputs& in = m.Inputs;
    const ActuatorParameters& p = m.Parameters.Actuators;
    double* command = m.Signals.Actuators.ChannelCommand;
    if (in.CopterData[0] == 0.0) {
        for (int i = 0; i < 16; ++i) {
            command[i] = p.DefaultCommands[i];
        }
        return;
    }
    const bool fourDriveCommands = in.CopterData[2] > p.ChannelMapThreshold;
    const double* pwm = in.PwmInputs;
    command[0] = pwm[0];
    // With pwm[0] = 0.3 and pwm[1] = 0.5, the shared mapping gives 0.3, 0.3, 0.5, 0.5; otherwise
    // the drive channels take pwm[0], pwm[1], pwm[5] and pwm[6].
    command[1] = fourDriveCommands ? pwm[1] : pwm[0];
    command[2] = fourDriveCommands ? pwm[5] : pwm[1];
    command[3] = fourDriveCommands ? pwm[6] : pwm[1];
    for (int i = 4; i < 16; ++i) {
        command[i] = pwm[i];
    }
}

// Clamp, gate band around zero (not a shifted dead zone), gain.
void ChannelDemand(ModelInstance& m, int channel) {
    const ActuatorParameters& p = m.Parameters.Actuators;
    ActuatorSignals& s = m.Signals.Actuators;
    const int i = channel - 1;
    const double y = Saturate(s.ChannelCommand[i], p.CommandLowerLimit[i], p.CommandUpperLimit[i]);
    s.CommandGateBand[i][0] = p.ActuatorDeadZone;
    s.CommandGateBand[i][1] = -p.ActuatorDeadZone;
    // Both edges are inclusive: with a dead zone of 0.1, y = 0.05 gives 0 while y = 0.1 passes
    // whole as 0.1.
    const double gate = (y >= s.CommandGateBand[i][0] || y <= s.CommandGateBand[i][1]) ? 1.0 : 0.0;
    s.ChannelDemand[i] = (y * p.ActuatorSpeedGain) * gate;
}

// First-order lag towards the demand.
void ChannelLag(ModelInstance& m, int channel) {
    ActuatorSignals& s = m.Signals.Actuators;
    const int i = channel - 1;
    double& lag = m.States.X[ActuatorLagState(channel)];
    if (m.Work.Actuators.ActuatorInitPending[i] != 0) {
        lag = m.Work.Actuators.HeldInitialInputs[i];
    }
    s.ChannelSpeed[i] = lag;
    // A demand of 10, a lag of 4 and a time constant of 0.5 give a derivative of 12.
    s.ChannelDerivative[i] = (s.ChannelDemand[i] - lag) / m.Parameters.Actuators.ActuatorTimeConstant;
}

}  // namespace

void ResetActuators(ModelInstance& m) {
    for (int i = 0; i < 16; ++i) {
        m.Work.Actuators.HeldInitialInputs[i] = m.Parameters.Actuators.InitialInputs[i];
    }
    for (int channel = 1; channel <= kChannelCount; ++channel) {
        // Only a placeholder, replaced by HeldInitialInputs in the next ChannelLag.
        m.States.X[ActuatorLagState(channel)] = 0.0;
        m.Work.Actuators.ActuatorInitPending[channel - 1] = 1;
    }
}

void ComputeActuators(ModelInstance& m, const PassFlags& pass) {
    if (pass.Major) {
        SelectChannelCommands(m);
        for (int channel = 1; channel <= kChannelCount; ++channel) {
            ChannelDemand(m, channel);
        }
    }
    for (int channel = 1; channel <= kChannelCount; ++channel) {
        ChannelLag(m, channel);
    }
}

void ClearActuatorInitPending(ModelInstance& m) {
    for (int i = 0; i < kChannelCount; ++i) {
        m.Work.Actuators.ActuatorInitPending[i] = 0;
    }
}

}  // namespace ugv
