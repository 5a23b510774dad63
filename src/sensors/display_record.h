// The 152-byte display (pose) record: truth without sensor errors.
#pragma once

#include "instance/pass_flags.h"

namespace ugv {

struct ModelInstance;

void ResetDisplay(ModelInstance& m);
// Held identifiers (major pass) and the display quaternion (its latches in the
// major pass, its value where the records are written).
void ComputeDisplayHeldValues(ModelInstance& m, const PassFlags& pass);
void WriteDisplayRecord(ModelInstance& m);

}  // namespace ugv
