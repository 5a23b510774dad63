// placement.cpp - sched_getaffinity / sched_setaffinity and a flock per CPU.
#include "ugv_link/placement.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace ugv_link {
namespace {

// Holds the lock of `cpu`'s file; -1 when it is held elsewhere or cannot be made.
int lock_cpu(const std::string &folder, int cpu) {
    // The lock belongs to the open file and not to the file's existence, so a lock file left
    // behind blocks nobody. The returned descriptor is the lock: closing it frees the CPU. LOCK_NB
    // makes a held lock fail at once instead of waiting for the other run to end.
    const std::string path = folder + "/cpu" + std::to_string(cpu) + ".lock";
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return -1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Creates the last path component only. EEXIST is also what a plain file of that name gives, hence
// the check that it is a directory.
bool make_folder(const std::string &folder) {
    if (mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST) {
        struct stat s{};
        return stat(folder.c_str(), &s) == 0 && S_ISDIR(s.st_mode);
    }
    return false;
}

}  // namespace

// Empty when the kernel refuses the query, which take() treats as no CPU being free.
std::vector<int> allowed_cpus() {
    std::vector<int> cpus;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) {
        return cpus;
    }
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) {
            cpus.push_back(cpu);
        }
    }
    return cpus;
}

std::vector<int> parse_cpu_list(const std::string &text) {
    std::vector<int> cpus;
    const auto bad = [&] { return std::invalid_argument("expected CPU numbers such as 3, 3,4 or 0-3, not '" + text + "'"); };
    std::size_t at = 0;
    // `<=` and not `<` gives the empty text and a trailing comma one more, empty part, which
    // number() refuses: for "1," the second round starts at 2, the text's size.
    while (at <= text.size()) {
        const std::size_t comma = std::min(text.find(',', at), text.size());
        const std::string_view part = std::string_view(text).substr(at, comma - at);
        const std::size_t dash = part.find('-');
        int first = 0, last = 0;
        const auto number = [](std::string_view digits, int &out) {
            const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), out);
            // The whole part must be digits: from_chars stops at the first other character, so
            // "1.5" fails on r.ptr. The bound keeps numbers within what a cpu_set_t can hold, and
            // keeps a range from growing without limit.
            return !digits.empty() && r.ec == std::errc() && r.ptr == digits.data() + digits.size() && out >= 0 &&
                   out < CPU_SETSIZE;
        };
        if (dash == std::string_view::npos ? !number(part, first)
                                           : !number(part.substr(0, dash), first) || !number(part.substr(dash + 1), last)) {
            throw bad();
        }
        if (dash == std::string_view::npos) {
            last = first;
        }
        if (last < first) {
            throw bad();
        }
        for (int cpu = first; cpu <= last; ++cpu) {
            cpus.push_back(cpu);
        }
        at = comma + 1;
    }
    // Sorted and without duplicates whatever the input order: "4,3,3" becomes 3, 4.
    std::sort(cpus.begin(), cpus.end());
    cpus.erase(std::unique(cpus.begin(), cpus.end()), cpus.end());
    return cpus;
}

// Ranges are written out, so 0-2 comes back as "0,1,2".
std::string cpu_list_text(const std::vector<int> &cpus) {
    std::string text;
    for (const int cpu : cpus) {
        if (!text.empty()) {
            text += ',';
        }
        text += std::to_string(cpu);
    }
    return text;
}

// A variable that is set but empty counts as unset. Runs see each other's claims only if they
// arrive at the same folder.
std::string cpu_lock_folder() {
    if (const char *dir = std::getenv("UGV_CPU_LOCK_DIR"); dir != nullptr && *dir != '\0') {
        return dir;
    }
    if (const char *runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0') {
        return std::string(runtime) + "/ugv-run-cpus";
    }
    return "/tmp/ugv-run-cpus-" + std::to_string(getuid());
}

CpuClaim CpuClaim::take(std::size_t count, unsigned hint) {
    CpuClaim claim;
    const std::vector<int> allowed = allowed_cpus();
    const std::string folder = cpu_lock_folder();
    // Past this test the allowed set has at least one element, so the modulo below never divides
    // by zero.
    if (count == 0 || allowed.size() < count || !make_folder(folder)) {
        return claim;
    }
    for (std::size_t k = 0; k < allowed.size() && claim.cpus_.size() < count; ++k) {
        // With CPUs 2, 3 and 6 allowed and hint 5, the search starts at 5 % 3 = 2, that is CPU 6,
        // then wraps to 2 and 3.
        const int cpu = allowed[(hint + k) % allowed.size()];
        const int fd = lock_cpu(folder, cpu);
        if (fd >= 0) {
            claim.cpus_.push_back(cpu);
            claim.lock_fds_.push_back(fd);
        }
    }
    // All or nothing: a partial claim would keep CPUs from other runs without serving this one.
    if (claim.cpus_.size() < count) {
        claim.release();
    }
    // cpus_ and lock_fds_ no longer match by index after this, which is fine as release() closes
    // all descriptors together.
    std::sort(claim.cpus_.begin(), claim.cpus_.end());
    return claim;
}

CpuClaim CpuClaim::of(std::vector<int> cpus) {
    CpuClaim claim;
    claim.cpus_ = std::move(cpus);
    const std::string folder = cpu_lock_folder();
    if (make_folder(folder)) {
        for (const int cpu : claim.cpus_) {
            // Marks the CPU as taken for automatic claims; another explicit
            // choice of the same CPU is not refused.
            const int fd = lock_cpu(folder, cpu);
            // A CPU whose lock was not obtained stays in cpus_; the claim then simply holds fewer
            // locks than CPUs.
            if (fd >= 0) {
                claim.lock_fds_.push_back(fd);
            }
        }
    }
    return claim;
}

CpuClaim::CpuClaim(CpuClaim &&other) noexcept
    : cpus_(std::move(other.cpus_)), lock_fds_(std::move(other.lock_fds_)) {
    // The source must end up without descriptors, or its destructor would close the ones that now
    // belong here.
    other.cpus_.clear();
    other.lock_fds_.clear();
}

CpuClaim &CpuClaim::operator=(CpuClaim &&other) noexcept {
    if (this != &other) {
        // Frees the CPUs held so far; overwriting the list would leave their descriptors open and
        // locked.
        release();
        cpus_ = std::move(other.cpus_);
        lock_fds_ = std::move(other.lock_fds_);
        other.cpus_.clear();
        other.lock_fds_.clear();
    }
    return *this;
}

CpuClaim::~CpuClaim() { release(); }

// Closing drops the lock once no forked copy of the descriptor is left open. Clearing the lists
// makes a second call harmless.
void CpuClaim::release() {
    for (const int fd : lock_fds_) {
        close(fd);
    }
    lock_fds_.clear();
    cpus_.clear();
}

bool pin_to(const std::vector<int> &cpus, pid_t thread, std::string *error) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const int cpu : cpus) {
        // CPU_SET is only defined for numbers inside the set, so others are skipped. If none
        // remain the mask is empty and the kernel refuses it.
        if (cpu >= 0 && cpu < CPU_SETSIZE) {
            CPU_SET(cpu, &set);
        }
    }
    if (sched_setaffinity(thread, sizeof set, &set) != 0) {
        if (error != nullptr) {
            *error = "cannot run on CPU " + cpu_list_text(cpus) + ": " + std::strerror(errno);
        }
        return false;
    }
    return true;
}

}  // namespace ugv_link
