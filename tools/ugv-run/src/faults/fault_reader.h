// fault_reader.h - reading the [[fault]] entries of a scenario file.
#pragma once

#include <filesystem>
#include <vector>

#include <toml++/toml.h>

#include "faults/fault_plan.h"

namespace ugv_run {

// The entries of the document's `fault` array, checked key by key (the
// windows are placed later, once the run's duration is final). Throws
// InputError naming the file, the line and the key.
std::vector<Fault> read_faults(const std::filesystem::path &file, const toml::node &faults);

}  // namespace ugv_run
