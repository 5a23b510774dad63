// batch.cpp - forked runs of several scenarios and their combined summary.
#include "batch.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "mission/mission_checks.h"
#include "plant_library.h"
#include "run.h"
#include "staged_folder.h"

namespace ugv_run {
namespace {

constexpr int kExitBadInput = 2;
constexpr int kExitCheckFailed = 1;
constexpr int kExitLibrary = 3;

// What a child reports through its pipe: one machine-readable line, then the
// text for the combined summary.
struct ChildResult {
    int status = kExitRunFailed;
    long steps = 0;
    double simulated_s = 0.0;
    double distance_m = 0.0;
    double wall_s = 0.0;
    std::string message;
};

void write_all(int fd, const std::string &text) {
    const char *data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t written = write(fd, data, left);
        if (written <= 0) {
            return;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
}

[[noreturn]] void run_child(const BatchRun &run, const BatchOptions &options, int fd) {
    RunOptions single;
    single.library = options.library;
    single.output_folder = run.output_folder;
    single.every = options.every;
    single.mcap = options.mcap;
    single.progress = false;
    single.cancel = options.cancel;
    single.signal = options.signal;
    MissionCheckObserver checks;
    single.observers.push_back(&checks);
    int status = 0;
    char line[512];
    std::string message;
    try {
        const RunSummary s = run_scenario(run.scenario, std::move(single));
        std::snprintf(line, sizeof line, "%ld %.17g %.17g %.17g\n", s.steps, s.simulated_s, s.distance_m,
                      s.wall_s);
        message = line;
        status = exit_status_of(s);
        if (s.interrupted) {
            std::snprintf(line, sizeof line, "interrupted by %s at t = %.3f s; logs of the %ld steps run kept",
                          signal_name(s.signal).c_str(), s.simulated_s, s.steps);
            message += line;
        } else if (!s.ended_early.empty()) {
            message += s.ended_early + "; logs of the steps run kept";
        } else if (checks.verdict().failed()) {
            status = kExitCheckFailed;
            message += "check failed: " + checks.verdict().failed_names() + "; logs kept";
        }
    } catch (const LibraryError &error) {
        status = kExitLibrary;
        message = std::string("0 0 0 0\n") + error.what();
    } catch (const OutputConflict &error) {
        status = kExitBadInput;
        message = std::string("0 0 0 0\n") + error.what();
    } catch (const RunCancelled &) {
        const int signal = options.signal != nullptr ? options.signal->load() : 0;
        status = 128 + signal;
        message = "0 0 0 0\ninterrupted by " + signal_name(signal) + " before the first step; nothing written";
    } catch (const std::exception &error) {
        status = kExitRunFailed;
        message = std::string("0 0 0 0\n") + error.what() + "; no logs written, the folder left as it was";
    }
    write_all(fd, message);
    close(fd);
    _exit(status);
}

ChildResult read_result(int fd, int wait_status) {
    std::string text;
    char buffer[4096];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    close(fd);
    ChildResult result;
    if (WIFEXITED(wait_status)) {
        result.status = WEXITSTATUS(wait_status);
    } else {
        result.status = kExitRunFailed;
        result.message = "terminated by signal " + std::to_string(WTERMSIG(wait_status));
    }
    const std::size_t end = text.find('\n');
    if (end != std::string::npos) {
        std::sscanf(text.c_str(), "%ld %lg %lg %lg", &result.steps, &result.simulated_s, &result.distance_m,
                    &result.wall_s);
        if (result.message.empty()) {
            result.message = text.substr(end + 1);
        }
    }
    return result;
}

}  // namespace

int run_batch(const std::vector<BatchRun> &runs, const BatchOptions &options) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<ChildResult> results(runs.size());
    std::map<pid_t, std::pair<std::size_t, int>> running;  // pid -> (run index, pipe)
    std::size_t next = 0;
    bool forwarded = false;  // the signal, to the children running when it came
    const auto cancelled = [&] { return options.cancel != nullptr && options.cancel->load(); };
    std::fflush(stdout);
    std::fflush(stderr);
    while ((next < runs.size() && !cancelled()) || !running.empty()) {
        while (next < runs.size() && static_cast<int>(running.size()) < options.jobs && !cancelled()) {
            int pipe_fds[2];
            if (pipe(pipe_fds) != 0) {
                results[next].message = std::string("cannot create a pipe: ") + std::strerror(errno);
                ++next;
                continue;
            }
            const pid_t pid = fork();
            if (pid == 0) {
                close(pipe_fds[0]);
                run_child(runs[next], options, pipe_fds[1]);
            }
            close(pipe_fds[1]);
            if (pid < 0) {
                close(pipe_fds[0]);
                results[next].message = std::string("cannot start a process: ") + std::strerror(errno);
                ++next;
                continue;
            }
            running[pid] = {next, pipe_fds[0]};
            ++next;
        }
        if (cancelled() && !forwarded) {
            forwarded = true;
            const int signal = options.signal != nullptr && options.signal->load() != 0 ? options.signal->load()
                                                                                          : SIGTERM;
            for (const auto &[pid, run] : running) {
                kill(pid, signal);
            }
        }
        // Polled, so that a signal to this process alone reaches the children.
        int wait_status = 0;
        const pid_t done = waitpid(-1, &wait_status, WNOHANG);
        if (done == 0) {
            usleep(20'000);
            continue;
        }
        if (done < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        const auto found = running.find(done);
        if (found == running.end()) {
            continue;
        }
        results[found->second.first] = read_result(found->second.second, wait_status);
        running.erase(found);
    }
    const double wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (std::size_t i = next; i < runs.size(); ++i) {
        const int signal = options.signal != nullptr ? options.signal->load() : 0;
        results[i].status = 128 + signal;
        results[i].message = "not started: interrupted by " + signal_name(signal);
    }

    int exit_status = 0;
    long total_steps = 0;
    double total_simulated = 0.0;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const ChildResult &r = results[i];
        if (r.status != 0) {
            std::fprintf(stderr, "ugv-run: %s: %s\n", runs[i].scenario.file.string().c_str(), r.message.c_str());
            if (exit_status == 0) {
                exit_status = r.status;
            }
        }
        total_steps += r.steps;
        total_simulated += r.simulated_s;
    }
    if (!options.quiet) {
        std::printf("%-20s %-11s %12s %10s %12s  %s\n", "scenario", "status", "simulated s", "distance m",
                    "steps/s", "logs");
        for (std::size_t i = 0; i < runs.size(); ++i) {
            const ChildResult &r = results[i];
            const double rate = r.wall_s > 0.0 ? static_cast<double>(r.steps) / r.wall_s : 0.0;
            const char *status = r.status == 0                ? "ok"
                                 : r.status == kExitEndedEarly ? "ended early"
                                 : r.status > 128              ? "interrupted"
                                                               : "failed";
            std::printf("%-20s %-11s %12.3f %10.2f %12.0f  %s/\n", runs[i].scenario.name.c_str(), status,
                        r.simulated_s, r.distance_m, rate,
                        runs[i].output_folder.string().c_str());
        }
        const double rate = wall_s > 0.0 ? static_cast<double>(total_steps) / wall_s : 0.0;
        std::printf("batch        %zu scenarios, %d at a time: %.3f s simulated in %.2f s wall clock, "
                    "%.0f steps/s, %.1f x real time\n",
                    runs.size(), options.jobs, total_simulated, wall_s, rate, rate * UGV_STEP_SIZE_S);
    }
    return exit_status;
}

}  // namespace ugv_run
