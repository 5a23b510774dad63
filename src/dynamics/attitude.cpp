#include "dynamics/attitude.h"
#include "frame/model_instance.h"
namespace ugv {
void ResetAttitude(ModelInstance&) {}
void ComputeAttitude(ModelInstance&, bool) {}
void ComputeTiltComponents(ModelInstance&) {}
void ComputeQuaternionDerivative(ModelInstance&) {}
}  // namespace ugv
