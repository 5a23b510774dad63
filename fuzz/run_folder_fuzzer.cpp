// Fuzz target of the saved-run reader of ugv-run's view (--replay). The
// input is split at each kSeparator (a NUL byte and "@@") into the bytes of
// display.csv, gps.csv and inputs.csv of a run folder whose scenario.toml is
// a fixed route of four waypoints. A folder either loads, with one frame per
// row of display.csv, times finite, from 0 and increasing, and each frame's
// target a waypoint of the route; or fails with a std::runtime_error that
// says why. Nothing else may happen: the replay seeks by those times.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <typeinfo>
#include <unistd.h>

#include "run_folder.h"

namespace {

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "run_folder_fuzzer: %s\n", what.c_str());
    std::abort();
}

constexpr std::string_view kScenario = R"(name = "fuzz"
duration = 10.0
[initial]
north = 0.0
east = 0.0
[terrain]
kind = "flat"
elevation = 0.0
[driver]
waypoints = [[20.0, 0.0], [20.0, 20.0], [0.0, 20.0], [0.0, 0.0]]
speed = 2.5
)";
constexpr int kWaypoints = 4;

void WriteFile(const std::filesystem::path& file, std::string_view bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

const std::filesystem::path& Folder() {
    static const std::filesystem::path folder = [] {
        const auto path = std::filesystem::temp_directory_path() / ("ugv-fuzz-run-" + std::to_string(getpid()));
        std::filesystem::create_directories(path);
        WriteFile(path / "scenario.toml", kScenario);
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(Folder(), ignored);
        });
        return path;
    }();
    return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static constexpr std::string_view kSeparator{"\0@@", 3};
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    static const char* const kFiles[] = {"display.csv", "gps.csv", "inputs.csv"};
    for (const char* name : kFiles) {
        const size_t split = rest.find(kSeparator);
        WriteFile(Folder() / name, rest.substr(0, split));
        rest = split == std::string_view::npos ? std::string_view() : rest.substr(split + kSeparator.size());
    }

    ugv_view::SavedRun run;
    try {
        run = ugv_view::read_run_folder(Folder());
    } catch (const std::runtime_error& error) {
        if (std::string(error.what()).empty()) {
            Fail("an error without a message");
        }
        return 0;
    } catch (const std::exception& error) {
        Fail(std::string("read_run_folder threw ") + typeid(error).name() + ": " + error.what());
    }
    if (run.frames.empty()) {
        Fail("a run without frames loaded");
    }
    double previous = -1.0;
    for (const ugv_view::ViewFrame& frame : run.frames) {
        if (!std::isfinite(frame.time_s) || frame.time_s < 0.0 || !(frame.time_s > previous)) {
            Fail("a loaded run whose times are not finite, from 0 and increasing");
        }
        previous = frame.time_s;
        if (frame.target_waypoint < 0 || frame.target_waypoint >= kWaypoints) {
            Fail("a frame's target is not a waypoint of the route");
        }
    }
    return 0;
}
