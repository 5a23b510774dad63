// plant_library.h - the vehicle library loaded at run time, as a host loads it.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

#include "ugv_plant.h"

namespace ugv_run {

// The library cannot be loaded or lacks an entry point. The message names the
// file and, for a missing entry point, the exact symbol name.
class LibraryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The thirteen entry points, resolved by their exported names with dlsym.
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

    const PlantEntryPoints &api() const { return api_; }
    const std::filesystem::path &path() const { return path_; }

private:
    std::filesystem::path path_;
    void *handle_ = nullptr;
    PlantEntryPoints api_{};
};

// The library a plain `ugv-run` uses: the one built or installed beside the
// program (libugv_plant.so.1, else libugv_plant.so, in ../lib or the
// installation's library folder such as ../lib/x86_64-linux-gnu, relative to
// the executable), else the one in the configured installation's library
// folder, else the SONAME for the dynamic loader's search path.
std::filesystem::path default_library_path();

}  // namespace ugv_run
