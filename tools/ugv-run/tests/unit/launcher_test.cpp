// The instance picker against ports another listener holds, and the
// launcher's process group on every way out, with a stand-in "autopilot"
// (a shell script that ignores SIGTERM and starts a child of its own).
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "autopilot/instance.h"
#include "autopilot/launcher.h"

namespace ugv_run {
namespace {

namespace fs = std::filesystem;

fs::path scratch(const std::string &name) {
    const fs::path folder = fs::temp_directory_path() / ("ugv-run-launcher-test-" + std::to_string(::getpid())) / name;
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

// Processes whose process group is `group` (zombies included).
int members_of(pid_t group) {
    int count = 0;
    DIR *proc = ::opendir("/proc");
    while (dirent *entry = ::readdir(proc)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') {
            continue;
        }
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string text;
        std::getline(stat, text);
        const std::size_t close = text.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        char state = 0;
        int ppid = 0, pgrp = 0;
        if (std::sscanf(text.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) == 3 && pgrp == group) {
            ++count;
        }
    }
    ::closedir(proc);
    return count;
}

// Waits up to 5 s for the group to be gone (orphans are reaped by init).
bool group_gone(pid_t group) {
    for (int i = 0; i < 500; ++i) {
        if (members_of(group) == 0) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The stand-in: ignores SIGTERM, starts a child that ignores it too, says
// "ready" with its pid, then waits (or exits with `status` when given).
LaunchSpec stand_in(const fs::path &folder, const std::string &then = "wait") {
    const fs::path script = folder / "autopilot.sh";
    std::ofstream(script) << "#!/bin/sh\ntrap '' TERM INT\nsleep 1000 &\necho ready $$\n" << then << "\n";
    fs::permissions(script, fs::perms::owner_all);
    LaunchSpec spec;
    spec.program = "/bin/sh";
    spec.arguments = {script.string()};
    spec.environment = environment_with({});
    spec.working_folder = folder;
    spec.output_file = folder / "console.log";
    return spec;
}

bool wait_for_ready(const fs::path &console) {
    for (int i = 0; i < 500; ++i) {
        std::ifstream in(console);
        std::string word;
        if (in >> word && word == "ready") {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(Launcher, StopKillsTheWholeGroup) {
    const fs::path folder = scratch("stop");
    pid_t group = -1;
    {
        AutopilotProcess process(stand_in(folder));
        group = process.group();
        ASSERT_TRUE(wait_for_ready(folder / "console.log"));
        EXPECT_GE(members_of(group), 3);  // supervisor, script, sleep
        EXPECT_FALSE(process.ended());
    }  // destroyed: the run's end, normal or by an exception
    EXPECT_TRUE(group_gone(group));
}

TEST(Launcher, AnAutopilotThatExitsIsReportedAndItsChildrenGo) {
    const fs::path folder = scratch("exits");
    AutopilotProcess process(stand_in(folder, "exit 3"));
    const pid_t group = process.group();
    std::optional<std::string> ended;
    for (int i = 0; i < 500 && !ended; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ended = process.ended();
    }
    ASSERT_TRUE(ended);
    EXPECT_EQ(*ended, "exited with status 3");
    process.stop();                  // reaps the supervisor
    EXPECT_TRUE(group_gone(group));  // and the sleep the autopilot started is gone too
}

TEST(Launcher, AProgramThatCannotStartSaysSo) {
    const fs::path folder = scratch("missing");
    LaunchSpec spec = stand_in(folder);
    spec.program = folder / "no-such-autopilot";
    AutopilotProcess process(spec);
    std::optional<std::string> ended;
    for (int i = 0; i < 500 && !ended; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ended = process.ended();
    }
    ASSERT_TRUE(ended);
    EXPECT_EQ(*ended, "exited with status 127");
    std::ifstream console(folder / "console.log");
    std::string text((std::istreambuf_iterator<char>(console)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("cannot start the autopilot"), std::string::npos);
}

// ugv-run itself killed with SIGKILL, SIGTERM or SIGINT (here a forked
// stand-in for it that holds the process and ignores nothing): the group goes
// with it, though the autopilot ignores SIGTERM.
TEST(Launcher, TheGroupNeverOutlivesItsStarter) {
    for (const int signal : {SIGKILL, SIGTERM, SIGINT}) {
        const fs::path folder = scratch("starter-" + std::to_string(signal));
        int report[2];
        ASSERT_EQ(::pipe(report), 0);
        const pid_t starter = ::fork();
        if (starter == 0) {
            ::close(report[0]);
            AutopilotProcess process(stand_in(folder));
            const pid_t group = process.group();
            wait_for_ready(folder / "console.log");
            [[maybe_unused]] const ssize_t n = ::write(report[1], &group, sizeof group);
            ::pause();  // the default action of the signal ends it without destructors
            ::_exit(0);
        }
        ::close(report[1]);
        pid_t group = -1;
        ASSERT_EQ(::read(report[0], &group, sizeof group), static_cast<ssize_t>(sizeof group));
        ::close(report[0]);
        EXPECT_GE(members_of(group), 3);
        ::kill(starter, signal);
        int status = 0;
        ::waitpid(starter, &status, 0);
        EXPECT_TRUE(group_gone(group)) << "signal " << signal;
    }
}

int listener(int type, std::uint16_t port) {
    const int fd = ::socket(AF_INET, type, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    if (type == SOCK_STREAM) {
        ::listen(fd, 1);
    }
    return fd;
}

// Ports of a test instance N: TCP 40000 + 10 N, UDP 40001 + 10 N.
std::vector<PortUse> test_ports(int n) {
    return {{SOCK_STREAM, static_cast<std::uint16_t>(40000 + 10 * n), "tcp"},
            {SOCK_DGRAM, static_cast<std::uint16_t>(40001 + 10 * n), "udp"}};
}

TEST(InstancePicker, SkipsInstancesWithATakenPortOrALock) {
    const fs::path locks = scratch("locks");
    // A base instance whose ports are all free here, so that the test does not
    // depend on what else runs on the machine.
    int base = -1;
    for (int n = 0; n < 200 && base < 0; ++n) {
        bool free = true;
        for (int k = 0; k < 4; ++k) {
            for (const PortUse &use : test_ports(n + k)) {
                free = free && port_free(use);
            }
        }
        base = free ? n : -1;
    }
    ASSERT_GE(base, 0);
    const int tcp = listener(SOCK_STREAM, static_cast<std::uint16_t>(40000 + 10 * base));      // N: TCP taken
    const int udp = listener(SOCK_DGRAM, static_cast<std::uint16_t>(40001 + 10 * (base + 1)));  // N+1: UDP taken
    ASSERT_GE(tcp, 0);
    ASSERT_GE(udp, 0);
    const InstanceReservation first = reserve_instance("test", base, base + 3, test_ports, locks);
    EXPECT_EQ(first.instance(), base + 2);
    // Held: a second run at the same time gets the next one.
    const InstanceReservation second = reserve_instance("test", base, base + 3, test_ports, locks);
    EXPECT_EQ(second.instance(), base + 3);
    EXPECT_THROW(reserve_instance("test", base, base + 3, test_ports, locks), std::runtime_error);
    ::close(tcp);
    ::close(udp);
    // Freed ports make their instance free again.
    const InstanceReservation third = reserve_instance("test", base, base + 3, test_ports, locks);
    EXPECT_EQ(third.instance(), base);
}

}  // namespace
}  // namespace ugv_run
