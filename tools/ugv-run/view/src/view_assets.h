// view_assets.h - the page's files, built by esbuild and compiled into the
// program (generated view_assets.cpp), so ugv-run serves them without looking
// up any path.
#pragma once

#include <cstddef>
#include <string_view>

namespace ugv_view {

struct ViewAsset {
    std::string_view path;       // as requested, e.g. "/app.js"
    std::string_view mime_type;
    const unsigned char *data;
    std::size_t size;
};

// The asset served at exactly `path`, or nullptr.
const ViewAsset *find_view_asset(std::string_view path);

}  // namespace ugv_view
