// Attitude: the quaternion states, their rotation matrix and Euler angles, the
// matrix-to-quaternion conversion and the quaternion derivative.
// Quaternions are scalar first and rotate body axes into NED axes. A rotation
// matrix R has NED axes as rows and body axes as columns (NED = R * body) and is
// passed as nine doubles in row order R00, R01, R02, R10, ..., R22.
#pragma once

#include <cstdint>

#include "frame/evaluation_cache.h"

namespace ugv {

struct ModelInstance;

constexpr uint8_t kNoBranchChosen = 255;

// Constant set of one DcmToQuaternion instance. The diagonal-branch vectors are
// indexed by DiagonalBranchLatch: 0 = R11 dominant, 1 = R22, 2 = R00.
struct DcmToQuaternionParameters {
    double DcmToQuatTraceBias = 1.0;
    double DcmToQuatTraceHalf = 0.5;
    double DcmToQuatTraceDouble = 2.0;
    double DcmToQuatDiagonalBias[3] = {1.0, 1.0, 1.0};
    double DcmToQuatDiagonalHalf[3] = {0.5, 0.5, 0.5};
    double DcmToQuatReciprocalNumerator[3] = {0.5, 0.5, 0.5};
    double DcmToQuatZeroNumerator[3] = {0.0, 0.0, 0.0};
    double DcmToQuatZeroDenominator[3] = {1.0, 1.0, 1.0};
    // Factors on the three non-dominant components, in branch-table order.
    double DcmToQuatComponentSign[3][3] = {{1.0, 1.0, 1.0}, {1.0, 1.0, 1.0}, {1.0, 1.0, 1.0}};
    double InitialOutput[4] = {1.0, 0.0, 0.0, 0.0};  // output after reset
};

// Held output and branch latches of one DcmToQuaternion instance.
struct DcmToQuaternionState {
    double Quaternion[4];
    uint8_t TraceBranchLatch;     // 0 positive trace, 1 diagonal, 255 none yet
    uint8_t DiagonalBranchLatch;  // 0 R11, 1 R22, 2 R00, 255 none yet
};

struct AttitudeParameters {
    double InitialEulerAngles[3] = {0.0, 0.0, 0.0};  // roll, pitch, yaw (rad)
    double EulerHalfAngleScale = 0.5;
    double DcmOffDiagonalScale[6] = {2.0, 2.0, 2.0, 2.0, 2.0, 2.0};  // R01 R02 R10 R12 R20 R21
    double QuaternionNormGain = 1.0;    // 1/s
    double QuaternionNormTarget = 1.0;
    DcmToQuaternionParameters HeadingConversion;
    DcmToQuaternionParameters AttitudeConversion;
};

struct AttitudeSignals {
    double InitialQuaternion[4];
    double QuaternionNormSquared;
    double NormalisedQuaternion[4];
    double BodyToNedDcm[9];
    double RollAngle;
    double PitchSine;
    double YawAngle;
    double HeadingDcm[9];
    double TiltR1;  // components of HeadingQuaternion^-1 (x) DcmAttitudeQuaternion
    double TiltR2;
    double QuaternionDerivative[4];
};

struct InitialAttitudeInputs {
    double EulerAngles[3];
    double HalfAngleScale;
};
struct Quaternion {
    double Q[4];
};

// Yaw and roll of a unit quaternion, and the sine and cosine of the yaw.
struct YawRoll {
    double Yaw;
    double Roll;
};
struct SineCosine {
    double Sine;
    double Cosine;
};

struct AttitudeWork {
    int32_t AttitudeInitPending;
    EvaluationCache<InitialAttitudeInputs, Quaternion> InitialQuaternionCache;
    EvaluationCache<Quaternion, YawRoll> EulerAngleCache;
    EvaluationCache<double, SineCosine> HeadingTrigCache;
    DcmToQuaternionState HeadingQuaternion;
    DcmToQuaternionState DcmAttitudeQuaternion;
};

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
void ComputeAttitude(ModelInstance& m, bool majorPass, bool writeRecords);
void ComputeTiltComponents(ModelInstance& m);
void ComputeQuaternionDerivative(ModelInstance& m);

}  // namespace ugv
