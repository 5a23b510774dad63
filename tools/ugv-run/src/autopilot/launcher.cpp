// launcher.cpp - fork, supervisor, exec. Between fork and exec only
// async-signal-safe calls are made (ugv-run may have threads: the view's).
#include "autopilot/launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>

#include "ugv_link/placement.h"

extern char **environ;

namespace ugv_run {
namespace {

// Closes every descriptor from 3 up but the ones in `keep` (sorted, -1 ignored).
void close_all_but(int a, int b) {
    if (a > b) {
        std::swap(a, b);
    }
    unsigned next = 3;
    for (const int keep : {a, b}) {
        if (keep < 3) {
            continue;
        }
        if (static_cast<unsigned>(keep) > next) {
            ::close_range(next, static_cast<unsigned>(keep) - 1, 0);
        }
        next = static_cast<unsigned>(keep) + 1;
    }
    ::close_range(next, ~0U, 0);
}

void write_all(int fd, const char *text) {
    std::size_t length = std::strlen(text);
    while (length > 0) {
        const ssize_t n = ::write(fd, text, length);
        if (n <= 0) {
            return;
        }
        text += n;
        length -= static_cast<std::size_t>(n);
    }
}

// The autopilot's own process: output to the file, default signal handling,
// then exec. Never returns.
[[noreturn]] void become_autopilot(pid_t supervisor, const char *program, char *const *argv, char *const *envp,
                                   const char *folder, int output) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != supervisor) {
        ::_exit(127);  // the supervisor is already gone
    }
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) {
        ::dup2(null, 0);
    }
    ::dup2(output, 1);
    ::dup2(output, 2);
    close_all_but(-1, -1);
    for (int s = 1; s < NSIG; ++s) {
        ::signal(s, SIG_DFL);
    }
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::chdir(folder) != 0) {
        write_all(2, "ugv-run: cannot enter the autopilot's working folder\n");
        ::_exit(127);
    }
    ::execve(program, argv, envp);
    write_all(2, "ugv-run: cannot start the autopilot: ");
    write_all(2, std::strerror(errno));
    write_all(2, "\n");
    ::_exit(127);
}

// The group leader: starts the autopilot and kills the group when either
// ugv-run (the socket closes) or the autopilot ends. Never returns.
[[noreturn]] void supervise(int socket, int keep_fd, pid_t parent, const char *program, char *const *argv,
                            char *const *envp, const char *folder, int output) {
    ::setsid();
    ::signal(SIGINT, SIG_IGN);   // Ctrl-C is ugv-run's to handle; it then kills the group
    ::signal(SIGTERM, SIG_IGN);
    ::signal(SIGHUP, SIG_IGN);
    ::signal(SIGPIPE, SIG_IGN);
    const pid_t self = ::getpid();
    const pid_t child = ::fork();
    if (child == 0) {
        become_autopilot(self, program, argv, envp, folder, output);
    }
    // The supervisor keeps only its socket and the descriptor it holds for ugv-run.
    close_all_but(socket, keep_fd);
    if (child < 0 || ::getppid() != parent) {
        ::kill(0, SIGKILL);
        ::_exit(127);
    }
    for (;;) {
        pollfd watch{socket, POLLIN, 0};
        const int ready = ::poll(&watch, 1, 100);
        if (ready > 0) {
            char byte;
            const ssize_t n = ::recv(socket, &byte, 1, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                ::kill(0, SIGKILL);  // ugv-run is gone
            }
        }
        int status = 0;
        if (::waitpid(child, &status, WNOHANG) == child) {
            // Report how the autopilot ended, then end the rest of its group.
            unsigned char word[4];
            std::memcpy(word, &status, sizeof word);
            ::send(socket, word, sizeof word, MSG_NOSIGNAL);
            ::kill(0, SIGKILL);
        }
    }
}

}  // namespace

std::vector<std::string> environment_with(const std::vector<std::string> &changes) {
    std::map<std::string, std::string> values;
    std::vector<std::string> order;
    const auto set = [&](const std::string &entry) {
        const std::string name = entry.substr(0, entry.find('='));
        if (values.find(name) == values.end()) {
            order.push_back(name);
        }
        values[name] = entry;
    };
    for (char **entry = environ; *entry != nullptr; ++entry) {
        set(*entry);
    }
    for (const std::string &change : changes) {
        set(change);
    }
    std::vector<std::string> result;
    for (const std::string &name : order) {
        result.push_back(values[name]);
    }
    return result;
}

AutopilotProcess::AutopilotProcess(const LaunchSpec &spec) {
    // Everything the child needs is made before the fork.
    std::vector<std::string> argument_text{spec.program.filename().string()};
    argument_text.insert(argument_text.end(), spec.arguments.begin(), spec.arguments.end());
    std::vector<char *> argv, envp;
    for (std::string &a : argument_text) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> environment = spec.environment;
    for (std::string &e : environment) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    const std::string program = spec.program.string();
    const std::string folder = spec.working_folder.string();

    const int output = ::open(spec.output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (output < 0) {
        throw std::runtime_error("cannot write " + spec.output_file.string() + ": " + std::strerror(errno));
    }
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        ::close(output);
        throw std::runtime_error(std::string("socketpair: ") + std::strerror(errno));
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int error = errno;
        ::close(output);
        ::close(pair[0]);
        ::close(pair[1]);
        throw std::runtime_error(std::string("fork: ") + std::strerror(error));
    }
    if (pid == 0) {
        ::close(pair[0]);
        // The whole group inherits it (the supervisor, the autopilot, its
        // threads). No error text: nothing allocates between fork and exec.
        if (!spec.cpus.empty()) {
            ugv_link::pin_to(spec.cpus, 0, nullptr);
        }
        supervise(pair[1], spec.keep_fd, parent, program.c_str(), argv.data(), envp.data(), folder.c_str(), output);
    }
    ::close(pair[1]);
    ::close(output);
    group_ = pid;
    socket_ = pair[0];
}

AutopilotProcess::~AutopilotProcess() { stop(); }

std::optional<std::string> AutopilotProcess::ended() {
    if (ended_ || socket_ < 0) {
        return ended_;
    }
    unsigned char word[4];
    const ssize_t n = ::recv(socket_, word, sizeof word, MSG_DONTWAIT | MSG_WAITALL);
    if (n == static_cast<ssize_t>(sizeof word)) {
        int status = 0;
        std::memcpy(&status, word, sizeof word);
        if (WIFEXITED(status)) {
            ended_ = "exited with status " + std::to_string(WEXITSTATUS(status));
        } else if (WIFSIGNALED(status)) {
            ended_ = "killed by signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
        } else {
            ended_ = "ended";
        }
    } else if (n == 0) {
        ended_ = "ended (its supervisor is gone)";
    }
    return ended_;
}

void AutopilotProcess::stop() {
    if (group_ > 0) {
        // The group exists once the supervisor has called setsid; before that
        // killing the supervisor alone is enough (it has no child yet).
        ::kill(-group_, SIGKILL);
        ::kill(group_, SIGKILL);
        int status = 0;
        while (::waitpid(group_, &status, 0) < 0 && errno == EINTR) {
        }
        group_ = -1;
    }
    if (socket_ >= 0) {
        ::close(socket_);
        socket_ = -1;
    }
}

}  // namespace ugv_run
