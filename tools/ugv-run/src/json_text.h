// json_text.h - JSON numbers and strings, for the summary (--summary-json) and
// the live view's messages.
#pragma once

#include <cmath>
#include <string>

#include "number_text.h"

namespace ugv_run {

// The shortest text that reads back to the same value of its own type (as
// append_shortest); JSON has no NaN or infinity: those are written as null.
template <typename T>
void append_json_number(std::string &out, T value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    append_shortest(out, value);
}

// `text` as a JSON string: quote and backslash escaped, the control characters
// as \n, \t, \r or \u00XX. Bytes above 0x7f pass through: paths and names are
// UTF-8 here.
void append_json_string(std::string &out, const std::string &text);

}  // namespace ugv_run
