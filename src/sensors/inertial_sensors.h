// Accelerometer and gyroscope: misalignment and bias, second-order filters as
// continuous states, filter switch, saturation, then 250 Hz noise.
// Vectors are body x, y, z; matrices stored column by column (i + 3j).
#pragma once

#include "instance/pass_flags.h"

namespace ugv {

struct ModelInstance;

// The raw signals (filter inputs) in every pass, the record outputs with
// WriteRecords.
void ComputeInertialSensors(ModelInstance& m, const PassFlags& pass);

}  // namespace ugv
