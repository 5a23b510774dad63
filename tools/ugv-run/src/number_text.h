// number_text.h - numbers as text that reads back to the same value, for the
// CSV logs, the scenario copies, the summary JSON and the live view.
#pragma once

#include <charconv>
#include <cmath>
#include <string>

namespace ugv_run {

// The shortest text that reads back to the same value of its own type (a
// float field as a float); integers as they are.
template <typename T>
void append_shortest(std::string &out, T value) {
    char buffer[64];
    const std::to_chars_result result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

// The same for JSON, which has no NaN or infinity: those are written as null.
template <typename T>
void append_json_number(std::string &out, T value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    append_shortest(out, value);
}

}  // namespace ugv_run
