/*
 * Turns weight, contact loads and the attitude matrix into body force, moment and the velocity and
 * rate derivatives, with intermediate results passed through m.Signals. The rotation matrix has to
 * be current first. NED velocity and gravity force come next because ComputeGroundContact reads
 * both, and its results feed the earth force, body force and velocity derivative, in that order.
 * The angular acceleration needs only the contact moments, the rate states and the inertia
 * parameters.
 */
#include "dynamics/rigid_body.h"

#include "foundation/numeric.h"
#include "instance/model_instance.h"

namespace ugv {

namespace {

// (I * omega) with I stored column by column: h(i) = I(i,2) wz + (I(i,1) wy + I(i,0) wx).
void MatrixTimesRates(const double a[9], const double w[3], double out[3]) {
    for (int i = 0; i < 3; ++i) {
        out[i] = (a[i + 6] * w[2]) + ((a[i + 3] * w[1]) + (a[i] * w[0]));
    }
}

}  // namespace

// Loads the rate, position and velocity states only; the quaternion states are not touched here.
void ResetRigidBody(ModelInstance& m) {
    const RigidBodyParameters& p = m.Parameters.RigidBody;
    for (int i = 0; i < 3; ++i) {
        m.States.X[kBodyRateStates + i] = p.InitialBodyRates[i];
        m.States.X[kPositionStates + i] = p.InitialPosition[i];
        m.States.X[kBodyVelocityStates + i] = p.InitialBodyVelocity[i];
    }
}

// NED velocity = R * (u, v, w).
void ComputeNedVelocity(ModelInstance& m) {
    // Unlike the inertia matrices, this matrix is in row order, so row i starts at 3 * i.
    const double* r = m.Signals.Attitude.BodyToNedDcm;
    const double* vb = m.States.X + kBodyVelocityStates;
    for (int i = 0; i < 3; ++i) {
        m.Signals.RigidBody.NedVelocity[i] =
            ((r[3 * i] * vb[0]) + r[3 * i + 1] * vb[1]) + r[3 * i + 2] * vb[2];
    }
}

void ComputeGravityForce(ModelInstance& m) {
    const RigidBodyParameters& p = m.Parameters.RigidBody;
    for (int i = 0; i < 3; ++i) {
        m.Signals.RigidBody.GravityForceNed[i] = p.VehicleMass * p.DynamicsGravityNed[i];
    }
}

// Weight plus the ground's support along the earth down axis.
void ComputeEarthForce(ModelInstance& m) {
    RigidBodySignals& s = m.Signals.RigidBody;
    s.EarthForce[0] = s.GravityForceNed[0];
    s.EarthForce[1] = s.GravityForceNed[1];
    // Down is positive, so support is negative. With no vertical speed and a penetration of 0 to
    // below 0.05 m it equals minus the weight and the sum is 0; airborne it is 0 and the full
    // weight remains.
    s.EarthForce[2] = m.Signals.Contact.ContactNormalForce + s.GravityForceNed[2];
}

// R^T * EarthForce (earth to body) plus the body-axis contact force.
void ComputeBodyForce(ModelInstance& m) {
    RigidBodySignals& s = m.Signals.RigidBody;
    const double* r = m.Signals.Attitude.BodyToNedDcm;
    const double* f = s.EarthForce;
    const double mass = m.Parameters.RigidBody.VehicleMass;
    for (int i = 0; i < 3; ++i) {
        // Stepping the index by 3 reads column i of the row-ordered matrix, which applies the
        // transpose without forming it.
        s.BodyForce[i] = ((r[6 + i] * f[2]) + ((r[3 + i] * f[1]) + (r[i] * f[0]))) +
                         m.Signals.Contact.ContactBodyForce[i];
        s.BodyAcceleration[i] = s.BodyForce[i] / mass;
    }
}

// T = Mc + Md - dI/dt omega - omega x (I omega); solve I * omegaDot = T.
void ComputeAngularAcceleration(ModelInstance& m, const PassFlags& pass) {
    const RigidBodyParameters& p = m.Parameters.RigidBody;
    RigidBodySignals& s = m.Signals.RigidBody;
    const double* w = m.States.X + kBodyRateStates;
    const double* mc = m.Signals.Contact.ContactBodyMoment;
    const double* md = m.Signals.Contact.DriveBodyMoment;
    double* h = s.AngularMomentum;
    double* hd = s.InertiaRateTerm;
    MatrixTimesRates(p.InertiaMatrix, w, h);
    MatrixTimesRates(p.InertiaRateMatrix, w, hd);
    double* t = s.BodyMoment;
    // The last bracket is omega x h: for w = (0, 0, 2) and h = (1, 0, 6) it is (0, 2, 0), so only
    // t[1] is reduced, by 2.
    t[0] = ((mc[0] + md[0]) - hd[0]) - (w[1] * h[2] - w[2] * h[1]);
    t[1] = ((mc[1] + md[1]) - hd[1]) - (w[2] * h[0] - w[0] * h[2]);
    t[2] = ((mc[2] + md[2]) - hd[2]) - (w[0] * h[1] - w[1] * h[0]);
    // Minor passes solve with the factors left in the signals, so a major pass must come before
    // the first minor one.
    if (pass.Major) {
        InertiaMatrixInputs inertia;
        for (int i = 0; i < 9; ++i) {
            inertia.Matrix[i] = p.InertiaMatrix[i];
        }
        EvaluationCache<InertiaMatrixInputs, Factored3x3>& cache = m.Work.RigidBody.InertiaFactorCache;
        if (!cache.Lookup(inertia, s.InertiaFactors)) {
            Factor3x3(inertia.Matrix, s.InertiaFactors);
            cache.Store(s.InertiaFactors);
        }
    }
    SolveFactored3x3(t, s.InertiaFactors, s.AngularAcceleration);
}

// dV/dt = V x omega + F / m in body axes.
void ComputeBodyVelocityDerivative(ModelInstance& m) {
    RigidBodySignals& s = m.Signals.RigidBody;
    const double* vb = m.States.X + kBodyVelocityStates;
    const double* w = m.States.X + kBodyRateStates;
    const double mass = m.Parameters.RigidBody.VehicleMass;
    // The cross term arises because the axes turn with the body: u = 10 with a yaw rate of 0.1
    // gives -1 in the second component.
    s.BodyVelocityDerivative[0] = (vb[1] * w[2] - vb[2] * w[1]) + s.BodyForce[0] / mass;
    s.BodyVelocityDerivative[1] = (vb[2] * w[0] - vb[0] * w[2]) + s.BodyForce[1] / mass;
    s.BodyVelocityDerivative[2] = (vb[0] * w[1] - vb[1] * w[0]) + s.BodyForce[2] / mass;
}

}  // namespace ugv
