#include "dynamics/rigid_body.h"
#include "frame/model_instance.h"
namespace ugv {
void ResetRigidBody(ModelInstance&) {}
void ComputeNedVelocity(ModelInstance&) {}
void ComputeGravityForce(ModelInstance&) {}
void ComputeEarthForce(ModelInstance&) {}
void ComputeBodyForce(ModelInstance&) {}
void ComputeAngularAcceleration(ModelInstance&) {}
void ComputeBodyVelocityDerivative(ModelInstance&) {}
}  // namespace ugv
