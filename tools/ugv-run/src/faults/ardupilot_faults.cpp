// ardupilot_faults.cpp - which SIM_* parameter shows which fault in ArduPilot.
#include "faults/ardupilot_faults.h"

#include "geodesy.h"

namespace ugv_run {
namespace {

// The defaults of the ArduPilot Rover build the mapping was made with, which
// a fault's end restores.
constexpr float kDefaultSatellites = 10.0f;  // SIM_GPS1_NUMSATS
constexpr float kDefaultAccuracyM = 0.3f;    // SIM_GPS1_ACC

ParameterValue int8(const std::string &name, float value) { return {name, value, ParameterType::int8}; }
ParameterValue real(const std::string &name, float value) { return {name, value, ParameterType::real32}; }

// The same setting on both of the SITL's barometers.
void both_barometers(ArduPilotFault &mapping, const std::string &suffix, bool integer, float value, float reset) {
    for (const char *prefix : {"SIM_BARO_", "SIM_BAR2_"}) {
        const std::string name = prefix + suffix;
        mapping.at_start.push_back(integer ? int8(name, value) : real(name, value));
        mapping.at_end.push_back(integer ? int8(name, reset) : real(name, reset));
    }
}

}  // namespace

bool needs_ardupilot_parameters(const Fault &fault) {
    const FaultSensor sensor = fault_sensor(fault.kind);
    return sensor == FaultSensor::gps || sensor == FaultSensor::magnetometer || sensor == FaultSensor::barometer;
}

ArduPilotFault ardupilot_parameters(const Fault &f, const Origin &origin, std::string &reason) {
    ArduPilotFault m;
    reason.clear();
    switch (f.kind) {
    case FaultKind::gps_outage:
        // ArduPilot's GPS 1 then reports no fix with 3 satellites.
        m.at_start.push_back(int8("SIM_GPS1_ENABLE", 0.0f));
        m.at_end.push_back(int8("SIM_GPS1_ENABLE", 1.0f));
        break;
    case FaultKind::gps_jump: {
        // The glitch is in degrees of latitude and longitude, by the local
        // frame's scales at the origin, and metres up.
        const LocalFrame frame(origin);
        const double north_deg = frame.to_geodetic(f.vector[0], 0.0, 0.0).latitude_deg - origin.latitude_deg;
        const double east_deg = frame.to_geodetic(0.0, f.vector[1], 0.0).longitude_deg - origin.longitude_deg;
        m.at_start = {real("SIM_GPS1_GLTCH_X", static_cast<float>(north_deg)),
                      real("SIM_GPS1_GLTCH_Y", static_cast<float>(east_deg)),
                      real("SIM_GPS1_GLTCH_Z", static_cast<float>(f.vector[2]))};
        m.at_end = {real("SIM_GPS1_GLTCH_X", 0.0f), real("SIM_GPS1_GLTCH_Y", 0.0f), real("SIM_GPS1_GLTCH_Z", 0.0f)};
        break;
    }
    case FaultKind::gps_degraded:
        if (f.fix_type) {
            reason = "ArduPilot's simulated GPS has no parameter for the fix type (fix_type)";
            break;
        }
        if (f.eph_m && f.epv_m && *f.eph_m != *f.epv_m) {
            reason = "ArduPilot's simulated GPS reports one accuracy for both eph and epv (SIM_GPS1_ACC): "
                     "give eph_m and epv_m the same value, or one of them";
            break;
        }
        if (f.satellites) {
            m.at_start.push_back(int8("SIM_GPS1_NUMSATS", static_cast<float>(*f.satellites)));
            m.at_end.push_back(int8("SIM_GPS1_NUMSATS", kDefaultSatellites));
        }
        if (f.eph_m || f.epv_m) {
            m.at_start.push_back(real("SIM_GPS1_ACC", static_cast<float>(f.eph_m ? *f.eph_m : *f.epv_m)));
            m.at_end.push_back(real("SIM_GPS1_ACC", kDefaultAccuracyM));
        }
        break;
    case FaultKind::gps_drift:
        reason = "ArduPilot's simulated GPS has no parameter for a position drift";
        break;
    case FaultKind::gps_noise:
        reason = "ArduPilot's simulated GPS has no parameter for position noise (SIM_GPS1_NOISE is a slow "
                 "sine on the altitude)";
        break;
    case FaultKind::gps_stuck:
        reason = "ArduPilot's simulated GPS has no parameter that freezes its output";
        break;
    case FaultKind::mag_offset:
        // ArduPilot's anomaly is an earth-frame (north, east, down) vector in
        // milligauss: the sensor's body-axis offset equals it while the
        // vehicle stands level heading north.
        m.at_start = {real("SIM_MAG_ALY_X", static_cast<float>(f.vector[0] * 1e3)),
                      real("SIM_MAG_ALY_Y", static_cast<float>(f.vector[1] * 1e3)),
                      real("SIM_MAG_ALY_Z", static_cast<float>(f.vector[2] * 1e3))};
        m.at_end = {real("SIM_MAG_ALY_X", 0.0f), real("SIM_MAG_ALY_Y", 0.0f), real("SIM_MAG_ALY_Z", 0.0f)};
        break;
    case FaultKind::mag_motor:
        reason = "ArduPilot's simulated compass has no parameter for an interference that follows the motors";
        break;
    case FaultKind::mag_stuck:
        if (!(f.axes[0] && f.axes[1] && f.axes[2])) {
            reason = "ArduPilot freezes a whole compass, not one axis (SIM_MAGn_FAIL = 2): give axis = \"all\"";
            break;
        }
        // Every one of the SITL's three compasses, so that it cannot switch to another.
        for (const char *name : {"SIM_MAG1_FAIL", "SIM_MAG2_FAIL", "SIM_MAG3_FAIL"}) {
            m.at_start.push_back(int8(name, 2.0f));
            m.at_end.push_back(int8(name, 0.0f));
        }
        break;
    case FaultKind::baro_offset: both_barometers(m, "GLITCH", false, static_cast<float>(f.value), 0.0f); break;
    case FaultKind::baro_drift: both_barometers(m, "DRIFT", false, static_cast<float>(f.value), 0.0f); break;
    case FaultKind::baro_stuck: both_barometers(m, "FREEZE", true, 1.0f, 0.0f); break;
    default:
        reason = "not a fault of a sensor ArduPilot simulates";
        break;
    }
    return m;
}

}  // namespace ugv_run
