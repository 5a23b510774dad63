// hil.h - the vehicle's records as MAVLink HIL messages, the autopilot's
// actuator controls as the vehicle's commands, and the per-step exchange.
//
// Frames agree on both sides: the sensor record's body axes are
// forward-right-down like HIL_SENSOR's, the GPS and display velocities are
// north-east-down like HIL_GPS's and HIL_STATE_QUATERNION's, and the display
// quaternion (scalar first, body to NED) is HIL_STATE_QUATERNION's attitude.
#pragma once

#include <array>
#include <cstdint>

#include "ugv_mavlink/lockstep_server.h"
#include "ugv_mavlink/mavlink.h"
#include "ugv_plant.h"

namespace ugv_mavlink {

// Standard gravity, m/s^2 per g: HIL_STATE_QUATERNION's accelerations are in mG.
inline constexpr double kStandardGravity = 9.80665;

// The record's microsecond timestamp wraps at 2^32 (after about 71.6 minutes);
// MAVLink's time_usec is 64 bits. Counts the wraps of a run.
class TimestampUnwrapper {
public:
    std::uint64_t unwrap(std::uint32_t timestamp_us) {
        if (seen_ && timestamp_us < last_) {
            epoch_ += std::uint64_t{1} << 32;
        }
        seen_ = true;
        last_ = timestamp_us;
        return epoch_ + timestamp_us;
    }

private:
    std::uint64_t epoch_ = 0;
    std::uint32_t last_ = 0;
    bool seen_ = false;
};

// Geodetic position of the true vehicle, for HIL_STATE_QUATERNION (the display
// record holds only the local NED position).
struct GeodeticPosition {
    double latitude_deg = 0.0;
    double longitude_deg = 0.0;
    double altitude_m = 0.0;  // positive up
};

// Local north-east-down position to latitude, longitude and altitude, with the
// vehicle's own first-order flat-earth approximation about the origin (WGS 84
// meridian and prime-vertical radii of curvature at the origin latitude).
class FlatEarth {
public:
    FlatEarth(double origin_latitude_deg, double origin_longitude_deg, double origin_altitude_m);
    GeodeticPosition to_geodetic(double north_m, double east_m, double down_m) const;

private:
    double latitude0_, longitude0_, altitude0_;
    double degrees_per_metre_north_, degrees_per_metre_east_;
};

HilSensor to_hil_sensor(const SensorRecord &record, std::uint64_t time_usec);
HilGps to_hil_gps(const GpsRecord &record, std::uint64_t time_usec);
HilStateQuaternion to_hil_state(const DisplayRecord &record, const GeodeticPosition &position,
                                std::uint64_t time_usec);
// controls[i] become commands[i] for all 16 channels; a non-finite control is 0.
std::array<double, UGV_PWM_INPUT_COUNT> to_commands(const HilActuatorControls &message);

// Whether a message sent at `rate_hz` is due with the records of step `step`
// (1-based, step k ends at k ms): when the step crosses a multiple of the
// period. 0 Hz: never; 1000 Hz or more: every step.
bool due_at_rate(long step, double rate_hz);

struct HilRates {
    double gps_hz = 10.0;
    double state_hz = 50.0;
    double heartbeat_hz = 1.0;  // the simulator's own HEARTBEAT
};

// One lockstep exchange per step over a connected server.
class HilSession {
public:
    HilSession(LockstepServer &server, HilRates rates) : server_(server), rates_(rates) {}

    // Sends the messages of the records of step `step` (HIL_SENSOR always,
    // HIL_GPS and HIL_STATE_QUATERNION when due), then waits for the
    // autopilot's answer. Throws LinkError.
    HilActuatorControls exchange(long step, const SensorRecord &sensors, const GpsRecord &gps,
                                 const DisplayRecord &display, const GeodeticPosition &position);

    std::uint64_t sensor_messages() const { return sensor_messages_; }
    std::uint64_t gps_messages() const { return gps_messages_; }
    std::uint64_t state_messages() const { return state_messages_; }

private:
    LockstepServer &server_;
    HilRates rates_;
    TimestampUnwrapper clock_;
    std::uint64_t sensor_messages_ = 0, gps_messages_ = 0, state_messages_ = 0;
};

// The simulator's HEARTBEAT: a ground rover without an autopilot of its own.
Heartbeat simulator_heartbeat();

}  // namespace ugv_mavlink
