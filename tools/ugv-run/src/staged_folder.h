// staged_folder.h - a run folder that appears whole or not at all.
//
// A run writes everything it leaves (logs, scenario copy, grid copy, run.mcap)
// into a staging folder beside the output folder, `.OUT.partial-PID`, on the
// same file system, and puts it in place at the end with one rename: a new
// OUT is renamed into place, an existing one is swapped with it atomically
// (renameat2 RENAME_EXCHANGE; where the system or its file system has no such
// swap, Windows among them, the old folder is moved aside just before) and
// the old contents are then removed. Whatever happens before that rename
// leaves OUT as it was; a run that fails removes its staging folder, a run
// that is killed leaves it, and the next run into the same OUT removes the
// staging folders of processes that no longer exist.
//
// What an existing OUT holds that a run never writes (a report.png the plot
// tool saved there, the user's notes) is carried over into the new folder as
// hard links (folders recreated, symbolic links copied), so it survives the
// swap without being copied (on Windows: copied). An entry with the name of a run output that is
// not a regular file (a folder called inputs.csv) is refused before the run
// starts: replacing it would destroy something a run did not write.
#pragma once

#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ugv_run {

// The names of everything a run may leave in its folder, regular files all:
// the entries of an existing OUT that a new run replaces (or drops, when it
// does not write them this time).
std::span<const std::string_view> run_output_names();

// OUT cannot take a run (an entry a run would replace is not one of its
// files): the run is refused before it starts.
class OutputConflict : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Checks OUT (exists and is a folder or does not exist; holds nothing the run
// would destroy). Throws OutputConflict.
void check_output_folder(const std::filesystem::path &out);

class StagedFolder {
public:
    // Checks OUT, removes stale staging folders of dead processes, creates
    // the parents of OUT as needed and the staging folder. Throws
    // OutputConflict, or std::runtime_error when a folder cannot be created.
    explicit StagedFolder(const std::filesystem::path &out);
    // Without a commit: removes the staging folder and the parents it created.
    ~StagedFolder();
    StagedFolder(const StagedFolder &) = delete;
    StagedFolder &operator=(const StagedFolder &) = delete;

    // Where the run writes.
    const std::filesystem::path &path() const { return staging_; }
    // The output folder, as given.
    const std::filesystem::path &out() const { return out_; }

    // Carries the user's entries of an existing OUT over, then puts the
    // staging folder in place with one rename. Throws std::runtime_error (OUT
    // then is as it was). A leftover of the old folder that cannot be removed
    // afterwards is reported by warning(), not thrown.
    void commit();
    const std::string &warning() const { return warning_; }

private:
    void remove_created_parents();

    std::filesystem::path out_;       // as given
    std::filesystem::path target_;    // OUT with a symbolic link to a folder resolved
    std::filesystem::path staging_;
    std::filesystem::path created_;   // the outermost parent this run created, or empty
    bool committed_ = false;
    std::string warning_;
};

}  // namespace ugv_run
