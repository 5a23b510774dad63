// platform.h - what ugv-run needs of the operating system, one interface with
// a POSIX implementation (posix.cpp) and a Windows one (windows.cpp); CMake
// compiles the one of the target.
//
// Messages: what a call reports on failure is the system's own text (strerror
// on POSIX, FormatMessage on Windows).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <system_error>
#include <vector>

namespace ugv_run::platform {

// ---- The vehicle library --------------------------------------------------
// Loads the library with its symbols kept local to it (a second library of
// the same names cannot shadow them); null with the reason in `error`.
void *load_library(const std::filesystem::path &path, std::string &error);
// The address of an exported name, or null.
void *library_symbol(void *library, const char *name);
void unload_library(void *library);

// ---- The process ----------------------------------------------------------
// This program's own file, or empty when the system cannot tell.
std::filesystem::path executable_path();
long process_id();
// Whether no process of this id runs any more (a killed run's leftovers are
// then garbage).
bool process_is_gone(long pid);
// Whether standard error is a terminal that draws the progress bar (carriage
// return and the erase-line escape).
bool stderr_is_terminal();
// From here on, Ctrl-C calls `handler` with SIGINT instead of ending the
// process; POSIX also SIGTERM and SIGHUP, Windows Ctrl-Break as SIGBREAK. The
// handler may only touch lock-free atomics.
void catch_interrupts(void (*handler)(int signal));

// ---- Files ----------------------------------------------------------------
// std::fopen by path (wide on Windows, so that any file name opens).
std::FILE *open_file(const std::filesystem::path &path, const char *mode);
// Renames `from` to `to`, replacing a file `to` (a folder only when empty).
std::error_code rename_path(const std::filesystem::path &from, const std::filesystem::path &to);
// Renames `from` to `to` unless `to` exists (then std::errc::file_exists);
// std::errc::not_supported where the file system cannot tell in one call.
std::error_code rename_no_replace(const std::filesystem::path &from, const std::filesystem::path &to);
// Swaps the two entries atomically; std::errc::not_supported where the
// system or its file system cannot.
std::error_code exchange_paths(const std::filesystem::path &a, const std::filesystem::path &b);
// The file `from` as `to` without copying it where the system allows (a hard
// link on POSIX, else a copy; Windows always copies, so that the old folder
// can be removed while a program holds one of its files open). Throws
// std::filesystem::filesystem_error.
void link_or_copy_file(const std::filesystem::path &from, const std::filesystem::path &to);

// A regular file read whole; `problem` says why not ("no such file", "is a
// directory", ...) and `too_large` that it has more than the limit.
struct FileContent {
    std::string text;
    std::string problem;
    bool too_large = false;
};
// Never waits: a FIFO without a writer, a device or a folder is refused
// without being read, and what was opened is what is checked.
FileContent read_regular_file(const std::filesystem::path &file, std::uintmax_t max_bytes);

// ---- The processes of a batch ---------------------------------------------
// What a batch's child hands back: its exit status and its report text.
struct ChildReport {
    int status = 0;
    std::string text;
};

// Whether a batch's child is this program started again (Windows, which
// cannot fork): its command line is then `child_arguments` before this
// process's own arguments, and its main must run the child's body and hand
// back the report with report_to_parent.
#ifdef _WIN32
inline constexpr bool kChildrenStartTheProgramAgain = true;
#else
inline constexpr bool kChildrenStartTheProgramAgain = false;
#endif

// In a child started again: the report to the parent, on standard output.
void report_to_parent(const ChildReport &report);

class ChildProcesses {
public:
    ChildProcesses() = default;
    ~ChildProcesses();
    ChildProcesses(const ChildProcesses &) = delete;
    ChildProcesses &operator=(const ChildProcesses &) = delete;

    // Starts child `index`: a fork that runs `body` and exits with its status
    // (POSIX), or this program started again with `child_arguments`
    // (Windows). Returns why it cannot start, else empty.
    std::string start(std::size_t index, const std::function<ChildReport()> &body,
                      const std::vector<std::string> &child_arguments);
    std::size_t running() const { return children_.size(); }
    // Passes a signal on to every running child (POSIX). On Windows Ctrl-C
    // and Ctrl-Break reach every process of the console, the children too,
    // so nothing is sent.
    void forward(int signal);

    struct Ended {
        std::size_t index = 0;
        bool exited = true;  // else killed by `signal`
        int status = 0;
        int signal = 0;
        std::string text;    // its report
    };
    enum class Wait { ended, none, failed };
    // One child that ended, if one did within about `poll`; failed when the
    // system cannot wait for children.
    Wait wait_one(std::chrono::milliseconds poll, Ended &ended);

private:
    struct Child {
        std::size_t index;
        std::intptr_t process;  // pid, or the process handle
        std::intptr_t pipe;     // the read end of its report
        std::string text;       // read so far
    };
    std::map<std::intptr_t, Child> children_;
};

}  // namespace ugv_run::platform
