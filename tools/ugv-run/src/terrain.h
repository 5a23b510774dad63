// terrain.h - the ground the host places under the vehicle.
//
// Terrain is described by its elevation (m, positive up) over the earth-frame
// north/east plane. The library wants the down coordinate of the ground
// (positive below the origin), so the host passes -elevation as TerrainHeight.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ugv_run {

enum class StepAxis { north, east };
struct HeightGrid;

// What a drawing of the ground needs: the kind of terrain and its parameters
// (those of the other kinds stay at their defaults).
struct TerrainShape {
    enum class Kind { flat, plane, step, grid } kind = Kind::flat;
    double elevation = 0.0;             // flat, plane (at the origin), step (before the step)
    double slope_north = 0.0, slope_east = 0.0;
    StepAxis axis = StepAxis::north;
    double at = 0.0, rise = 0.0;
    const HeightGrid *grid = nullptr;   // grid: the nodes, owned by the terrain
};

class Terrain {
public:
    virtual ~Terrain() = default;
    // Elevation of the ground at (north, east), m, positive up.
    virtual double elevation(double north, double east) const = 0;
    // One line for the summary.
    virtual std::string describe() const = 0;
    virtual TerrainShape shape() const = 0;

    // What DllInputTerrain takes: the down coordinate of the ground.
    double down(double north, double east) const { return 0.0 - elevation(north, east); }
};

// Level ground at a constant elevation.
std::unique_ptr<Terrain> make_flat_terrain(double elevation);

// A plane through (0, 0, elevation) rising slope_north metres per metre
// northwards and slope_east metres per metre eastwards.
std::unique_ptr<Terrain> make_plane_terrain(double elevation, double slope_north, double slope_east);

// A straight step: elevation up to `at` metres along the axis (north or east),
// elevation + rise from there on (a point exactly at `at` is on the upper side).
std::unique_ptr<Terrain> make_step_terrain(double elevation, StepAxis axis, double at, double rise);

// A regular grid of elevations: row i lies at north = origin_north + i * spacing,
// column j at east = origin_east + j * spacing. Between the nodes the elevation
// is interpolated bilinearly; outside the grid the nearest edge value holds.
struct HeightGrid {
    std::filesystem::path file;
    double origin_north = 0.0;
    double origin_east = 0.0;
    double spacing = 1.0;
    std::size_t rows = 0;
    std::size_t columns = 0;
    std::vector<double> elevations;  // row-major, rows x columns
};
std::unique_ptr<Terrain> make_grid_terrain(HeightGrid grid);

// Reads the node elevations of a grid from CSV text: one row of
// comma-separated numbers per grid row, at least 2 x 2, all rows of the same
// length, every value finite and within kMaxElevationM (scenario.h); blank
// lines and lines starting with '#' are skipped. Throws InputError (scenario.h)
// naming grid.file and the line, never quoting the text.
void parse_height_grid(HeightGrid &grid, std::string_view text);

// The same from the file grid.file (a regular file, read_input_file).
void read_height_grid(HeightGrid &grid);

}  // namespace ugv_run
