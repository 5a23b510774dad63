// json_physics_standin.cpp - an instant stand-in for ArduPilot's side of the
// JSON physics lockstep, to measure what ugv-run's own side of the hand-off
// costs: it sends a servo packet, waits for the reply, and sends the next
// frame at once. With --echo it answers servo packets itself instead (a bare
// UDP ping-pong between two processes, the floor of any such link).
//
//   json_physics_standin PORT FRAMES          frames per second against ugv-run --ardupilot PORT
//   json_physics_standin --echo PORT          the answering side of the bare ping-pong
//   json_physics_standin --ping PORT FRAMES   the asking side: round trips per second
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ugv_ardupilot/json_physics.h"

namespace {

sockaddr_in loopback(int port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return to;
}

int run_frames(int port, long frames, bool bare) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in to = loopback(port);
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ugv_ardupilot::ServoPacket packet;
    packet.frame_rate = 1000;
    packet.pwm[0] = packet.pwm[2] = 1500;
    char reply[2048];
    std::chrono::steady_clock::time_point start;
    for (long k = 0; k <= frames; ++k) {
        if (k == 1) {
            start = std::chrono::steady_clock::now();  // from the first answer on: the lockstep alone
        }
        packet.frame_count = static_cast<std::uint32_t>(k);
        const auto bytes = ugv_ardupilot::write_servo_packet(packet);
        sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
        if (recv(fd, reply, sizeof reply, 0) <= 0) {
            std::fprintf(stderr, "no reply to frame %ld\n", k);
            return 1;
        }
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("{\"%s\": %ld, \"wall_s\": %.4f, \"per_second\": %.0f, \"us_each\": %.2f}\n",
                bare ? "round_trips" : "frames", frames, s, static_cast<double>(frames) / s,
                s / static_cast<double>(frames) * 1e6);
    return 0;
}

int echo(int port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in at = loopback(port);
    if (bind(fd, reinterpret_cast<const sockaddr *>(&at), sizeof at) != 0) {
        std::perror("bind");
        return 1;
    }
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buffer[2048];
    for (;;) {
        sockaddr_storage from{};
        socklen_t length = sizeof from;
        const ssize_t n = recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&from), &length);
        if (n <= 0) {
            return 0;  // quiet for 10 s: done
        }
        sendto(fd, buffer, static_cast<std::size_t>(n), 0, reinterpret_cast<const sockaddr *>(&from), length);
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 3 && std::strcmp(argv[1], "--echo") == 0) {
        return echo(std::atoi(argv[2]));
    }
    if (argc == 4 && std::strcmp(argv[1], "--ping") == 0) {
        return run_frames(std::atoi(argv[2]), std::atol(argv[3]), true);
    }
    if (argc == 3) {
        return run_frames(std::atoi(argv[1]), std::atol(argv[2]), false);
    }
    std::fprintf(stderr, "usage: json_physics_standin PORT FRAMES | --echo PORT | --ping PORT FRAMES\n");
    return 2;
}
