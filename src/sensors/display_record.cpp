#include "sensors/display_record.h"
#include "frame/model_instance.h"
namespace ugv {
void ResetDisplay(ModelInstance&) {}
void ComputeDisplayHeldValues(ModelInstance&, bool) {}
void WriteDisplayRecord(ModelInstance& m) { m.Records.Display.time_s = m.Timing.ModelTime; }
}  // namespace ugv
