/*
 * Turns the true position and velocity into a receiver's view and packs it into integer fields.
 * ComputeGps refreshes the position error at 5 Hz and the settings in the major pass; both stay in
 * the signals, so a later minor pass that writes records still finds them.
 * ComputeGpsVelocityErrorInput closes a loop: its scaled noise drives filter states during
 * integration, and ComputeGps reads those states back as the velocity error.
 */
#include "sensors/gps.h"

#include <cmath>

#include "foundation/numeric.h"
#include "instance/model_instance.h"

namespace ugv {

namespace {

constexpr double kRadiansToDegrees = 57.29577951308232;

// A scaled value as an N-bit record field: rounded half away from zero, then
// wrapped modulo 2^N.
template <int Bits>
uint32_t PackField(double x) {
    // The result is a raw bit pattern that callers cast to the field's type. For 16 bits, -2.5
    // rounds to -3, wraps to 65533 and reads as -3 once cast to int16_t. Values beyond the field's
    // range wrap rather than saturate.
    return WrapToBits(RoundHalfAway(x), Bits);
}

}  // namespace

double ScaledNorm2(double x0, double x1) {
    // The scale tracks the largest magnitude so far and sum holds the squares relative to it. For
    // (3, 4) the first step gives scale 3 and sum 1; the second gives sum 0.75 * 0.75 + 1 = 1.5625
    // and scale 4, so the result is 4 * 1.25 = 5. The tiny nonzero start makes (0, 0) return 0
    // instead of dividing zero by zero.
    double scale = 3.312168642111238e-170;
    double sum;
    double a = AbsValue(x0);
    if (a > scale) {
        sum = 1.0;
        scale = a;
    } else {
        const double t = a / scale;
        sum = t * t;
    }
    a = AbsValue(x1);
    if (a > scale) {
        const double t = scale / a;
        sum = (sum * t) * t + 1.0;
        scale = a;
    } else {
        const double t = a / scale;
        sum = sum + t * t;
    }
    return scale * std::sqrt(sum);
}

void ComputeGps(ModelInstance& m, const PassFlags& pass) {
    const GpsParameters& p = m.Parameters.Gps;
    GpsSignals& s = m.Signals.Gps;
    const double* x = m.States.X;

    if (pass.Due5Hz) {
        // The noise amplitude is linear in the noise level; at level 0 the floor term remains.
        const double kP = p.GpsPositionNoiseLevelWeight * m.Parameters.Noise.NoiseLevel + p.GpsPositionNoiseFloor;
        for (int i = 0; i < 3; ++i) {
            s.GpsPositionErrorTerm[i] = (p.GpsPositionNoiseGain * m.Work.Noise.GpsPositionNoise[i].Value) * kP;
        }
    }
    if (pass.Major) {
        s.HeldEph = static_cast<uint16_t>(PackField<16>(p.GpsEphScale * p.GpsHorizontalAccuracy));
        s.HeldEpv = static_cast<uint16_t>(PackField<16>(p.GpsEpvScale * p.GpsVerticalAccuracy));
        s.HeldFixType = static_cast<uint8_t>(PackField<8>(p.GpsFixType));
        s.HeldSatellitesVisible = static_cast<uint8_t>(PackField<8>(p.GpsSatellitesVisible));
        s.HeldOriginAltitudeNegated = m.Parameters.Origin.GpsOriginAltitudeNegated;
        UpdateOriginTermsCached(m.Parameters.GpsFlatEarth, m.Parameters.Origin, s.OriginTerms,
                                m.Work.Gps.OriginTerms);
    }
    if (!pass.WriteRecords) {
        return;  // the rest feeds the GPS and display records only
    }

    // The receiver never reports a position below the terrain.
    const double down = x[kPositionStates + 2];
    // Down grows toward the ground, so the smaller of the two values is the higher point.
    s.GpsDownLimited = down > m.Inputs.TerrainHeight ? m.Inputs.TerrainHeight : down;
    const double north = x[kPositionStates] + s.GpsPositionErrorTerm[0];
    const double east = x[kPositionStates + 1] + s.GpsPositionErrorTerm[1];
    // The vertical error is added after the limit, which leaves GpsDownLimited free of noise for
    // the display record.
    const double downSeen = s.GpsDownLimited + s.GpsPositionErrorTerm[2];
    s.GpsPosition = ConvertToGeodetic(m.Parameters.GpsFlatEarth, s.OriginTerms, north, east, downSeen);
    // Both terms are negated heights: downSeen -10 with a held origin of -488 gives an altitude of
    // 498.
    const double altitude = -downSeen - s.HeldOriginAltitudeNegated;

    const double* nedVelocity = m.Signals.RigidBody.NedVelocity;
    for (int i = 0; i < 3; ++i) {
        s.GpsVelocityError[i] = p.GpsVelocityFilterC[i] * x[kGpsVelocityErrorStates + i];
        s.GpsNedVelocity[i] = s.GpsVelocityError[i] + nedVelocity[i];
    }
    const double* v = s.GpsNedVelocity;
    s.GpsGroundSpeed = ScaledNorm2(v[0], v[1]);
    // Below 1 m/s the course is reported as 0 (a NaN speed is not below).
    if (s.GpsGroundSpeed < 1.0) {
        s.GpsCourse = 0.0;
    } else {
        // East comes first, so the angle runs clockwise from north. A velocity due west gives -90,
        // which the next step turns into 270.
        s.GpsCourse = kRadiansToDegrees * SafeAtan2(v[1], v[0]);
    }
    if (s.GpsCourse < 0.0) {
        s.GpsCourse = s.GpsCourse + 360.0;
    }

    GpsRecord& out = m.Records.Gps;
    out.timestamp_us = m.Signals.TimestampMicros;
    out.latitude_e7 = static_cast<int32_t>(PackField<32>(s.GpsPosition.Latitude * p.GpsLatitudeScale));
    out.longitude_e7 = static_cast<int32_t>(PackField<32>(s.GpsPosition.Longitude * p.GpsLongitudeScale));
    out.altitude_mm = static_cast<int32_t>(PackField<32>(altitude * p.GpsAltitudeScale));
    out.eph_cm = s.HeldEph;
    out.epv_cm = s.HeldEpv;
    out.ground_speed_cm_s = static_cast<uint16_t>(PackField<16>(p.GpsSpeedScale * s.GpsGroundSpeed));
    out.velocity_north_cm_s = static_cast<int16_t>(PackField<16>(p.GpsVelocityScale * v[0]));
    out.velocity_east_cm_s = static_cast<int16_t>(PackField<16>(p.GpsVelocityScale * v[1]));
    out.velocity_down_cm_s = static_cast<int16_t>(PackField<16>(v[2] * p.GpsVelocityScale));
    out.course_cdeg = static_cast<uint16_t>(PackField<16>(p.GpsCourseScale * s.GpsCourse));
    out.fix_type = s.HeldFixType;
    out.satellites_visible = s.HeldSatellitesVisible;
}

// 5 Hz, at the end of the output pass: inputs of the three error filters.
void ComputeGpsVelocityErrorInput(ModelInstance& m) {
    for (int i = 0; i < 3; ++i) {
        m.Signals.Gps.GpsVelocityErrorInput[i] =
            m.Parameters.Gps.GpsVelocityNoiseGain * m.Work.Noise.GpsVelocityNoise[i].Value;
    }
}

}  // namespace ugv
