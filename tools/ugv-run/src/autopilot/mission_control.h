// mission_control.h - ugv-run as the autopilot's ground station: waits until
// the autopilot is ready to arm, uploads the mission, arms, starts it and
// follows it to its end, on the simulator's clock.
//
// poll() runs once per step with the simulated time and never blocks: it
// sends what is due (the ground station's HEARTBEAT once per simulated
// second, retries) and handles every frame that has arrived. Everything the
// autopilot times runs on the simulated clock too (both SITL builds take
// their time from the simulator), so all waits here are in simulated seconds.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "mission/autopilot_observations.h"
#include "mission/mission_file.h"
#include "ugv_mavlink/ground_station.h"

namespace ugv_run {

struct MissionControlSettings {
    AutopilotKind kind = AutopilotKind::px4;
    std::uint8_t target_system = 1;   // PX4: instance + 1; ArduPilot: 1
    double ready_timeout_s = 240.0;   // from the start until ready to arm (ArduPilot's EKF takes about 42 s)
    double upload_timeout_s = 30.0;
    double start_timeout_s = 60.0;    // mode and arming accepted
    double silence_s = 10.0;          // no HEARTBEAT from the autopilot for this long ends the run
    double stopped_speed_m_s = 0.05;  // after the mission: the vehicle counts as stopped below this speed
    double stopped_yaw_rate_rad_s = 0.02;
    double stopped_for_s = 1.0;       // ... held this long
    double estimate_interval_s = 0.1; // GLOBAL_POSITION_INT asked at this interval
};

enum class MissionPhase { connecting, waiting_ready, uploading, starting, running, complete, stopped };
const char *phase_name(MissionPhase phase);

class MissionControl {
public:
    // `messages_file`: the autopilot's texts as CSV (time_s, severity, text),
    // written as they come.
    MissionControl(ugv_mavlink::GroundStationLink link, Mission mission, const Origin &origin,
                   MissionControlSettings settings, const std::filesystem::path &messages_file);
    ~MissionControl();
    MissionControl(const MissionControl &) = delete;
    MissionControl &operator=(const MissionControl &) = delete;

    // One step at simulated time `time_s` with the vehicle's true ground speed
    // and yaw rate. Returns true once the mission is complete and the vehicle
    // has stopped. Throws CommandSourceEnded when the autopilot fails the
    // mission's set-up (not ready in time, the mission refused, arming
    // refused) or falls silent, and ugv_mavlink::LinkError from the link.
    bool poll(double time_s, double ground_speed_m_s, double yaw_rate_rad_s);

    MissionPhase phase() const { return phase_; }
    const AutopilotObservations &observations() const { return observations_; }
    const PlannedRoute &route() const { return route_; }
    // Whether the autopilot has accepted the upload (MISSION_ACK accepted).
    bool mission_accepted() const { return phase_ >= MissionPhase::starting; }
    const Mission &mission() const { return mission_; }
    // Items sent to the autopilot (ArduPilot's home placeholder included).
    std::size_t upload_count() const { return upload_.size(); }
    // One phrase: how far the mission got.
    std::string outcome() const;
    const ugv_mavlink::GroundStationLink &link() const { return link_; }
    // Sets one of the autopilot's parameters (PARAM_SET, the value encoded
    // for its kind: ArduPilot takes it as a float).
    void set_parameter(const std::string &name, double value, std::uint8_t param_type);

private:
    void handle(const ugv_mavlink::Frame &frame, double time_s);
    void handle_text(const ugv_mavlink::StatusText &text, double time_s);
    void record_text(int severity, const std::string &text, double time_s);
    void request_streams();
    void send_command(std::uint16_t command, std::array<float, 7> params);
    void record_estimator(double time_s, std::uint16_t flags, std::array<float, 4> ratios);
    void send_item(std::uint16_t seq);
    bool ready() const;
    std::string missing_for_ready() const;
    [[noreturn]] void fail(const std::string &message) const;
    void step_phase(double time_s, double ground_speed_m_s, double yaw_rate_rad_s);
    bool in_mission_mode() const;
    std::string mode_name(std::uint32_t custom_mode) const;
    void enter(MissionPhase phase, double time_s);

    ugv_mavlink::GroundStationLink link_;
    Mission mission_;
    PlannedRoute route_;
    MissionControlSettings settings_;
    std::FILE *messages_ = nullptr;
    std::FILE *estimator_ = nullptr;  // estimator.csv beside the messages
    std::vector<ugv_mavlink::MissionItemInt> upload_;  // by seq
    std::vector<int> point_of_seq_;                     // index into route_.points, -1: none
    AutopilotObservations observations_;

    MissionPhase phase_ = MissionPhase::connecting;
    double phase_since_s_ = 0.0;
    double next_heartbeat_s_ = 0.0;
    double next_request_s_ = 0.0;
    double next_retry_s_ = 0.0;
    double last_heartbeat_s_ = 0.0;
    double stopped_since_s_ = -1.0;
    int count_sends_ = 0;
    int upload_attempts_ = 0;
    bool requested_any_ = false;
    std::uint8_t confirmation_ = 0;

    // What the autopilot said last.
    bool heard_ = false;
    ugv_mavlink::Heartbeat heartbeat_{};
    std::uint32_t sensors_present_ = 0, sensors_enabled_ = 0, sensors_health_ = 0;
    std::uint16_t estimator_flags_ = 0;
    bool estimator_seen_ = false;
    std::uint8_t gps_fix_ = 0;
    std::uint8_t gps_satellites_ = 0;
    bool home_seen_ = false;
    std::optional<ugv_mavlink::MissionCurrent> current_;
    int last_reached_seq_ = -1;
    std::optional<ugv_mavlink::CommandAck> last_ack_;
    std::string last_text_;
    std::uint16_t text_id_ = 0;
    std::string text_chunks_;
    int text_severity_ = 6;
    bool armed_by_us_ = false;
    std::uint32_t last_mode_ = 0;
    bool failsafe_mode_reported_ = false;
    // A mode switched to by itself while the mission runs, until the grace
    // after it tells a failsafe from the hold at the mission's end.
    std::optional<AutopilotObservations::Failsafe> pending_switch_;
};

}  // namespace ugv_run
