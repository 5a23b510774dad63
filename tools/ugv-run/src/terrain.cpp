// terrain.cpp - flat, plane, step and grid terrain.
#include "terrain.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "scenario.h"

namespace ugv_run {
namespace {

std::string number_text(double value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

class FlatTerrain final : public Terrain {
public:
    explicit FlatTerrain(double elevation) : elevation_(elevation) {}
    double elevation(double, double) const override { return elevation_; }
    std::string describe() const override { return "flat at elevation " + number_text(elevation_) + " m"; }
    TerrainShape shape() const override {
        TerrainShape shape;
        shape.elevation = elevation_;
        return shape;
    }

private:
    double elevation_;
};

class PlaneTerrain final : public Terrain {
public:
    PlaneTerrain(double elevation, double slope_north, double slope_east)
        : elevation_(elevation), slope_north_(slope_north), slope_east_(slope_east) {}
    double elevation(double north, double east) const override {
        return elevation_ + slope_north_ * north + slope_east_ * east;
    }
    std::string describe() const override {
        return "plane, elevation " + number_text(elevation_) + " m at the origin, slope " +
               number_text(slope_north_) + " north, " + number_text(slope_east_) + " east";
    }
    TerrainShape shape() const override {
        TerrainShape shape;
        shape.kind = TerrainShape::Kind::plane;
        shape.elevation = elevation_;
        shape.slope_north = slope_north_;
        shape.slope_east = slope_east_;
        return shape;
    }

private:
    double elevation_, slope_north_, slope_east_;
};

class StepTerrain final : public Terrain {
public:
    StepTerrain(double elevation, StepAxis axis, double at, double rise)
        : elevation_(elevation), axis_(axis), at_(at), rise_(rise) {}
    double elevation(double north, double east) const override {
        const double along = axis_ == StepAxis::north ? north : east;
        return along >= at_ ? elevation_ + rise_ : elevation_;
    }
    std::string describe() const override {
        return "step of " + number_text(rise_) + " m at " + (axis_ == StepAxis::north ? "north " : "east ") +
               number_text(at_) + " m";
    }
    TerrainShape shape() const override {
        TerrainShape shape;
        shape.kind = TerrainShape::Kind::step;
        shape.elevation = elevation_;
        shape.axis = axis_;
        shape.at = at_;
        shape.rise = rise_;
        return shape;
    }

private:
    double elevation_;
    StepAxis axis_;
    double at_, rise_;
};

class GridTerrain final : public Terrain {
public:
    explicit GridTerrain(HeightGrid grid) : grid_(std::move(grid)) {}

    double elevation(double north, double east) const override {
        // Fractional grid coordinates, held at the edges.
        const double max_row = static_cast<double>(grid_.rows - 1);
        const double max_column = static_cast<double>(grid_.columns - 1);
        double r = (north - grid_.origin_north) / grid_.spacing;
        double c = (east - grid_.origin_east) / grid_.spacing;
        if (!(r == r) || !(c == c)) {
            return std::nan("");
        }
        r = std::clamp(r, 0.0, max_row);
        c = std::clamp(c, 0.0, max_column);
        const std::size_t i = std::min(static_cast<std::size_t>(r), grid_.rows - 2);
        const std::size_t j = std::min(static_cast<std::size_t>(c), grid_.columns - 2);
        const double fr = r - static_cast<double>(i);
        const double fc = c - static_cast<double>(j);
        const double z00 = at(i, j), z01 = at(i, j + 1), z10 = at(i + 1, j), z11 = at(i + 1, j + 1);
        const double south_edge = z00 + (z01 - z00) * fc;
        const double north_edge = z10 + (z11 - z10) * fc;
        return south_edge + (north_edge - south_edge) * fr;
    }
    std::string describe() const override {
        return "grid " + grid_.file.filename().string() + " (" + std::to_string(grid_.rows) + " x " +
               std::to_string(grid_.columns) + " nodes, " + number_text(grid_.spacing) + " m apart)";
    }
    TerrainShape shape() const override {
        TerrainShape shape;
        shape.kind = TerrainShape::Kind::grid;
        shape.grid = &grid_;
        return shape;
    }

private:
    double at(std::size_t i, std::size_t j) const { return grid_.elevations[i * grid_.columns + j]; }
    HeightGrid grid_;
};

std::string_view trim(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) {
        return {};
    }
    const std::size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// The number a cell holds, when it is all one finite number (strtod's syntax).
bool parse_cell(std::string_view cell, double &value) {
    if (cell.empty()) {
        return false;
    }
    const std::string text(cell);  // NUL-terminated for strtod; the text holds no NUL
    char *end = nullptr;
    value = std::strtod(text.c_str(), &end);
    return end == text.c_str() + text.size() && std::isfinite(value);
}

}  // namespace

std::unique_ptr<Terrain> make_flat_terrain(double elevation) { return std::make_unique<FlatTerrain>(elevation); }

std::unique_ptr<Terrain> make_plane_terrain(double elevation, double slope_north, double slope_east) {
    return std::make_unique<PlaneTerrain>(elevation, slope_north, slope_east);
}

std::unique_ptr<Terrain> make_step_terrain(double elevation, StepAxis axis, double at, double rise) {
    return std::make_unique<StepTerrain>(elevation, axis, at, rise);
}

std::unique_ptr<Terrain> make_grid_terrain(HeightGrid grid) { return std::make_unique<GridTerrain>(std::move(grid)); }

void parse_height_grid(HeightGrid &grid, std::string_view text) {
    grid.rows = 0;
    grid.columns = 0;
    grid.elevations.clear();
    // strtod would stop at a NUL and take "0\0junk" for 0.
    if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
        const int line = 1 + static_cast<int>(std::count(text.data(), text.data() + nul, '\n'));
        throw InputError(grid.file, line, "", "the terrain grid holds a NUL byte; it is not a text file");
    }
    int line_number = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::string_view content = trim(text.substr(start, end - start));
        start = end + 1;
        ++line_number;
        if (content.empty() || content[0] == '#') {
            continue;
        }
        std::size_t count = 0;
        std::size_t cell_start = 0;
        for (;;) {
            const std::size_t comma = content.find(',', cell_start);
            const std::string_view cell =
                trim(content.substr(cell_start, comma == std::string_view::npos ? std::string_view::npos
                                                                                : comma - cell_start));
            double value = 0.0;
            const std::string column = "terrain grid column " + std::to_string(count + 1);
            if (!parse_cell(cell, value)) {
                throw InputError(grid.file, line_number, "",
                                 column + (cell.empty() ? " is empty" : " is not a finite number"));
            }
            if (std::fabs(value) > kMaxElevationM) {
                const std::string bound = std::to_string(static_cast<long>(kMaxElevationM));
                throw InputError(grid.file, line_number, "",
                                 column + ": the elevation must lie within -" + bound + " and " + bound + " m");
            }
            grid.elevations.push_back(value);
            ++count;
            if (comma == std::string_view::npos) {
                break;
            }
            cell_start = comma + 1;
        }
        if (grid.rows == 0) {
            grid.columns = count;
        } else if (count != grid.columns) {
            throw InputError(grid.file, line_number, "",
                             "terrain grid row has " + std::to_string(count) + " values, the first row has " +
                                 std::to_string(grid.columns));
        }
        ++grid.rows;
    }
    if (grid.rows < 2 || grid.columns < 2) {
        throw InputError(grid.file, line_number, "",
                         "a terrain grid needs at least 2 rows and 2 columns, found " + std::to_string(grid.rows) +
                             " x " + std::to_string(grid.columns));
    }
}

void read_height_grid(HeightGrid &grid) {
    std::string text;
    try {
        text = read_input_file(grid.file);
    } catch (const UnreadableFile &error) {
        throw InputError(grid.file, 0, "", std::string("cannot read the terrain grid: ") + error.what());
    }
    parse_height_grid(grid, text);
}

}  // namespace ugv_run
