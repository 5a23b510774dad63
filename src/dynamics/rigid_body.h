// Forces, moments and the six-degree-of-freedom rigid-body equations.
// Matrices are stored column by column: element (i, j) at position i + 3j.
#pragma once

#include "instance/pass_flags.h"

namespace ugv {

struct ModelInstance;

void ResetRigidBody(ModelInstance& m);
void ComputeNedVelocity(ModelInstance& m);
void ComputeGravityForce(ModelInstance& m);
void ComputeEarthForce(ModelInstance& m);
void ComputeBodyForce(ModelInstance& m);
// The inertia matrix is factored in the major pass (once while it stays the
// same); every pass solves with it.
void ComputeAngularAcceleration(ModelInstance& m, const PassFlags& pass);
void ComputeBodyVelocityDerivative(ModelInstance& m);

}  // namespace ugv
