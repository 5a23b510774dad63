// What the host entry points do to the model instance, for every front end
// over the model objects (the host library's entry points, the FMUs): the
// settings read by the next reset, the inputs of the next step and the copies
// of the records. The reset and the step themselves are ResetModel and
// StepModel.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ugv {

struct ModelInstance;

// position: north, east, down (m); angles: roll, pitch, yaw (rad), of which
// only the yaw is read. Both take effect at the next reset.
void SetInitialPose(ModelInstance& m, const double position[3], const double angles[3]);
// origin: latitude (deg), longitude (deg), altitude (m, positive up).
void SetGeodeticOrigin(ModelInstance& m, const double origin[3]);
// The values of those settings before a host writes them: the compiled-in
// initial pose (yaw in rad) and geodetic origin (altitude positive up).
void DefaultInitialPose(double position[3], double& yaw);
void DefaultGeodeticOrigin(double origin[3]);
// The seeds of the twenty noise channels, in the order of the noise sources
// (airspeed, accelerometer, gyroscope, magnetometer, barometer, differential
// pressure, GPS position, GPS velocity; channels 0 to 2 within each), and the
// common noise level. The seeds take effect at the next reset, the level at
// the next sample of each noise term.
void SetNoiseSeeds(ModelInstance& m, const double seeds[20]);
void CopyNoiseSeeds(const ModelInstance& m, double seeds[20]);
void SetNoiseLevel(ModelInstance& m, double level);
double NoiseLevelOf(const ModelInstance& m);
double DefaultNoiseLevel();
// The twenty channel seeds of a run seed: 0 gives the compiled-in seeds; any
// other value the outputs 1 to 20 of SplitMix64 started at the run seed, each
// reduced to 1 + (output mod 2147483646). Integer arithmetic only, so the
// same on every platform.
void DeriveNoiseSeeds(uint64_t runSeed, double seeds[20]);

// The 16 initial actuator speeds (rad/s).
void CopyInitialInputs(const ModelInstance& m, double destination[16]);

void WriteCommands(ModelInstance& m, const double commands[16]);
void WriteTerrainHeight(ModelInstance& m, double height);
void WriteCopterData(ModelInstance& m, const double data[32]);

// Byte copies of the records of the last step (60, 32 and 152 bytes).
void CopySensorRecord(const ModelInstance& m, void* destination);
void CopyGpsRecord(const ModelInstance& m, void* destination);
void CopyDisplayRecord(const ModelInstance& m, void* destination);

}  // namespace ugv
