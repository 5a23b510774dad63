// The lockstep server against scripted autopilots on the loopback interface:
// good exchanges through noise, and every way a peer can fail.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cerrno>
#include <chrono>
#include <functional>
#include <random>
#include <thread>

#include "ugv_mavlink/hil.h"

namespace {

using namespace ugv_mavlink;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// A blocking client socket to the server on 127.0.0.1.
class Client {
public:
    explicit Client(std::uint16_t port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
        const timeval slice{0, 100000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice);
    }
    ~Client() { close(); }
    bool connected() const { return connected_; }
    bool send(const Bytes &bytes) { return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) >= 0; }
    template <class M>
    void send_message(const M &m) { send(encode_message(m, seq_++, 1, 1)); }
    // Reads frames until one of `id` arrives (or the server closes, or `stop` is set).
    std::optional<Frame> receive(std::uint32_t id, const std::atomic<bool> *stop = nullptr) {
        for (;;) {
            while (std::optional<Frame> frame = parser_.next()) {
                if (frame->message_id == id) {
                    return frame;
                }
            }
            std::uint8_t chunk[4096];
            const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                if (stop != nullptr && stop->load()) {
                    return std::nullopt;
                }
                continue;  // the receive timeout: look at `stop` again
            }
            if (n <= 0) {
                return std::nullopt;
            }
            parser_.feed(std::span<const std::uint8_t>(chunk, static_cast<std::size_t>(n)));
        }
    }
    void close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

private:
    int fd_ = -1;
    bool connected_ = false;
    std::uint8_t seq_ = 0;
    FrameParser parser_;
};

LinkOptions quick_options(double timeout_s = 0.3) {
    LinkOptions options;
    options.port = 0;
    options.timeout_s = timeout_s;
    return options;
}

HilActuatorControls controls_with(float first, std::uint64_t time_usec = 0) {
    HilActuatorControls m;
    m.controls[0] = first;
    m.time_usec = time_usec;
    return m;
}

SensorRecord sensors_at(long step) {
    SensorRecord s{};
    s.timestamp_us = static_cast<std::uint32_t>(step * 1000);
    s.fields_updated = 8191;
    return s;
}

// Runs `steps` lockstep exchanges with zero records; returns the controls of
// every exchange, or throws the server's LinkError.
std::vector<HilActuatorControls> run_exchanges(LockstepServer &server, int steps, LockstepSettings settings = {}) {
    server.wait_for_autopilot();
    HilSession session(server, HilRates{}, settings);
    std::vector<HilActuatorControls> answers;
    for (int k = 1; k <= steps; ++k) {
        answers.push_back(session.exchange(k, sensors_at(k), GpsRecord{}, DisplayRecord{}, GeodeticPosition{}));
    }
    return answers;
}

// Keeps a scripted autopilot connected until the test has run its exchanges
// (a peer that closes early ends the link).
void stay_until(Client &client, const std::atomic<bool> &done) {
    while (client.receive(Heartbeat::kId, &done)) {
    }
}

// Sends `bytes` again and again for `how_long` (or until the server closes).
void send_for(Client &client, const Bytes &bytes, std::chrono::milliseconds how_long) {
    const auto until = std::chrono::steady_clock::now() + how_long;
    while (std::chrono::steady_clock::now() < until && client.send(bytes)) {
        std::this_thread::sleep_for(1ms);
    }
}

void release(std::atomic<bool> &done, std::thread &autopilot) {
    done.store(true);
    autopilot.join();
}

// Reads HIL_SENSOR messages and answers each with controls stamped with its time.
void answer_sensors(Client &client, int count) {
    for (int i = 0; i < count; ++i) {
        const std::optional<Frame> frame = client.receive(HilSensor::kId);
        if (!frame) {
            return;
        }
        const HilSensor sensor = decode_payload<HilSensor>(frame->payload);
        client.send_message(controls_with(0.5f, sensor.time_usec));
    }
}

// An autopilot that answers every HIL_SENSOR at once: from its first answer
// on, every step waits for the answer to its own records (control period one
// step), through noise of every kind.
TEST(Link, LockstepThroughGarbageBadChecksumsAndOtherMessages) {
    LockstepServer server(quick_options(2.0));
    constexpr int kSteps = 4;
    std::atomic<bool> done{false};
    std::thread autopilot([&done, port = server.port()] {
        Client client(port);
        client.send(Bytes{0x01, 0x02, 0x03});
        client.send_message(Heartbeat{});
        for (int k = 1; k <= kSteps; ++k) {
            const std::optional<Frame> frame = client.receive(HilSensor::kId);
            if (!frame) {
                return;
            }
            const std::uint64_t time_usec = decode_payload<HilSensor>(frame->payload).time_usec;
            Bytes bad = encode_message(controls_with(-9.0f, time_usec), 0, 1, 1);
            bad[bad.size() - 1] ^= 0xFF;
            client.send(bad);                                       // wrong checksum: ignored
            client.send(encode_frame(0, 1, 1, 0x0ABCDE, Bytes(10, 1)));  // unknown message: ignored
            client.send_message(Heartbeat{});                       // known, not an answer
            client.send_message(controls_with(0.1f * static_cast<float>(k), time_usec));
        }
        stay_until(client, done);
    });
    // The period is given (one step), so that a loaded machine's delays cannot
    // teach a longer one; before the first answer the free steps are paced
    // slowly (1 ms of simulated time per 0.5 s), so that the first answer
    // arrives during the second step's pacing however late the thread runs.
    // Every wait has the full patience: the answer's small writes may wait
    // for this end's delayed acknowledgement (Nagle), longer than a first one.
    LockstepSettings settings;
    settings.control_period_s = 0.001;
    settings.idle_speed = 0.002;
    settings.first_patience_s = 0.0;
    const std::vector<HilActuatorControls> answers = run_exchanges(server, kSteps, settings);
    release(done, autopilot);
    // The first records go out before any answer exists (nothing is waited for yet).
    for (int k = 2; k <= kSteps; ++k) {
        EXPECT_EQ(answers[k - 1].controls[0], 0.1f * static_cast<float>(k)) << k;
        EXPECT_EQ(answers[k - 1].time_usec, static_cast<std::uint64_t>(k) * 1000) << k;
    }
    EXPECT_EQ(server.parser_stats().crc_errors, unsigned{kSteps});
    EXPECT_EQ(server.parser_stats().unknown_messages, unsigned{kSteps});
    EXPECT_GE(server.parser_stats().garbage_bytes, 3u);
    EXPECT_EQ(server.counters().received_controls, unsigned{kSteps});
    EXPECT_EQ(server.counters().received_heartbeats, unsigned{kSteps} + 1);
}

// A clocked autopilot, like PX4's rover controller: silent while it boots;
// armed, it answers when its clock (the newest sensor time) has moved a
// spacing past its last answer; then it disarms and falls silent. The
// simulator takes the period from the spacings in the autopilot's time (or is
// told it), runs every locked step with an answer younger than that, and never
// waits for the silent phases. How long the autopilot takes in wall-clock
// time must not change the period.
struct ClockedCase {
    const char *name;
    double control_period_s;                 // 0: from the spacing
    std::function<std::uint64_t(int answer)> spacing_ms;  // before answer n (n >= 1)
    int slow_every = 0;                      // every n-th answer comes 80 ms late (wall clock); 0: none
    std::uint64_t period_at_end_ms;
    std::uint64_t longest_period_ms;
    std::uint64_t stalls;                    // waits that ran out of patience
    double patience_s = 0.5;                 // shorter: load may add stalls (counted as at least)
    bool batch_steps = false;                // the steps before a due answer in one write
    double first_patience_s = 0.0;           // 0: every wait has patience_s; else stalls are counted as at least
};

class ClockedAutopilot : public ::testing::TestWithParam<ClockedCase> {};

TEST_P(ClockedAutopilot, LocksToItsPeriodAndGoesFreeWhenItIsSilent) {
    const ClockedCase &c = GetParam();
    LockstepServer server(quick_options(5.0));
    constexpr int kBoot = 200, kArmedUntil = 2500, kSteps = 2800;
    std::atomic<bool> done{false};
    std::thread autopilot([&done, &c, port = server.port()] {
        Client client(port);
        client.send_message(Heartbeat{});
        std::uint64_t last = 0;
        int answers = 0;
        for (;;) {
            const std::optional<Frame> frame = client.receive(HilSensor::kId);
            if (!frame) {
                return;
            }
            const std::uint64_t now = decode_payload<HilSensor>(frame->payload).time_usec;
            if (now == kSteps * 1000u) {
                stay_until(client, done);
                return;
            }
            if (now <= kBoot * 1000u || now > kArmedUntil * 1000u + 1000u) {
                continue;
            }
            HilActuatorControls m = controls_with(0.3f, now);
            m.mode = 128 + 1;  // MAV_MODE_FLAG_SAFETY_ARMED | custom mode
            if (now > kArmedUntil * 1000u) {
                m.mode = 1;  // the last one, disarmed
                client.send_message(m);
                continue;
            }
            if (last == 0 || now >= last + c.spacing_ms(answers) * 1000) {
                if (c.slow_every > 0 && answers % c.slow_every == c.slow_every - 1) {
                    std::this_thread::sleep_for(80ms);  // a busy machine: longer than the old 50 ms stall
                }
                client.send_message(m);
                last = now;
                ++answers;
            }
        }
    });
    server.wait_for_autopilot();
    LockstepSettings settings;  // free steps paced to real time: 0.5 s
    settings.control_period_s = c.control_period_s;
    settings.patience_s = c.patience_s;
    settings.first_patience_s = c.first_patience_s;
    settings.batch_steps = c.batch_steps;
    HilSession session(server, HilRates{}, settings);
    for (int k = 1; k <= kSteps; ++k) {
        session.exchange(k, sensors_at(k), GpsRecord{}, DisplayRecord{}, GeodeticPosition{});
    }
    release(done, autopilot);
    const LockstepCounters &counters = session.lockstep_counters();
    // One write a step, every message of it inside; held steps go out with
    // the step that waits, about one write a period.
    if (c.batch_steps) {
        EXPECT_LT(server.counters().writes, counters.free_steps + counters.locked_steps / 5);
    } else {
        EXPECT_EQ(server.counters().writes, static_cast<std::uint64_t>(kSteps));
    }
    EXPECT_EQ(session.control_period_s(), static_cast<double>(c.period_at_end_ms) * 1e-3);
    EXPECT_EQ(counters.longest_period_steps, c.longest_period_ms);
    const bool exact_stalls = c.patience_s >= 0.5 && c.first_patience_s == 0.0;
    if (exact_stalls) {
        EXPECT_EQ(counters.stalls, c.stalls);
    } else {
        EXPECT_GE(counters.stalls, c.stalls);
    }
    if (c.first_patience_s > 0.0 && c.slow_every == 0) {
        // Each stall the pattern calls for is a first one: it cost the short
        // patience, not the full one.
        EXPECT_LT(counters.wait_s, c.patience_s) << link_report(server, session);
    }
    EXPECT_EQ(counters.refused_controls, 0u);
    // Younger than the period, but for the stalled steps (under load a short
    // patience may stall where none was counted on).
    const bool never_stalled = c.stalls == 0 && exact_stalls;
    // Each stall in a row runs one step more with the held controls.
    const std::uint64_t ran_on = exact_stalls ? 0 : counters.stalls;
    EXPECT_LE(counters.oldest_controls_us, (c.longest_period_ms - (never_stalled ? 1 : 0) + ran_on) * 1000);
    // Free: the boot, and after the disarm (seen a few steps late at most).
    EXPECT_GE(counters.free_steps, static_cast<std::uint64_t>(kBoot + (kSteps - kArmedUntil) / 2));
    EXPECT_FALSE(session.locked());
    EXPECT_EQ(counters.disarms, 1u);
    EXPECT_GE(counters.locked_steps, static_cast<std::uint64_t>(kArmedUntil - kBoot - 20));
}

// PX4's pattern: mostly 10 ms, every fourth 11 ms. The first 11 ms spacing
// needs a sensor the 10 ms period does not wait for: one stall, then 11 ms.
std::uint64_t px4_like(int answer) { return answer % 4 == 3 ? 11 : 10; }

INSTANTIATE_TEST_SUITE_P(
    Link, ClockedAutopilot,
    ::testing::Values(ClockedCase{"learned", 0.0, px4_like, 0, 11, 11, 1},
                      ClockedCase{"set", 0.011, px4_like, 0, 11, 11, 0},
                      ClockedCase{"set_and_batched", 0.011, px4_like, 0, 11, 11, 0, 0.5, true},
                      // The default first patience: the stall costs a few ms.
                      ClockedCase{"learned_short_first_patience", 0.0, px4_like, 0, 11, 11, 1, 0.5, false, 0.02},
                      // Late answers on a busy machine wait longer, and teach nothing.
                      ClockedCase{"slow_answers_keep_the_period", 0.0, [](int) -> std::uint64_t { return 10; }, 20,
                                  10, 10, 0},
                      // With a short first patience they stall (the steps run
                      // ahead a little), and still teach nothing.
                      ClockedCase{"slow_answers_short_first_patience", 0.0,
                                  [](int) -> std::uint64_t { return 10; }, 20, 10, 10, 1, 0.5, false, 0.02},
                      // One long spacing (30 ms, once) raises the period for as
                      // long as it is among the latest spacings, then it falls back.
                      ClockedCase{"one_long_spacing_does_not_stay", 0.0,
                                  [](int answer) -> std::uint64_t { return answer == 20 ? 30 : 10; }, 0, 10, 30,
                                  20, 0.05},
                      // The first two controls a step apart, then every 10 ms
                      // (PX4 at times): no degraded link while the period is
                      // one step (the steps stall, unless the paced steps ran
                      // ahead of the autopilot), then 10 ms.
                      ClockedCase{"first_spacing_one_step", 0.0,
                                  [](int answer) -> std::uint64_t { return answer == 1 ? 1 : 10; }, 0, 10, 10, 0,
                                  0.05}),
    [](const auto &case_info) { return std::string(case_info.param.name); });

// PX4 asks for HIL_STATE_QUATERNION at 200 Hz right after connecting; the
// simulator acknowledges what it can honour and sends at the asked rate.
TEST(Link, MessageIntervalRequestsAreAnsweredAndHonoured) {
    LockstepServer server(quick_options(2.0));
    struct Request {
        std::uint32_t message;
        float interval_us;
        std::uint8_t result;
    };
    const std::vector<Request> requests = {
        {HilStateQuaternion::kId, 5000.0f, kMavResultAccepted},  // 200 Hz
        {HilGps::kId, -1.0f, kMavResultAccepted},                // stop
        {HilSensor::kId, 4000.0f, kMavResultDenied},             // the lockstep's own message
        {33, 100000.0f, kMavResultDenied},                       // not sent by the simulator
        {HilGps::kId, std::nanf(""), kMavResultDenied},          // no interval
    };
    std::vector<CommandAck> acks;
    std::atomic<bool> done{false};
    std::thread autopilot([&, port = server.port()] {
        Client client(port);
        for (const Request &r : requests) {  // before the HEARTBEAT, as PX4 does
            CommandLong c;
            c.command = kMavCmdSetMessageInterval;
            c.param[0] = static_cast<float>(r.message);
            c.param[1] = r.interval_us;
            client.send_message(c);
        }
        CommandLong no_message;  // a message id no float cast can take
        no_message.command = kMavCmdSetMessageInterval;
        no_message.param[0] = std::nanf("");
        no_message.param[1] = 1000.0f;
        client.send_message(no_message);
        CommandLong other;
        other.command = 400;  // MAV_CMD_COMPONENT_ARM_DISARM: not a simulator's business
        client.send_message(other);
        CommandLong elsewhere;
        elsewhere.command = kMavCmdSetMessageInterval;
        elsewhere.target_system = 42;  // for another system: no answer
        client.send_message(elsewhere);
        client.send_message(Heartbeat{});
        for (std::size_t i = 0; i < requests.size() + 2; ++i) {
            const std::optional<Frame> frame = client.receive(CommandAck::kId);
            if (!frame) {
                return;
            }
            acks.push_back(decode_payload<CommandAck>(frame->payload));
        }
        stay_until(client, done);
    });
    server.wait_for_autopilot();
    HilSession session(server, HilRates{}, LockstepSettings{0.0, 0.0});
    for (int k = 1; k <= 1000; ++k) {
        session.exchange(k, sensors_at(k), GpsRecord{}, DisplayRecord{}, GeodeticPosition{});
    }
    release(done, autopilot);
    ASSERT_EQ(acks.size(), requests.size() + 2);
    for (std::size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(acks[i].command, kMavCmdSetMessageInterval);
        EXPECT_EQ(acks[i].result, requests[i].result) << "request " << i;
    }
    EXPECT_EQ(acks[requests.size()].result, kMavResultDenied);  // the NaN message id
    EXPECT_EQ(acks.back().command, 400);
    EXPECT_EQ(acks.back().result, kMavResultUnsupported);
    EXPECT_GE(session.state_messages(), 199u);  // 200 Hz (the first steps may precede the request)
    EXPECT_EQ(session.gps_messages(), 0u);
    EXPECT_EQ(session.rates().state_hz, 200.0);
    EXPECT_EQ(session.lockstep_counters().commands, requests.size() + 2);  // not the one for another system
}

// Each way the autopilot can fail ends the run with the right kind of error
// within the timeout, never a hang.
struct PeerFailure {
    const char *name;
    std::function<void(std::uint16_t port)> autopilot;
    LinkError::Kind kind;
    const char *message_part;
    double patience_s = 0.5;  // longer than the timeout: silence ends as a timeout
    double first_patience_s = 0.0;  // 0: every wait has patience_s
};

class PeerFailures : public ::testing::TestWithParam<PeerFailure> {};

TEST_P(PeerFailures, EndTheLinkCleanly) {
    const PeerFailure &c = GetParam();
    std::optional<LockstepServer> server(std::in_place, quick_options());
    std::thread autopilot(c.autopilot, server->port());
    const auto start = std::chrono::steady_clock::now();
    try {
        LockstepSettings settings;
        settings.patience_s = c.patience_s;
        settings.first_patience_s = c.first_patience_s;
        run_exchanges(*server, 100, settings);
        ADD_FAILURE() << "the link did not end";
    } catch (const LinkError &error) {
        EXPECT_EQ(error.kind(), c.kind) << error.what();
        EXPECT_NE(std::string(error.what()).find(c.message_part), std::string::npos) << error.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    server.reset();  // closes the connection: an autopilot still reading sees the end
    autopilot.join();
}

INSTANTIATE_TEST_SUITE_P(
    Link, PeerFailures,
    ::testing::Values(
        PeerFailure{"nobody_connects", [](std::uint16_t) {}, LinkError::Kind::timeout, "no autopilot connected"},
        PeerFailure{"no_heartbeat",
                    [](std::uint16_t port) {
                        Client client(port);
                        std::this_thread::sleep_for(600ms);
                    },
                    LinkError::Kind::timeout, "HEARTBEAT"},
        PeerFailure{"disconnect_before_heartbeat",
                    [](std::uint16_t port) { Client client(port); },
                    LinkError::Kind::disconnected, "closed the connection"},
        PeerFailure{"disconnect_during_lockstep",
                    [](std::uint16_t port) {
                        Client client(port);
                        client.send_message(Heartbeat{});
                        answer_sensors(client, 2);
                        client.receive(HilSensor::kId);
                        client.close();
                    },
                    LinkError::Kind::disconnected, "closed the connection"},
        // Silent once it has sent controls: the simulator waits until the
        // timeout has passed, with one patience or with short first ones
        // (the default) that run a few steps ahead.
        PeerFailure{"silence_during_lockstep",
                    [](std::uint16_t port) {
                        Client client(port);
                        client.send_message(Heartbeat{});
                        answer_sensors(client, 3);
                        std::this_thread::sleep_for(900ms);
                    },
                    LinkError::Kind::timeout, "HIL_ACTUATOR_CONTROLS"},
        PeerFailure{"silence_during_lockstep_short_first_patience",
                    [](std::uint16_t port) {
                        Client client(port);
                        client.send_message(Heartbeat{});
                        answer_sensors(client, 3);
                        std::this_thread::sleep_for(900ms);
                    },
                    LinkError::Kind::timeout, "HIL_ACTUATOR_CONTROLS", 0.5, 0.02},
        PeerFailure{"only_bad_checksums_once_locked",
                    [](std::uint16_t port) {
                        Client client(port);
                        client.send_message(Heartbeat{});
                        answer_sensors(client, 3);
                        Bytes bad = encode_message(controls_with(1.0f), 0, 1, 1);
                        bad[12] ^= 0x01;
                        for (int i = 0; i < 50; ++i) {
                            client.send(bad);
                        }
                        std::this_thread::sleep_for(900ms);
                    },
                    LinkError::Kind::timeout, "HIL_ACTUATOR_CONTROLS"},
        PeerFailure{"truncated_answer_then_disconnect",
                    [](std::uint16_t port) {
                        Client client(port);
                        client.send_message(Heartbeat{});
                        client.receive(HilSensor::kId);
                        const Bytes frame = encode_message(controls_with(1.0f), 0, 1, 1);
                        client.send(Bytes(frame.begin(), frame.begin() + 20));
                    },
                    LinkError::Kind::disconnected, "closed the connection"},
        // Bytes keep arriving but never make a frame: the timeout still holds.
        PeerFailure{"junk_bytes_instead_of_heartbeat",
                    [](std::uint16_t port) {
                        Client client(port);
                        send_for(client, Bytes(16, 0x55), 1500ms);
                    },
                    LinkError::Kind::timeout, "the autopilot sent no HEARTBEAT within"},
        PeerFailure{"junk_bytes_instead_of_answers",
                    [](std::uint16_t port) {
                        Client client(port);
                        client.send_message(Heartbeat{});
                        answer_sensors(client, 3);
                        send_for(client, Bytes(16, 0x55), 1500ms);
                    },
                    LinkError::Kind::timeout, "HIL_ACTUATOR_CONTROLS"},
        PeerFailure{"heartbeats_instead_of_answers",
                    [](std::uint16_t port) {
                        Client client(port);
                        client.send_message(Heartbeat{});
                        answer_sensors(client, 3);
                        send_for(client, encode_message(Heartbeat{}, 0, 1, 1), 1500ms);
                    },
                    LinkError::Kind::timeout, "HIL_ACTUATOR_CONTROLS"},
        // Answers whose stamps are out of range are refused: no answer at all.
        PeerFailure{"only_future_stamps_once_locked",
                    [](std::uint16_t port) {
                        Client client(port);
                        client.send_message(Heartbeat{});
                        answer_sensors(client, 3);
                        send_for(client, encode_message(controls_with(1.0f, std::uint64_t{1} << 62), 0, 1, 1),
                                 1500ms);
                    },
                    LinkError::Kind::timeout, "time stamps out of range"},
        // Answers that come, but for older and older sensors: the link has
        // degraded, and ends when their age passes five control periods.
        PeerFailure{"answers_fall_behind",
                    [](std::uint16_t port) {
                        Client client(port);
                        client.send_message(Heartbeat{});
                        for (int answer = 0; answer < 40; ++answer) {
                            const std::optional<Frame> frame = client.receive(HilSensor::kId);
                            if (!frame) {
                                return;
                            }
                            const std::uint64_t now = decode_payload<HilSensor>(frame->payload).time_usec;
                            const std::uint64_t lag = 1000u * static_cast<std::uint64_t>(answer / 2);
                            client.send_message(controls_with(0.5f, now - std::min(now - 1, lag)));
                        }
                    },
                    LinkError::Kind::degraded, "more than the bound of 5 ms", 0.02}),
    [](const auto &case_info) { return std::string(case_info.param.name); });

// A stray start byte before the autopilot's three HEARTBEATs, and random
// junk (start bytes among it) before every third answer of a lockstep of
// 3000 steps: the parser resumes after each false start, so the HEARTBEAT
// comes through and no answer is lost (a lost one would be a stall).
TEST(Link, JunkWithStartBytesLosesNoFrame) {
    LockstepServer server(quick_options(3.0));
    constexpr int kSteps = 3000;
    std::atomic<bool> done{false};
    std::atomic<int> sent_answers{0};
    std::thread autopilot([&, port = server.port()] {
        Client client(port);
        Bytes start = {kMagicV2};
        for (int i = 0; i < 3; ++i) {
            const Bytes heartbeat = encode_message(Heartbeat{}, static_cast<std::uint8_t>(i), 1, 1);
            start.insert(start.end(), heartbeat.begin(), heartbeat.end());
        }
        client.send(start);
        std::mt19937 random(24);
        for (int k = 1; k <= kSteps; ++k) {
            const std::optional<Frame> frame = client.receive(HilSensor::kId);
            if (!frame) {
                return;
            }
            Bytes answer;
            if (k % 3 == 0) {
                answer.resize(1 + random() % 40);
                for (std::uint8_t &b : answer) {
                    b = static_cast<std::uint8_t>(random());
                }
                answer[random() % answer.size()] = random() % 2 == 0 ? kMagicV2 : kMagicV1;
            }
            const Bytes controls =
                encode_message(controls_with(0.5f, decode_payload<HilSensor>(frame->payload).time_usec),
                               static_cast<std::uint8_t>(k), 1, 1);
            answer.insert(answer.end(), controls.begin(), controls.end());
            client.send(answer);
            ++sent_answers;
        }
        stay_until(client, done);
    });
    const Heartbeat heartbeat = server.wait_for_autopilot();
    EXPECT_EQ(heartbeat.mavlink_version, 3);
    LockstepSettings settings;
    settings.idle_speed = 0.002;  // free steps wait (for the first answers), so none runs ahead of them
    settings.patience_s = 1.0;    // far longer than a loaded machine delays an answer, for every wait
    settings.first_patience_s = 0.0;
    HilSession session(server, HilRates{}, settings);
    for (int k = 1; k <= kSteps; ++k) {
        session.exchange(k, sensors_at(k), GpsRecord{}, DisplayRecord{}, GeodeticPosition{});
    }
    release(done, autopilot);
    EXPECT_EQ(server.counters().received_controls, static_cast<std::uint64_t>(sent_answers.load()));
    EXPECT_EQ(sent_answers.load(), kSteps);
    EXPECT_EQ(session.lockstep_counters().stalls, 0u) << link_report(server, session);
    EXPECT_EQ(session.control_period_s(), 0.001);
    EXPECT_GE(server.counters().received_heartbeats, 3u);
}

// Controls stamped out of range, among good answers to every step: far ahead
// (2^62, 2^64 - 1: the newest sensors sent are older) or behind an answer
// already taken. Each is refused and counted; the lockstep goes on as before
// (every step waits for the answer to its own sensors), never stalls.
struct HostileStamp {
    const char *name;
    std::function<std::uint64_t(std::uint64_t sensor_time)> stamp;
};

class HostileStamps : public ::testing::TestWithParam<HostileStamp> {};

TEST_P(HostileStamps, AreRefusedAndCounted) {
    const HostileStamp &c = GetParam();
    LockstepServer server(quick_options(3.0));
    constexpr int kSteps = 1000;
    std::atomic<bool> done{false};
    std::atomic<int> hostile{0};
    std::thread autopilot([&, port = server.port()] {
        Client client(port);
        client.send_message(Heartbeat{});
        for (int k = 1; k <= kSteps; ++k) {
            const std::optional<Frame> frame = client.receive(HilSensor::kId);
            if (!frame) {
                return;
            }
            const std::uint64_t now = decode_payload<HilSensor>(frame->payload).time_usec;
            Bytes answer;  // one write: no wait for the peer's delayed acknowledgement
            if (k > 10 && k % 10 == 0) {
                answer = encode_message(controls_with(9.0f, c.stamp(now)), 0, 1, 1);
                ++hostile;
            }
            const Bytes good = encode_message(controls_with(0.5f, now), 1, 1, 1);
            answer.insert(answer.end(), good.begin(), good.end());
            client.send(answer);
        }
        stay_until(client, done);
    });
    server.wait_for_autopilot();
    LockstepSettings settings;
    settings.idle_speed = 0.002;  // free steps wait (for the first answers), so none runs ahead of them
    settings.patience_s = 1.0;    // far longer than a loaded machine delays an answer, for every wait
    settings.first_patience_s = 0.0;
    HilSession session(server, HilRates{}, settings);
    for (int k = 1; k <= kSteps; ++k) {
        const HilActuatorControls &m =
            session.exchange(k, sensors_at(k), GpsRecord{}, DisplayRecord{}, GeodeticPosition{});
        EXPECT_NE(m.controls[0], 9.0f) << "step " << k;
    }
    release(done, autopilot);
    const LockstepCounters &counters = session.lockstep_counters();
    EXPECT_EQ(counters.refused_controls, static_cast<std::uint64_t>(hostile.load()));
    EXPECT_GT(hostile.load(), 90);
    EXPECT_EQ(counters.stalls, 0u);
    EXPECT_TRUE(session.locked());
    EXPECT_EQ(session.control_period_s(), 0.001);
    EXPECT_EQ(counters.oldest_controls_us, 0u);  // every locked step ran with the answer to its own sensors
    EXPECT_GE(counters.locked_steps, static_cast<std::uint64_t>(kSteps - 5));
}

INSTANTIATE_TEST_SUITE_P(
    Link, HostileStamps,
    ::testing::Values(HostileStamp{"far_ahead", [](std::uint64_t) { return std::uint64_t{1} << 62; }},
                      HostileStamp{"largest", [](std::uint64_t) { return ~std::uint64_t{0}; }},
                      HostileStamp{"one_step_ahead", [](std::uint64_t now) { return now + 1000; }},
                      HostileStamp{"backward", [](std::uint64_t now) { return now - 5000; }}),
    [](const auto &case_info) { return std::string(case_info.param.name); });

// An autopilot that answers every step at once but one, 1.5 s late in wall
// clock. The steps stall meanwhile (the short first patience, doubling), and
// their controls reach the default bound of five 1 ms periods; a stall past
// it would end the link, so that wait has the full patience and the link holds.
TEST(Link, AStallThatWouldEndTheLinkWaitsTheFullPatience) {
    LockstepServer server(quick_options(3.0));
    constexpr int kSteps = 300;
    std::atomic<bool> done{false};
    std::thread autopilot([&, port = server.port()] {
        Client client(port);
        client.send_message(Heartbeat{});
        for (int k = 1; k <= kSteps; ++k) {
            const std::optional<Frame> frame = client.receive(HilSensor::kId);
            if (!frame) {
                return;
            }
            if (k == 200) {
                std::this_thread::sleep_for(1500ms);
            }
            client.send_message(controls_with(0.5f, decode_payload<HilSensor>(frame->payload).time_usec));
        }
        stay_until(client, done);
    });
    server.wait_for_autopilot();
    LockstepSettings settings;
    settings.control_period_s = 0.001;
    settings.idle_speed = 0.002;  // free steps wait (for the first answers), so none runs ahead of them
    settings.first_patience_s = 0.02;
    settings.patience_s = 1.0;    // far longer than a loaded machine delays an answer
    HilSession session(server, HilRates{}, settings);
    try {
        for (int k = 1; k <= kSteps; ++k) {
            session.exchange(k, sensors_at(k), GpsRecord{}, DisplayRecord{}, GeodeticPosition{});
        }
    } catch (const LinkError &error) {
        ADD_FAILURE() << "the link ended: " << error.what();
    }
    release(done, autopilot);
    EXPECT_TRUE(session.locked());
    EXPECT_GE(session.lockstep_counters().stalls, 1u) << link_report(server, session);
    EXPECT_LE(session.lockstep_counters().oldest_controls_us, 5000u) << link_report(server, session);
}

// An idle speed so small that the pace of one step (1e17 s) overflows the
// clock's duration: it saturates, so the free step waits (here for the first
// controls) instead of running at once.
TEST(Link, TinyIdleSpeedSaturates) {
    LockstepServer server(quick_options(3.0));
    std::atomic<bool> done{false};
    std::thread autopilot([&, port = server.port()] {
        Client client(port);
        client.send_message(Heartbeat{});
        client.receive(HilSensor::kId);
        std::this_thread::sleep_for(300ms);
        client.send_message(controls_with(0.5f, 1000));
        stay_until(client, done);
    });
    server.wait_for_autopilot();
    LockstepSettings settings;
    settings.idle_speed = 1e-20;
    HilSession session(server, HilRates{}, settings);
    session.exchange(1, sensors_at(1), GpsRecord{}, DisplayRecord{}, GeodeticPosition{});
    session.exchange(2, sensors_at(2), GpsRecord{}, DisplayRecord{}, GeodeticPosition{});
    release(done, autopilot);
    EXPECT_TRUE(session.locked());  // the second step's pacing lasted until the controls came
}

TEST(Link, CancelFlagStopsTheWait) {
    std::atomic<bool> cancel{false};
    LinkOptions options = quick_options(30.0);
    options.cancel = &cancel;
    LockstepServer server(options);
    std::thread stopper([&] {
        std::this_thread::sleep_for(200ms);
        cancel.store(true);
    });
    const auto start = std::chrono::steady_clock::now();
    try {
        server.wait_for_autopilot();
        ADD_FAILURE() << "no cancellation";
    } catch (const LinkError &error) {
        EXPECT_EQ(error.kind(), LinkError::Kind::cancelled);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    stopper.join();
}

TEST(Link, SetupErrors) {
    LinkOptions bad_address = quick_options();
    bad_address.bind_address = "localhost";  // numeric addresses only
    EXPECT_THROW(LockstepServer{bad_address}, LinkError);
    LinkOptions bad_timeout = quick_options(0.0);
    EXPECT_THROW(LockstepServer{bad_timeout}, LinkError);

    LockstepServer first(quick_options());
    LinkOptions same_port = quick_options();
    same_port.port = first.port();
    try {
        LockstepServer second(same_port);
        ADD_FAILURE() << "the port was taken twice";
    } catch (const LinkError &error) {
        EXPECT_EQ(error.kind(), LinkError::Kind::setup);
        EXPECT_NE(std::string(error.what()).find("127.0.0.1:" + std::to_string(first.port())), std::string::npos);
    }
}

TEST(Link, ListensOnLoopbackOnlyByDefault) {
    EXPECT_EQ(LinkOptions{}.bind_address, "127.0.0.1");
    EXPECT_EQ(LinkOptions{}.port, 4560);
}

}  // namespace
