// plant_library.h - the vehicle library loaded at run time, as a host loads it.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

#include "ugv_plant_tools.h"

namespace ugv_run {

// The library cannot be loaded or lacks an entry point. The message names the
// file and, for a missing entry point, the exact symbol name.
class LibraryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The thirteen entry points, resolved by their exported names (dlsym,
// GetProcAddress).
using PlantEntryPoints = UgvPlantEntryPoints;

// One loaded copy of the library. The library keeps a single model instance
// per loaded copy, and host-set parameters survive a reset, so a host that
// wants independent runs either writes every settable parameter before each
// reset (ugv-run does) or runs each scenario in its own process.
class PlantLibrary {
public:
    // Loads the library at path and resolves all entry points; throws
    // LibraryError listing every missing symbol.
    explicit PlantLibrary(const std::filesystem::path &path);
    ~PlantLibrary();
    PlantLibrary(const PlantLibrary &) = delete;
    PlantLibrary &operator=(const PlantLibrary &) = delete;

    const PlantEntryPoints &api() const { return tools_.Plant; }
    const std::filesystem::path &path() const { return path_; }
    // The noise settings of the tools' library (ugv_plant_tools.h), or null
    // when the library lacks one of them (the host library lacks them all);
    // then missing_setting() names the first one missing.
    const UgvPlantToolsEntryPoints *tools() const { return missing_setting_ == nullptr ? &tools_ : nullptr; }
    const char *missing_setting() const { return missing_setting_; }

private:
    std::filesystem::path path_;
    void *handle_ = nullptr;
    UgvPlantToolsEntryPoints tools_{};
    const char *missing_setting_ = nullptr;
};

// The library a plain `ugv-run` uses: the tools' library, else the host
// library, built or installed beside the program (each as its SONAME file,
// else its development symlink, in ../lib or the installation's library
// folder such as ../lib/x86_64-linux-gnu, relative to the executable), else
// the one in the configured installation's library folder, else the tools'
// library's SONAME for the dynamic loader's search path. On Windows:
// ugv_plant.dll beside the program, else the DLL search path's.
std::filesystem::path default_library_path();
// --library's help: the option and that default.
const char *library_option_help();

}  // namespace ugv_run
