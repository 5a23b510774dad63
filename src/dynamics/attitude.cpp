/*
 * Carries the vehicle's attitude as a quaternion state and derives from it the rotation matrix,
 * the Euler angles and the tilt against a level attitude of the same heading. ComputeAttitude does
 * this in tiers: the matrix in every pass, the angles in major and record passes, the two
 * matrix-to-quaternion conversions in major passes alone. ComputeTiltComponents reads those
 * conversions and ComputeQuaternionDerivative reads the squared norm, so both must run after it.
 * After ResetAttitude the first pass has to be major, because only that pass prepares the initial
 * quaternion.
 */
#include "dynamics/attitude.h"

#include <cmath>

#include "foundation/numeric.h"
#include "instance/model_instance.h"

namespace ugv {

// Multiplies the half-angle rotations in yaw, pitch, roll order, scalar part first. The result is
// the attitude's quaternion only for a halfAngleScale of 0.5: then yaw = pi with zero roll and
// pitch gives (0, 0, 0, 1).
void ComputeInitialQuaternion(double roll, double pitch, double yaw, double halfAngleScale,
                              double quaternion[4]) {
    const double yawHalf = halfAngleScale * yaw;
    const double pitchHalf = halfAngleScale * pitch;
    const double rollHalf = halfAngleScale * roll;
    const double cy = std::cos(yawHalf);
    const double sy = std::sin(yawHalf);
    const double cp = std::cos(pitchHalf);
    const double sp = std::sin(pitchHalf);
    const double cr = std::cos(rollHalf);
    const double sr = std::sin(rollHalf);
    const double u1 = cy * cp;
    const double u2 = sy * sp;
    const double u3 = sy * cp;
    const double u4 = sp * cy;
    quaternion[0] = u1 * cr + u2 * sr;
    quaternion[1] = u1 * sr - u2 * cr;
    quaternion[2] = u4 * cr + u3 * sr;
    quaternion[3] = u3 * cr - u4 * sr;
}

// Fills r row by row and expects a unit q, since nothing here divides by the norm. The six factors
// in k must be 2 for r to be a rotation: q = (0.6, 0, 0, 0.8) then gives r[0] = -0.28, r[1] =
// -0.96 and r[3] = 0.96.
void QuaternionToDcm(const double q[4], const double k[6], double r[9]) {
    const double q00 = q[0] * q[0];
    const double q11 = q[1] * q[1];
    const double q22 = q[2] * q[2];
    const double q33 = q[3] * q[3];
    r[0] = ((q00 + q11) - q22) - q33;
    r[1] = (q[1] * q[2] - q[0] * q[3]) * k[0];
    r[2] = (q[0] * q[2] + q[1] * q[3]) * k[1];
    r[3] = (q[0] * q[3] + q[1] * q[2]) * k[2];
    r[4] = ((q00 - q11) + q22) - q33;
    r[5] = (q[2] * q[3] - q[0] * q[1]) * k[3];
    r[6] = (q[1] * q[3] - q[0] * q[2]) * k[4];
    r[7] = (q[0] * q[1] + q[2] * q[3]) * k[5];
    r[8] = ((q00 - q11) - q22) + q33;
}

namespace {

// The rotation matrix of Euler angles given by their sines and cosines.
void EulerTrigToDcm(double sr, double cr, double sp, double cp, double sy, double cy, double h[9]) {
    h[0] = cp * cy;
    h[1] = (cy * sr) * sp - sy * cr;
    h[2] = (sp * cr) * cy + sr * sy;
    h[3] = sy * cp;
    h[4] = (sr * sp) * sy + cr * cy;
    h[5] = (sp * sy) * cr - sr * cy;
    h[6] = -sp;
    h[7] = sr * cp;
    h[8] = cr * cp;
}

}  // namespace

// Picks the formula by the trace, then by the largest diagonal element, to keep the divisor away
// from zero. Both choices are made in a major pass and latched in state, so a minor pass would
// repeat the same formula instead of switching inside a step.
void DcmToQuaternion(const double r[9], double trace, bool majorPass,
                     const DcmToQuaternionParameters& c, DcmToQuaternionState& state) {
    const double r00 = r[0], r01 = r[1], r02 = r[2];
    const double r10 = r[3], r11 = r[4], r12 = r[5];
    const double r20 = r[6], r21 = r[7], r22 = r[8];
    double* q = state.Quaternion;

    if (majorPass) {
        state.TraceBranchLatch = trace > 0.0 ? 0 : 1;  // NaN takes the diagonal branch
    }
    if (state.TraceBranchLatch == 0) {
        // With a bias of 1, a half of 0.5 and a double of 2, the identity matrix (trace 3) gives s
        // = 2, q[0] = 1 and d = 4, and the three differences are 0.
        const double s = std::sqrt(trace + c.DcmToQuatTraceBias);
        q[0] = c.DcmToQuatTraceHalf * s;
        const double d = s * c.DcmToQuatTraceDouble;
        q[1] = (r21 - r12) / d;
        q[2] = (r02 - r20) / d;
        q[3] = (r10 - r01) / d;
        return;
    }
    if (state.TraceBranchLatch != 1) {
        return;  // no branch chosen yet: the output keeps its value
    }
    if (majorPass) {
        // Strict comparisons: ties never select R11, and R22 against R00 selects R00.
        if (r11 > r00 && r11 > r22) {
            state.DiagonalBranchLatch = 0;
        } else if (r22 > r00) {
            state.DiagonalBranchLatch = 1;
        } else {
            state.DiagonalBranchLatch = 2;
        }
    }
    // Index 0 stands for R11, 1 for R22 and 2 for R00, and the parameter tables are ordered the
    // same way. A half turn in yaw has the diagonal (-1, -1, 1) and trace -1, so it takes index 1;
    // with a bias of 1 and a half of 0.5, s is 2 and q[3] is 1.
    const int branch = state.DiagonalBranchLatch;
    if (branch > 2) {
        return;
    }
    const double bias = c.DcmToQuatDiagonalBias[branch];
    const double half = c.DcmToQuatDiagonalHalf[branch];
    const double* sign = c.DcmToQuatComponentSign[branch];
    double s;
    if (branch == 0) {
        s = std::sqrt(((r11 - r00) - r22) + bias);
    } else if (branch == 1) {
        s = std::sqrt(((r22 - r00) - r11) + bias);
    } else {
        s = std::sqrt(((r00 - r11) - r22) + bias);
    }
    // A NaN s counts as nonzero.
    const double t = s != 0.0 ? c.DcmToQuatReciprocalNumerator[branch] / s
                              : c.DcmToQuatZeroNumerator[branch] / c.DcmToQuatZeroDenominator[branch];
    // The component belonging to the largest diagonal element comes straight from the root. The
    // other two vector parts come from sums of mirrored elements and the scalar part from a
    // difference, each with its own sign factor.
    if (branch == 0) {
        q[2] = half * s;
        q[1] = ((r01 + r10) * t) * sign[0];
        q[3] = ((r12 + r21) * t) * sign[1];
        q[0] = ((r02 - r20) * t) * sign[2];
    } else if (branch == 1) {
        q[3] = half * s;
        q[1] = ((r02 + r20) * t) * sign[0];
        q[2] = ((r12 + r21) * t) * sign[1];
        q[0] = ((r10 - r01) * t) * sign[2];
    } else {
        q[1] = half * s;
        q[2] = ((r01 + r10) * t) * sign[0];
        q[3] = ((r02 + r20) * t) * sign[1];
        q[0] = ((r21 - r12) * t) * sign[2];
    }
}

// Clearing the latches along with the output makes the next major pass choose afresh, with no
// trace of the run before.
void ResetDcmToQuaternion(const DcmToQuaternionParameters& c, DcmToQuaternionState& state) {
    for (int i = 0; i < 4; ++i) {
        state.Quaternion[i] = c.InitialOutput[i];
    }
    state.TraceBranchLatch = kNoBranchChosen;
    state.DiagonalBranchLatch = kNoBranchChosen;
}

// Rounding can push a computed sine just past 1, where asin would return NaN; 1.0000000000000002
// gives pi/2 instead. A NaN input fails both comparisons and comes out as NaN.
double PitchAngleFromSine(double pitchSine) {
    double p = pitchSine;
    if (p > 1.0) {
        p = 1.0;
    } else if (p < -1.0) {
        p = -1.0;
    }
    return std::asin(p);
}

void ResetAttitude(ModelInstance& m) {
    // The quaternion state itself is not touched here: ComputeAttitude overwrites it in every pass
    // while this flag is set.
    m.Work.Attitude.AttitudeInitPending = 1;
    ResetDcmToQuaternion(m.Parameters.Attitude.HeadingConversion, m.Work.Attitude.HeadingQuaternion);
    ResetDcmToQuaternion(m.Parameters.Attitude.AttitudeConversion,
                         m.Work.Attitude.DcmAttitudeQuaternion);
}

void ComputeAttitude(ModelInstance& m, const PassFlags& pass) {
    const AttitudeParameters& p = m.Parameters.Attitude;
    AttitudeSignals& s = m.Signals.Attitude;
    AttitudeWork& w = m.Work.Attitude;
    double* q = m.States.X + kQuaternionStates;

    if (pass.Major) {
        const InitialAttitudeInputs inputs{
            {p.InitialEulerAngles[0], p.InitialEulerAngles[1], p.InitialEulerAngles[2]},
            p.EulerHalfAngleScale};
        Quaternion initial;
        // Store receives the result without its inputs, so it has to stay paired with the Lookup
        // that has just missed.
        if (!w.InitialQuaternionCache.Lookup(inputs, initial)) {
            ComputeInitialQuaternion(inputs.EulerAngles[0], inputs.EulerAngles[1],
                                     inputs.EulerAngles[2], inputs.HalfAngleScale, initial.Q);
            w.InitialQuaternionCache.Store(initial);
        }
        for (int i = 0; i < 4; ++i) {
            s.InitialQuaternion[i] = initial.Q[i];
        }
    }
    if (w.AttitudeInitPending != 0) {
        for (int i = 0; i < 4; ++i) {
            q[i] = s.InitialQuaternion[i];
        }
    }

    // The states are normalised for use but not rewritten.
    s.QuaternionNormSquared = ((q[0] * q[0] + q[1] * q[1]) + q[2] * q[2]) + q[3] * q[3];
    // A state of (2, 0, 0, 0) has the squared norm 4 and is used as (1, 0, 0, 0). The squared norm
    // stays in the signals as the error measure for ComputeQuaternionDerivative.
    const double norm = std::sqrt(s.QuaternionNormSquared);
    double* u = s.NormalisedQuaternion;
    for (int i = 0; i < 4; ++i) {
        u[i] = q[i] / norm;
    }
    QuaternionToDcm(u, p.DcmOffDiagonalScale, s.BodyToNedDcm);

    // The Euler angles feed the heading (major pass) and the display record;
    // the heading and the two conversions feed the tilt of the ground
    // contact, which the major pass alone computes.
    if (!pass.Major && !pass.WriteRecords) {
        return;
    }
    const Quaternion unit{{u[0], u[1], u[2], u[3]}};
    YawRoll angles;
    if (!w.EulerAngleCache.Lookup(unit, angles)) {
        const double u00 = u[0] * u[0];
        const double u11 = u[1] * u[1];
        const double u22 = u[2] * u[2];
        const double u33 = u[3] * u[3];
        // These are the matrix elements r[3] over r[0] for yaw and r[7] over r[8] for roll,
        // written with a fixed factor 2, so they do not follow DcmOffDiagonalScale.
        angles.Yaw = SafeAtan2(2.0 * (u[1] * u[2] + u[0] * u[3]), ((u00 + u11) - u22) - u33);
        angles.Roll = SafeAtan2(2.0 * (u[2] * u[3] + u[0] * u[1]), ((u00 - u11) - u22) + u33);
        w.EulerAngleCache.Store(angles);
    }
    s.YawAngle = angles.Yaw;
    s.PitchSine = -2.0 * (u[1] * u[3] - u[0] * u[2]);
    s.RollAngle = angles.Roll;
    if (!pass.Major) {
        return;
    }

    // The heading matrix: Euler angles (0, 0, yaw), with sin 0 = 0 and cos 0 = 1.
    SineCosine yawTrig;
    if (!w.HeadingTrigCache.Lookup(s.YawAngle, yawTrig)) {
        yawTrig = SineCosine{std::sin(s.YawAngle), std::cos(s.YawAngle)};
        w.HeadingTrigCache.Store(yawTrig);
    }
    EulerTrigToDcm(0.0, 1.0, 0.0, 1.0, yawTrig.Sine, yawTrig.Cosine, s.HeadingDcm);
    const double* h = s.HeadingDcm;
    // The trace is 1 + 2 cos(yaw), so headings beyond 120 degrees either way leave the trace
    // formula. R00 and R11 are then both cos(yaw), below R22 = 1, which selects the R22 formula.
    DcmToQuaternion(h, (h[0] + h[4]) + h[8], pass.Major, p.HeadingConversion, w.HeadingQuaternion);
    const double* r = s.BodyToNedDcm;
    DcmToQuaternion(r, (r[0] + r[4]) + r[8], pass.Major, p.AttitudeConversion,
                    w.DcmAttitudeQuaternion);
}

// Roll and pitch of the vehicle relative to the level attitude of the same
// heading: components r1, r2 of HeadingQuaternion^-1 (x) DcmAttitudeQuaternion.
void ComputeTiltComponents(ModelInstance& m) {
    const double* a = m.Work.Attitude.HeadingQuaternion.Quaternion;
    const double* b = m.Work.Attitude.DcmAttitudeQuaternion.Quaternion;
    const double n = ((a[0] * a[0] + a[1] * a[1]) + a[2] * a[2]) + a[3] * a[3];
    // Conjugate over squared norm is the inverse even when the heading quaternion is not exactly
    // of unit length.
    const double e0 = a[0] / n;
    const double e1 = -a[1] / n;
    const double e2 = -a[2] / n;
    const double e3 = -a[3] / n;
    // With a heading of (1, 0, 0, 0) the tilt is simply b[1] and b[2]. These are half-angle sines,
    // not angles: a pure roll of 0.2 rad gives about 0.0998 in TiltR1.
    m.Signals.Attitude.TiltR1 = ((e0 * b[1] + e1 * b[0]) + e2 * b[3]) - e3 * b[2];
    m.Signals.Attitude.TiltR2 = ((e0 * b[2] - e1 * b[3]) + e2 * b[0]) + e3 * b[1];
}

// 1/2 q (x) (0, omega), plus K q pulling the squared norm towards its target.
void ComputeQuaternionDerivative(ModelInstance& m) {
    const AttitudeParameters& p = m.Parameters.Attitude;
    AttitudeSignals& s = m.Signals.Attitude;
    const double* q = m.States.X + kQuaternionStates;
    const double* rate = m.States.X + kBodyRateStates;
    const double wx = rate[0];
    const double wy = rate[1];
    const double wz = rate[2];
    // A target of 1, a squared norm of 1.02 and a gain of 2 give k = -0.04, which shrinks q. The
    // rate terms below are perpendicular to q, so this term alone changes its length.
    const double k = (p.QuaternionNormTarget - s.QuaternionNormSquared) * p.QuaternionNormGain;
    s.QuaternionDerivative[0] = -0.5 * ((q[1] * wx + q[2] * wy) + q[3] * wz) + k * q[0];
    s.QuaternionDerivative[1] = 0.5 * ((q[0] * wx + q[2] * wz) - q[3] * wy) + k * q[1];
    s.QuaternionDerivative[2] = 0.5 * ((q[0] * wy + q[3] * wx) - q[1] * wz) + k * q[2];
    s.QuaternionDerivative[3] = 0.5 * ((q[0] * wz + q[1] * wy) - q[2] * wx) + k * q[3];
}

}  // namespace ugv
