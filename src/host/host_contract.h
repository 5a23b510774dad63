// What the host entry points do to the model instance, for every front end
// over the model objects (the host library's entry points, the FMUs): the
// settings read by the next reset, the inputs of the next step and the copies
// of the records. The reset and the step themselves are ResetModel and
// StepModel.
#pragma once

#include <cstddef>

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
