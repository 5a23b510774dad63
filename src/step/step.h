// One step of 0.001 s: the major pass, the update, the RK4 integration with its
// three minor passes, and the advance of time and rate counters; and the reset.
#pragma once

#include "instance/pass_flags.h"

namespace ugv {

struct ModelInstance;

// Brings everything but the parameters back to the initial state.
void ResetModel(ModelInstance& m);

// The flags of a pass that starts now: major or minor from the pass kind, the
// rate groups due in the major pass of a step whose group counter is 0.
PassFlags PassFlagsOf(const ModelInstance& m, bool writeRecords);

// The model's computations in their order; run once as the major pass and three
// times as minor passes. Every pass computes the inputs of the derivative
// evaluation that follows it; the major pass every held value and latch, and
// the last minor pass the magnetic arrays the next step may read. The record
// values only survive from the last minor pass: the
// host copies them after the step, and every earlier pass's record values are
// overwritten by it unread. Without WriteRecords, a pass leaves out what
// only the records read (the sensor outputs, the air data, the GPS stage, the
// display values and the magnetic field vector).
void RunOutputPass(ModelInstance& m, const PassFlags& pass);
// A pass with its records, as the last minor pass runs it.
inline void RunOutputPass(ModelInstance& m) { RunOutputPass(m, PassFlagsOf(m, true)); }

void StepModel(ModelInstance& m);

}  // namespace ugv
