// The scenario programs. Step i runs from i * 1 ms to (i + 1) * 1 ms; commands are normalised (-0.95 .. 0.95 after the model's
// clamp), terrain heights are down coordinates in metres (positive below the
// origin), CopterData[0] = 1 takes the commands from PwmInputs and
// CopterData[2] = 1 selects four separate drive commands.
#include "scenarios.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace ugv_scenarios {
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
void StraightDrive(uint32_t step, const DisplayRecord& /*last*/, StepInputs& in) {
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
void SkidTurn(uint32_t step, const DisplayRecord& /*last*/, StepInputs& in) {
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

// Four-command drive over a moving terrain level, with a stretch of extreme
// and non-finite inputs in the middle and non-finite values at the end:
//   2000-2099  infinite and huge drive commands (clamped by the model), NaN
//              selector and NaN in every input the model does not read;
//   3000       a 0.25 m step in the terrain;
//   3800-      NaN command on channel 8 (reported only; its speed turns NaN);
//   3950-      NaN terrain height.
void TerrainAndNonFinite(uint32_t step, const DisplayRecord& /*last*/, StepInputs& in) {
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
void Circle(uint32_t step, const DisplayRecord& /*last*/, StepInputs& in) {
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
void RandomSegments(uint32_t step, const DisplayRecord& /*last*/, StepInputs& in) {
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

// Both drive pairs through PwmInputs (CopterData[0] = 1).
void Drive(StepInputs& in, double left, double right) {
    Clear(in);
    in.Data[0] = 1.0;
    in.Commands[0] = left;
    in.Commands[1] = right;
}

// The default commands (CopterData[0] = 0) on flat ground: at rest, or the
// fall and settling of a vehicle released above the ground.
void DefaultCommands(uint32_t /*step*/, const DisplayRecord& /*last*/, StepInputs& in) { Clear(in); }

// Straight legs of 2.5 s at 0.12, quarter turns to the right in between.
void Square(uint32_t step, const DisplayRecord& /*last*/, StepInputs& in) {
    const uint32_t phase = (step / 500) % 6;
    if (phase < 5) {
        Drive(in, 0.12, 0.12);
    } else {
        Drive(in, 0.45, -0.45);
    }
}

void TurnOnTheSpot(uint32_t /*step*/, const DisplayRecord& /*last*/, StepInputs& in) {
    Drive(in, 0.3, -0.3);
}

void SlowStraight(uint32_t /*step*/, const DisplayRecord& /*last*/, StepInputs& in) {
    Drive(in, 0.1, 0.1);
}

void Curve(uint32_t /*step*/, const DisplayRecord& /*last*/, StepInputs& in) { Drive(in, 0.6, 0.4); }

// Ground rising by 10 % ahead of the vehicle, following its north position
// in the display record of the step before.
void Ramp(uint32_t /*step*/, const DisplayRecord& last, StepInputs& in) {
    Drive(in, 0.1, 0.1);
    const double north = last.position_north_m;
    in.Terrain = north > 2.0 ? -0.1 * (north - 2.0) : 0.0;
}

// Four separate drive commands over a sinusoidal terrain (libm's sine: not
// for the cross-platform comparison).
void FourDrive(uint32_t step, const DisplayRecord& /*last*/, StepInputs& in) {
    Clear(in);
    in.Data[0] = 1.0;
    in.Data[2] = 1.0;
    in.Commands[0] = 0.5;
    in.Commands[1] = 0.2;
    in.Commands[5] = 0.9;
    in.Commands[6] = -0.1;
    in.Terrain = 0.02 * std::sin(0.003 * static_cast<double>(step));
}

// NaN and infinite terrain for ten steps each, then a huge command on a
// reported-only channel and a subnormal right drive command.
void NonFiniteInputs(uint32_t step, const DisplayRecord& /*last*/, StepInputs& in) {
    Drive(in, 0.3, 0.1);
    if (step >= 700 && step < 710) {
        in.Terrain = kNaN;
    } else if (step >= 710 && step < 720) {
        in.Terrain = -kInf;
    } else if (step >= 1000) {
        in.Commands[4] = 1e308;
        in.Commands[1] = -1e-310;
    }
}

const Scenario kScenarios[] = {
    // The golden-record runs (tests/golden); rest, skid-turn with driving and
    // curve are also the benchmark situations (bench/).
    {"rest", "at rest on flat ground, default commands", 3000,
     {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}, false, {0.0, 0.0, 0.0}, DefaultCommands, true},
    {"square", "straight legs at 0.12 and quarter turns to the right, from yaw 0.25 rad", 12000,
     {1.0, 0.0, 0.0}, {0.0, 0.0, 0.25}, false, {0.0, 0.0, 0.0}, Square, true},
    {"skid-turn", "turn on the spot at +0.3 / -0.3", 5000,
     {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}, false, {0.0, 0.0, 0.0}, TurnOnTheSpot, true},
    {"drop", "drop from 2 m onto flat ground, default commands", 4000,
     {0.0, 0.0, -2.0}, {0.0, 0.0, 0.0}, false, {0.0, 0.0, 0.0}, DefaultCommands, true},
    {"ramp", "straight at 0.1 onto ground rising by 10 % beyond 2 m north", 6000,
     {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}, false, {0.0, 0.0, 0.0}, Ramp, true},
    {"four-drive-and-origin", "four drive commands over sinusoidal terrain near the antimeridian",
     4000, {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}, true, {-33.5, 179.9999, 0.0}, FourDrive, false},
    {"non-finite-inputs", "NaN and infinite terrain, a huge and a subnormal command", 1500,
     {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}, false, {0.0, 0.0, 0.0}, NonFiniteInputs, true},
    {"driving", "straight at 0.1 on both sides", 5000,
     {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}, false, {0.0, 0.0, 0.0}, SlowStraight, true},
    {"curve", "left 0.6, right 0.4: latitude, longitude and heading change every step", 5000,
     {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}, false, {0.0, 0.0, 0.0}, Curve, true},
    // The Linux/Windows comparison (windows/).
    {"straight", "straight drive at 0.5 on both sides, stop after 4 s", 5000,
     {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}, false, {0.0, 0.0, 0.0}, StraightDrive, true},
    {"skid-turn-origin", "turn on the spot at +0.3 / -0.3 from yaw 1 rad, origin change at 1.5 s",
     4000, {3.0, -2.0, 0.0}, {0.3, 0.2, 1.0}, true, {47.397742, 8.545594, 488.0}, SkidTurn, true},
    {"drop-yawed", "drop from 2 m onto flat ground at yaw -0.5 rad, default commands", 3000,
     {0.0, 0.0, -2.0}, {0.0, 0.0, -0.5}, false, {0.0, 0.0, 0.0}, DefaultCommands, true},
    {"terrain-nonfinite", "four-command drive over moving terrain; extreme and NaN inputs", 4000,
     {0.0, 0.0, 0.0}, {0.0, 0.0, 0.25}, true, {-45.0, -170.0, -20.0}, TerrainAndNonFinite, true},
    {"circle", "30 s circle at 0.6 / 0.25 over rolling terrain", 30000,
     {-5.0, 10.0, 0.0}, {0.0, 0.0, 3.0}, true, {64.1466, -21.9426, 30.0}, Circle, true},
    {"random-segments", "random piecewise constant inputs, non-finite stretches, origin changes",
     40000, {1.0, -2.0, -0.5}, {0.0, 0.0, -2.5}, true, {12.5, -77.25, 100.0}, RandomSegments, true},
    {nullptr, nullptr, 0, {}, {}, false, {}, nullptr, false},
};

}  // namespace

const Scenario* Scenarios() { return kScenarios; }

const Scenario* FindScenario(const char* name) {
    for (const Scenario* s = kScenarios; s->Name != nullptr; ++s) {
        if (std::strcmp(s->Name, name) == 0) return s;
    }
    return nullptr;
}

bool Play(const UgvPlantEntryPoints& plant, const Scenario& scenario, RecordSink sink,
          void* context) {
    plant.CreatModel();
    plant.InitPosAngState(scenario.InitialPosition, scenario.InitialAngles);
    if (scenario.SetOrigin) plant.InitGpsPos(scenario.Origin);
    double initial_inputs[UGV_INITIAL_INPUT_COUNT];
    plant.GetInitInputs(initial_inputs);
    plant.ReInitModel();

    unsigned char records[kStepRecordBytes];
    unsigned char* const gps = records + UGV_SENSOR_RECORD_SIZE;
    unsigned char* const display = gps + UGV_GPS_RECORD_SIZE;
    DisplayRecord last{};
    StepInputs inputs;
    bool completed = true;
    for (uint32_t step = 0; step < scenario.Steps && completed; ++step) {
        scenario.Inputs(step, last, inputs);
        if (inputs.ChangeOrigin) plant.InitGpsPos(inputs.Origin);
        plant.InputPWMs(inputs.Commands);
        plant.InputTerrain(inputs.Terrain);
        plant.InCopterData(inputs.Data);
        plant.Step();
        plant.OutputSensors(records);
        plant.OutputGps(gps);
        plant.OutModel3DInfo(display);
        std::memcpy(&last, display, sizeof last);
        completed = sink(context, step, records);
    }
    plant.DestroyModel();
    return completed;
}

}  // namespace ugv_scenarios
