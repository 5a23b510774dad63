// staged_folder.cpp - the staging folder of a run and its one-rename commit.
#include "staged_folder.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "platform/platform.h"
#include "scenario_copy.h"

namespace ugv_run {
namespace {

namespace fs = std::filesystem;

// commit() leaves entries with these names behind when it carries the old folder over, so a log
// from an earlier run that this run does not write disappears instead of sitting beside newer
// files. check_existing() refuses an OUT where one of them is not a regular file.
constexpr std::array<std::string_view, 7> kRunOutputNames = {
    "display.csv", "sensors.csv", "gps.csv", "inputs.csv", kScenarioCopyName, kGridCopyName, "run.mcap"};

// Folders a run writes whole: the working folder of an autopilot ugv-run started.
constexpr std::array<std::string_view, 1> kRunOutputFolders = {"autopilot"};

bool is_run_output(std::string_view name) {
    for (std::string_view output : kRunOutputNames) {
        if (name == output) {
            return true;
        }
    }
    return false;
}

bool is_run_output_folder(std::string_view name) {
    for (std::string_view output : kRunOutputFolders) {
        if (name == output) {
            return true;
        }
    }
    return false;
}

// `.NAME.KIND-` (KIND partial or previous), then a PID.
std::string hidden_prefix(std::string_view name, std::string_view kind) {
    std::string prefix(1, '.');
    prefix.append(name).append(1, '.').append(kind).append(1, '-');
    return prefix;
}

// For OUT "run" and PID 4321 this gives ".run.partial-4321". The PID keeps two runs into the same
// OUT apart and lets a later run find out whether the owner still lives.
std::string hidden_name(std::string_view name, std::string_view kind) {
    return hidden_prefix(name, kind).append(std::to_string(platform::process_id()));
}

// `.NAME.partial-PID` (and `.NAME.previous-PID`): the PID, or 0 when `entry`
// is no such name.
long pid_of_leftover(std::string_view entry, std::string_view name, std::string_view kind) {
    const std::string prefix = hidden_prefix(name, kind);
    // A name that is exactly the prefix has no PID and is no leftover.
    if (entry.size() <= prefix.size() || entry.substr(0, prefix.size()) != prefix) {
        return 0;
    }
    long pid = 0;
    for (const char c : entry.substr(prefix.size())) {
        // One character that is not a digit rejects the whole name, so ".run.partial-12a" is never
        // taken for a staging folder and removed.
        if (c < '0' || c > '9' || pid > 1'000'000'000L) {
            return 0;
        }
        pid = pid * 10 + (c - '0');
    }
    return pid;
}

// A temporary log an earlier version of ugv-run left inside the folder
// (`.display.csv.partial-PID`): part of no run, replaced like the logs.
bool is_leftover_log(std::string_view entry) {
    for (std::string_view output : kRunOutputNames) {
        if (pid_of_leftover(entry, output, "partial") != 0) {
            return true;
        }
    }
    return false;
}

// OUT without a trailing separator, absolute, a symbolic link to a folder
// resolved (the folder it names is the one replaced).
fs::path target_of(const fs::path &out) {
    fs::path target = fs::absolute(out).lexically_normal();
    // Normalizing keeps a trailing separator, so "runs/out/" has an empty file name; its parent
    // path is "runs/out", which has the name the hidden folders are built from.
    if (!target.has_filename()) {
        target = target.parent_path();
    }
    std::error_code error;
    // symlink_status looks at the link itself. Left unresolved, the renames in commit() would act
    // on the link instead of the folder, and the staging folder could end up on another file
    // system than the folder it replaces.
    if (fs::is_symlink(fs::symlink_status(target, error))) {
        const fs::path resolved = fs::canonical(target, error);
        if (error) {
            throw OutputConflict("--out " + out.string() + ": a symbolic link to nothing");
        }
        target = resolved;
    }
    return target;
}

void check_existing(const fs::path &out, const fs::path &target) {
    std::error_code error;
    // The folder is replaced: never the one the user works in, nor one above it.
    const fs::path here = fs::current_path(error);
    if (!error && fs::exists(target, error)) {
        const fs::path resolved = fs::weakly_canonical(target, error);
        // Compares whole path components. With /home/u/runs as current folder, OUT /home/u is used
        // up without a mismatch and refused, while /home/u/runs/a differs at "a" and passes, as
        // does /home/u/run.
        const auto [end, rest] = std::mismatch(resolved.begin(), resolved.end(), here.begin(), here.end());
        if (!error && end == resolved.end()) {
            throw OutputConflict("--out " + out.string() +
                                 ": is the current folder or holds it; name a folder for the run's files");
        }
    }
    const fs::file_status status = fs::status(target, error);
    if (!fs::exists(status)) {
        return;
    }
    if (!fs::is_directory(status)) {
        throw OutputConflict("--out " + out.string() + ": exists and is not a folder");
    }
    // A failure to open the folder or to advance ends the loop with the error set, and it is
    // reported after the loop.
    for (fs::directory_iterator entry(target, error), end; !error && entry != end; entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        // The status of the entry itself, so a link called inputs.csv counts as a link and is
        // refused even when it points to a regular file.
        const fs::file_status type = entry->symlink_status(error);
        if (is_run_output(name) && !fs::is_regular_file(type)) {
            throw OutputConflict("--out " + out.string() + ": " + name +
                                 " is not a file an earlier run wrote (a folder or a link); move it away");
        }
        if (is_run_output_folder(name) && !fs::is_directory(type)) {
            throw OutputConflict("--out " + out.string() + ": " + name +
                                 " is not a folder an earlier run wrote (a file or a link); move it away");
        }
        // carry_over() cannot recreate sockets, pipes or devices. Refusing them here stops the run
        // at its start instead of in commit(), when all its work is done.
        if (!is_run_output(name) && !fs::is_regular_file(type) && !fs::is_directory(type) && !fs::is_symlink(type)) {
            throw OutputConflict("--out " + out.string() + ": " + name +
                                 " is not a file, folder or link, so it cannot be carried over into the new run "
                                 "folder; move it away");
        }
    }
    if (error) {
        throw OutputConflict("--out " + out.string() + ": cannot read the folder: " + error.message());
    }
}

// The user's entry `from` of the old folder as `to` in the new one: the same
// files (hard links where the platform has them, else copies), folders
// recreated, symbolic links copied.
void carry_over(const fs::path &from, const fs::path &to) {
    // Links are tested first and not followed: a link to a folder is copied as a link, so the
    // recursion never leaves the old folder through it.
    const fs::file_status type = fs::symlink_status(from);
    if (fs::is_symlink(type)) {
        fs::copy_symlink(from, to);
    } else if (fs::is_directory(type)) {
        // The second argument makes the new folder take over the attributes of the old one.
        fs::create_directory(to, from);
        for (const fs::directory_entry &entry : fs::directory_iterator(from)) {
            carry_over(entry.path(), to / entry.path().filename());
        }
    } else if (fs::is_regular_file(type)) {
        // Where this makes a hard link, both folders name the same file, and removing the old
        // folder later takes away only one of the two names.
        platform::link_or_copy_file(from, to);
    } else {
        throw std::runtime_error(from.string() + " is not a file, folder or link");
    }
}

}  // namespace

std::span<const std::string_view> run_output_names() { return kRunOutputNames; }

void check_output_folder(const fs::path &out) { check_existing(out, target_of(out)); }

// The order matters: OUT is checked before anything on disk changes, and the missing parents are
// noted before they are created, since afterwards they look like any other folder.
StagedFolder::StagedFolder(const fs::path &out) : out_(out), target_(target_of(out)) {
    check_existing(out_, target_);
    const fs::path parent = target_.parent_path();
    const std::string name = target_.filename().string();
    std::error_code error;

    // The parents the run creates, removed again when it fails.
    for (fs::path missing = parent; !missing.empty() && !fs::exists(missing, error); missing = missing.parent_path()) {
        // The walk goes upward, so the last value kept is the outermost missing folder. With only
        // /data present and OUT /data/a/b/run, it is first /data/a/b, then /data/a. It stays empty
        // when the parent of OUT exists.
        created_ = missing;
        if (missing == missing.parent_path()) {
            break;
        }
    }
    fs::create_directories(parent, error);
    if (error) {
        throw std::runtime_error("cannot create the output folder " + out_.string() + ": " + error.message());
    }

    // Staging folders of runs that were killed (their process is gone).
    const bool out_exists = fs::exists(target_, error);
    for (fs::directory_iterator entry(parent, error), end; !error && entry != end; entry.increment(error)) {
        const std::string entry_name = entry->path().filename().string();
        long pid = pid_of_leftover(entry_name, name, "partial");
        // A previous folder is only garbage once OUT is back in place.
        if (pid == 0 && out_exists) {
            // A run killed between the two renames in commit() leaves the old contents under this
            // name alone, so while OUT is missing the folder is kept.
            pid = pid_of_leftover(entry_name, name, "previous");
        }
        // A living process may still be writing into its staging folder. Failing to remove a dead
        // one's folder does not stop this run.
        if (pid != 0 && pid != platform::process_id() && platform::process_is_gone(pid)) {
            std::error_code ignored;
            fs::remove_all(entry->path(), ignored);
        }
    }

    staging_ = parent / hidden_name(name, "partial");
    // A folder with this very name can remain from a dead process whose PID this one now has; the
    // loop above skips its own PID.
    fs::remove_all(staging_, error);
    // create_directory returns false without an error when the folder already exists, hence the
    // separate reason below.
    if (!fs::create_directory(staging_, error) || error) {
        const std::string reason = error ? error.message() : "exists";
        staging_.clear();
        // The destructor does not run for an object whose constructor throws, so the parents are
        // removed here.
        remove_created_parents();
        throw std::runtime_error("cannot create the staging folder of " + out_.string() + " in " + parent.string() +
                                 ": " + reason);
    }
}

StagedFolder::~StagedFolder() {
    // After a swap staging_ names the old folder, and whatever of it could not be removed stays
    // where warning() says it is.
    if (committed_ || staging_.empty()) {
        return;
    }
    std::error_code ignored;
    // The staging folder goes first, because its parent can only be removed once it is empty.
    fs::remove_all(staging_, ignored);
    remove_created_parents();
}

void StagedFolder::remove_created_parents() {
    if (created_.empty()) {
        return;
    }
    std::error_code ignored;
    for (fs::path folder = target_.parent_path();; folder = folder.parent_path()) {
        // Works from the innermost folder outward and stops after created_, so folders that
        // existed before the run stay. A folder that something else has been put into also ends
        // the walk.
        if (!fs::is_empty(folder, ignored) || !fs::remove(folder, ignored) || folder == created_ ||
            folder == folder.parent_path()) {
            break;
        }
    }
}

// Everything that can fail while carrying over happens before the first rename, with OUT
// untouched. On a throw committed_ is still false, so the destructor clears the staging folder.
void StagedFolder::commit() {
    std::error_code error;
    const bool out_exists = fs::exists(target_, error);
    if (out_exists) {
        try {
            // Checked again because OUT may have changed while the run was writing.
            check_existing(out_, target_);
            for (const fs::directory_entry &entry : fs::directory_iterator(target_)) {
                const std::string name = entry.path().filename().string();
                // An entry the run wrote itself wins over an old one of the same name. The link
                // status also finds a link whose target is missing.
                if (is_run_output(name) || is_run_output_folder(name) || is_leftover_log(name) ||
                    fs::exists(fs::symlink_status(staging_ / name))) {
                    continue;
                }
                carry_over(entry.path(), staging_ / name);
            }
        } catch (const std::exception &failure) {
            throw std::runtime_error("cannot carry the other files of " + out_.string() +
                                     " over into the new run folder: " + failure.what());
        }
        const std::error_code swapped = platform::exchange_paths(staging_, target_);
        if (!swapped) {
            // staging_ now holds the old folder.
            committed_ = true;
            // The new folder is already in place, so a failure from here on is only a warning.
            fs::remove_all(staging_, error);
            if (error) {
                warning_ = "the previous contents of " + out_.string() + " are left in " + staging_.string() + ": " +
                           error.message();
            }
            return;
        }
        // Only a missing swap leads to the two renames below; with any other error the run fails.
        if (swapped != std::errc::not_supported) {
            throw std::runtime_error("cannot put the run folder in place of " + out_.string() + ": " +
                                     swapped.message());
        }
        // A file system without the atomic swap: move the old folder aside,
        // then the new one in (OUT is missing in between).
        const fs::path previous = target_.parent_path() / hidden_name(target_.filename().string(), "previous");
        if (const std::error_code moved = platform::rename_path(target_, previous)) {
            throw std::runtime_error("cannot move " + out_.string() + " aside: " + moved.message());
        }
        if (const std::error_code placed = platform::rename_path(staging_, target_)) {
            // Moves the old folder back, since OUT is missing at this point.
            platform::rename_path(previous, target_);
            throw std::runtime_error("cannot put the run folder in place of " + out_.string() + ": " +
                                     placed.message());
        }
        committed_ = true;
        fs::remove_all(previous, error);
        if (error) {
            warning_ = "the previous contents of " + out_.string() + " are left in " + previous.string() + ": " +
                       error.message();
        }
        return;
    }
    // OUT did not exist a moment ago; the rename that refuses to replace keeps a folder created
    // since then from being overwritten.
    std::error_code placed = platform::rename_no_replace(staging_, target_);
    if (placed == std::errc::not_supported) {
        placed = platform::rename_path(staging_, target_);
    }
    if (placed) {
        throw std::runtime_error("cannot put the run folder in place as " + out_.string() + ": " +
                                 (placed == std::errc::file_exists || placed == std::errc::directory_not_empty
                                      ? std::string("it was created during the run")
                                      : placed.message()));
    }
    committed_ = true;
}

}  // namespace ugv_run
