// posix.cpp - the platform layer on Linux and other POSIX systems.
#include "platform.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace ugv_run::platform {
namespace {

namespace fs = std::filesystem;

// Must run straight after the failing call, before another call can change errno. The generic
// category makes the result comparable with std::errc: EEXIST from rename_with equals
// std::errc::file_exists.
std::error_code last_error() { return {errno, std::generic_category()}; }

// renameat2 where the kernel and the file system have it.
std::error_code rename_with(const fs::path &from, const fs::path &to, unsigned flags) {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags) == 0) {
        return {};
    }
    // A file system that lacks the requested flag answers EINVAL, a kernel without the call
    // ENOSYS; both become the one condition that tells a caller to try another way.
    if (errno == EINVAL || errno == ENOSYS) {
        return std::make_error_code(std::errc::not_supported);
    }
    return last_error();
}

const char *kind_of(mode_t mode) {
    if (S_ISDIR(mode)) return "is a directory";
    if (S_ISFIFO(mode)) return "is a FIFO, not a regular file";
    if (S_ISCHR(mode)) return "is a character device, not a regular file";
    if (S_ISBLK(mode)) return "is a block device, not a regular file";
    if (S_ISSOCK(mode)) return "is a socket, not a regular file";
    return "is not a regular file";
}

// Closes the descriptor on every way out.
struct Descriptor {
    int fd;
    // No test for -1 is needed: read_regular_file builds this only after open has succeeded.
    ~Descriptor() { ::close(fd); }
};

void write_all(int fd, const std::string &text) {
    const char *data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t written = write(fd, data, left);
        if (written <= 0) {
            return;
        }
        // write may take less than it was offered: if 60 of 100 bytes went out, the next round
        // offers the remaining 40.
        data += written;
        left -= static_cast<std::size_t>(written);
    }
}

}  // namespace

void *load_library(const fs::path &path, std::string &error) {
    // RTLD_NOW resolves the library's undefined functions here, so a missing one fails the load
    // with a message instead of ending the process at a later call.
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        // Reading the message also clears it, so it is fetched once and kept.
        const char *reason = dlerror();
        error = reason != nullptr ? reason : "unknown error";
    }
    return handle;
}

void *library_symbol(void *library, const char *name) {
    dlerror();
    return dlsym(library, name);
}

void unload_library(void *library) { dlclose(library); }

fs::path executable_path() {
    std::error_code error;
    fs::path self = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::path() : self;
}

long process_id() { return static_cast<long>(getpid()); }

// Signal 0 delivers nothing and only tests for the process. EPERM means that it exists but belongs
// to another user, so only ESRCH counts as gone.
bool process_is_gone(long pid) { return kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

bool stderr_is_terminal() { return isatty(STDERR_FILENO) == 1; }

void catch_interrupts(void (*handler)(int signal)) {
    std::signal(SIGINT, handler);
    std::signal(SIGTERM, handler);
    std::signal(SIGHUP, handler);
}

std::FILE *open_file(const fs::path &path, const char *mode) { return std::fopen(path.c_str(), mode); }

std::error_code rename_path(const fs::path &from, const fs::path &to) {
    return std::rename(from.c_str(), to.c_str()) == 0 ? std::error_code() : last_error();
}

std::error_code rename_no_replace(const fs::path &from, const fs::path &to) {
    return rename_with(from, to, RENAME_NOREPLACE);
}

std::error_code exchange_paths(const fs::path &a, const fs::path &b) { return rename_with(a, b, RENAME_EXCHANGE); }

void link_or_copy_file(const fs::path &from, const fs::path &to) {
    // A copy where no link can be made (another file system mounted inside
    // the folder, a file of another user under protected_hardlinks).
    std::error_code error;
    fs::create_hard_link(from, to, error);
    if (error) {
        // When `to` already exists, the link and this copy both fail; the copy, called without an
        // error code, is the one that throws.
        fs::copy_file(from, to);
    }
}

FileContent read_regular_file(const fs::path &file, std::uintmax_t max_bytes) {
    FileContent content;
    // O_NONBLOCK: opening a FIFO without a writer would wait forever; what was
    // opened is checked with fstat, so nothing can be swapped in between.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        content.problem = errno == ENOENT ? "no such file" : std::strerror(errno);
        return content;
    }
    const Descriptor descriptor{fd};
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        content.problem = std::strerror(errno);
        return content;
    }
    if (!S_ISREG(status.st_mode)) {
        content.problem = kind_of(status.st_mode);
        return content;
    }
    // The limit is inclusive: with max_bytes 10, a file of 10 bytes is read and one of 11 is
    // refused before any of it is read.
    if (static_cast<std::uintmax_t>(status.st_size) > max_bytes) {
        content.too_large = true;
        return content;
    }
    content.text.reserve(static_cast<std::size_t>(status.st_size));
    char buffer[1 << 16];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            content.problem = std::strerror(errno);
            // Drops what was read so far, so that a caller never gets partial text together with a
            // problem.
            content.text.clear();
            return content;
        }
        if (count == 0) {
            break;
        }
        // The file may grow after the fstat.
        if (content.text.size() + static_cast<std::size_t>(count) > max_bytes) {
            content.too_large = true;
            content.text.clear();
            return content;
        }
        content.text.append(buffer, static_cast<std::size_t>(count));
    }
    return content;
}

// Sends only the text; the status is not part of what is written.
void report_to_parent(const ChildReport &report) { write_all(STDOUT_FILENO, report.text); }

// Gives up the read ends of children that wait_one has not collected. It neither signals these
// children nor waits for them.
ChildProcesses::~ChildProcesses() {
    for (const auto &[pid, child] : children_) {
        close(static_cast<int>(child.pipe));
    }
}

std::string ChildProcesses::start(std::size_t index, const std::function<ChildReport()> &body,
                                  const std::vector<std::string> & /*child_arguments*/) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) {
        return std::string("cannot create a pipe: ") + std::strerror(errno);
    }
    // The pipe has to exist before the fork, so that both processes hold its two ends; each then
    // closes the end it does not use.
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipe_fds[0]);
        const ChildReport report = body();
        write_all(pipe_fds[1], report.text);
        close(pipe_fds[1]);
        // _exit skips the exit handlers and the flushing of stdio buffers copied from the parent,
        // which would otherwise run or be written twice. Only the low 8 bits of the status reach
        // the parent.
        _exit(report.status);
    }
    // Saved now because the close below may change errno.
    const int failure = errno;
    // While the parent kept this write end open, the read loop in wait_one would never see the end
    // of the report. Closing it before the next fork also keeps it out of later children.
    close(pipe_fds[1]);
    if (pid < 0) {
        close(pipe_fds[0]);
        return std::string("cannot start a process: ") + std::strerror(failure);
    }
    // Keyed by pid, the value waitpid returns in wait_one.
    children_[pid] = Child{index, pid, pipe_fds[0], {}};
    return {};
}

void ChildProcesses::forward(int signal) {
    for (const auto &[pid, child] : children_) {
        // An entry stays until wait_one has reaped its child, and the system does not reuse a pid
        // before that, so the signal cannot hit an unrelated process.
        kill(static_cast<pid_t>(pid), signal);
    }
}

ChildProcesses::Wait ChildProcesses::wait_one(std::chrono::milliseconds poll, Ended &ended) {
    // Polled, so that a signal to this process alone reaches the children.
    int wait_status = 0;
    const pid_t done = waitpid(-1, &wait_status, WNOHANG);
    if (done == 0) {
        // A child that ends during this sleep is found by the next call.
        usleep(static_cast<useconds_t>(std::chrono::microseconds(poll).count()));
        return Wait::none;
    }
    // Without any child left waitpid fails with ECHILD, so a call while running() is 0 gives
    // failed, not none.
    if (done < 0) {
        return errno == EINTR ? Wait::none : Wait::failed;
    }
    const auto found = children_.find(done);
    // waitpid(-1) also collects children that were not started here; they have no entry and no
    // report.
    if (found == children_.end()) {
        return Wait::none;
    }
    Child &child = found->second;
    const int fd = static_cast<int>(child.pipe);
    char buffer[4096];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0) {
        child.text.append(buffer, static_cast<std::size_t>(got));
    }
    close(fd);
    ended.index = child.index;
    // A child that exits with 3 gives exited true, status 3, signal 0; one killed by SIGTERM gives
    // exited false, status 0, signal 15.
    ended.exited = WIFEXITED(wait_status);
    ended.status = ended.exited ? WEXITSTATUS(wait_status) : 0;
    ended.signal = ended.exited ? 0 : WTERMSIG(wait_status);
    ended.text = std::move(child.text);
    children_.erase(found);
    return Wait::ended;
}

}  // namespace ugv_run::platform
