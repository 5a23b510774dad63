/*
 * Fills the display record from the true states and signals, converting most values to float.
 * ComputeDisplayHeldValues has to run first: it latches the identifiers in the major pass and
 * refreshes the quaternion again in the pass that writes records. WriteDisplayRecord then copies
 * both, along with attitude, rigid-body and actuator signals and the limited down position left by
 * ComputeGps.
 */
#include "sensors/display_record.h"

#include <cmath>

#include "dynamics/attitude.h"
#include "foundation/numeric.h"
#include "instance/model_instance.h"

namespace ugv {

void ResetDisplay(ModelInstance& m) {
    ResetDcmToQuaternion(m.Parameters.Display.DisplayConversion, m.Work.Display.DisplayQuaternion);
}

void ComputeDisplayHeldValues(ModelInstance& m, const PassFlags& pass) {
    const DisplayParameters& p = m.Parameters.Display;
    if (pass.Major) {
        // The id loses its fraction and wraps modulo 2^32, so 7.9 is held as 7.
        m.Signals.Display.HeldVehicleId = WrapToBits(std::floor(p.DisplayVehicleId), 32);
        // The cast truncates toward zero, unlike the floor above: -1.5 becomes -1, not -2.
        m.Signals.Display.HeldVehicleType = static_cast<int32_t>(p.DisplayVehicleType);
    }
    // The quaternion goes to the record only, but its branch latches are
    // chosen in the major pass.
    if (!pass.Major && !pass.WriteRecords) {
        return;
    }
    // Its own instance of the conversion, with its own latches: the result
    // equals the attitude instance's.
    const double* r = m.Signals.Attitude.BodyToNedDcm;
    // Elements 0, 4 and 8 are the matrix diagonal, so the second argument is the trace, 3 for the
    // identity.
    DcmToQuaternion(r, (r[0] + r[4]) + r[8], pass.Major, p.DisplayConversion,
                    m.Work.Display.DisplayQuaternion);
}

void WriteDisplayRecord(ModelInstance& m) {
    const DisplayParameters& p = m.Parameters.Display;
    const double* x = m.States.X;
    const AttitudeSignals& attitude = m.Signals.Attitude;
    const double* velocity = m.Signals.RigidBody.NedVelocity;
    const double* acceleration = m.Signals.RigidBody.BodyVelocityDerivative;
    // ComputeGps refreshes this value only when WriteRecords is set, so it must run earlier in the
    // same pass or the down position is stale.
    const double down = m.Signals.Gps.GpsDownLimited;
    m.Signals.Display.PitchAngle = PitchAngleFromSine(attitude.PitchSine);

    DisplayRecord& out = m.Records.Display;
    out.vehicle_id = m.Signals.Display.HeldVehicleId;
    out.vehicle_type = m.Signals.Display.HeldVehicleType;
    out.time_s = m.Timing.ModelTime;
    out.velocity_north = static_cast<float>(velocity[0]);
    out.position_north = static_cast<float>(x[kPositionStates]);
    out.velocity_east = static_cast<float>(velocity[1]);
    out.position_east = static_cast<float>(x[kPositionStates + 1]);
    out.velocity_down = static_cast<float>(velocity[2]);
    out.position_down = static_cast<float>(down);
    out.roll = static_cast<float>(attitude.RollAngle);
    out.pitch = static_cast<float>(m.Signals.Display.PitchAngle);
    out.yaw = static_cast<float>(attitude.YawAngle);
    for (int i = 0; i < 4; ++i) {
        out.quaternion[i] = static_cast<float>(m.Work.Display.DisplayQuaternion.Quaternion[i]);
    }
    for (int i = 0; i < kChannelCount; ++i) {
        out.channel_rpm[i] = static_cast<float>(p.SpeedToRpm * m.Signals.Actuators.ChannelSpeed[i]);
    }
    out.body_accel_x = static_cast<float>(acceleration[0]);
    out.roll_rate = static_cast<float>(x[kBodyRateStates]);
    // Assigned without the float cast used for position_north; 100 km from the origin a float can
    // only step by about 8 mm.
    out.position_north_m = x[kPositionStates];
    out.body_accel_y = static_cast<float>(acceleration[1]);
    out.pitch_rate = static_cast<float>(x[kBodyRateStates + 1]);
    out.position_east_m = x[kPositionStates + 1];
    out.body_accel_z = static_cast<float>(acceleration[2]);
    out.yaw_rate = static_cast<float>(x[kBodyRateStates + 2]);
    out.position_down_m = down;
    // Offset 124 (reserved) is never written.
}

}  // namespace ugv
