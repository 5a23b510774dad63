// Instance blocks of the vehicle dynamics, grouped by the stage that
// computes them (src/dynamics/): the parameters it reads, the signals it
// writes, its work data (latches, held values, caches). Only the layout lives
// here; the computations are in the stage's own files.
#pragma once

#include <cstdint>

#include "foundation/evaluation_cache.h"
#include "foundation/numeric.h"

namespace ugv {

// ---- Attitude (dynamics/attitude.cpp) ---------------------------------------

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

// ---- Actuator channels (dynamics/actuators.cpp) -----------------------------

constexpr int kChannelCount = 8;

struct ActuatorParameters {
    double ActuatorSpeedGain = 842.1;       // rad/s per unit command
    double ActuatorDeadZone = 0.05;
    double ActuatorTimeConstant = 0.0214;   // s
    double CommandUpperLimit[kChannelCount] = {0.95, 0.95, 0.95, 0.95, 0.95, 0.95, 0.95, 0.95};
    double CommandLowerLimit[kChannelCount] = {-0.95, -0.95, -0.95, -0.95,
                                               -0.95, -0.95, -0.95, -0.95};
    double ChannelMapThreshold = 0.5;
    double InitialInputs[16] = {};          // rad/s; 0 to 7 are the channels' initial speeds
    double DefaultCommands[16] = {};        // used while CopterData[0] is zero
};

struct ActuatorSignals {
    double ChannelCommand[16];
    // rad/s; from the inputs and the gate band alone, which stay the same
    // through a step, so formed in the major pass and reused by the minor ones.
    double ChannelDemand[kChannelCount];
    double ChannelSpeed[kChannelCount];       // rad/s
    double ChannelDerivative[kChannelCount];  // derivative of each lag state
    double CommandGateBand[kChannelCount][2]; // upper, lower
};

struct ActuatorWork {
    int32_t ActuatorInitPending[kChannelCount];
    double HeldInitialInputs[16];
};

// ---- Ground contact (dynamics/ground_contact.cpp) ---------------------------

struct GroundContactSignals {
    double GroundPenetration;     // m, down position minus terrain; contact when >= 0
    double ContactNormalForce;    // N along the earth down axis (negative = upwards)
    double ContactBodyForce[3];   // N, body axes
    double ContactBodyMoment[3];  // N m, body axes: levelling and damping
    double DriveBodyMoment[3];    // N m, body axes: yaw moment of the left-right difference
};

// ---- Rigid body (dynamics/rigid_body.cpp) -----------------------------------

struct RigidBodyParameters {
    double VehicleMass = 1.515;  // kg
    double InertiaMatrix[9] = {0.10550000000000001, 0.0, 0.0, 0.0, 0.1095, 0.0, 0.0, 0.0, 0.183};
    double InertiaRateMatrix[9] = {};  // kg m^2 / s
    double DynamicsGravityNed[3] = {0.0, 0.0, 9.8};  // m/s^2, for the weight only
    double InitialPosition[3] = {0.0, 0.0, 0.0};     // m, north, east, down
    double InitialBodyRates[3] = {0.0, 0.0, 0.0};    // rad/s
    double InitialBodyVelocity[3] = {0.0, 0.0, 0.0}; // m/s
};

struct RigidBodySignals {
    double NedVelocity[3];            // m/s
    double GravityForceNed[3];        // N
    double EarthForce[3];             // N, weight plus ground support, earth axes
    double BodyForce[3];              // N, body axes
    double BodyAcceleration[3];       // m/s^2, gravity included
    double AngularMomentum[3];        // kg m^2/s
    double InertiaRateTerm[3];        // dI/dt * omega
    double BodyMoment[3];             // N m, the balance T
    double AngularAcceleration[3];    // rad/s^2
    double BodyVelocityDerivative[3]; // m/s^2
    Factored3x3 InertiaFactors;       // the inertia matrix eliminated, held from the major pass
};

struct InertiaMatrixInputs {
    double Matrix[9];
};

struct RigidBodyWork {
    EvaluationCache<InertiaMatrixInputs, Factored3x3> InertiaFactorCache;
};

}  // namespace ugv
