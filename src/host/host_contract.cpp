/*
 * Moves values between caller arrays and a model instance, without running any of the model
 * itself. Setters for pose, origin and seeds change only parameters, so a running simulation keeps
 * its states until a reset reads them. Commands, terrain height and copter data go into the input
 * block, and finished records leave as raw bytes. Seed reading, writing and derivation share one
 * traversal, which fixes the channel numbering for all of them. Defaults come from a freshly
 * constructed parameter block, not from the instance, so earlier setter calls can't alter them.
 */
#include "host/host_contract.h"

#include <cstdint>
#include <cstring>

#include "instance/model_instance.h"
#include "ugv_plant_tools.h"

namespace ugv {

namespace {

// Sign-bit flip: 50.0 becomes -50.0, 0.0 becomes -0.0, NaN keeps its payload.
double FlipSign(double value) {
    // Going through memcpy reads the bits without breaking the aliasing rules; computing 0.0 -
    // value instead would turn 0.0 into 0.0, not -0.0.
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    bits ^= uint64_t{1} << 63;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Visits the seed parameters of the noise sources in channel order, with the
// channel index 0 to 19.
template <typename Parameters>
void ForEachSeed(Parameters& p, auto visit) {
    auto& n = p.Noise;
    const struct {
        // The pointer type follows the constness of p, so one table serves both the writing
        // visitor and the read-only ones.
        decltype(&n.AirspeedNoiseSeed[0]) Seeds;
        int Count;
    } groups[] = {
        {n.AirspeedNoiseSeed, 3}, {n.AccelNoiseSeed, 3},    {n.GyroNoiseSeed, 3},
        {n.MagNoiseSeed, 3},      {n.BaroNoiseSeed, 1},     {n.DiffPressureNoiseSeed, 1},
        {n.GpsPositionNoiseSeed, 3}, {n.GpsVelocityNoiseSeed, 3},
    };
    // Runs on across the groups: the barometer is channel 12, differential pressure 13 and the
    // first GPS velocity channel 17. Reordering the table would assign existing seed arrays to
    // different sensors.
    int index = 0;
    for (const auto& group : groups) {
        for (int i = 0; i < group.Count; ++i) {
            visit(index++, group.Seeds[i]);
        }
    }
}

// SplitMix64: the state advances by the golden-ratio increment, the output is
// the state's 64-bit finaliser.
uint64_t SplitMix64(uint64_t& state) {
    // Unsigned arithmetic wraps modulo 2^64, which the algorithm relies on.
    state += 0x9E3779B97F4A7C15ull;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

}  // namespace

void SetInitialPose(ModelInstance& m, const double position[3], const double angles[3]) {
    for (int i = 0; i < 3; ++i) {
        m.Parameters.RigidBody.InitialPosition[i] = position[i];
    }
    m.Parameters.Attitude.InitialEulerAngles[2] = angles[2];
}

void SetGeodeticOrigin(ModelInstance& m, const double origin[3]) {
    GeodeticOrigin& o = m.Parameters.Origin;
    o.GpsOriginLatitude = origin[0];
    o.GpsOriginLongitude = origin[1];
    // Stored positive down, so an altitude of 50 m is held as -50.
    o.GpsOriginAltitudeNegated = FlipSign(origin[2]);
}

void DefaultInitialPose(double position[3], double& yaw) {
    static const ModelParameters defaults{};
    for (int i = 0; i < 3; ++i) {
        position[i] = defaults.RigidBody.InitialPosition[i];
    }
    yaw = defaults.Attitude.InitialEulerAngles[2];
}

void DefaultGeodeticOrigin(double origin[3]) {
    static const ModelParameters defaults{};
    origin[0] = defaults.Origin.GpsOriginLatitude;
    origin[1] = defaults.Origin.GpsOriginLongitude;
    origin[2] = FlipSign(defaults.Origin.GpsOriginAltitudeNegated);
}

void SetNoiseSeeds(ModelInstance& m, const double seeds[UGV_NOISE_CHANNEL_COUNT]) {
    // The visitor receives a reference into the parameters; the generator states in the work data
    // stay as they are.
    ForEachSeed(m.Parameters, [&](int index, double& seed) { seed = seeds[index]; });
}

void CopyNoiseSeeds(const ModelInstance& m, double seeds[UGV_NOISE_CHANNEL_COUNT]) {
    ForEachSeed(m.Parameters, [&](int index, const double& seed) { seeds[index] = seed; });
}

// Stores the level unchecked; the range test is in UgvToolsSetNoiseLevel, so other callers must do
// their own.
void SetNoiseLevel(ModelInstance& m, double level) { m.Parameters.Noise.NoiseLevel = level; }

double NoiseLevelOf(const ModelInstance& m) { return m.Parameters.Noise.NoiseLevel; }

double DefaultNoiseLevel() {
    static const ModelParameters defaults{};
    return defaults.Noise.NoiseLevel;
}

void DeriveNoiseSeeds(uint64_t runSeed, double seeds[UGV_NOISE_CHANNEL_COUNT]) {
    if (runSeed == 0) {
        static const ModelParameters defaults{};
        ForEachSeed(defaults, [&](int index, const double& seed) { seeds[index] = seed; });
        return;
    }
    // A local copy restarts the sequence on each call, so equal run seeds give equal channel
    // seeds.
    uint64_t state = runSeed;
    for (int i = 0; i < UGV_NOISE_CHANNEL_COUNT; ++i) {
        // 1 .. 2147483646, exact in a double; ConditionSeed maps the values
        // of this range to distinct generator states.
        seeds[i] = static_cast<double>(1u + SplitMix64(state) % 2147483646u);
    }
}

void CopyInitialInputs(const ModelInstance& m, double destination[16]) {
    for (int i = 0; i < UGV_INITIAL_INPUT_COUNT; ++i) {
        destination[i] = m.Parameters.Actuators.InitialInputs[i];
    }
}

void WriteCommands(ModelInstance& m, const double commands[16]) {
    for (int i = 0; i < UGV_PWM_INPUT_COUNT; ++i) {
        m.Inputs.PwmInputs[i] = commands[i];
    }
}

void WriteTerrainHeight(ModelInstance& m, double height) { m.Inputs.TerrainHeight = height; }

void WriteCopterData(ModelInstance& m, const double data[32]) {
    for (int i = 0; i < UGV_COPTER_DATA_COUNT; ++i) {
        m.Inputs.CopterData[i] = data[i];
    }
}

void CopySensorRecord(const ModelInstance& m, void* destination) {
    // The destination needs room for the whole record but no particular alignment, since the copy
    // is bytewise.
    std::memcpy(destination, &m.Records.Sensor, sizeof(SensorRecord));
}

void CopyGpsRecord(const ModelInstance& m, void* destination) {
    std::memcpy(destination, &m.Records.Gps, sizeof(GpsRecord));
}

void CopyDisplayRecord(const ModelInstance& m, void* destination) {
    std::memcpy(destination, &m.Records.Display, sizeof(DisplayRecord));
}

}  // namespace ugv
