// Ground contact against the host-given terrain level: support, friction,
// traction, levelling and skid steering. Computed in the major pass, held
// through the minor passes.
#pragma once

namespace ugv {

struct ModelInstance;

struct GroundContactSignals {
    double GroundPenetration;     // m, down position minus terrain; contact when >= 0
    double ContactNormalForce;    // N along the earth down axis (negative = upwards)
    double ContactBodyForce[3];   // N, body axes
    double ContactBodyMoment[3];  // N m, body axes: levelling and damping
    double DriveBodyMoment[3];    // N m, body axes: yaw moment of the left-right difference
};

void ComputeGroundContact(ModelInstance& m);

}  // namespace ugv
