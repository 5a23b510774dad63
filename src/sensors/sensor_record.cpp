/*
 * Builds the magnetometer and air data readings and packs them with the inertial outputs.
 * HoldAirspeedFactors must have run before ComputeSensorRecord, which multiplies the body velocity
 * by those factors, and ComputeInertialSensors must have filled its outputs in the same pass.
 * Settings and noise terms are refreshed only in their own groups and keep their values in the
 * signals until the record is written.
 */
#include "sensors/sensor_record.h"

#include <cmath>

#include "environment/atmosphere.h"
#include "foundation/numeric.h"
#include "instance/model_instance.h"

namespace ugv {

// Per-axis factor of the air-relative velocity (1 kHz): the airspeed
// disturbance, zero with the default gain.
void HoldAirspeedFactors(ModelInstance& m) {
    const SensorRecordParameters& p = m.Parameters.SensorOutput;
    const double noiseLevel = m.Parameters.Noise.NoiseLevel;
    for (int i = 0; i < 3; ++i) {
        // The noise changes a multiplier, not the velocity itself, so the disturbance grows with
        // speed and vanishes at rest. An axis scale of 1 with a disturbance of 0.02 turns 20 m/s
        // into 20.4 m/s.
        m.Signals.SensorOutput.AirspeedFactor[i] =
            ((p.AirspeedDisturbanceGain * m.Work.Noise.AirspeedNoise[i].Value) * noiseLevel) +
            p.AirspeedAxisScale[i];
    }
}

void ComputeSensorRecord(ModelInstance& m, const PassFlags& pass) {
    const SensorRecordParameters& p = m.Parameters.SensorOutput;
    SensorRecordSignals& s = m.Signals.SensorOutput;
    const NoiseWork& noise = m.Work.Noise;
    const double noiseLevel = m.Parameters.Noise.NoiseLevel;

    if (pass.Major) {
        s.HeldDynamicPressureAltitudeGain = p.DynamicPressureAltitudeGain;
        s.HeldSensorTemperature = p.SensorTemperature;
        // The mask is wrapped as a 32-bit pattern, so a parameter of -1 sets all 32 bits.
        s.HeldFieldsMask = WrapToBits(std::floor(p.SensorFieldsMask), 32);
    }
    if (pass.Due250Hz) {
        // The level-weighted part vanishes at noise level 0, leaving the floor as the amplitude.
        const double kM = p.MagNoiseLevelWeight * noiseLevel + p.MagNoiseFloor;
        for (int i = 0; i < 3; ++i) {
            s.MagNoiseTerm[i] = (p.MagNoiseGain * noise.MagNoise[i].Value) * kM;
        }
    }
    if (pass.Due100Hz) {
        s.BaroNoiseTerm = (p.BaroNoiseLevelWeight * noiseLevel + p.BaroNoiseFloor) *
                          (p.BaroNoiseGain * noise.BaroNoise[0].Value);
        s.DiffPressureNoiseTerm = (p.DiffPressureNoiseLevelWeight * noiseLevel + p.DiffPressureNoiseFloor) *
                                  (p.DiffPressureNoiseGain * noise.DiffPressureNoise[0].Value);
    }
    if (!pass.WriteRecords) {
        return;  // nothing below is read but the record
    }

    // Magnetometer: the earth-frame field rotated into body axes (R^T), in gauss.
    const double* r = m.Signals.Attitude.BodyToNedDcm;
    const double* field = m.Signals.MagneticFieldNed;
    for (int i = 0; i < 3; ++i) {
        // Kept free of noise; the magnetometer noise is added only when the record fields are
        // filled.
        s.MagneticFieldBody[i] =
            (p.MagFieldGain * (r[6 + i] * field[2] + (r[3 + i] * field[1] + r[i] * field[0]))) *
            p.MagFieldScale;
    }

    // Air data: dynamic pressure from the air-relative velocity, pressure
    // altitude, and the barometer's static pressure at that altitude.
    const double* velocity = m.States.X + kBodyVelocityStates;
    double* vAir = s.AirRelativeVelocity;
    for (int i = 0; i < 3; ++i) {
        vAir[i] = s.AirspeedFactor[i] * velocity[i];
    }
    const double speedSquared = (vAir[0] * vAir[0] + vAir[1] * vAir[1]) + vAir[2] * vAir[2];
    // With a factor of 0.5, 20 m/s at a density of 1.225 gives 400 * 1.225 * 0.5 = 245 Pa.
    s.DynamicPressure = (speedSquared * m.Signals.AirDensity) * p.DynamicPressureFactor;
    // The barometer noise enters as altitude, ahead of the pressure computation, so the recorded
    // altitude and absolute pressure carry the same disturbance. The dynamic pressure term shifts
    // both in the same way.
    s.PressureAltitude = ((s.DynamicPressure * s.HeldDynamicPressureAltitudeGain) +
                          m.Signals.TruePosition.Altitude) +
                         s.BaroNoiseTerm;
    const AtmosphereParameters& baro = m.Parameters.BarometerAtmosphere;
    // This step needs the finished pressure altitude. It uses the barometer's own atmosphere
    // parameters and cached work data, and leaves the result in the model-wide signals for the
    // record below.
    m.Signals.StaticPressure = StaticPressureFrom(
        baro, StandardAtmosphereCached(baro, s.PressureAltitude, m.Work.SensorOutput.Barometer));

    const InertialSensorSignals& imu = m.Signals.Inertial;
    SensorRecord& out = m.Records.Sensor;
    out.timestamp_us = m.Signals.TimestampMicros;
    out.accel_x = static_cast<float>(imu.AccelOutput[0]);
    out.accel_y = static_cast<float>(imu.AccelOutput[1]);
    out.accel_z = static_cast<float>(imu.AccelOutput[2]);
    out.gyro_x = static_cast<float>(imu.GyroOutput[0]);
    out.gyro_y = static_cast<float>(imu.GyroOutput[1]);
    out.gyro_z = static_cast<float>(imu.GyroOutput[2]);
    out.mag_x = static_cast<float>(s.MagneticFieldBody[0] + s.MagNoiseTerm[0]);
    out.mag_y = static_cast<float>(s.MagneticFieldBody[1] + s.MagNoiseTerm[1]);
    out.mag_z = static_cast<float>(s.MagneticFieldBody[2] + s.MagNoiseTerm[2]);
    out.abs_pressure_hpa = static_cast<float>(m.Signals.StaticPressure * p.AbsPressureScale);
    // This noise is added after the scaling, so its gain and floor are in the units of the record
    // field, not those of DynamicPressure.
    out.diff_pressure_hpa =
        static_cast<float>((p.DiffPressureScale * s.DynamicPressure) + s.DiffPressureNoiseTerm);
    out.pressure_altitude_m = static_cast<float>(s.PressureAltitude);
    out.temperature_c = static_cast<float>(s.HeldSensorTemperature);
    out.fields_updated = s.HeldFieldsMask;
}

}  // namespace ugv
