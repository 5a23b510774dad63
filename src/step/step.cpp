#include "step/step.h"

#include <cmath>

#include "dynamics/actuators.h"
#include "dynamics/attitude.h"
#include "dynamics/ground_contact.h"
#include "dynamics/rigid_body.h"
#include "environment/gravity.h"
#include "foundation/numeric.h"
#include "instance/model_instance.h"
#include "sensors/display_record.h"
#include "sensors/gps.h"
#include "sensors/inertial_sensors.h"
#include "sensors/noise.h"
#include "sensors/sensor_record.h"
#include "step/integration.h"

namespace ugv {

namespace {

constexpr double kDegreesToRadians = 0.017453292519943295;

bool IsMajorPass(const ModelInstance& m) { return m.Timing.PassKind == kMajorPass; }

void ComputeTimeBase(ModelInstance& m, const PassFlags& pass) {
    TimingBlock& t = m.Timing;
    if (pass.Major) {
        const uint32_t nextStep = t.StepCount + 1u;  // modulo 2^32
        t.StepEndTime = static_cast<double>(nextStep) * t.StepSize;
    }
    if (!pass.WriteRecords) {
        return;  // the timestamp is read by the records only
    }
    m.Signals.TimestampMicros =
        WrapToBits(std::floor(m.Parameters.Timing.TimestampScale * t.ModelTime), 32);
}

void ComputeTruePositionAndGravity(ModelInstance& m, const PassFlags& pass) {
    ModelParameters& p = m.Parameters;
    ModelSignals& s = m.Signals;
    if (pass.Major) {
        UpdateOriginTermsCached(p.TrueFlatEarth, p.Origin, s.TrueOriginTerms,
                                m.Work.Environment.TrueOriginTerms);
    }
    const double* x = m.States.X;
    s.TruePosition = ConvertToGeodetic(p.TrueFlatEarth, s.TrueOriginTerms, x[kPositionStates],
                                       x[kPositionStates + 1], x[kPositionStates + 2]);
    s.GravityNed[2] = NormalGravityCached(s.TruePosition.Latitude * kDegreesToRadians,
                                          s.TruePosition.Altitude, m.Work.Environment.Gravity) *
                      1.0;
}

void ComputeAirData(ModelInstance& m) {
    const AtmosphereParameters& air = m.Parameters.AirDataAtmosphere;
    const AtmosphereTerms terms =
        StandardAtmosphereCached(air, m.Signals.TruePosition.Altitude, m.Work.Environment.AirData);
    m.Signals.AirDensity = AirDensityFrom(air, terms);
}

void UpdateHeldValues(ModelInstance& m, const PassFlags& majorPass) {
    m.Work.Attitude.AttitudeInitPending = 0;
    ClearActuatorInitPending(m);
    RedrawNoiseSources(m, majorPass);
    UpdateMagneticHeldInputs(m.Parameters.Magnetic, m.Work.Magnetic);
}

void AdvanceCounter(uint16_t& counter, uint16_t period) {
    counter = static_cast<uint16_t>(counter + 1u);
    if (counter > period - 1u) {
        counter = 0;
    }
}

void Advance(ModelInstance& m) {
    TimingBlock& t = m.Timing;
    t.StepCount = t.StepCount + 1u;
    t.ModelTime = t.StepEndTime;
    AdvanceCounter(t.RateCounter250Hz, kPeriod250Hz);
    AdvanceCounter(t.RateCounter100Hz, kPeriod100Hz);
    AdvanceCounter(t.RateCounter5Hz, kPeriod5Hz);
}

}  // namespace

PassFlags PassFlagsOf(const ModelInstance& m, bool writeRecords) {
    const bool major = IsMajorPass(m);
    return PassFlags{major, major && m.Timing.RateCounter250Hz == 0,
                     major && m.Timing.RateCounter100Hz == 0, major && m.Timing.RateCounter5Hz == 0,
                     writeRecords};
}

void RunOutputPass(ModelInstance& m, const PassFlags& pass) {
    const bool major = pass.Major;
    const bool writeRecords = pass.WriteRecords;

    ComputeTimeBase(m, pass);
    // 1. Attitude, rotation matrix, Euler angles, heading and attitude quaternions.
    ComputeAttitude(m, pass);
    ComputeNedVelocity(m);
    if (major) {
        ComputeGravityForce(m);
    }
    // 2. Command selection and the eight actuator channels.
    ComputeActuators(m, pass);
    // 3. Ground contact, held through the minor passes.
    if (major) {
        ComputeTiltComponents(m);
        ComputeGroundContact(m);
        ComputeEarthForce(m);
        HoldAirspeedFactors(m);
    }
    // 4. Total body force.
    ComputeBodyForce(m);
    // 5. Geodetic position of the vehicle, normal gravity.
    ComputeTruePositionAndGravity(m, pass);
    // 6. Moment balance and angular acceleration.
    ComputeAngularAcceleration(m, pass);
    // 7. Accelerometer and gyroscope.
    ComputeInertialSensors(m, pass);
    // 8. Geomagnetic field. The sums are formed in the major pass; the field
    // vector is read by the magnetometer only. The arrays a minor pass
    // refreshes are refreshed again, from the same flags, by the last one.
    const GeodeticPosition& position = m.Signals.TruePosition;
    if (writeRecords) {
        EvaluateMagneticField(m.Parameters.Magnetic, m.Work.Magnetic, major, position.Latitude,
                              position.Longitude, position.Altitude, m.Signals.MagneticFieldNed);
    } else if (major) {
        UpdateMagneticTerms(m.Parameters.Magnetic, m.Work.Magnetic, true, position.Latitude,
                            position.Longitude, position.Altitude);
    }
    // 9 to 11. Magnetometer, air data and pressures, the sensor record.
    if (writeRecords) {
        ComputeAirData(m);
    }
    ComputeSensorRecord(m, pass);
    // 12. GPS receiver and its record.
    ComputeGps(m, pass);
    // 13. Display held values and display quaternion.
    ComputeDisplayHeldValues(m, pass);
    // 14. Body-velocity derivative.
    ComputeBodyVelocityDerivative(m);
    // 15. The display record.
    if (writeRecords) {
        WriteDisplayRecord(m);
    }
    // 16. Quaternion derivative.
    ComputeQuaternionDerivative(m);
    // 17. Inputs of the GPS velocity-error filters.
    if (pass.Due5Hz) {
        ComputeGpsVelocityErrorInput(m);
    }
}

void ResetModel(ModelInstance& m) {
    InitNonFiniteConstants();

    m.Timing = TimingBlock{};
    m.Timing.PassKind = kMajorPass;
    m.Timing.StepSize = 0.001;

    m.Signals = ModelSignals{};
    m.States = ContinuousStates{};
    m.Work = ModelWorkData{};
    m.Inputs = ExternalInputs{};
    m.Records = OutputRecords{};

    // Branch latches to "none chosen", held quaternions to their initial
    // outputs, pending loads of the attitude and the actuator lags.
    ResetAttitude(m);
    ResetActuators(m);
    ResetDisplay(m);
    ResetRigidBody(m);
    ResetNoiseSources(m);
    ResetMagneticModel(m.Parameters.Magnetic, m.Work.Magnetic);
}

void StepModel(ModelInstance& m) {
    // A step before any reset resets first, so that it equals the first step
    // after an explicit reset (StepSize is zero only before the first reset).
    if (m.Timing.StepSize == 0.0) {
        ResetModel(m);
    }
    const PassFlags majorPass = PassFlagsOf(m, false);  // its records are overwritten by the last minor pass
    RunOutputPass(m, majorPass);
    UpdateHeldValues(m, majorPass);
    IntegrateRk4(m);
    Advance(m);
}

}  // namespace ugv
