// docs/model.md describes the model by its numbers and names. These checks
// keep it in step with the code: the state table against the state layout,
// the record sections against the public header, and the "where to find it"
// table against the source tree (a moved file or a renamed function shows up
// here first).
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "instance/continuous_states.h"
#include "ugv_plant.h"

namespace {

// A file that cannot be opened yields an empty string instead of an error, so the callers have to
// check for emptiness themselves.
std::string ReadSource(const std::string& relative) {
    std::ifstream in(std::string(UGV_SOURCE_DIR) + "/" + relative, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Read once and kept for the whole run, so the reference stays valid for all tests.
const std::string& Page() {
    static const std::string page = ReadSource("docs/model.md");
    return page;
}

// From the heading line to the next heading of the same or a higher level;
// empty when the page has no such heading.
std::string Section(const std::string& heading) {
    const std::string& page = Page();
    // The newlines on both sides make the whole line match, so a longer heading that merely starts
    // with the same words is not taken.
    const size_t start = page.find("\n" + heading + "\n");
    if (start == std::string::npos) {
        return {};
    }
    // The position of the first space equals the number of # signs: "### GPS record" gives 3, and
    // the pattern then stops at headings of level 1 to 3 but runs on through "####".
    const size_t level = heading.find(' ');
    const std::regex next("\n#{1," + std::to_string(level) + "} ");
    std::smatch match;
    // Skips the leading newline and the heading but keeps the newline that ends it, so a heading
    // on the very next line is still found by the pattern, which starts with a newline.
    const std::string rest = page.substr(start + heading.size() + 1);
    return std::regex_search(rest, match, next) ? rest.substr(0, match.position(0)) : rest;
}

// The body rows of the markdown tables in a section, as trimmed cells.
std::vector<std::vector<std::string>> TableRows(const std::string& section) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(section);
    std::string line;
    bool header = true;
    while (std::getline(lines, line)) {
        if (line.rfind("|", 0) != 0) {
            header = true;  // a new table starts with its header row
            continue;
        }
        // A header row is skipped and leaves the flag set; the "|---" line clears it, and the rows
        // after that are kept. A separator must therefore start with exactly "|---", since with "|
        // --- |" the flag would stay set and the table would yield no rows.
        if (header || line.rfind("|---", 0) == 0) {
            header = line.rfind("|---", 0) != 0;
            continue;
        }
        std::vector<std::string> cells;
        // Without the leading pipe, "| a | b |" splits into two cells; the closing pipe adds no
        // empty third one, because getline finds nothing after it.
        std::istringstream parts(line.substr(1));
        std::string cell;
        while (std::getline(parts, cell, '|')) {
            cells.push_back(std::regex_replace(cell, std::regex("^\\s+|\\s+$"), ""));
        }
        rows.push_back(cells);
    }
    return rows;
}

std::vector<std::string> CodeSpans(const std::string& text) {
    std::vector<std::string> spans;
    const std::regex span("`([^`]+)`");
    for (std::sregex_iterator it(text.begin(), text.end(), span), end; it != end; ++it) {
        // Group 1 is the text between the backticks, without them.
        spans.push_back((*it)[1]);
    }
    return spans;
}

TEST(ModelPage, StateTableMatchesTheStateLayout) {
    // The count is part of the heading looked up, so a changed kStateCount fails here until the
    // page's heading follows.
    const std::string section = Section("## The " + std::to_string(ugv::kStateCount) + " continuous states");
    ASSERT_FALSE(section.empty()) << "no heading naming " << ugv::kStateCount << " continuous states";

    // Accepts an en dash, written as its UTF-8 bytes, or a hyphen. Two numbers are required, so a
    // block of a single state must also be written as a range.
    const std::regex range("^(\\d+)\\s*(?:\xE2\x80\x93|-)\\s*(\\d+)$");
    std::vector<int> blockStarts;
    int next = 0;
    for (const auto& row : TableRows(section)) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(row.at(0), match, range)) << "index cell: " << row.at(0);
        EXPECT_EQ(std::stoi(match[1]), next) << "blocks must follow each other without gap";
        blockStarts.push_back(std::stoi(match[1]));
        // The ranges include their last index: a row "0-2" sets next to 3, and the following row
        // must start at 3. After the last row next is thus the number of states covered.
        next = std::stoi(match[2]) + 1;
    }
    EXPECT_EQ(next, ugv::kStateCount);
    const std::vector<int> layout = {ugv::kAccelFilterStates,     ugv::kQuaternionStates,
                                     ugv::kBodyRateStates,        ugv::kPositionStates,
                                     ugv::kBodyVelocityStates,    ugv::kGyroFilterStates,
                                     ugv::kGpsVelocityErrorStates, ugv::kActuatorLagStates};
    // Comparing whole vectors also catches a missing, extra or reordered block, which the gap
    // check alone would let through.
    EXPECT_EQ(blockStarts, layout);
}

TEST(ModelPage, RecordSectionsMatchTheHeader) {
    struct Record {
        const char* title;
        const char* structName;
        int size;
    };
    const std::string header = ReadSource("include/ugv_plant.h");
    for (const Record& record : {Record{"Sensor record", "SensorRecord", UGV_SENSOR_RECORD_SIZE},
                                 Record{"GPS record", "GpsRecord", UGV_GPS_RECORD_SIZE},
                                 Record{"Display record", "DisplayRecord", UGV_DISPLAY_RECORD_SIZE}}) {
        SCOPED_TRACE(record.structName);
        const std::string section =
            Section("### " + std::string(record.title) + " (" + std::to_string(record.size) + " bytes)");
        ASSERT_FALSE(section.empty()) << "no heading with the record's size";

        std::string described;
        for (const auto& row : TableRows(section)) {
            for (const std::string& name : CodeSpans(row.at(0))) {
                // The spaces around each name let the search below match whole names, so a field
                // "x" is not satisfied by a row for "x_rate".
                described += " " + name + " ";
            }
        }
        const size_t begin = header.find("typedef struct " + std::string(record.structName) + " {");
        // The search starts at the opening of the struct, so the slice between the two positions
        // covers this struct alone.
        const size_t end = header.find("} " + std::string(record.structName) + ";", begin);
        ASSERT_NE(begin, std::string::npos);
        ASSERT_NE(end, std::string::npos);
        const std::string body = header.substr(begin, end - begin);
        // Matches one field per line: a one-word type, a name and an optional array size in
        // digits. A declaration of another form is passed over without a failure, so the header
        // has to keep this form for its fields to be checked.
        const std::regex field("\\n\\s*\\w+\\s+(\\w+)(?:\\[\\d+\\])?;");
        int fields = 0;
        for (std::sregex_iterator it(body.begin(), body.end(), field), stop; it != stop; ++it) {
            ++fields;
            EXPECT_NE(described.find(" " + (*it)[1].str() + " "), std::string::npos)
                << "field without a row: " << (*it)[1];
        }
        // Guards against a pattern that matches nothing, in which case the loop above would pass
        // without checking a field.
        EXPECT_GT(fields, 0);
    }
}

TEST(ModelPage, WhereToFindItNamesExistInTheirFiles) {
    const std::vector<std::vector<std::string>> rows = TableRows(Section("## Where to find it"));
    ASSERT_FALSE(rows.empty());
    for (const auto& row : rows) {
        ASSERT_EQ(row.size(), 3u) << row.at(0);
        std::string sources;
        // The third cell lists the files and the second the names. The texts are joined first, so
        // a name may stand in any one of the row's files.
        for (const std::string& path : CodeSpans(row[2])) {
            const std::string text = ReadSource(path);
            EXPECT_FALSE(text.empty()) << "missing or empty file: " << path;
            sources += text;
        }
        for (const std::string& name : CodeSpans(row[1])) {
            // The word boundaries keep a name from passing merely because it is part of a longer
            // identifier.
            EXPECT_TRUE(std::regex_search(sources, std::regex("\\b" + name + "\\b")))
                << name << " is not in " << row[2];
        }
    }
}

}  // namespace
