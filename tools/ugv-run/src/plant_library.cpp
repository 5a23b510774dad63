// plant_library.cpp - the thirteen entry points resolved by name (dlopen/dlsym,
// LoadLibrary/GetProcAddress) and, where the library has them, the noise
// settings.
#include "plant_library.h"

#include <string_view>
#include <system_error>
#include <vector>

#include "platform/platform.h"

// Set by the build: the library's SONAME file, the configured library folder
// relative to the installation prefix, the platform's multiarch folder, and
// the library's absolute path in the configured installation.
#ifndef UGV_PLANT_SONAME_FILE
#define UGV_PLANT_SONAME_FILE "libugv_plant.so"
#endif
#ifndef UGV_PLANT_TOOLS_SONAME_FILE
#define UGV_PLANT_TOOLS_SONAME_FILE "libugv_plant_tools.so"
#endif
#ifndef UGV_RUN_INSTALL_LIBDIR
#define UGV_RUN_INSTALL_LIBDIR "lib"
#endif
#ifndef UGV_RUN_LIBRARY_ARCHITECTURE
#define UGV_RUN_LIBRARY_ARCHITECTURE ""
#endif
#ifndef UGV_RUN_INSTALLED_LIBRARY
#define UGV_RUN_INSTALLED_LIBRARY "/usr/local/lib/" UGV_PLANT_SONAME_FILE
#endif
#ifndef UGV_RUN_INSTALLED_TOOLS_LIBRARY
#define UGV_RUN_INSTALLED_TOOLS_LIBRARY "/usr/local/lib/" UGV_PLANT_TOOLS_SONAME_FILE
#endif

namespace ugv_run {
namespace {

// The lookup signature of the header's resolver.
void *find_symbol(void *handle, const char *name) { return platform::library_symbol(handle, name); }

}  // namespace

PlantLibrary::PlantLibrary(const std::filesystem::path &path) : path_(path) {
    std::string reason;
    handle_ = platform::load_library(path, reason);
    if (handle_ == nullptr) {
        throw LibraryError("cannot load the vehicle library " + path.string() + ": " + reason);
    }
    const char *missing_names[UGV_TOOLS_ENTRY_POINT_COUNT];
    const int missing_count = UgvResolveToolsEntryPoints(&tools_, find_symbol, handle_, missing_names);
    // The thirteen come first in the table; a missing setting only matters
    // to a scenario with a [noise] table.
    std::vector<std::string> missing;
    for (int i = 0; i < missing_count; ++i) {
        bool setting = false;
        for (int k = UGV_ENTRY_POINT_COUNT; k < UGV_TOOLS_ENTRY_POINT_COUNT; ++k) {
            setting = setting || std::string_view(missing_names[i]) == UgvToolsEntryPointName(k);
        }
        if (!setting) {
            missing.emplace_back(missing_names[i]);
        } else if (missing_setting_ == nullptr) {
            missing_setting_ = missing_names[i];
        }
    }
    if (!missing.empty()) {
        std::string list;
        for (const std::string &name : missing) {
            list += (list.empty() ? "" : ", ");
            list += '"' + name + '"';
        }
        platform::unload_library(handle_);
        handle_ = nullptr;
        throw LibraryError("the vehicle library " + path.string() +
                           (missing.size() == 1 ? " does not export the entry point "
                                                : " does not export the entry points ") +
                           list);
    }
}

PlantLibrary::~PlantLibrary() {
    if (handle_ != nullptr) {
        platform::unload_library(handle_);
    }
}

#ifdef _WIN32
std::filesystem::path default_library_path() {
    // bin\ugv-run.exe beside bin\ugv_plant.dll (the zip, the cross build),
    // else the DLL search path. The Windows build has no tools' library.
    std::error_code error;
    const std::filesystem::path self = platform::executable_path();
    const std::filesystem::path beside = self.parent_path() / "ugv_plant.dll";
    if (!self.empty() && std::filesystem::exists(beside, error)) {
        return beside;
    }
    return "ugv_plant.dll";
}

const char *library_option_help() { return "vehicle library to load (default: ugv_plant.dll beside the program)"; }
#else
std::filesystem::path default_library_path() {
    std::error_code error;
    const std::filesystem::path self = platform::executable_path();
    if (!self.empty()) {
        // bin/ugv-run of a build tree or an installed tree, relocated or not:
        // the library folder beside bin/ as configured, as plain lib/, or as
        // Debian's multiarch lib/<triplet>/.
        const std::filesystem::path prefix = self.parent_path().parent_path();
        std::vector<std::filesystem::path> folders{prefix / UGV_RUN_INSTALL_LIBDIR, prefix / "lib"};
        if (std::string_view(UGV_RUN_LIBRARY_ARCHITECTURE).size() > 0) {
            folders.push_back(prefix / "lib" / UGV_RUN_LIBRARY_ARCHITECTURE);
        }
        for (const std::filesystem::path &folder : folders) {
            for (const char *name : {UGV_PLANT_TOOLS_SONAME_FILE, "libugv_plant_tools.so", UGV_PLANT_SONAME_FILE,
                                     "libugv_plant.so"}) {
                const std::filesystem::path beside = folder / name;
                if (std::filesystem::exists(beside, error)) {
                    return beside;
                }
            }
        }
    }
    for (const char *name : {UGV_RUN_INSTALLED_TOOLS_LIBRARY, UGV_RUN_INSTALLED_LIBRARY}) {
        const std::filesystem::path installed = name;
        if (std::filesystem::exists(installed, error)) {
            return installed;
        }
    }
    // The dynamic loader's search path (ldconfig's cache, LD_LIBRARY_PATH).
    return UGV_PLANT_TOOLS_SONAME_FILE;
}

const char *library_option_help() {
    return "vehicle library to load (default: the one in ../lib or the installation's library folder beside the "
           "program, then the installed one)";
}
#endif

}  // namespace ugv_run
