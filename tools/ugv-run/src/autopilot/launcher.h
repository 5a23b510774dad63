// launcher.h - an autopilot started as a child of ugv-run, in a process group
// of its own, that never outlives the run.
//
// Autopilots ignore SIGTERM and start processes of their own, so the whole
// group is stopped with SIGKILL. The group's leader is a small supervisor
// (a fork of ugv-run, no exec) that starts the autopilot and watches a
// socket to ugv-run: when ugv-run ends in any way, SIGKILL included, the
// socket closes and the supervisor kills the group; when the autopilot
// exits, the supervisor reports its status over the socket and kills the rest
// of the group. The autopilot itself also dies with the supervisor
// (PR_SET_PDEATHSIG).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ugv_run {

struct LaunchSpec {
    std::filesystem::path program;
    std::vector<std::string> arguments;    // after the program's name
    std::vector<std::string> environment;  // NAME=VALUE, the whole environment
    std::filesystem::path working_folder;
    std::filesystem::path output_file;     // standard output and error, truncated
    int keep_fd = -1;                      // held by the supervisor until the group is gone (an instance lock)
    std::vector<int> cpus;                 // the group's CPU affinity (empty: ugv-run's own)
};

class AutopilotProcess {
public:
    // Throws std::runtime_error when the processes cannot be made.
    explicit AutopilotProcess(const LaunchSpec &spec);
    AutopilotProcess(const AutopilotProcess &) = delete;
    AutopilotProcess &operator=(const AutopilotProcess &) = delete;
    ~AutopilotProcess();

    // The process group (the supervisor's pid).
    pid_t group() const { return group_; }
    // Without waiting: how the autopilot ended ("exited with status 1",
    // "killed by signal 9"), or nothing while it runs.
    std::optional<std::string> ended();
    // SIGKILL to the group, then reaps the supervisor. Idempotent.
    void stop();

private:
    pid_t group_ = -1;
    int socket_ = -1;
    std::optional<std::string> ended_;
};

// The current environment with `changes` (NAME=VALUE) set over it.
std::vector<std::string> environment_with(const std::vector<std::string> &changes);

}  // namespace ugv_run
