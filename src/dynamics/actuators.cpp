#include "dynamics/actuators.h"
#include "frame/model_instance.h"
namespace ugv {
void ResetActuators(ModelInstance&) {}
void ComputeActuators(ModelInstance&, bool) {}
void ClearActuatorInitPending(ModelInstance&) {}
}  // namespace ugv
