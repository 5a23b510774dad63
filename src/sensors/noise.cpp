#include "sensors/noise.h"
#include "frame/model_instance.h"
namespace ugv {
uint32_t ConditionSeed(double) { return 1; }
double NextUniform(uint32_t&) { return 0.5; }
void DrawNoiseChannel(NoiseChannel&, double, double) {}
void ResetNoiseSources(ModelInstance&) {}
void RedrawNoiseSources(ModelInstance&, bool, bool, bool) {}
}  // namespace ugv
