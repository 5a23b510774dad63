// scenario_copy.cpp - scenario.toml (and terrain-grid.csv) in the run folder.
#include "scenario_copy.h"

#include <sstream>

#include <toml++/toml.h>

#include "number_text.h"

namespace ugv_run {
namespace {

// Node elevations in the shortest form that reads back exactly.
std::string grid_text(const HeightGrid &grid) {
    std::string text = "# elevations, m, up: row i at north = origin_north + i * spacing, column j at east = "
                       "origin_east + j * spacing\n";
    // Elevations are row-major: with 4 columns, row 2, column 1 is element 2 * 4 + 1 = 9.
    for (std::size_t i = 0; i < grid.rows; ++i) {
        for (std::size_t j = 0; j < grid.columns; ++j) {
            // The comma precedes every value but the first, so a row has no trailing comma that
            // could read as an extra empty column.
            if (j > 0) {
                text += ',';
            }
            append_shortest(text, grid.elevations[i * grid.columns + j]);
        }
        text += '\n';
    }
    return text;
}

}  // namespace

std::vector<std::string> write_scenario_copy(const Scenario &scenario, const std::filesystem::path &folder) {
    std::vector<std::string> files{kScenarioCopyName};
    // Parsed even when the text ends up copied unchanged, because the duration check below needs
    // the document.
    toml::table document = toml::parse(scenario.text, scenario.file.string());
    const TerrainShape shape = scenario.terrain->shape();
    const bool has_grid = shape.kind == TerrainShape::Kind::grid && shape.grid != nullptr;
    // value<double>() also converts a TOML integer, so "duration = 20" equals a run of 20.0 s and
    // does not count as changed; a missing key does.
    const std::optional<double> duration = document["duration"].value<double>();
    const bool duration_changed = !duration || *duration != scenario.duration_s;

    std::string text = scenario.text;
    if (has_grid || duration_changed) {
        // The grid is written and closed before the copy that names it, so a failure here leaves
        // no copy pointing at an absent grid.
        if (has_grid) {
            document["terrain"].as_table()->insert_or_assign("file", kGridCopyName);
            OutputFile grid(folder / kGridCopyName);
            grid.write(grid_text(*shape.grid));
            grid.close();
            files.push_back(kGridCopyName);
        }
        if (duration_changed) {
            document.insert_or_assign("duration", scenario.duration_s);
        }
        // Formatting the parsed table loses the scenario's own comments and layout, hence the
        // untouched text when nothing differs. The heading starts with # to keep the result valid
        // TOML.
        std::ostringstream out;
        out << "# " << scenario.file.filename().string() << " as run"
            << (has_grid ? std::string(", its grid copied beside as ") + kGridCopyName : std::string())
            << (duration_changed ? ", with the duration run" : "") << "\n"
            << toml::toml_formatter(document) << "\n";
        text = out.str();
    }
    OutputFile copy(folder / kScenarioCopyName);
    copy.write(text);
    copy.close();
    return files;
}

}  // namespace ugv_run
