#include "dynamics/ground_contact.h"

#include "foundation/numeric.h"
#include "instance/model_instance.h"

namespace ugv {

// One contact law at the vehicle's reference point. The support force cancels
// the weight and damps vertical motion in the shallow band (p < 0.05 m) and
// adds a weak spring deeper down; friction, traction of the four drive
// channels, levelling against the same-heading level attitude and yaw damping
// act only in contact.
void ComputeGroundContact(ModelInstance& m) {
    GroundContactSignals& c = m.Signals.Contact;
    const double* x = m.States.X;
    const double* speed = m.Signals.Actuators.ChannelSpeed;  // channel k at k - 1
    const double weight = m.Signals.RigidBody.GravityForceNed[2];
    const double downVelocity = m.Signals.RigidBody.NedVelocity[2];
    const double u = x[kBodyVelocityStates];
    const double v = x[kBodyVelocityStates + 1];
    const double wx = x[kBodyRateStates];
    const double wy = x[kBodyRateStates + 1];
    const double wz = x[kBodyRateStates + 2];
    const double r1 = m.Signals.Attitude.TiltR1;
    const double r2 = m.Signals.Attitude.TiltR2;

    const double p = x[kPositionStates + 2] - m.Inputs.TerrainHeight;
    c.GroundPenetration = p;
    c.ContactNormalForce = 0.0;
    for (int i = 0; i < 3; ++i) {
        c.ContactBodyForce[i] = 0.0;
        c.ContactBodyMoment[i] = 0.0;
        c.DriveBodyMoment[i] = 0.0;
    }
    const double t3 = 0.05 * speed[2];
    const double t4 = 0.05 * speed[3];
    if (!(p >= 0.0)) {
        return;  // airborne (a NaN penetration counts as no contact)
    }
    if (p < 0.05) {
        c.ContactNormalForce = (-weight) - 10.0 * downVelocity;
    } else if (p < 0.1) {
        c.ContactNormalForce = ((-weight) - 0.5 * p) - 20.0 * downVelocity;
    } else {
        c.ContactNormalForce = ((-weight) - p) - 50.0 * downVelocity;
    }
    c.ContactBodyForce[0] = -5.0 * u;
    c.ContactBodyForce[1] = -50.0 * v;
    const double weightMagnitude = AbsValue(weight);
    c.ContactBodyMoment[0] = (((-20.0 * r1) - 5.0 * wx) * weightMagnitude) * 0.0333;
    c.ContactBodyMoment[1] = (((-20.0 * r2) - 5.0 * wy) * weightMagnitude) * 0.0333;
    c.ContactBodyMoment[2] = (((-5.0 * wz) + (-20.0 * wz)) * weightMagnitude) * 0.0333;
    const double tractionLeft = 0.05 * speed[0] + 0.05 * speed[1];
    c.ContactBodyForce[0] = c.ContactBodyForce[0] + ((tractionLeft + t3) + t4);
    c.DriveBodyMoment[2] = ((tractionLeft - t3) - t4) * 0.1;
}

}  // namespace ugv
