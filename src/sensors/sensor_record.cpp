#include "sensors/sensor_record.h"
#include "frame/model_instance.h"
namespace ugv {
void HoldAirspeedFactors(ModelInstance&) {}
void ComputeSensorRecord(ModelInstance& m, bool, bool, bool) {
    m.Records.Sensor.timestamp_us = m.Signals.TimestampMicros;
}
}  // namespace ugv
