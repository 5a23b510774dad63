// Built-in scenarios of the record player. Step i runs from i * 1 ms to
// (i + 1) * 1 ms; commands are normalised (-0.95 .. 0.95 after the model's
// clamp), terrain heights are down coordinates in metres (positive below the
// origin), CopterData[0] = 1 takes the commands from PwmInputs and
// CopterData[2] = 1 selects four separate drive commands.
#include "scenarios.h"

#include <cstring>
#include <limits>

namespace ugv_windows {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

void Clear(StepInputs& in) {
    for (double& c : in.Commands) c = 0.0;
    for (double& d : in.Data) d = 0.0;
    in.Terrain = 0.0;
    in.ChangeOrigin = false;
    for (double& o : in.Origin) o = 0.0;
}

// Triangle wave between -1 and 1 with the given period in steps; exact
// integer phase, one exactly rounded division.
double Triangle(uint32_t step, uint32_t period) {
    const uint32_t phase = step % period;
    const uint32_t half = period / 2;
    const double ramp = static_cast<double>(phase < half ? phase : period - phase);
    return 4.0 * ramp / static_cast<double>(period) - 1.0;
}

// Left and right pair equal: accelerate for 0.5 s, cruise, stop for the last
// second.
void StraightDrive(uint32_t step, StepInputs& in) {
    Clear(in);
    in.Data[0] = 1.0;
    double command = 0.0;
    if (step >= 100 && step < 600) {
        command = 0.5 * static_cast<double>(step - 100) / 500.0;
    } else if (step >= 600 && step < 4000) {
        command = 0.5;
    }
    in.Commands[0] = command;
    in.Commands[1] = command;
}

// Left pair forward, right pair backward: a turn on the spot, then a stop; a
// new geodetic origin halfway through the turn.
void SkidTurn(uint32_t step, StepInputs& in) {
    Clear(in);
    in.Data[0] = 1.0;
    if (step < 3000) {
        in.Commands[0] = 0.3;
        in.Commands[1] = -0.3;
    }
    if (step == 1500) {
        in.ChangeOrigin = true;
        in.Origin[0] = -33.8568;
        in.Origin[1] = 151.2153;
        in.Origin[2] = 12.5;
    }
}

// Released at rest 2 m above flat ground with the default commands
// (CopterData[0] = 0): free fall, impact, settling.
void Drop(uint32_t /*step*/, StepInputs& in) { Clear(in); }

// Four-command drive over a moving terrain level, with a stretch of extreme
// and non-finite inputs in the middle and non-finite values at the end:
//   2000-2099  infinite and huge drive commands (clamped by the model), NaN
//              selector and NaN in every input the model does not read;
//   3000       a 0.25 m step in the terrain;
//   3800-      NaN command on channel 8 (reported only; its speed turns NaN);
//   3950-      NaN terrain height.
void TerrainAndNonFinite(uint32_t step, StepInputs& in) {
    Clear(in);
    in.Data[0] = 1.0;
    in.Data[2] = 1.0;
    in.Commands[0] = 0.4 + 0.2 * Triangle(step, 1500);
    in.Commands[1] = 0.4 - 0.2 * Triangle(step, 1100);
    in.Commands[5] = 0.35 + 0.25 * Triangle(step, 700);
    in.Commands[6] = 0.35 - 0.25 * Triangle(step, 900);
    in.Commands[4] = 0.6 * Triangle(step, 400);
    in.Commands[7] = -0.5;
    in.Terrain = 0.05 * Triangle(step, 1000) + (step >= 3000 ? -0.25 : 0.0);

    if (step >= 2000 && step < 2100) {
        in.Commands[0] = kInf;
        in.Commands[1] = 1.0e300;
        in.Commands[5] = -1.0e308;
        in.Commands[6] = -kInf;
        in.Data[0] = kNaN;
        const int unread_commands[] = {2, 3, 8, 9, 10, 11, 12, 13, 14, 15};
        for (int i : unread_commands) in.Commands[i] = kNaN;
        for (int i = 3; i < UGV_COPTER_DATA_COUNT; ++i) in.Data[i] = kNaN;
        in.Data[1] = -kInf;
    }
    if (step >= 3800) in.Commands[7] = kNaN;
    if (step >= 3950) in.Terrain = kNaN;
}

// Left pair faster than the right: a circle of a few metres radius for 30 s,
// so that the heading, the course over ground and the position sweep through
// every quadrant, over gently rolling terrain.
void Circle(uint32_t step, StepInputs& in) {
    Clear(in);
    in.Data[0] = 1.0;
    const double ramp = step < 1000 ? static_cast<double>(step) / 1000.0 : 1.0;
    in.Commands[0] = 0.6 * ramp;
    in.Commands[1] = 0.25 * ramp;
    in.Terrain = 0.03 * Triangle(step, 2600);
}

// A hash of the step's segment (splitmix64): reproducible pseudo-random
// values from integer arithmetic alone.
uint64_t SegmentHash(uint32_t segment, uint64_t salt) {
    uint64_t z = (static_cast<uint64_t>(segment) << 8) + salt + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// -1 .. 1 in steps of 2^-20 (exact in binary64).
double SegmentValue(uint32_t segment, uint64_t salt) {
    const uint64_t bits = SegmentHash(segment, salt) >> 43;  // 21 bits
    return static_cast<double>(static_cast<int64_t>(bits) - (int64_t{1} << 20)) / 1048576.0;
}

// Piecewise constant random inputs, a new segment every 200 steps: commands
// on all channels beyond the clamp, the channel selector and the routing
// switched on and off, terrain steps, an origin change now and then, and
// some segments of infinite, huge and NaN commands or NaN terrain.
void RandomSegments(uint32_t step, StepInputs& in) {
    Clear(in);
    const uint32_t segment = step / 200;
    for (int i = 0; i < UGV_PWM_INPUT_COUNT; ++i) {
        in.Commands[i] = 1.2 * SegmentValue(segment, 1 + static_cast<uint64_t>(i));
    }
    in.Data[0] = SegmentValue(segment, 20) > -0.8 ? 1.0 : 0.0;
    in.Data[2] = SegmentValue(segment, 21) > 0.3 ? 1.0 : 0.0;
    in.Terrain = 0.2 * SegmentValue(segment, 22);
    const double special = SegmentValue(segment, 23);
    if (special > 0.9) {
        in.Commands[0] = kInf;
        in.Commands[1] = -1.0e300;
        in.Commands[5] = kNaN;
    } else if (special < -0.95 && segment > 150) {
        in.Terrain = kNaN;  // late, so that most of the run stays finite
    }
    if (step % 200 == 0 && SegmentValue(segment, 24) > 0.85) {
        in.ChangeOrigin = true;
        in.Origin[0] = 89.0 * SegmentValue(segment, 25);
        in.Origin[1] = 179.0 * SegmentValue(segment, 26);
        in.Origin[2] = 500.0 * SegmentValue(segment, 27);
    }
}

const Scenario kScenarios[] = {
    {"straight", "straight drive at 0.5 on both sides, stop after 4 s", 5000,
     {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}, false, {0.0, 0.0, 0.0}, StraightDrive},
    {"skid-turn", "turn on the spot at +0.3 / -0.3 from yaw 1 rad, origin change at 1.5 s", 4000,
     {3.0, -2.0, 0.0}, {0.3, 0.2, 1.0}, true, {47.397742, 8.545594, 488.0}, SkidTurn},
    {"drop", "drop from 2 m onto flat ground, default commands", 3000,
     {0.0, 0.0, -2.0}, {0.0, 0.0, -0.5}, false, {0.0, 0.0, 0.0}, Drop},
    {"terrain-nonfinite", "four-command drive over moving terrain; extreme and NaN inputs", 4000,
     {0.0, 0.0, 0.0}, {0.0, 0.0, 0.25}, true, {-45.0, -170.0, -20.0}, TerrainAndNonFinite},
    {"circle", "30 s circle at 0.6 / 0.25 over rolling terrain", 30000,
     {-5.0, 10.0, 0.0}, {0.0, 0.0, 3.0}, true, {64.1466, -21.9426, 30.0}, Circle},
    {"random-segments", "random piecewise constant inputs, non-finite stretches, origin changes",
     40000, {1.0, -2.0, -0.5}, {0.0, 0.0, -2.5}, true, {12.5, -77.25, 100.0}, RandomSegments},
    {nullptr, nullptr, 0, {}, {}, false, {}, nullptr},
};

}  // namespace

const Scenario* Scenarios() { return kScenarios; }

const Scenario* FindScenario(const char* name) {
    for (const Scenario* s = kScenarios; s->Name != nullptr; ++s) {
        if (std::strcmp(s->Name, name) == 0) return s;
    }
    return nullptr;
}

}  // namespace ugv_windows
