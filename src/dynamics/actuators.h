// Actuator channels: command selection and eight clamped, gated, lagged channels.
// Channels are numbered 1 to 8 (1, 2 left drive, 3, 4 right drive, 5 to 8 only
// reported); the arrays of their blocks (instance/dynamics_blocks.h) are
// indexed by channel - 1.
#pragma once

#include "instance/pass_flags.h"

namespace ugv {

struct ModelInstance;

void ResetActuators(ModelInstance& m);
// Command selection and demands in the major pass (the host's inputs do not
// change inside a step), the lags in every pass.
void ComputeActuators(ModelInstance& m, const PassFlags& pass);
void ClearActuatorInitPending(ModelInstance& m);

}  // namespace ugv
