// Attitude: the quaternion states, their rotation matrix and Euler angles, the
// matrix-to-quaternion conversion and the quaternion derivative.
// Quaternions are scalar first and rotate body axes into NED axes. A rotation
// matrix R has NED axes as rows and body axes as columns (NED = R * body) and is
// passed as nine doubles in row order R00, R01, R02, R10, ..., R22.
#pragma once

#include "instance/dynamics_blocks.h"
#include "instance/pass_flags.h"

namespace ugv {

struct ModelInstance;

// Z-Y-X (yaw, pitch, roll) rotation to quaternion.
void ComputeInitialQuaternion(double roll, double pitch, double yaw, double halfAngleScale,
                              double quaternion[4]);
void QuaternionToDcm(const double q[4], const double offDiagonalScale[6], double dcm[9]);
// Converts dcm (with its trace, formed by the caller as (R00 + R11) + R22) into
// state.Quaternion; the branch latches are chosen in a major pass only.
void DcmToQuaternion(const double dcm[9], double trace, bool majorPass,
                     const DcmToQuaternionParameters& constants, DcmToQuaternionState& state);
void ResetDcmToQuaternion(const DcmToQuaternionParameters& constants, DcmToQuaternionState& state);
// Arcsine of a pitch sine limited to [-1, 1].
double PitchAngleFromSine(double pitchSine);

// Stages of the output pass.
void ResetAttitude(ModelInstance& m);
// Quaternion load, normalisation and rotation matrix in every pass; the Euler
// angles in the major pass and where the records are written; the heading and
// the attitude conversions (branch latches) in the major pass.
void ComputeAttitude(ModelInstance& m, const PassFlags& pass);
void ComputeTiltComponents(ModelInstance& m);
void ComputeQuaternionDerivative(ModelInstance& m);

}  // namespace ugv
