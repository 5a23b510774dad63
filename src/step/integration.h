// Derivative assembly and the classical fixed-step fourth-order Runge-Kutta
// update of the continuous states.
#pragma once

namespace ugv {

struct ModelInstance;

// Fills dx from the signals of the output pass that ran last.
void EvaluateDerivatives(const ModelInstance& m, double dx[]);

// Integrates one step; runs the three minor output passes.
void IntegrateRk4(ModelInstance& m);

}  // namespace ugv
