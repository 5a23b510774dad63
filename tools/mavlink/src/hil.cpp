// hil.cpp - record fields to message fields. The records already carry
// MAVLink's units (m/s^2, rad/s, gauss, hPa, m, degC; degE7, mm, cm, cm/s,
// cdeg), so most fields are copied; only the true state is converted.
#include "ugv_mavlink/hil.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace ugv_mavlink {
namespace {

constexpr std::uint8_t kMavTypeGroundRover = 10;
constexpr std::uint8_t kMavAutopilotInvalid = 8;
constexpr std::uint8_t kMavStateActive = 4;

// Nearest integer, limited to the range of T (NaN gives 0).
template <class T>
T saturate_round(double value) {
    if (std::isnan(value)) {
        return 0;
    }
    const double rounded = std::round(value);
    if (rounded <= static_cast<double>(std::numeric_limits<T>::min())) {
        return std::numeric_limits<T>::min();
    }
    if (rounded >= static_cast<double>(std::numeric_limits<T>::max())) {
        return std::numeric_limits<T>::max();
    }
    return static_cast<T>(rounded);
}

}  // namespace

HilSensor to_hil_sensor(const SensorRecord &r, std::uint64_t time_usec) {
    HilSensor m;
    m.time_usec = time_usec;
    m.xacc = r.accel_x;
    m.yacc = r.accel_y;
    m.zacc = r.accel_z;
    m.xgyro = r.gyro_x;
    m.ygyro = r.gyro_y;
    m.zgyro = r.gyro_z;
    m.xmag = r.mag_x;
    m.ymag = r.mag_y;
    m.zmag = r.mag_z;
    m.abs_pressure = r.abs_pressure_hpa;
    m.diff_pressure = r.diff_pressure_hpa;
    m.pressure_alt = r.pressure_altitude_m;
    m.temperature = r.temperature_c;
    // The record's mask has the same thirteen bits in the same field order
    // (xacc = bit 0 .. temperature = bit 12).
    m.fields_updated = r.fields_updated;
    return m;
}

HilGps to_hil_gps(const GpsRecord &r, std::uint64_t time_usec) {
    HilGps m;
    m.time_usec = time_usec;
    m.lat = r.latitude_e7;
    m.lon = r.longitude_e7;
    m.alt = r.altitude_mm;
    m.eph = r.eph_cm;
    m.epv = r.epv_cm;
    m.vel = r.ground_speed_cm_s;
    m.vn = r.velocity_north_cm_s;
    m.ve = r.velocity_east_cm_s;
    m.vd = r.velocity_down_cm_s;
    // The record's course may round up to 36000; MAVLink's range ends at 35999.
    m.cog = r.course_cdeg >= 36000 ? static_cast<std::uint16_t>(r.course_cdeg - 36000) : r.course_cdeg;
    m.fix_type = r.fix_type;
    m.satellites_visible = r.satellites_visible;
    return m;
}

HilStateQuaternion to_hil_state(const DisplayRecord &r, const GeodeticPosition &position, std::uint64_t time_usec) {
    HilStateQuaternion m;
    m.time_usec = time_usec;
    for (int i = 0; i < 4; ++i) {
        m.attitude_quaternion[static_cast<std::size_t>(i)] = r.quaternion[i];
    }
    m.rollspeed = r.roll_rate;
    m.pitchspeed = r.pitch_rate;
    m.yawspeed = r.yaw_rate;
    m.lat = saturate_round<std::int32_t>(position.latitude_deg * 1e7);
    m.lon = saturate_round<std::int32_t>(position.longitude_deg * 1e7);
    m.alt = saturate_round<std::int32_t>(position.altitude_m * 1000.0);
    const double vn = r.velocity_north, ve = r.velocity_east, vd = r.velocity_down;
    m.vx = saturate_round<std::int16_t>(vn * 100.0);
    m.vy = saturate_round<std::int16_t>(ve * 100.0);
    m.vz = saturate_round<std::int16_t>(vd * 100.0);
    // No wind in this model: the air-relative speed is the speed over ground.
    const double speed = std::sqrt(vn * vn + ve * ve + vd * vd);
    m.ind_airspeed = saturate_round<std::uint16_t>(speed * 100.0);
    m.true_airspeed = m.ind_airspeed;
    // Body-velocity derivative, body axes, in thousandths of standard gravity.
    m.xacc = saturate_round<std::int16_t>(r.body_accel_x / kStandardGravity * 1000.0);
    m.yacc = saturate_round<std::int16_t>(r.body_accel_y / kStandardGravity * 1000.0);
    m.zacc = saturate_round<std::int16_t>(r.body_accel_z / kStandardGravity * 1000.0);
    return m;
}

std::array<double, UGV_PWM_INPUT_COUNT> to_commands(const HilActuatorControls &message) {
    std::array<double, UGV_PWM_INPUT_COUNT> commands{};
    for (std::size_t i = 0; i < commands.size(); ++i) {
        const float c = message.controls[i];
        commands[i] = std::isfinite(c) ? static_cast<double>(c) : 0.0;
    }
    return commands;
}

bool due_at_rate(long step, double rate_hz) {
    if (!(rate_hz > 0.0) || step < 1) {
        return false;
    }
    if (rate_hz >= 1000.0) {
        return true;
    }
    // Periods counted in whole multiples from the reset, so no drift.
    const double per_step = rate_hz * UGV_STEP_SIZE_S;
    return std::floor(static_cast<double>(step) * per_step) > std::floor(static_cast<double>(step - 1) * per_step);
}

Heartbeat simulator_heartbeat() {
    Heartbeat h;
    h.type = kMavTypeGroundRover;
    h.autopilot = kMavAutopilotInvalid;
    h.system_status = kMavStateActive;
    return h;
}

std::uint32_t fields_sampled_at(long step) {
    std::uint32_t fields = 0;
    if ((step - 1) % 4 == 0) {
        fields |= kInertialFields;
    }
    if ((step - 1) % 10 == 0) {
        fields |= kAirDataFields;
    }
    return fields;
}

namespace {

constexpr std::uint8_t kMavModeFlagSafetyArmed = 128;
constexpr std::uint64_t kStepUs = 1000;

// A MAV_CMD_SET_MESSAGE_INTERVAL interval (us; -1 stop, 0 the default) as a rate.
double rate_of_interval(float interval_us, double default_hz) {
    if (interval_us == 0.0f) {
        return default_hz;
    }
    if (interval_us < 0.0f) {
        return 0.0;
    }
    return 1e6 / static_cast<double>(interval_us);
}

using Clock = LockstepServer::Clock;

// `seconds` of wall clock as the clock's duration, limited to what a time
// point can still add (about 30 years): a pace of 1e-20 times real time waits
// "for ever" instead of overflowing.
Clock::duration saturated_duration(double seconds) {
    constexpr double kLongest = 1e9;
    if (!(seconds > 0.0)) {
        return Clock::duration::zero();
    }
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::min(seconds, kLongest)));
}

// Whole steps nearest to `us` (record times may fall 1 us short of the step).
std::uint64_t steps_of(std::uint64_t us) { return us / kStepUs + (us % kStepUs >= kStepUs / 2 ? 1 : 0); }

}  // namespace

HilSession::HilSession(LockstepServer &server, HilRates rates, LockstepSettings lockstep)
    : server_(server), defaults_(rates), rates_(rates), lockstep_(lockstep) {
    if (lockstep.control_period_s > 0.0) {
        // Whole steps, at least one.
        const double steps = std::round(std::min(lockstep.control_period_s, 1e9) * 1e3);
        set_period_steps_ = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(steps));
    }
}

std::uint64_t HilSession::period_steps() const {
    return set_period_steps_ != 0 ? set_period_steps_ : window_period_steps_;
}

std::uint64_t HilSession::age_steps(std::uint64_t time_usec) const {
    // Taken controls never answer sensors newer than the newest sent.
    return steps_of(time_usec - std::min(controls_time_usec_, time_usec));
}

bool HilSession::answer_due(std::uint64_t time_usec) const {
    const std::uint64_t period = period_steps();
    return age_steps(time_usec) >= (period != 0 ? period : kUnknownPeriodSteps);
}

void HilSession::take_controls(const HilActuatorControls &message) {
    // Unstamped controls answer the newest sensors sent before they came.
    const std::uint64_t time_usec = message.time_usec != 0 ? message.time_usec : sent_time_usec_;
    if (time_usec > sent_time_usec_ || (taken_controls_ > 0 && time_usec < controls_time_usec_)) {
        ++counters_.refused_controls;  // an answer to sensors never sent, or older than one already taken
        return;
    }
    // The spacing in the autopilot's time, within one locked phase.
    if (driving_ && time_usec > controls_time_usec_) {
        const std::uint64_t spacing_us = time_usec - controls_time_usec_;
        counters_.longest_spacing_us = std::max(counters_.longest_spacing_us, spacing_us);
        spacing_steps_[spacings_ % kSpacingWindow] = std::max<std::uint64_t>(1, steps_of(spacing_us));
        ++spacings_;
        window_period_steps_ = *std::max_element(
            spacing_steps_.begin(), spacing_steps_.begin() + static_cast<std::ptrdiff_t>(std::min(spacings_, kSpacingWindow)));
    }
    controls_time_usec_ = time_usec;
    controls_ = message;
    ++taken_controls_;
    silent_wait_s_ = 0.0;
    stalls_in_a_row_ = 0;
    const bool armed = (message.mode & kMavModeFlagSafetyArmed) != 0;
    reports_arming_ = reports_arming_ || armed;
    if (reports_arming_ && !armed) {
        if (driving_) {
            ++counters_.disarms;
        }
        driving_ = false;  // disarmed: no more controls until it arms again
    } else {
        driving_ = true;
    }
}

void HilSession::answer_command(const Frame &frame) {
    const CommandLong command = decode_payload<CommandLong>(frame.payload);
    if (command.target_system != 0 && command.target_system != server_.system_id()) {
        return;  // for another system
    }
    ++counters_.commands;
    CommandAck ack;
    ack.command = command.command;
    ack.target_system = frame.system_id;
    ack.target_component = frame.component_id;
    ack.result = kMavResultUnsupported;
    if (command.command == kMavCmdSetMessageInterval) {
        // A message id as a float; anything else (NaN, negative, huge) names no message.
        const float id_value = command.param[0];
        const std::uint32_t id = id_value >= 0.0f && id_value < 16777216.0f ? static_cast<std::uint32_t>(id_value)
                                                                             : 0xFFFFFFFFu;
        double *rate = nullptr, fallback = 0.0;
        if (id == HilGps::kId) {
            rate = &rates_.gps_hz;
            fallback = defaults_.gps_hz;
        } else if (id == HilStateQuaternion::kId) {
            rate = &rates_.state_hz;
            fallback = defaults_.state_hz;
        } else if (id == Heartbeat::kId) {
            rate = &rates_.heartbeat_hz;
            fallback = defaults_.heartbeat_hz;
        }
        // HIL_SENSOR keeps the lockstep (every step); other messages are not sent.
        if (rate != nullptr && std::isfinite(command.param[1])) {
            *rate = rate_of_interval(command.param[1], fallback);
            ack.result = kMavResultAccepted;
            ++counters_.interval_changes;
        } else {
            ack.result = kMavResultDenied;
        }
    }
    server_.send(ack);
}

void HilSession::handle(const Frame &frame) {
    switch (frame.message_id) {
    case HilActuatorControls::kId:
        server_.count_controls();
        take_controls(decode_payload<HilActuatorControls>(frame.payload));
        break;
    case Heartbeat::kId:
        server_.count_heartbeat();
        break;
    case CommandLong::kId:
        server_.count_other();
        answer_command(frame);
        break;
    default:
        server_.count_other();
        break;
    }
}

void HilSession::pace(std::uint64_t time_usec) {
    if (!pacing_) {
        pacing_ = true;
        pace_wall_ = Clock::now();
        pace_time_usec_ = time_usec;
    }
    const double seconds = static_cast<double>(time_usec - pace_time_usec_) * 1e-6 / lockstep_.idle_speed;
    const auto until = pace_wall_ + saturated_duration(seconds);
    // Controls end the pacing: the first ones lock, the second ones give the period.
    const std::uint64_t taken_before = taken_controls_;
    while (taken_controls_ == taken_before) {
        std::optional<Frame> frame = server_.receive_frame_until(until, "the autopilot's messages");
        if (!frame) {
            return;
        }
        handle(*frame);
    }
}

double HilSession::age_bound_s() const {
    const std::uint64_t period = period_steps();
    if (period == 0) {
        return 0.0;  // not known yet: the wait for kUnknownPeriodSteps bounds the age
    }
    if (lockstep_.max_control_age_s > 0.0) {
        return lockstep_.max_control_age_s;
    }
    if (set_period_steps_ == 0 && spacings_ < kSpacingsBeforeAgeBound) {
        return 0.0;  // the period is still being learned: stalls, not age, show a late answer
    }
    return static_cast<double>(kDefaultAgePeriods * period) * 1e-3;
}

bool HilSession::past_age_bound(std::uint64_t time_usec) const {
    const double bound_s = age_bound_s();
    const std::uint64_t age_us = time_usec - std::min(controls_time_usec_, time_usec);
    return bound_s > 0.0 && static_cast<double>(age_us) * 1e-6 > bound_s + 1e-9;
}

double HilSession::patience_s(std::uint64_t time_usec) const {
    // Short only while a stall keeps the controls within two periods (an
    // answer that needs a sensor or a few more): beyond, or when a stall now
    // would end the link (the step's controls are past the bound), the
    // autopilot is slow, not waiting, and gets as long as ever.
    if (!(lockstep_.first_patience_s > 0.0) || age_steps(time_usec) >= 2 * period_steps() ||
        past_age_bound(time_usec)) {
        return lockstep_.patience_s;
    }
    const auto answered = answer_wait_s_.begin() + static_cast<std::ptrdiff_t>(std::min(answered_waits_, kAnswerWindow));
    const double longest_answer_s = answered_waits_ > 0 ? *std::max_element(answer_wait_s_.begin(), answered) : 0.0;
    const double first = std::max(lockstep_.first_patience_s, kAnswerMargin * longest_answer_s);
    // Doubling with each stall in a row; the shift stops long before it could overflow.
    const double doubled = first * static_cast<double>(std::uint64_t{1} << std::min<std::uint64_t>(stalls_in_a_row_, 40));
    return std::min(lockstep_.patience_s, doubled);
}

void HilSession::wait_for_answer(std::uint64_t time_usec) {
    ++counters_.waits;
    const auto start = Clock::now();
    const std::uint64_t refused_before = counters_.refused_controls;
    const auto patience = start + saturated_duration(patience_s(time_usec));
    // The timeout bounds the time waited since the newest controls (a run
    // held between steps, by a paused live view say, does not count); taken
    // controls that are still too old restart it, and the patience ends the wait.
    std::uint64_t taken = taken_controls_;
    const std::uint64_t taken_before = taken;
    auto silent_since = start - saturated_duration(silent_wait_s_);
    while (driving_ && answer_due(time_usec)) {
        // Checked whatever arrives: a peer that sends anything but answers
        // cannot hold the wait.
        const auto now = Clock::now();
        if (taken_controls_ != taken) {
            taken = taken_controls_;
            silent_since = now;
        }
        const auto give_up = silent_since + saturated_duration(server_.timeout_s());
        if (now >= give_up) {
            char text[200];
            const std::uint64_t refused = counters_.refused_controls - refused_before;
            std::snprintf(text, sizeof text, "the autopilot sent no HIL_ACTUATOR_CONTROLS within %g s%s",
                          server_.timeout_s(),
                          refused > 0 ? " (only controls with time stamps out of range, refused)" : "");
            throw LinkError(LinkError::Kind::timeout, text);
        }
        if (now >= patience) {
            // It evidently needs newer sensors than its period says: run the
            // step with the held controls (the period stays).
            ++counters_.stalls;
            if (taken_controls_ == taken_before) {
                ++stalls_in_a_row_;  // with no controls at all since the newest
            }
            break;
        }
        if (std::optional<Frame> frame =
                server_.receive_frame_until(std::min(patience, give_up), "HIL_ACTUATOR_CONTROLS")) {
            handle(*frame);
        }
    }
    const auto end = Clock::now();
    const double waited_s = std::chrono::duration<double>(end - start).count();
    counters_.wait_s += waited_s;
    if (!answer_due(time_usec)) {
        answer_wait_s_[answered_waits_ % kAnswerWindow] = waited_s;
        ++answered_waits_;
    }
    if (taken_controls_ != taken) {
        silent_since = end;
    }
    silent_wait_s_ = std::chrono::duration<double>(end - silent_since).count();
}

void HilSession::check_age(std::uint64_t time_usec) {
    const std::uint64_t period = period_steps();
    if (period == 0) {
        return;  // not known yet: the wait for kUnknownPeriodSteps bounds the age
    }
    counters_.shortest_period_steps =
        counters_.shortest_period_steps == 0 ? period : std::min(counters_.shortest_period_steps, period);
    counters_.longest_period_steps = std::max(counters_.longest_period_steps, period);
    const std::uint64_t age_us = time_usec - std::min(controls_time_usec_, time_usec);
    counters_.oldest_controls_us = std::max(counters_.oldest_controls_us, age_us);
    if (!past_age_bound(time_usec)) {
        return;
    }
    const double bound_s = age_bound_s();
    char text[320];
    const std::uint64_t silent_us = stalls_in_a_row_ * kStepUs;
    if (stalls_in_a_row_ > 0 && static_cast<double>(age_us - std::min(age_us, silent_us)) * 1e-6 <= bound_s + 1e-9) {
        // Crossed by the steps that ran on while the autopilot sent nothing
        // (without them the controls were within the bound).
        std::snprintf(text, sizeof text,
                      "the autopilot sent no HIL_ACTUATOR_CONTROLS for %.2f s: %llu steps ran on with the held "
                      "controls, which now answer sensors %.0f ms old, more than the bound of %g ms (control "
                      "period %llu ms)",
                      silent_wait_s_, static_cast<unsigned long long>(stalls_in_a_row_),
                      static_cast<double>(age_us) * 1e-3, bound_s * 1e3, static_cast<unsigned long long>(period));
        throw LinkError(LinkError::Kind::timeout, text);
    }
    std::snprintf(text, sizeof text,
                  "the link degraded: the controls in use answer sensors %.0f ms old, more than the bound of "
                  "%g ms (control period %llu ms; %llu stalls)",
                  static_cast<double>(age_us) * 1e-3, bound_s * 1e3, static_cast<unsigned long long>(period),
                  static_cast<unsigned long long>(counters_.stalls));
    throw LinkError(LinkError::Kind::degraded, text);
}

const HilActuatorControls &HilSession::exchange(long step, const SensorRecord &sensors, const GpsRecord &gps,
                                                const DisplayRecord &display, const GeodeticPosition &position,
                                                const HilDelivery &delivery) {
    const std::uint64_t time_usec = clock_.unwrap(sensors.timestamp_us);
    const auto now = Clock::now();
    if (driving_ && step > 1) {
        counters_.locked_wall_s += std::chrono::duration<double>(now - last_exchange_wall_).count();
    }
    last_exchange_wall_ = now;
    // Paced: free steps, and locked ones until the period is known.
    if ((!driving_ || period_steps() == 0) && lockstep_.idle_speed > 0.0) {
        pace(time_usec);
    } else {
        pacing_ = false;
    }
    HilSensor sensor = to_hil_sensor(sensors, time_usec);
    sensor.fields_updated &= delivery.sensors_withheld
                                 ? 0U
                                 : fields_sampled_at(delivery.sensor_sample_step > 0 ? delivery.sensor_sample_step : step);
    server_.queue(sensor);
    sent_time_usec_ = time_usec;
    ++sensor_messages_;
    if (due_at_rate(step, rates_.gps_hz) && !delivery.gps_withheld) {
        server_.queue(to_hil_gps(gps, time_usec));
        ++gps_messages_;
    }
    if (due_at_rate(step, rates_.state_hz)) {
        server_.queue(to_hil_state(display, position, time_usec));
        ++state_messages_;
    }
    if (step == 1 || due_at_rate(step, rates_.heartbeat_hz)) {
        server_.queue(simulator_heartbeat());
    }
    // Held while the autopilot cannot answer before it has these sensors: a
    // wait is not due yet, and the held steps stay within one period. What
    // the autopilot sent meanwhile is read after the write.
    const bool hold = lockstep_.batch_steps && driving_ && period_steps() != 0 && !answer_due(time_usec) &&
                      ++held_steps_ < period_steps();
    if (!hold) {
        server_.flush();
        held_steps_ = 0;
        while (std::optional<Frame> frame = server_.poll_frame()) {
            handle(*frame);
        }
    }
    if (driving_) {
        if (answer_due(time_usec)) {
            wait_for_answer(time_usec);
        }
        if (driving_) {
            check_age(time_usec);
        }
    }
    ++(driving_ ? counters_.locked_steps : counters_.free_steps);
    return controls_;
}

std::string link_report(const LockstepServer &server, const HilSession &session) {
    const ParserStats &p = server.parser_stats();
    const LinkCounters &c = server.counters();
    const LockstepCounters &l = session.lockstep_counters();
    const auto ull = [](std::uint64_t v) { return static_cast<unsigned long long>(v); };
    char period[96];
    if (l.longest_period_steps == 0) {
        std::snprintf(period, sizeof period, "control period not known");
    } else if (session.lockstep_settings().control_period_s > 0.0) {
        std::snprintf(period, sizeof period, "control period %llu ms, set", ull(l.longest_period_steps));
    } else {
        std::snprintf(period, sizeof period, "control period %llu ms (%llu to %llu ms; longest spacing %.0f ms)",
                      ull(static_cast<std::uint64_t>(std::llround(session.control_period_s() * 1e3))),
                      ull(l.shortest_period_steps), ull(l.longest_period_steps),
                      static_cast<double>(l.longest_spacing_us) * 1e-3);
    }
    char text[1280];
    std::snprintf(text, sizeof text,
                  "sent %llu HIL_SENSOR, %llu HIL_GPS, %llu HIL_STATE_QUATERNION; received %llu "
                  "HIL_ACTUATOR_CONTROLS (%llu refused for their time stamps), %llu commands (%llu message "
                  "intervals set); ignored %llu bad checksums, %llu unknown messages, %llu garbage bytes; lockstep: "
                  "%llu steps locked to the autopilot's answer (%s, %llu waits, %.2f s waited, %llu stalls, oldest "
                  "controls used %.0f ms; %.1f x real time), %llu steps free while it sent no controls (%llu "
                  "disarms)",
                  ull(session.sensor_messages()), ull(session.gps_messages()), ull(session.state_messages()),
                  ull(c.received_controls), ull(l.refused_controls), ull(l.commands), ull(l.interval_changes),
                  ull(p.crc_errors), ull(p.unknown_messages + p.unsupported), ull(p.garbage_bytes),
                  ull(l.locked_steps), period, ull(l.waits), l.wait_s, ull(l.stalls),
                  static_cast<double>(l.oldest_controls_us) * 1e-3,
                  l.locked_wall_s > 0.0 ? static_cast<double>(l.locked_steps) * 1e-3 / l.locked_wall_s : 0.0,
                  ull(l.free_steps), ull(l.disarms));
    return text;
}

}  // namespace ugv_mavlink
