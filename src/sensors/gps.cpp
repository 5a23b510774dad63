#include "sensors/gps.h"
#include "frame/model_instance.h"
namespace ugv {
double ScaledNorm2(double, double) { return 0.0; }
void ComputeGps(ModelInstance& m, bool, bool) { m.Records.Gps.timestamp_us = m.Signals.TimestampMicros; }
void ComputeGpsVelocityErrorInput(ModelInstance&) {}
}  // namespace ugv
