// The lockstep server against scripted autopilots on the loopback interface:
// good exchanges through noise, and every way a peer can fail.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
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
    }
    ~Client() { close(); }
    bool connected() const { return connected_; }
    void send(const Bytes &bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    template <class M>
    void send_message(const M &m) { send(encode_message(m, seq_++, 1, 1)); }
    // Reads frames until one of `id` arrives (or the server closes).
    std::optional<Frame> receive(std::uint32_t id) {
        for (;;) {
            while (std::optional<Frame> frame = parser_.next()) {
                if (frame->message_id == id) {
                    return frame;
                }
            }
            std::uint8_t chunk[4096];
            const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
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

HilActuatorControls controls_with(float first) {
    HilActuatorControls m;
    m.controls[0] = first;
    return m;
}

// Runs `steps` lockstep exchanges with zero records; returns the controls'
// first channel of every exchange, or throws the server's LinkError.
std::vector<float> run_exchanges(LockstepServer &server, int steps) {
    server.wait_for_autopilot();
    HilSession session(server, HilRates{});
    std::vector<float> firsts;
    for (int k = 1; k <= steps; ++k) {
        SensorRecord s{};
        s.timestamp_us = static_cast<std::uint32_t>(k * 1000);
        firsts.push_back(session.exchange(k, s, GpsRecord{}, DisplayRecord{}, GeodeticPosition{}).controls[0]);
    }
    return firsts;
}

TEST(Link, LockstepThroughGarbageBadChecksumsAndOtherMessages) {
    LockstepServer server(quick_options(2.0));
    std::thread autopilot([port = server.port()] {
        Client client(port);
        client.send(Bytes{0x01, 0x02, 0x03});
        client.send_message(Heartbeat{});
        for (int k = 1; k <= 3; ++k) {
            if (!client.receive(HilSensor::kId)) {
                return;
            }
            Bytes bad = encode_message(controls_with(-9.0f), 0, 1, 1);
            bad[bad.size() - 1] ^= 0xFF;
            client.send(bad);                                       // wrong checksum: ignored
            client.send(encode_frame(0, 1, 1, 76, Bytes(10, 1)));   // unknown message: ignored
            client.send_message(Heartbeat{});                       // known, not an answer
            client.send_message(controls_with(0.1f * static_cast<float>(k)));
        }
    });
    const std::vector<float> firsts = run_exchanges(server, 3);
    autopilot.join();
    EXPECT_EQ(firsts, (std::vector<float>{0.1f, 0.2f, 0.3f}));
    EXPECT_EQ(server.parser_stats().crc_errors, 3u);
    EXPECT_EQ(server.parser_stats().unknown_messages, 3u);
    EXPECT_GE(server.parser_stats().garbage_bytes, 3u);
    EXPECT_EQ(server.counters().received_controls, 3u);
    EXPECT_EQ(server.counters().received_heartbeats, 4u);
}

// Each way the autopilot can fail ends the run with the right kind of error
// within the timeout, never a hang.
struct PeerFailure {
    const char *name;
    std::function<void(std::uint16_t port)> autopilot;
    LinkError::Kind kind;
    const char *message_part;
};

class PeerFailures : public ::testing::TestWithParam<PeerFailure> {};

TEST_P(PeerFailures, EndTheLinkCleanly) {
    const PeerFailure &c = GetParam();
    LockstepServer server(quick_options());
    std::thread autopilot(c.autopilot, server.port());
    const auto start = std::chrono::steady_clock::now();
    try {
        run_exchanges(server, 5);
        ADD_FAILURE() << "the link did not end";
    } catch (const LinkError &error) {
        EXPECT_EQ(error.kind(), c.kind) << error.what();
        EXPECT_NE(std::string(error.what()).find(c.message_part), std::string::npos) << error.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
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
                        client.receive(HilSensor::kId);
                        client.send_message(controls_with(0.5f));
                        client.receive(HilSensor::kId);
                        client.close();
                    },
                    LinkError::Kind::disconnected, "closed the connection"},
        PeerFailure{"silence_during_lockstep",
                    [](std::uint16_t port) {
                        Client client(port);
                        client.send_message(Heartbeat{});
                        client.receive(HilSensor::kId);
                        std::this_thread::sleep_for(600ms);
                    },
                    LinkError::Kind::timeout, "HIL_ACTUATOR_CONTROLS"},
        PeerFailure{"only_bad_checksums",
                    [](std::uint16_t port) {
                        Client client(port);
                        client.send_message(Heartbeat{});
                        client.receive(HilSensor::kId);
                        Bytes bad = encode_message(controls_with(1.0f), 0, 1, 1);
                        bad[12] ^= 0x01;
                        for (int i = 0; i < 50; ++i) {
                            client.send(bad);
                        }
                        std::this_thread::sleep_for(600ms);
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
                    LinkError::Kind::disconnected, "closed the connection"}),
    [](const auto &case_info) { return std::string(case_info.param.name); });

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
