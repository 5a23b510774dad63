// mission_control.cpp - the ground station's phases.
#include "autopilot/mission_control.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>

#include "command_source.h"
#include "number_text.h"

namespace ugv_run {
namespace {

using namespace ugv_mavlink;

// Acts as the ground station for one mission: it waits for the autopilot, uploads the mission,
// sets the mode, arms and watches until the vehicle stands still. The caller runs poll with the
// simulated time; poll passes each received frame to handle, which stores the newest state, and
// then step_phase acts on it. phase_ orders the work and changes through enter, from handle for a
// MISSION_ACK and otherwise from step_phase. Failures leave through fail as CommandSourceEnded,
// while observations_ gathers what outcome sums up.
constexpr std::uint8_t kAutopilotInvalid = 8;   // MAV_AUTOPILOT_INVALID: not an autopilot (a ground station)
constexpr std::uint8_t kModeFlagArmed = 128;    // MAV_MODE_FLAG_SAFETY_ARMED
constexpr std::uint8_t kStateStandby = 3;       // MAV_STATE_STANDBY
constexpr std::uint32_t kPrearmCheck = 0x10000000;  // MAV_SYS_STATUS_PREARM_CHECK
constexpr std::uint16_t kPositionHorizontalAbsolute = 0x10;  // ESTIMATOR_POS_HORIZ_ABS / EKF_POS_HORIZ_ABS
constexpr std::uint16_t kConstantPositionMode = 0x80;
constexpr std::uint16_t kEkfUninitialised = 0x400;
constexpr std::uint8_t kMissionStateComplete = 5;  // MISSION_STATE_COMPLETE
constexpr std::uint8_t kMissionAccepted = 0;
constexpr std::uint8_t kMissionOperationCancelled = 15;
constexpr std::uint16_t kArduPilotAuto = 10;       // Rover mode AUTO
constexpr double kRetryS = 1.5;                    // MISSION_COUNT and command retries, simulated s
// One send and five repeats: the sixth MISSION_COUNT goes out 7.5 s after the first, and the
// failure comes when the next would be due, at 9 s.
constexpr int kCountRetries = 5;
// Counts the first attempt too: a third cancelled upload ends the run.
constexpr int kUploadAttempts = 3;
constexpr double kStreamRequestS = 5.0;            // message intervals asked again until ready
// PX4 switches to its hold (AUTO.LOITER) as its mission ends, and that
// HEARTBEAT may come before the completion is heard: a mode switched to while
// the mission runs is a failsafe only when the mission is not complete
// within this long of it, simulated s.
constexpr double kModeSwitchGraceS = 1.0;

const char *mission_result_name(std::uint8_t type) {
    static const char *const names[] = {"ACCEPTED", "ERROR", "UNSUPPORTED_FRAME", "UNSUPPORTED", "NO_SPACE",
                                        "INVALID", "INVALID_PARAM1", "INVALID_PARAM2", "INVALID_PARAM3",
                                        "INVALID_PARAM4", "INVALID_PARAM5_X", "INVALID_PARAM6_Y",
                                        "INVALID_PARAM7", "INVALID_SEQUENCE", "DENIED", "OPERATION_CANCELLED"};
    // The table is indexed by the result's number, 0 to 15, so its order must not change; larger
    // numbers give "unknown".
    return type < sizeof names / sizeof names[0] ? names[type] : "unknown";
}

std::string lower(std::string text) {
    // Goes through unsigned char because tolower is undefined for negative values, which bytes
    // above 127 can be in a plain char.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string seconds(double s) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", s);
    return text;
}

// A CSV field: quoted, quotes doubled.
std::string csv_text(const std::string &text) {
    std::string out = "\"";
    for (const char c : text) {
        // say "hi" becomes "say ""hi""", and commas or line breaks in a text stay inside its
        // field.
        out += c == '"' ? std::string("\"\"") : std::string(1, c);
    }
    return out + "\"";
}

}  // namespace

const char *phase_name(MissionPhase phase) {
    switch (phase) {
    case MissionPhase::connecting: return "waiting for the autopilot's HEARTBEAT";
    case MissionPhase::waiting_ready: return "waiting until ready to arm";
    case MissionPhase::uploading: return "uploading the mission";
    case MissionPhase::starting: return "starting the mission";
    case MissionPhase::running: return "running the mission";
    case MissionPhase::complete: return "mission complete, vehicle stopping";
    case MissionPhase::stopped: return "mission complete, vehicle stopped";
    }
    return "";
}

// route_ is built from the member mission_, since the parameter has been moved from by then. This
// needs mission_ to be declared before route_ in the class.
MissionControl::MissionControl(GroundStationLink link, Mission mission, const Origin &origin,
                               MissionControlSettings settings, const std::filesystem::path &messages_file)
    : link_(std::move(link)), mission_(std::move(mission)), route_(planned_route(mission_, origin)),
      settings_(settings) {
    observations_.autopilot = settings_.kind == AutopilotKind::px4 ? "px4" : "ardupilot";
    // A file that cannot be opened does not stop the run: the pointer stays null and each later
    // write tests it.
    messages_ = std::fopen(messages_file.c_str(), "w");
    if (messages_ != nullptr) {
        std::fputs("time_s,severity,text\n", messages_);
        std::fflush(messages_);
    }
    // The estimator's status as the autopilot reports it, beside its texts:
    // what a fault does to it. PX4's ESTIMATOR_STATUS gives test ratios,
    // ArduPilot's EKF_STATUS_REPORT variances (normalised the same way).
    estimator_ = std::fopen((messages_file.parent_path() / "estimator.csv").c_str(), "w");
    if (estimator_ != nullptr) {
        std::fputs("time_s,flags,velocity,position_horizontal,position_vertical,magnetometer,gps_fix,"
                   "gps_satellites\n",
                   estimator_);
    }

    // The items as sent: ArduPilot takes its home at seq 0 (a placeholder it
    // overwrites), so the mission's items start at seq 1 there.
    const int offset = settings_.kind == AutopilotKind::ardupilot ? 1 : 0;
    if (offset == 1) {
        MissionItemInt home;
        home.command = kCmdNavWaypoint;
        home.frame = kFrameGlobal;
        // The mission's own home if it has one, else the origin.
        const std::array<double, 3> place =
            mission_.home.value_or(std::array<double, 3>{origin.latitude_deg, origin.longitude_deg, origin.altitude_m});
        // Degrees times 1e7: 47.5 becomes 475,000,000. Even 180 degrees gives 1.8e9, which fits in
        // 32 bits.
        home.x = static_cast<std::int32_t>(std::lround(place[0] * 1e7));
        home.y = static_cast<std::int32_t>(std::lround(place[1] * 1e7));
        home.z = static_cast<float>(place[2]);
        home.autocontinue = 1;
        upload_.push_back(home);
        // point_of_seq_ grows in step with upload_: entry seq is the index of the route point that
        // the item stands for, or -1 when it has none, as here.
        point_of_seq_.push_back(-1);
    }
    std::size_t point = 0;
    for (const MissionItem &item : mission_.items) {
        MissionItemInt m;
        m.command = item.command;
        m.frame = item.frame;
        // Jump targets are sequence numbers, so they move with the items: target 2 is sent as 2 to
        // PX4 and as 3 to ArduPilot, where home takes seq 0.
        m.param1 = static_cast<float>(item.command == kCmdDoJump ? item.jump_target + offset : item.params[0]);
        m.param2 = static_cast<float>(item.params[1]);
        m.param3 = static_cast<float>(item.params[2]);
        // Parameters 1 to 4 are floats and pass a NaN on as it is; the integer positions below
        // cannot hold one.
        m.param4 = static_cast<float>(item.params[3]);
        // Positions in degE7; items without one carry zeros.
        m.x = std::isfinite(item.params[4]) ? static_cast<std::int32_t>(std::lround(item.params[4] * 1e7)) : 0;
        m.y = std::isfinite(item.params[5]) ? static_cast<std::int32_t>(std::lround(item.params[5] * 1e7)) : 0;
        m.z = std::isfinite(item.params[6]) ? static_cast<float>(item.params[6]) : 0.0f;
        m.autocontinue = item.autocontinue ? 1 : 0;
        upload_.push_back(m);
        // Points are numbered in the order of the items. outcome compares these numbers with
        // route_.points, so planned_route has to pick the same items for the count to be right.
        const bool on_route = has_position(item) && item.command != kCmdDoSetHome;
        point_of_seq_.push_back(on_route ? static_cast<int>(point++) : -1);
    }
    // Numbered last, when home is in place: an item's seq equals its index in upload_, which
    // send_item relies on.
    for (std::size_t seq = 0; seq < upload_.size(); ++seq) {
        upload_[seq].seq = static_cast<std::uint16_t>(seq);
        upload_[seq].target_system = settings_.target_system;
        upload_[seq].target_component = 1;
    }
}

MissionControl::~MissionControl() {
    if (messages_ != nullptr) {
        std::fclose(messages_);
    }
    if (estimator_ != nullptr) {
        std::fclose(estimator_);
    }
}

// Never returns, so callers need no code after it. The autopilot's last text is added because it
// often names the reason.
void MissionControl::fail(const std::string &message) const {
    std::string text = std::string(autopilot_name(settings_.kind)) + " " + message;
    if (!last_text_.empty()) {
        text += " (its last message: \"" + last_text_ + "\")";
    }
    throw CommandSourceEnded(text);
}

void MissionControl::send_command(std::uint16_t command, std::array<float, 7> params) {
    CommandLong c;
    c.command = command;
    c.param = params;
    c.target_system = settings_.target_system;
    c.target_component = 1;
    c.confirmation = confirmation_++;
    link_.send(c);
}

void MissionControl::record_estimator(double time_s, std::uint16_t flags, std::array<float, 4> ratios) {
    if (estimator_ == nullptr) {
        return;
    }
    std::string line;
    append_shortest(line, time_s);
    line += ',';
    append_shortest(line, flags);
    for (const float ratio : ratios) {
        line += ',';
        append_shortest(line, ratio);
    }
    line += ',';
    // The GPS columns repeat the latest GPS_RAW_INT, which may be older than the estimator values
    // in the same row.
    append_shortest(line, static_cast<unsigned>(gps_fix_));
    line += ',';
    append_shortest(line, static_cast<unsigned>(gps_satellites_));
    line += '\n';
    // Rows wait in the stream's buffer until it fills or the destructor closes the file, unlike
    // the texts, which are flushed one by one.
    std::fputs(line.c_str(), estimator_);
}

void MissionControl::set_parameter(const std::string &name, double value, std::uint8_t param_type) {
    ParamSet set;
    set.target_system = settings_.target_system;
    set.target_component = 1;
    // A name longer than the field is cut, and one that fills it exactly has no terminating zero,
    // as MAVLink allows.
    std::copy_n(name.begin(), std::min(name.size(), set.param_id.size()), set.param_id.begin());
    set.param_type = param_type;
    // PX4 expects an integer parameter's bits in the float field, ArduPilot the number converted
    // to float, hence the last argument.
    set.param_value = param_field_of(value, param_type, settings_.kind == AutopilotKind::px4);
    link_.send(set);
}

void MissionControl::request_streams() {
    const auto interval = [&](std::uint32_t id, double period_s) {
        // The interval goes out in microseconds: 0.5 s is sent as 500000.
        send_command(kMavCmdSetMessageInterval, {static_cast<float>(id), static_cast<float>(period_s * 1e6), 0, 0, 0, 0, 0});
    };
    interval(GlobalPositionInt::kId, settings_.estimate_interval_s);
    interval(SysStatus::kId, 0.5);
    interval(GpsRawInt::kId, 0.5);
    interval(HomePosition::kId, 1.0);
    interval(settings_.kind == AutopilotKind::px4 ? EstimatorStatus::kId : EkfStatusReport::kId, 0.5);
    interval(MissionCurrent::kId, 0.5);
}

void MissionControl::send_item(std::uint16_t seq) {
    // A request beyond the last item gets no answer.
    if (seq < upload_.size()) {
        link_.send(upload_[seq]);
    }
}

bool MissionControl::ready() const { return missing_for_ready().empty(); }

// The readiness predicates: PX4 standby with its pre-arm checks passed, the
// estimator using an absolute horizontal position, a 3-D fix and a home;
// ArduPilot the same but its pre-arm bit in all three masks (its
// system_status says nothing here) and its EKF neither in constant-position
// mode nor uninitialised.
std::string MissionControl::missing_for_ready() const {
    // An empty result means ready, and ready() tests just that. The same list goes into the
    // timeout message and outcome, so a new condition added here shows up in all three.
    std::vector<std::string> missing;
    if (settings_.kind == AutopilotKind::px4) {
        if (heartbeat_.system_status != kStateStandby) missing.push_back("standby");
        if ((sensors_health_ & kPrearmCheck) == 0) missing.push_back("pre-arm checks");
    } else if ((sensors_present_ & sensors_enabled_ & sensors_health_ & kPrearmCheck) == 0) {
        missing.push_back("pre-arm checks");
    }
    // PX4 (this build) sets the constant-position bit in ESTIMATOR_STATUS
    // while it uses GPS (flags 0x3BF once aligned); only ArduPilot's bit means
    // what its name says.
    const std::uint16_t bad =
        settings_.kind == AutopilotKind::ardupilot ? static_cast<std::uint16_t>(kConstantPositionMode | kEkfUninitialised) : 0;
    // Before the first estimator message the flags mean nothing, so the estimator counts as
    // missing.
    if (!estimator_seen_ || (estimator_flags_ & kPositionHorizontalAbsolute) == 0 || (estimator_flags_ & bad) != 0) {
        missing.push_back("estimator using GPS");
    }
    if (gps_fix_ < 3) missing.push_back("3-D GPS fix");
    if (!home_seen_) missing.push_back("home position");
    std::string text;
    for (const std::string &m : missing) {
        text += (text.empty() ? "" : ", ") + m;
    }
    return text;
}

bool MissionControl::in_mission_mode() const {
    return settings_.kind == AutopilotKind::px4 ? heartbeat_.custom_mode == px4_custom_mode(4, 4)
                                                : heartbeat_.custom_mode == kArduPilotAuto;
}

std::string MissionControl::mode_name(std::uint32_t custom_mode) const {
    if (settings_.kind == AutopilotKind::px4) {
        // The main mode is in bits 16 to 23 and the sub mode in bits 24 to 31: 0x04040000 gives 4
        // and 4, AUTO.MISSION, the value in_mission_mode waits for.
        const unsigned main = (custom_mode >> 16) & 0xFF, sub = (custom_mode >> 24) & 0xFF;
        static const char *const mains[] = {"", "MANUAL", "ALTCTL", "POSCTL", "AUTO", "ACRO", "OFFBOARD", "STABILIZED"};
        static const char *const autos[] = {"", "READY", "TAKEOFF", "LOITER (Hold)", "MISSION", "RTL", "LAND"};
        std::string name = main < 8 ? mains[main] : "mode " + std::to_string(main);
        if (main == 4) {
            // The temporary string lives until the end of the whole statement, so its pointer is
            // still valid when it is appended.
            name += std::string(".") + (sub < 7 ? autos[sub] : std::to_string(sub).c_str());
        }
        return name;
    }
    // Indexed by mode number; "2", "13" and "14" fill numbers without a name here, so that AUTO
    // stays at 10 and GUIDED at 15.
    static const char *const modes[] = {"MANUAL", "ACRO", "2", "STEERING", "HOLD", "LOITER", "FOLLOW", "SIMPLE",
                                        "DOCK", "CIRCLE", "AUTO", "RTL", "SMART_RTL", "13", "14", "GUIDED", "INITIALISING"};
    return custom_mode < 17 ? modes[custom_mode] : "mode " + std::to_string(custom_mode);
}

void MissionControl::record_text(int severity, const std::string &text, double time_s) {
    // Kept in memory even when the file could not be opened; last_text_ is what fail quotes.
    observations_.texts.push_back({time_s, severity, text});
    last_text_ = text;
    if (messages_ != nullptr) {
        char time[32];
        std::snprintf(time, sizeof time, "%.3f", time_s);  // the step's time, ms
        std::string line = time;
        line += ',';
        line += std::to_string(severity);
        line += ',';
        line += csv_text(text);
        line += '\n';
        std::fputs(line.c_str(), messages_);
        // Flushed for each text, so that the last ones are on disk even if the run is killed.
        std::fflush(messages_);
    }
    // Upper and lower case count alike. A text that also says "cleared" reports the end of a
    // failsafe and adds no entry.
    if (lower(text).find("failsafe") != std::string::npos && lower(text).find("cleared") == std::string::npos) {
        observations_.failsafes.push_back({time_s, text});
    }
}

// Texts of more than 50 characters come in chunks with the same id.
void MissionControl::handle_text(const StatusText &message, double time_s) {
    const std::string piece = text_of(message.text);
    // A chunk that fills its field has no zero at the end and more follows; a 120-character text
    // comes as 50, 50 and 20, and the third one ends it.
    const bool last_chunk = message.id == 0 || message.text.back() == '\0';
    if (message.id == 0) {
        record_text(message.severity, piece, time_s);
        return;
    }
    // A new id or a first chunk starts over, and an unfinished earlier text is dropped.
    if (message.id != text_id_ || message.chunk_seq == 0) {
        text_id_ = message.id;
        text_chunks_.clear();
        text_severity_ = message.severity;
    }
    // Spaces at the end of a chunk are kept, as they may separate two words cut apart here; only
    // the joined text is trimmed.
    text_chunks_ += std::string(message.text.data(), std::find(message.text.begin(), message.text.end(), '\0'));
    if (last_chunk) {
        std::string whole = text_chunks_;
        while (!whole.empty() && std::isspace(static_cast<unsigned char>(whole.back()))) {
            whole.pop_back();
        }
        record_text(text_severity_, whole, time_s);
        text_chunks_.clear();
        // With the id cleared, a later text that uses the same id starts afresh.
        text_id_ = 0;
    }
}

void MissionControl::handle(const Frame &frame, double time_s) {
    if (frame.system_id != settings_.target_system) {
        return;  // another vehicle (a PX4 of another run sending to the default port) or another ground station
    }
    const auto payload = std::span<const std::uint8_t>(frame.payload);
    switch (frame.message_id) {
    case Heartbeat::kId: {
        const Heartbeat h = decode_payload<Heartbeat>(payload);
        // Other components of the vehicle may send heartbeats too; taking theirs would overwrite
        // the mode and armed state that the phases depend on.
        if (h.autopilot == kAutopilotInvalid || frame.component_id != 1) {
            return;
        }
        // The old state has to be read before heartbeat_ is replaced, and heard_ keeps the first
        // heartbeat from being compared with nothing.
        const bool was_armed = heard_ && (heartbeat_.base_mode & kModeFlagArmed) != 0;
        const std::uint32_t previous_mode = heartbeat_.custom_mode;
        heartbeat_ = h;
        heard_ = true;
        last_heartbeat_s_ = time_s;
        // While the mission runs, a mode the autopilot chose itself or a
        // disarm is something it did to protect the vehicle.
        if (phase_ == MissionPhase::running) {
            // Only noted here: step_phase drops it if the mission proves complete, or records it
            // after the grace time. While one switch is pending, further ones do not replace it.
            if (h.custom_mode != previous_mode && !in_mission_mode() && !pending_switch_) {
                pending_switch_ = AutopilotObservations::Failsafe{time_s, "switched to " + mode_name(h.custom_mode) + " by itself"};
            }
            // A disarm gets no grace time and is recorded at once, but only in the running phase;
            // once the mission is complete it is expected.
            if (was_armed && (h.base_mode & kModeFlagArmed) == 0) {
                observations_.failsafes.push_back({time_s, "disarmed by itself"});
            }
        }
        break;
    }
    case SysStatus::kId: {
        const SysStatus s = decode_payload<SysStatus>(payload);
        sensors_present_ = s.onboard_control_sensors_present;
        sensors_enabled_ = s.onboard_control_sensors_enabled;
        sensors_health_ = s.onboard_control_sensors_health;
        break;
    }
    case EstimatorStatus::kId:
        // The other autopilot's estimator message is ignored, so flags with different meanings
        // never mix.
        if (settings_.kind == AutopilotKind::px4) {
            const EstimatorStatus e = decode_payload<EstimatorStatus>(payload);
            estimator_flags_ = e.flags;
            estimator_seen_ = true;
            record_estimator(time_s, e.flags, {e.vel_ratio, e.pos_horiz_ratio, e.pos_vert_ratio, e.mag_ratio});
        }
        break;
    case EkfStatusReport::kId:
        if (settings_.kind == AutopilotKind::ardupilot) {
            const EkfStatusReport e = decode_payload<EkfStatusReport>(payload);
            estimator_flags_ = e.flags;
            estimator_seen_ = true;
            record_estimator(time_s, e.flags,
                             {e.velocity_variance, e.pos_horiz_variance, e.pos_vert_variance, e.compass_variance});
        }
        break;
    case GpsRawInt::kId: {
        const GpsRawInt g = decode_payload<GpsRawInt>(payload);
        gps_fix_ = g.fix_type;
        gps_satellites_ = g.satellites_visible;
        break;
    }
    // The arrival alone shows that a home is set; its position is not needed.
    case HomePosition::kId: home_seen_ = true; break;
    case GlobalPositionInt::kId: {
        const GlobalPositionInt p = decode_payload<GlobalPositionInt>(payload);
        if (p.lat == 0 && p.lon == 0) {
            return;  // no estimate yet
        }
        // PX4's clock is the simulator's: its boot time is the simulated time.
        const double at = settings_.kind == AutopilotKind::px4 ? p.time_boot_ms * 1e-3 : time_s;
        observations_.estimates.push_back({at, p.lat * 1e-7, p.lon * 1e-7, p.alt * 1e-3});
        break;
    }
    case StatusText::kId: handle_text(decode_payload<StatusText>(payload), time_s); break;
    // Used only to explain a failed start: the phases advance on what the HEARTBEAT shows, not on
    // acknowledgements.
    case CommandAck::kId: last_ack_ = decode_payload<CommandAck>(payload); break;
    case MissionRequest::kId:
    case MissionRequestInt::kId: {
        // ArduPilot asks with MISSION_REQUEST, PX4 with MISSION_REQUEST_INT:
        // both get MISSION_ITEM_INT, for every request, repeated ones too.
        const MissionRequestInt r = frame.message_id == MissionRequest::kId
                                        ? [&] {
                                              const MissionRequest q = decode_payload<MissionRequest>(payload);
                                              MissionRequestInt i;
                                              i.seq = q.seq;
                                              i.mission_type = q.mission_type;
                                              return i;
                                          }()
                                        : decode_payload<MissionRequestInt>(payload);
        // Type 0 is the mission itself; requests for fences or rally points, and those outside an
        // upload, get no answer.
        if (phase_ == MissionPhase::uploading && r.mission_type == 0) {
            // Ends the repeats of MISSION_COUNT: from here on the autopilot sets the pace.
            requested_any_ = true;
            send_item(r.seq);
        }
        break;
    }
    case MissionAck::kId: {
        const MissionAck a = decode_payload<MissionAck>(payload);
        // A late or repeated acknowledgement must not send a mission that is already starting or
        // running back to an earlier phase.
        if (phase_ != MissionPhase::uploading || a.mission_type != 0) {
            break;
        }
        if (a.type == kMissionAccepted) {
            enter(MissionPhase::starting, time_s);
            // Due at once, so the first mode command goes out in this same poll instead of waiting
            // for the old MISSION_COUNT time.
            next_retry_s_ = time_s;
        } else if (a.type == kMissionOperationCancelled && upload_attempts_ < kUploadAttempts) {
            enter(MissionPhase::uploading, time_s);  // it timed out waiting: again
            count_sends_ = 0;
            next_retry_s_ = time_s;
        } else {
            fail("refused the mission: MAV_MISSION_" + std::string(mission_result_name(a.type)) + " (" +
                 std::to_string(a.type) + ")");
        }
        break;
    }
    case MissionCurrent::kId: current_ = decode_payload<MissionCurrent>(payload); break;
    case MissionItemReached::kId: {
        const int seq = decode_payload<MissionItemReached>(payload).seq;
        // PX4 repeats the last one about once a second: only changes count.
        if (seq != last_reached_seq_ && (phase_ == MissionPhase::running || phase_ == MissionPhase::complete)) {
            last_reached_seq_ = seq;
            // Home and items without a position map to -1 and add no point, though their seq is
            // still remembered for the completion test. On ArduPilot seq 1 is the first item, on
            // PX4 seq 0.
            if (seq >= 0 && static_cast<std::size_t>(seq) < point_of_seq_.size() && point_of_seq_[seq] >= 0) {
                observations_.reached.push_back({time_s, point_of_seq_[seq]});
            }
        }
        break;
    }
    default: break;
    }
}

void MissionControl::enter(MissionPhase phase, double time_s) {
    phase_ = phase;
    phase_since_s_ = time_s;
    if (phase == MissionPhase::uploading) {
        // Each entry counts as an attempt and forgets earlier requests, so a repeated upload
        // starts with MISSION_COUNT again.
        ++upload_attempts_;
        requested_any_ = false;
    }
}

bool MissionControl::poll(double time_s, double ground_speed_m_s, double yaw_rate_rad_s) {
    if (time_s >= next_heartbeat_s_) {
        link_.send(ground_station_heartbeat());
        // Due at the next whole second: after a send at 12.3 s the next is at 13.0 s. Seconds
        // skipped by a long step are not made up for.
        next_heartbeat_s_ = std::floor(time_s) + 1.0;
    }
    // All waiting frames are handled before the phase step, so its decisions rest on the newest
    // state.
    while (std::optional<Frame> frame = link_.poll()) {
        handle(*frame, time_s);
    }
    step_phase(time_s, ground_speed_m_s, yaw_rate_rad_s);
    return phase_ == MissionPhase::stopped;
}

void MissionControl::step_phase(double time_s, double ground_speed_m_s, double yaw_rate_rad_s) {
    const double in_phase = time_s - phase_since_s_;
    // Holds in every phase after the first HEARTBEAT. Until then the timeout of the connecting
    // phase stands in for it.
    if (heard_ && time_s - last_heartbeat_s_ > settings_.silence_s) {
        fail("sent no HEARTBEAT for " + seconds(time_s - last_heartbeat_s_) + " (" + phase_name(phase_) + ")");
    }
    switch (phase_) {
    case MissionPhase::connecting:
        if (heard_) {
            enter(MissionPhase::waiting_ready, time_s);
            next_request_s_ = time_s;
        } else if (time_s > settings_.ready_timeout_s) {
            fail("sent no HEARTBEAT on its ground-station link within " + seconds(settings_.ready_timeout_s));
        }
        break;
    case MissionPhase::waiting_ready:
        if (time_s >= next_request_s_) {
            request_streams();
            next_request_s_ = time_s + kStreamRequestS;
        }
        if (ready()) {
            enter(MissionPhase::uploading, time_s);
            count_sends_ = 0;
            // Makes the first MISSION_COUNT due at the next step.
            next_retry_s_ = time_s;
        } else if (time_s > settings_.ready_timeout_s) {
            fail("was not ready to arm within " + seconds(settings_.ready_timeout_s) + " of simulated time (missing: " +
                 missing_for_ready() + ")");
        }
        break;
    case MissionPhase::uploading:
        // MISSION_COUNT again while no item is asked for; then items only when asked.
        if (!requested_any_ && time_s >= next_retry_s_) {
            if (count_sends_ > kCountRetries) {
                fail("did not ask for the mission's items after " + std::to_string(count_sends_) + " MISSION_COUNT");
            }
            MissionCount count;
            count.count = static_cast<std::uint16_t>(upload_.size());
            count.target_system = settings_.target_system;
            count.target_component = 1;
            link_.send(count);
            ++count_sends_;
            next_retry_s_ = time_s + kRetryS;
        }
        // enter resets the start of the phase, so every upload attempt has the full time.
        if (in_phase > settings_.upload_timeout_s) {
            fail("did not accept the mission within " + seconds(settings_.upload_timeout_s));
        }
        break;
    case MissionPhase::starting: {
        // The mission mode first (PX4: AUTO.MISSION, main 4 sub 4; ArduPilot:
        // AUTO), then arming without force, each repeated until it shows in
        // the HEARTBEAT.
        const bool armed = (heartbeat_.base_mode & kModeFlagArmed) != 0;
        // Both must show at once. If the mode is lost before arming has taken effect, the code
        // below asks for it again first.
        if (in_mission_mode() && armed) {
            armed_by_us_ = true;
            observations_.mission_started_s = time_s;
            enter(MissionPhase::running, time_s);
            last_mode_ = heartbeat_.custom_mode;
            break;
        }
        if (time_s >= next_retry_s_) {
            if (!in_mission_mode()) {
                if (settings_.kind == AutopilotKind::px4) {
                    // The leading 1 says that a custom mode follows: main mode, then sub mode.
                    // ArduPilot takes its mode number alone.
                    send_command(kMavCmdDoSetMode, {1, 4, 4, 0, 0, 0, 0});
                } else {
                    send_command(kMavCmdDoSetMode, {1, kArduPilotAuto, 0, 0, 0, 0, 0});
                }
            } else {
                // The first parameter asks for arming; the second stays 0, so the autopilot's own
                // checks still apply.
                send_command(kMavCmdComponentArmDisarm, {1, 0, 0, 0, 0, 0, 0});
            }
            next_retry_s_ = time_s + 1.0;
        }
        if (in_phase > settings_.start_timeout_s) {
            std::string why = in_mission_mode() ? "refused to arm" : "did not switch to its mission mode";
            // The last acknowledgement may belong to an earlier command, so its number is printed
            // along with the result.
            if (last_ack_) {
                why += " (last COMMAND_ACK: command " + std::to_string(last_ack_->command) + ", result " +
                       std::to_string(last_ack_->result) + ")";
            }
            fail(why + " within " + seconds(settings_.start_timeout_s));
        }
        break;
    }
    case MissionPhase::running: {
        // Counts home where there is one: five items give 4 on PX4 and 5 on ArduPilot.
        const int last_seq = static_cast<int>(upload_.size()) - 1;
        const int total = static_cast<int>(mission_.items.size());
        // The total is compared with the mission's own items, without ArduPilot's home, so a state
        // that belongs to a mission of another length does not count.
        const bool state_complete = current_ && current_->mission_state == kMissionStateComplete &&
                                    current_->total == total;
        // Either sign is enough. It is tested before the pending switch: with a switch at 80.0 s,
        // completion heard at 80.6 s drops it, while none by 81.0 s makes it a failsafe.
        if (state_complete || last_reached_seq_ == last_seq) {
            pending_switch_.reset();  // the hold at the mission's end
            observations_.mission_complete_s = time_s;
            enter(MissionPhase::complete, time_s);
            stopped_since_s_ = -1.0;
        } else if (pending_switch_ && time_s - pending_switch_->time_s >= kModeSwitchGraceS) {
            // Recorded with the time of the switch, not of this decision, so the list may be
            // slightly out of time order.
            observations_.failsafes.push_back(*pending_switch_);
            pending_switch_.reset();
        }
        break;
    }
    case MissionPhase::complete:
        // Both speeds must stay low without a break for stopped_for_s; one faster step starts the
        // wait again. A negative stopped_since_s_ means that the vehicle is not standing.
        if (ground_speed_m_s < settings_.stopped_speed_m_s && std::fabs(yaw_rate_rad_s) < settings_.stopped_yaw_rate_rad_s) {
            if (stopped_since_s_ < 0.0) {
                stopped_since_s_ = time_s;
            } else if (time_s - stopped_since_s_ >= settings_.stopped_for_s) {
                enter(MissionPhase::stopped, time_s);
            }
        } else {
            stopped_since_s_ = -1.0;
        }
        break;
    // Nothing more to do, though the silence check above still runs if poll is called again.
    case MissionPhase::stopped: break;
    }
}

std::string MissionControl::outcome() const {
    const std::size_t points = route_.points.size();
    std::size_t reached = 0;
    {
        // A mission with jumps can reach a point several times; each is counted once, so the
        // result never exceeds the number of points.
        std::vector<bool> seen(points, false);
        for (const auto &r : observations_.reached) {
            if (r.point >= 0 && static_cast<std::size_t>(r.point) < points && !seen[r.point]) {
                seen[r.point] = true;
                ++reached;
            }
        }
    }
    std::string text;
    // A negative time means that the event has not happened.
    if (observations_.mission_complete_s >= 0.0) {
        text = "complete at " + seconds(observations_.mission_complete_s);
    } else if (observations_.mission_started_s >= 0.0) {
        text = "not complete (started at " + seconds(observations_.mission_started_s) + ")";
    } else {
        // Names the phase in which the run got stuck. The missing conditions are added only while
        // waiting for readiness, since later phases no longer depend on them.
        text = "not started (" + std::string(phase_name(phase_)) +
               (phase_ == MissionPhase::waiting_ready ? ", missing: " + missing_for_ready() : std::string()) + ")";
    }
    text += ", " + std::to_string(reached) + " of " + std::to_string(points) + " points reached";
    if (!observations_.failsafes.empty()) {
        // "First" is the first one recorded.
        text += ", " + std::to_string(observations_.failsafes.size()) + " failsafe" +
                (observations_.failsafes.size() == 1 ? "" : "s") + " (first: " + observations_.failsafes.front().what + ")";
    }
    return text;
}

}  // namespace ugv_run
