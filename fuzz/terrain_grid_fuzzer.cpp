// Fuzz target of the terrain grid reader of ugv-run. The input is split at
// the first kSeparator (a NUL byte and "@@"): before it the bytes of the grid
// file (NUL bytes included: the reader must refuse them, not stop at them),
// after it the bytes of north/east positions (8 bytes each) at which the
// terrain is evaluated, as the host does every step. A grid either loads,
// with at least 2 x 2 finite nodes within the elevation limit and no NUL in
// its text, or fails with an InputError naming the file; the elevation of a
// loaded grid is finite at every finite position, and evaluating it at any
// position (NaN, infinities, huge values included) is defined.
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

#include "fuzz_input.h"
#include "scenario.h"
#include "terrain.h"

namespace {

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "terrain_grid_fuzzer: %s\n", what.c_str());
    std::abort();
}

const std::filesystem::path& GridFile() {
    static const std::filesystem::path file = [] {
        const auto path = std::filesystem::temp_directory_path() /
                          ("ugv-fuzz-grid-" + std::to_string(getpid()) + ".csv");
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove(GridFile(), ignored);
        });
        return path;
    }();
    return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static constexpr std::string_view kSeparator{"\0@@", 3};
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t split = input.find(kSeparator);
    const std::string_view text = input.substr(0, split);
    const std::string_view rest =
        split == std::string_view::npos ? std::string_view() : input.substr(split + kSeparator.size());
    {
        std::ofstream out(GridFile(), std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }

    ugv_run::HeightGrid grid;
    grid.file = GridFile();
    try {
        ugv_run::read_height_grid(grid);
    } catch (const ugv_run::InputError& error) {
        if (std::string(error.what()).empty() || error.file() != GridFile()) {
            Fail("an InputError without a message or the file's name");
        }
        return 0;
    } catch (const std::exception& error) {
        Fail(std::string("read_height_grid threw ") + typeid(error).name() + ": " + error.what());
    }
    if (text.find('\0') != std::string_view::npos) {
        Fail("a grid with a NUL byte loaded");
    }
    if (grid.rows < 2 || grid.columns < 2 || grid.elevations.size() != grid.rows * grid.columns) {
        Fail("a loaded grid has fewer than 2 x 2 nodes or the wrong number of values");
    }
    for (double z : grid.elevations) {
        if (!std::isfinite(z) || std::fabs(z) > ugv_run::kMaxElevationM) {
            Fail("a loaded grid holds a non-finite elevation or one beyond the limit");
        }
    }

    ugv_fuzz::FuzzInput positions(reinterpret_cast<const uint8_t*>(rest.data()), rest.size());
    // Spacing and origin as a scenario may give them (positive, finite).
    const double spacing = positions.Double();
    grid.spacing = std::isfinite(spacing) && spacing > 0.0 ? spacing : 1.0;
    const double originNorth = positions.Double();
    const double originEast = positions.Double();
    grid.origin_north = std::isfinite(originNorth) ? originNorth : 0.0;
    grid.origin_east = std::isfinite(originEast) ? originEast : 0.0;
    const auto terrain = ugv_run::make_grid_terrain(grid);
    (void)terrain->describe();
    for (int i = 0; i < 64 && !positions.Empty(); ++i) {
        const double north = positions.Double();
        const double east = positions.Double();
        const double down = terrain->down(north, east);
        if (std::isfinite(north) && std::isfinite(east) && !std::isfinite(down)) {
            Fail("the elevation of a grid at a finite position is not finite");
        }
    }
    return 0;
}
