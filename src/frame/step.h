// One step of 0.001 s: the major pass, the update, the RK4 integration with its
// three minor passes, and the advance of time and rate counters.
#pragma once

namespace ugv {

struct ModelInstance;

// True in the major pass of a step in which the group's counter is 0.
bool Due250Hz(const ModelInstance& m);
bool Due100Hz(const ModelInstance& m);
bool Due5Hz(const ModelInstance& m);

// The model's computations in their order; run once as the major pass and three
// times as minor passes.
void RunOutputPass(ModelInstance& m);

void StepModel(ModelInstance& m);

}  // namespace ugv
