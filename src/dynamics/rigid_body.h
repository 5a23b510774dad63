// Forces, moments and the six-degree-of-freedom rigid-body equations.
// Matrices are stored column by column: element (i, j) at position i + 3j.
#pragma once

#include "frame/evaluation_cache.h"
#include "frame/numeric.h"

namespace ugv {

struct ModelInstance;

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

void ResetRigidBody(ModelInstance& m);
void ComputeNedVelocity(ModelInstance& m);
void ComputeGravityForce(ModelInstance& m);
void ComputeEarthForce(ModelInstance& m);
void ComputeBodyForce(ModelInstance& m);
// The inertia matrix is factored in the major pass (once while it stays the
// same); every pass solves with it.
void ComputeAngularAcceleration(ModelInstance& m, bool majorPass);
void ComputeBodyVelocityDerivative(ModelInstance& m);

}  // namespace ugv
