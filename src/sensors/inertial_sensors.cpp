#include "sensors/inertial_sensors.h"
#include "frame/model_instance.h"
namespace ugv {
void ComputeInertialSensors(ModelInstance&, bool, bool) {}
}  // namespace ugv
