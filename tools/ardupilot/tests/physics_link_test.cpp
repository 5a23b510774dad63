// physics_link_test.cpp - the UDP lockstep link against a stand-in for
// ArduPilot on real loopback sockets (the link on a free port).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ugv_ardupilot/physics_link.h"

namespace ugv_ardupilot {
namespace {

// ArduPilot's side: an unbound UDP socket that sends to the physics port.
class FakeArduPilot {
public:
    explicit FakeArduPilot(std::uint16_t port) {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        to_.sin_family = AF_INET;
        to_.sin_port = htons(port);
        to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    ~FakeArduPilot() { close(fd_); }

    void send(const std::vector<std::uint8_t> &bytes) {
        ASSERT_EQ(sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr *>(&to_), sizeof to_),
                  static_cast<ssize_t>(bytes.size()));
    }
    void send_frame(std::uint32_t count, std::uint16_t left_pwm = 1500) {
        ServoPacket p;
        p.frame_rate = 1000;
        p.frame_count = count;
        p.pwm[0] = left_pwm;
        const auto b = write_servo_packet(p);
        send({b.begin(), b.end()});
    }
    // The replies received so far (waits up to `ms` for the first).
    std::vector<std::string> replies(int ms = 500) {
        std::vector<std::string> out;
        pollfd p{fd_, POLLIN, 0};
        while (poll(&p, 1, out.empty() ? ms : 50) > 0) {
            char buffer[1024];
            const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) {
                break;
            }
            out.emplace_back(buffer, static_cast<std::size_t>(n));
        }
        return out;
    }

private:
    int fd_ = -1;
    sockaddr_in to_{};
};

LinkOptions quick_options() {
    LinkOptions o;
    o.port = 0;
    o.timeout_s = 0.3;
    o.first_wait_s = 0.3;
    return o;
}

std::string reply_for(int frame) { return "\n{\"timestamp\":" + std::to_string(frame) + "}\n"; }

TEST(PhysicsLink, MalformedDatagramsAreIgnoredAndCounted) {
    PhysicsLink link(quick_options());
    FakeArduPilot ardupilot(link.port());
    ServoPacket p;
    const auto good = write_servo_packet(p);
    std::vector<std::uint8_t> long16(good.begin(), good.end());
    long16.resize(8 + 64, 0);  // 16-channel magic, 32 channels' length
    std::vector<std::uint8_t> packet32 = long16;
    packet32[0] = 0x81, packet32[1] = 0x73;  // 32-channel packet: another magic
    const std::string text = "not a servo packet";
    std::vector<std::uint8_t> oversized(4000, 0);  // larger than any packet, the right magic
    oversized[0] = 0x1a, oversized[1] = 0x48;
    ardupilot.send({0x1a, 0x48, 0, 0});                            // short
    ardupilot.send(std::vector<std::uint8_t>(text.begin(), text.end()));  // wrong magic
    ardupilot.send(packet32);                                      // wrong magic
    ardupilot.send(long16);                                        // wrong size
    ardupilot.send(std::vector<std::uint8_t>(good.begin(), good.end() - 1));  // wrong size
    ardupilot.send(oversized);                                     // wrong size
    ardupilot.send_frame(0, 1900);
    const ServoPacket frame = link.next_frame();
    EXPECT_EQ(frame.frame_count, 0u);
    EXPECT_EQ(frame.pwm[0], 1900);
    const LinkCounters &c = link.counters();
    EXPECT_EQ(c.short_packets, 1u);
    EXPECT_EQ(c.wrong_magic, 2u);
    EXPECT_EQ(c.wrong_size, 3u);
    EXPECT_EQ(c.frames, 1u);
    link.answer(reply_for(0));
    EXPECT_EQ(ardupilot.replies(), std::vector<std::string>{reply_for(0)});
}

TEST(PhysicsLink, FrameCountsDecideBetweenStepRepeatAndIgnore) {
    PhysicsLink link(quick_options());
    FakeArduPilot ardupilot(link.port());
    ardupilot.send_frame(0);
    EXPECT_EQ(link.next_frame().frame_count, 0u);
    link.answer(reply_for(0));
    // Frame 0 again (the reply was lost), then frame 1: one new frame, and the
    // repeat answered with the same reply.
    ardupilot.send_frame(0);
    ardupilot.send_frame(1);
    EXPECT_EQ(link.next_frame().frame_count, 1u);
    link.answer(reply_for(1));
    // A late copy of frame 0 is stale now; frame 2 is next.
    ardupilot.send_frame(2);
    link.next_frame();
    link.answer(reply_for(2));
    ardupilot.send_frame(1);
    ardupilot.send_frame(3);
    EXPECT_EQ(link.next_frame().frame_count, 3u);
    link.answer(reply_for(3));
    EXPECT_EQ(ardupilot.replies(),
              (std::vector<std::string>{reply_for(0), reply_for(0), reply_for(1), reply_for(2), reply_for(3)}));
    const LinkCounters &c = link.counters();
    EXPECT_EQ(c.frames, 4u);
    EXPECT_EQ(c.repeats, 1u);
    EXPECT_EQ(c.stale, 1u);
    EXPECT_EQ(c.replies, 5u);

    // Back to 0: ArduPilot started again.
    ardupilot.send_frame(0);
    try {
        link.next_frame();
        FAIL() << "no restart seen";
    } catch (const LinkError &e) {
        EXPECT_EQ(e.kind(), LinkError::Kind::restarted);
        EXPECT_NE(std::string(e.what()).find("after frame 3"), std::string::npos) << e.what();
    }
}

TEST(PhysicsLink, ASecondSenderIsIgnoredUntilItIsARestart) {
    LinkOptions options = quick_options();
    // Bounds far above any scheduling delay of a loaded machine: the frames
    // from the second sender must be seen while the first one counts as alive.
    options.restart_silence_s = 1.0;
    options.timeout_s = 4.0;
    PhysicsLink link(options);
    FakeArduPilot ardupilot(link.port());
    FakeArduPilot other(link.port());
    ardupilot.send_frame(0);
    link.next_frame();
    link.answer(reply_for(0));
    // While the first sender is alive, another one is ignored, frame 0 or not.
    other.send_frame(0, 2000);
    other.send_frame(1, 2000);
    ardupilot.send_frame(1, 1200);
    EXPECT_EQ(link.next_frame().pwm[0], 1200);
    link.answer(reply_for(1));
    EXPECT_EQ(link.counters().other_sender, 2u);
    EXPECT_TRUE(other.replies(50).empty());
    EXPECT_EQ(ardupilot.replies().size(), 2u);
    // A restarted ArduPilot process: the first sender falls silent and frame 0
    // comes from a new address.
    std::thread restarted([&] {
        usleep(1300000);
        other.send_frame(0);
    });
    try {
        link.next_frame();
        FAIL() << "no restart seen";
    } catch (const LinkError &e) {
        EXPECT_EQ(e.kind(), LinkError::Kind::restarted);
        EXPECT_NE(std::string(e.what()).find("frame 0 from a new address"), std::string::npos) << e.what();
    }
    restarted.join();
}

TEST(PhysicsLink, SilenceAndEndlessRepeatsEndTheLink) {
    struct Case {
        const char *name;
        bool answer_first;
        int repeats;  // copies of the answered frame sent during the wait
        const char *message;
    } cases[] = {
        {"no first packet", false, 0, "no servo packet from ArduPilot"},
        {"silent after a frame", true, 0, "sent no servo packet for 0.3 s after frame 0"},
        {"replies never accepted", true, 3, "kept repeating frame 0"},
    };
    for (const Case &c : cases) {
        PhysicsLink link(quick_options());
        FakeArduPilot ardupilot(link.port());
        if (c.answer_first) {
            ardupilot.send_frame(0);
            link.next_frame();
            link.answer(reply_for(0));
        }
        for (int i = 0; i < c.repeats; ++i) {
            ardupilot.send_frame(0);
        }
        const auto start = std::chrono::steady_clock::now();
        try {
            link.next_frame();
            ADD_FAILURE() << c.name << ": no timeout";
        } catch (const LinkError &e) {
            EXPECT_EQ(e.kind(), LinkError::Kind::timeout) << c.name;
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
        }
        const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_GE(waited, 0.29) << c.name;
        EXPECT_LT(waited, 2.0) << c.name;
        EXPECT_EQ(link.counters().repeats, static_cast<std::uint64_t>(c.repeats)) << c.name;
    }
}

TEST(PhysicsLink, CancelAndSetupErrors) {
    std::atomic<bool> cancel{true};
    LinkOptions o = quick_options();
    o.first_wait_s = 30.0;
    o.cancel = &cancel;
    PhysicsLink link(o);
    try {
        link.next_frame();
        FAIL() << "not cancelled";
    } catch (const LinkError &e) {
        EXPECT_EQ(e.kind(), LinkError::Kind::cancelled);
    }
    LinkOptions taken = quick_options();
    taken.port = link.port();
    EXPECT_THROW(PhysicsLink{taken}, LinkError);  // the port is in use
    LinkOptions bad = quick_options();
    bad.bind_address = "localhost";  // numeric addresses only
    EXPECT_THROW(PhysicsLink{bad}, LinkError);
    bad = quick_options();
    bad.spin_s = -1.0;
    EXPECT_THROW(PhysicsLink{bad}, LinkError);
}

// The wait is a blocking read: a frame that comes during it is taken (by the
// busy-poll window when there is one), and a cancel during it ends it within
// the read's slice, far before the wait's bound.
TEST(PhysicsLink, ABlockingWaitTakesLateFramesAndGivesWayToCancel) {
    for (const double spin_s : {0.0, 0.5}) {
        std::atomic<bool> cancel{false};
        LinkOptions o = quick_options();
        o.first_wait_s = 30.0;
        o.timeout_s = 30.0;
        o.spin_s = spin_s;
        o.cancel = &cancel;
        PhysicsLink link(o);
        FakeArduPilot ardupilot(link.port());
        std::thread late([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            ardupilot.send_frame(0);
        });
        EXPECT_EQ(link.next_frame().frame_count, 0u);
        late.join();
        EXPECT_EQ(link.counters().spun, spin_s > 0.0 ? 1u : 0u);
        link.answer(reply_for(0));
        std::thread interrupt([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(spin_s > 0.0 ? 600 : 50));
            cancel = true;
        });
        const auto start = std::chrono::steady_clock::now();
        try {
            link.next_frame();
            ADD_FAILURE() << "not cancelled";
        } catch (const LinkError &e) {
            EXPECT_EQ(e.kind(), LinkError::Kind::cancelled);
        }
        interrupt.join();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        EXPECT_EQ(link.counters().answered, 1u);
        EXPECT_GT(link.counters().lockstep_wall_s, 0.0);
    }
}

}  // namespace
}  // namespace ugv_ardupilot
