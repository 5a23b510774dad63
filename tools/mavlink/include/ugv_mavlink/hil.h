// hil.h - the vehicle's records as MAVLink HIL messages, the autopilot's
// actuator controls as the vehicle's commands, and the per-step exchange.
//
// Frames agree on both sides: the sensor record's body axes are
// forward-right-down like HIL_SENSOR's, the GPS and display velocities are
// north-east-down like HIL_GPS's and HIL_STATE_QUATERNION's, and the display
// quaternion (scalar first, body to NED) is HIL_STATE_QUATERNION's attitude.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "ugv_local_frame/local_frame.h"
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
// record holds only the local NED position), and the vehicle's own flat-earth
// conversion that gives it (tools/local-frame).
using GeodeticPosition = ugv_local_frame::GeodeticPosition;
using FlatEarth = ugv_local_frame::LocalFrame;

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

// HIL_SENSOR's fields_updated bits (bit 0 = xacc .. bit 12 = temperature).
inline constexpr std::uint32_t kInertialFields = 0x01FF;  // accelerometer, gyroscope, magnetometer
inline constexpr std::uint32_t kAirDataFields = 0x1E00;   // pressures, pressure altitude, temperature

// The fields of the sensor record of step `step` (1-based) that hold a new
// sample: the model draws its accelerometer, gyroscope and magnetometer noise
// every 4 steps (250 Hz) and its pressure noise every 10 steps (100 Hz),
// starting with the first step after the reset; in between, a field carries
// the held sample's noise on the moving true value.
std::uint32_t fields_sampled_at(long step);

// How the simulator keeps step with the autopilot (see HilSession).
struct LockstepSettings {
    // The autopilot's control period, s; 0: the spacing of its controls in its
    // own time (see HilSession).
    double control_period_s = 0.0;
    // Simulated seconds per wall-clock second while the autopilot sends no
    // controls (booting, disarmed); 0: as fast as the link goes. Any positive
    // value works: a pace longer than the clock can hold saturates.
    double idle_speed = 1.0;
    // Wall-clock time a step waits for the autopilot's answer before it runs
    // with the held controls (a stall): an autopilot whose next answer needs
    // newer sensors than its period says gets them. The first wait after the
    // newest controls gives up after kAnswerMargin times the longest of the
    // latest answered waits, and at least first_patience_s (PX4 answers in
    // 0.1 to 0.5 ms), so such a step costs little; each further stall in a
    // row waits twice as long, up to patience_s, so an autopilot that is only
    // slow (a busy machine) lets few steps run ahead. A step whose controls
    // are two periods old or more, or already past their age bound (a stall
    // would end the link), waits patience_s: an autopilot that answers every
    // step (period 1 ms) gets one short wait at most. first_patience_s 0:
    // every wait has patience_s. Never changes the period.
    double first_patience_s = 0.02;
    double patience_s = 0.2;
    // Oldest controls a locked step may run with (the simulated time between
    // the sensors they answer and the step's own), s; older ones end the link
    // as degraded. 0: kDefaultAgePeriods control periods.
    double max_control_age_s = 0.0;
    // Locked with a known period, hold the messages of the steps whose
    // answer is not due and send them with those of the step that waits, in
    // one write (the autopilot cannot answer before it has them). Off (the
    // default): one write every step. PX4 then at times leaves a burst
    // unanswered until more sensors come, and each such wait runs out of
    // patience (docs/speed.md).
    bool batch_steps = false;
};

// The default bound of the controls' age, in control periods.
inline constexpr int kDefaultAgePeriods = 5;

// The default bound is judged once the period comes from this many spacings:
// an autopilot's first two controls can come a step apart (PX4's at times do,
// and then answer every 10 ms), and a bound of five such periods would end a
// sound link before its period is learned.
inline constexpr std::size_t kSpacingsBeforeAgeBound = 10;

// The control period is the longest spacing among this many of the
// autopilot's latest controls.
inline constexpr std::size_t kSpacingWindow = 100;

// While the period is not known yet (one controls message since locking), a
// step waits when the controls are this many steps old.
inline constexpr std::uint64_t kUnknownPeriodSteps = 1000;

// The first patience is this many times the longest of the latest
// kAnswerWindow waits that brought their answer.
inline constexpr double kAnswerMargin = 4.0;
inline constexpr std::size_t kAnswerWindow = 64;

// What the lockstep did, for the summary.
struct LockstepCounters {
    std::uint64_t free_steps = 0;        // steps run while the autopilot sent no controls
    std::uint64_t locked_steps = 0;      // steps run with the autopilot's controls, waited for when due
    std::uint64_t waits = 0;             // steps that waited for the answer
    std::uint64_t stalls = 0;            // waits that ran out of patience (the step ran with older controls)
    std::uint64_t refused_controls = 0;  // controls whose time stamp was ahead of the sensors sent or behind earlier controls
    std::uint64_t commands = 0;          // COMMAND_LONG received for this system
    std::uint64_t interval_changes = 0;  // accepted MAV_CMD_SET_MESSAGE_INTERVAL
    std::uint64_t disarms = 0;           // controls that reported the autopilot disarmed
    std::uint64_t shortest_period_steps = 0;  // of the control period in use at a locked step (0: none)
    std::uint64_t longest_period_steps = 0;
    std::uint64_t longest_spacing_us = 0;     // between two of the autopilot's controls, its time
    std::uint64_t oldest_controls_us = 0;     // age of the oldest controls a locked step ran with
    double wait_s = 0.0;                 // wall-clock time spent waiting for answers
    double locked_wall_s = 0.0;          // wall-clock time of the locked steps (from one exchange to the next)
};

// What one exchange sends when the host holds messages back or sends older
// samples (its link faults); the default sends the step's own records.
struct HilDelivery {
    bool sensors_withheld = false;  // HIL_SENSOR goes out with no field marked new (its time still counts)
    long sensor_sample_step = 0;    // the step whose samples the sensor record holds (fields_updated
                                    // follows that step's sampling); 0: the exchange's own step
    bool gps_withheld = false;      // no HIL_GPS, even when one is due
};

// One exchange per step over a connected server.
//
// Every step the records go out: HIL_SENSOR every step (fields_updated holds
// the fields with a new sample, fields_sampled_at), HIL_GPS and
// HIL_STATE_QUATERNION at their rates, which the autopilot may change with
// MAV_CMD_SET_MESSAGE_INTERVAL (answered with COMMAND_ACK). A step's messages
// go out in one write; optionally, locked with a known period, the steps
// before a due answer are held and go out with it (batch_steps). What
// the autopilot sends is handled as it comes: controls, commands, heartbeats,
// read after each write.
//
// Lockstep. Every HIL_ACTUATOR_CONTROLS carries the autopilot's time_usec: the
// time of the newest sensors it had, its answer to them (0 is read as the
// newest sent). A stamp ahead of the newest sensors sent, or behind the
// controls already taken, is refused (counted, the message dropped). Phases:
// - free: before the first controls, and after controls that report the
//   autopilot disarmed (mode without MAV_MODE_FLAG_SAFETY_ARMED, once earlier
//   ones had it), steps wait for nothing: paced to idle_speed, held commands.
// - locked, from the first controls on: a step whose newest controls answer
//   sensors P steps or more older than the records just sent waits for newer
//   ones. P, the control period, is set, or the longest spacing (in the
//   autopilot's own time) among its last kSpacingWindow controls: it follows
//   the autopilot both ways and never depends on how long the wall clock
//   waited. Until a second controls message gives the first spacing, the
//   steps stay paced and wait only for controls kUnknownPeriodSteps old.
//   A wait that brings no answer within its patience runs the step with the
//   held controls (a stall; first_patience_s, doubling with each stall in a
//   row up to patience_s); waits that add up to the timeout (wall clock)
//   without any controls, or a step whose controls are older than the bound
//   (max_control_age_s), end the link.
class HilSession {
public:
    HilSession(LockstepServer &server, HilRates rates, LockstepSettings lockstep = {});

    // Sends the messages of the records of step `step`, handles what the
    // autopilot sent and waits for its answer when one is due. Returns the
    // controls the next step runs with: the newest taken (all zero before
    // any). Throws LinkError.
    const HilActuatorControls &exchange(long step, const SensorRecord &sensors, const GpsRecord &gps,
                                        const DisplayRecord &display, const GeodeticPosition &position,
                                        const HilDelivery &delivery = {});

    // The control period in use, s (0 while not known).
    double control_period_s() const { return static_cast<double>(period_steps()) * 1e-3; }
    bool locked() const { return driving_; }

    std::uint64_t sensor_messages() const { return sensor_messages_; }
    std::uint64_t gps_messages() const { return gps_messages_; }
    std::uint64_t state_messages() const { return state_messages_; }
    const LockstepCounters &lockstep_counters() const { return counters_; }
    const HilRates &rates() const { return rates_; }
    const LockstepSettings &lockstep_settings() const { return lockstep_; }

private:
    void handle(const Frame &frame);
    void take_controls(const HilActuatorControls &controls);
    void answer_command(const Frame &frame);
    void pace(std::uint64_t time_usec);
    void wait_for_answer(std::uint64_t time_usec);
    void check_age(std::uint64_t time_usec);
    // The period in whole steps; 0 while not known.
    std::uint64_t period_steps() const;
    // The newest controls' age at the records of `time_usec`, in whole steps.
    std::uint64_t age_steps(std::uint64_t time_usec) const;
    bool answer_due(std::uint64_t time_usec) const;
    // The bound of the controls' age in force, s; 0 while it is not judged.
    double age_bound_s() const;
    // Whether the controls the step of `time_usec` runs with are older than it.
    bool past_age_bound(std::uint64_t time_usec) const;
    // The patience of the step's wait (see LockstepSettings::patience_s).
    double patience_s(std::uint64_t time_usec) const;

    LockstepServer &server_;
    HilRates defaults_, rates_;
    LockstepSettings lockstep_;
    TimestampUnwrapper clock_;
    std::uint64_t sensor_messages_ = 0, gps_messages_ = 0, state_messages_ = 0;
    HilActuatorControls controls_{};
    std::uint64_t sent_time_usec_ = 0;      // of the newest HIL_SENSOR
    std::uint64_t controls_time_usec_ = 0;  // of the newest controls taken
    std::uint64_t taken_controls_ = 0;
    std::uint64_t set_period_steps_ = 0;    // from control_period_s; 0: follow the spacing
    std::array<std::uint64_t, kSpacingWindow> spacing_steps_{};  // ring of the latest spacings
    std::size_t spacings_ = 0;              // spacings seen (the ring holds the last kSpacingWindow)
    std::uint64_t window_period_steps_ = 0; // longest spacing in the ring
    bool driving_ = false;        // locked phase: the autopilot sends controls
    bool reports_arming_ = false; // its controls carry MAV_MODE_FLAG_SAFETY_ARMED
    double silent_wait_s_ = 0.0;  // wall-clock time waited in vain since the newest controls
    std::uint64_t stalls_in_a_row_ = 0;  // stalls with no controls since the newest
    std::array<double, kAnswerWindow> answer_wait_s_{};  // ring of the latest answered waits, wall clock
    std::size_t answered_waits_ = 0;
    LockstepCounters counters_;
    bool pacing_ = false;
    std::uint64_t held_steps_ = 0;  // steps whose messages wait in the server's queue
    LockstepServer::Clock::time_point last_exchange_wall_{};
    LockstepServer::Clock::time_point pace_wall_{};
    std::uint64_t pace_time_usec_ = 0;
};

// The summary's line for the link: messages both ways, what was ignored, and
// what the lockstep did.
std::string link_report(const LockstepServer &server, const HilSession &session);

// The simulator's HEARTBEAT: a ground rover without an autopilot of its own.
Heartbeat simulator_heartbeat();

}  // namespace ugv_mavlink
