// Seeded uniform noise sources: minimal-standard multiplicative congruential
// generators (multiplier 16807, modulus 2^31 - 1), one per channel.
#pragma once

#include <cstdint>

#include "instance/pass_flags.h"
#include "instance/sensor_blocks.h"

namespace ugv {

struct ModelInstance;

uint32_t ConditionSeed(double seed);
// Advances state by one generator step; returns state / (2^31 - 1).
double NextUniform(uint32_t& state);
void DrawNoiseChannel(NoiseChannel& channel, double min, double max);

void ResetNoiseSources(ModelInstance& m);
// Update phase of the major pass: one draw on every channel of each due group.
void RedrawNoiseSources(ModelInstance& m, const PassFlags& majorPass);

}  // namespace ugv
