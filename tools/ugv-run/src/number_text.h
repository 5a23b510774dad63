// number_text.h - numbers as text that reads back to the same value, for the
// CSV logs, the scenario copies, the JSON writers (json_text.h) and the
// ArduPilot command line.
#pragma once

#include <charconv>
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

}  // namespace ugv_run
