// Fuzz target of the terrain grid reader of ugv-run. The input is split at
// the first NUL byte: before it the CSV text of the grid, after it the bytes
// of north/east positions (8 bytes each) at which the terrain is evaluated,
// as the host does every step. A grid either loads, with at least 2 x 2
// finite nodes, or fails with an InputError naming the file; the elevation
// of a loaded grid of moderate nodes is finite at every finite position, and
// evaluating it at
// any position (NaN, infinities, huge values included) is defined.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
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
    const auto* nul = static_cast<const uint8_t*>(std::memchr(data, 0, size));
    const size_t textSize = nul ? static_cast<size_t>(nul - data) : size;
    {
        std::ofstream out(GridFile(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(textSize));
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
    if (grid.rows < 2 || grid.columns < 2 || grid.elevations.size() != grid.rows * grid.columns) {
        Fail("a loaded grid has fewer than 2 x 2 nodes or the wrong number of values");
    }
    // Interpolation stays finite while the nodes are far from overflow.
    bool moderate = true;
    for (double z : grid.elevations) {
        if (!std::isfinite(z)) {
            Fail("a loaded grid holds a non-finite elevation");
        }
        moderate = moderate && std::fabs(z) <= 1e300;
    }

    ugv_fuzz::FuzzInput positions(nul ? nul + 1 : data + size, nul ? size - textSize - 1 : 0);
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
        if (moderate && std::isfinite(north) && std::isfinite(east) && !std::isfinite(down)) {
            Fail("the elevation of a finite grid at a finite position is not finite");
        }
    }
    return 0;
}
