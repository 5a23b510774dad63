/*
 * Gives each noise channel its own random sequence, scaled to the channel's bounds.
 * ResetNoiseSources seeds every channel and draws once, so a value exists before the first redraw;
 * RedrawNoiseSources then advances the groups that are due. The sensor code only reads the stored
 * values, which hold until the next draw. As no generator state is shared, the order of draws
 * between channels does not affect their sequences.
 */
#include "sensors/noise.h"

#include <cmath>

#include "foundation/numeric.h"
#include "instance/model_instance.h"

namespace ugv {

namespace {

constexpr uint32_t kModulus = 2147483647u;       // 2^31 - 1
constexpr double kInverseModulus = 4.656612875245797e-10;  // nearest double to 1 / (2^31 - 1)

// One source: its channels in the work data and its bounds and seeds.
struct NoiseSource {
    NoiseChannel* Channels;
    const double* Min;
    const double* Max;
    // Read only while seeding; the redraw code passes null here.
    const double* Seed;
    int Count;
};

void Draw(const NoiseSource& source, int channel) {
    DrawNoiseChannel(source.Channels[channel], source.Min[channel], source.Max[channel]);
}

}  // namespace

uint32_t ConditionSeed(double seed) {
    // Negative seeds wrap modulo 2^32 and fractions are dropped, so seeds that differ only in
    // their fraction give the same sequence.
    uint32_t u = WrapToBits(std::floor(seed), 32);
    // Half swap: the low half moves up, the high half down, and bit 15 of the
    // input is added into both halves (all modulo 2^32).
    const uint32_t high = u >> 16;
    const uint32_t bit15 = u & 0x8000u;
    const uint32_t low = u - (high << 16);
    // Seed 1 becomes 65536. Seed 32768 has bit 15 set: its low half doubles to 65536 and shifts
    // out entirely, leaving 32768.
    u = (((low + bit15) << 16) + bit15) + high;
    // The state must stay within 1 to 2^31 - 2. Zero would reproduce itself forever, and the
    // modulus itself would step to zero.
    if (u < 1u) {
        u = 1144108930u;
    } else if (u > 2147483646u) {
        u = 2147483646u;
    }
    return u;
}

// Schrage's decomposition of state = 16807 * state mod (2^31 - 1), on 32 bits.
double NextUniform(uint32_t& state) {
    // Since 2^31 - 1 = 127773 * 16807 + 2836, the new state is congruent to low * 16807 - high *
    // 2836, and neither product exceeds 32 bits. State 127773 gives a = 0 and b = 2836, hence
    // 2147480811.
    const uint32_t high = state / 127773u;
    const uint32_t low = state % 127773u;
    const uint32_t a = low * 16807u;
    const uint32_t b = high * 2836u;
    // The operands are unsigned, so they are compared first; a negative difference is folded back
    // by adding the modulus.
    if (a < b) {
        state = kModulus - (b - a);
    } else {
        state = a - b;
    }
    // A state within its range gives a result strictly between 0 and 1.
    return static_cast<double>(state) * kInverseModulus;
}

void DrawNoiseChannel(NoiseChannel& channel, double min, double max) {
    const double r = NextUniform(channel.State);
    channel.Value = (max - min) * r + min;
}

void ResetNoiseSources(ModelInstance& m) {
    NoiseWork& w = m.Work.Noise;
    const NoiseParameters& p = m.Parameters.Noise;
    const NoiseSource sources[] = {
        {w.AirspeedNoise, p.AirspeedNoiseMin, p.AirspeedNoiseMax, p.AirspeedNoiseSeed, 3},
        {w.AccelNoise, p.AccelNoiseMin, p.AccelNoiseMax, p.AccelNoiseSeed, 3},
        {w.GyroNoise, p.GyroNoiseMin, p.GyroNoiseMax, p.GyroNoiseSeed, 3},
        {w.MagNoise, p.MagNoiseMin, p.MagNoiseMax, p.MagNoiseSeed, 3},
        {w.BaroNoise, p.BaroNoiseMin, p.BaroNoiseMax, p.BaroNoiseSeed, 1},
        {w.DiffPressureNoise, p.DiffPressureNoiseMin, p.DiffPressureNoiseMax,
         p.DiffPressureNoiseSeed, 1},
        {w.GpsPositionNoise, p.GpsPositionNoiseMin, p.GpsPositionNoiseMax,
         p.GpsPositionNoiseSeed, 3},
        {w.GpsVelocityNoise, p.GpsVelocityNoiseMin, p.GpsVelocityNoiseMax,
         p.GpsVelocityNoiseSeed, 3},
    };
    for (const NoiseSource& source : sources) {
        for (int i = 0; i < source.Count; ++i) {
            source.Channels[i].State = ConditionSeed(source.Seed[i]);
            // The first stored value comes from the state after one step, not from the seed
            // itself.
            Draw(source, i);
        }
    }
}

void RedrawNoiseSources(ModelInstance& m, const PassFlags& pass) {
    NoiseWork& w = m.Work.Noise;
    const NoiseParameters& p = m.Parameters.Noise;
    const NoiseSource airspeed{w.AirspeedNoise, p.AirspeedNoiseMin, p.AirspeedNoiseMax, nullptr, 3};
    // The airspeed channels have no rate flag and advance on every call, so an extra call in a
    // step would shift their sequence.
    for (int i = 0; i < 3; ++i) {
        Draw(airspeed, i);
    }
    if (pass.Due250Hz) {
        const NoiseSource accel{w.AccelNoise, p.AccelNoiseMin, p.AccelNoiseMax, nullptr, 3};
        const NoiseSource gyro{w.GyroNoise, p.GyroNoiseMin, p.GyroNoiseMax, nullptr, 3};
        const NoiseSource mag{w.MagNoise, p.MagNoiseMin, p.MagNoiseMax, nullptr, 3};
        for (int i = 0; i < 3; ++i) {
            Draw(accel, i);
            Draw(gyro, i);
        }
        for (int i = 0; i < 3; ++i) {
            Draw(mag, i);
        }
    }
    if (pass.Due100Hz) {
        DrawNoiseChannel(w.BaroNoise[0], p.BaroNoiseMin[0], p.BaroNoiseMax[0]);
        DrawNoiseChannel(w.DiffPressureNoise[0], p.DiffPressureNoiseMin[0],
                         p.DiffPressureNoiseMax[0]);
    }
    if (pass.Due5Hz) {
        const NoiseSource position{w.GpsPositionNoise, p.GpsPositionNoiseMin,
                                   p.GpsPositionNoiseMax, nullptr, 3};
        const NoiseSource velocity{w.GpsVelocityNoise, p.GpsVelocityNoiseMin,
                                   p.GpsVelocityNoiseMax, nullptr, 3};
        for (int i = 0; i < 3; ++i) {
            Draw(position, i);
            Draw(velocity, i);
        }
    }
}

}  // namespace ugv
