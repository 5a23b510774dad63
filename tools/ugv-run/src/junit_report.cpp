// junit_report.cpp - the JUnit XML report, written with libxml2's xmlTextWriter.
#include "junit_report.h"

#include <cmath>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include <libxml/xmlwriter.h>

#include "number_text.h"
#include "record_log.h"

namespace ugv_run {
namespace {

// `text` with every byte sequence that is not a character XML 1.0 allows
// (invalid UTF-8, control characters other than tab, line feed and carriage
// return, U+FFFE, U+FFFF) replaced by U+FFFD.
std::string xml_text(const std::string &text) {
    static const char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(text.size());
    const auto *bytes = reinterpret_cast<const unsigned char *>(text.data());
    const std::size_t size = text.size();
    std::size_t i = 0;
    while (i < size) {
        const unsigned char lead = bytes[i];
        // Length stays 0 for a byte that cannot start a sequence: a stray continuation byte (80 to
        // BF), C0 and C1, which could only begin overlong forms, and F5 upwards, which would pass
        // U+10FFFF.
        std::size_t length = 0;
        char32_t code = 0;
        if (lead < 0x80) {
            length = 1;
            code = lead;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            code = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            code = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            code = lead & 0x07;
        }
        // The length test comes before the loop so that a sequence cut off by the end of the text
        // is invalid and no byte past the end is read.
        bool valid = length > 0 && i + length <= size;
        for (std::size_t k = 1; valid && k < length; ++k) {
            valid = (bytes[i + k] & 0xC0) == 0x80;
            // Each continuation byte adds six bits: for E2 82 AC the code goes from 0x2 to 0x82 to
            // 0x20AC.
            code = (code << 6) | (bytes[i + k] & 0x3F);
        }
        // Overlong forms, surrogates and code points beyond U+10FFFF.
        valid = valid && !(length == 3 && code < 0x800) && !(length == 4 && (code < 0x10000 || code > 0x10FFFF)) &&
                !(code >= 0xD800 && code <= 0xDFFF);
        const bool allowed = valid && (code == 0x9 || code == 0xA || code == 0xD || (code >= 0x20 && code != 0x7F &&
                                                                                     code != 0xFFFE && code != 0xFFFF));
        if (allowed) {
            out.append(text, i, length);
            i += length;
        } else {
            out += kReplacement;
            // A well-formed character that is not allowed is skipped whole and leaves one
            // replacement. An invalid sequence advances by one byte only, so that a good character
            // after a broken lead survives: C3 41 gives U+FFFD and then A.
            i += valid ? length : 1;
        }
    }
    return out;
}

std::string number_text(double value) {
    std::string text;
    append_shortest(text, value);
    return text;
}

std::string seconds_text(double value) {
    char text[64];
    // NaN, infinities and negative times are all written as 0.000, so the attribute stays a plain
    // decimal number.
    std::snprintf(text, sizeof text, "%.3f", std::isfinite(value) && value > 0.0 ? value : 0.0);
    return text;
}

// Owns the libxml2 buffer and the text writer that fills it, and turns a negative status into an
// exception. Pair each start with an end, give an element's attributes before its text or
// children, and call finish last and once, since it frees the writer.
class Writer {
public:
    Writer() : buffer_(xmlBufferCreate()) {
        if (buffer_ == nullptr || (writer_ = xmlNewTextWriterMemory(buffer_, 0)) == nullptr) {
            fail();
        }
        check(xmlTextWriterSetIndent(writer_, 1));
        check(xmlTextWriterSetIndentString(writer_, BAD_CAST "  "));
        check(xmlTextWriterStartDocument(writer_, nullptr, "UTF-8", nullptr));
    }
    // The writer is freed before the buffer because it flushes into it. After finish, writer_ is
    // null and only the buffer is left to free.
    ~Writer() {
        if (writer_ != nullptr) {
            xmlFreeTextWriter(writer_);
        }
        if (buffer_ != nullptr) {
            xmlBufferFree(buffer_);
        }
    }
    Writer(const Writer &) = delete;
    Writer &operator=(const Writer &) = delete;

    void start(const char *element) { check(xmlTextWriterStartElement(writer_, BAD_CAST element)); }
    void end() { check(xmlTextWriterEndElement(writer_)); }
    void attribute(const char *name, const std::string &value) {
        // xml_text only makes the characters legal; libxml2 escapes the markup characters itself.
        // A NUL byte is replaced too, so c_str() hands over the whole value.
        const std::string text = xml_text(value);
        check(xmlTextWriterWriteAttribute(writer_, BAD_CAST name, BAD_CAST text.c_str()));
    }
    void text(const std::string &value) {
        const std::string text = xml_text(value);
        check(xmlTextWriterWriteString(writer_, BAD_CAST text.c_str()));
    }
    std::string finish() {
        check(xmlTextWriterEndDocument(writer_));
        xmlFreeTextWriter(writer_);  // flushes into the buffer
        writer_ = nullptr;
        // Read only after the writer is gone, as it may hold back output until then. The string is
        // a copy, since the buffer is released with this object.
        return std::string(reinterpret_cast<const char *>(xmlBufferContent(buffer_)),
                           static_cast<std::size_t>(xmlBufferLength(buffer_)));
    }

private:
    [[noreturn]] static void fail() { throw std::runtime_error("cannot write the JUnit report (libxml2)"); }
    static void check(int status) {
        // The writer's calls return the number of bytes written, which may be 0, or -1 on error,
        // so zero is no failure.
        if (status < 0) {
            fail();
        }
    }

    xmlBufferPtr buffer_ = nullptr;
    xmlTextWriterPtr writer_ = nullptr;
};

// One test case: its name, and a failure or a skip with its message (both empty: passed).
struct Case {
    std::string name;
    // A non-empty type is what marks the case as failed, both in the counts and in the choice of
    // element.
    std::string failure_type;
    std::string message;  // of the failure or the skip; output of a passed case
    std::string detail;   // the failure's text
    bool skipped = false;
};

// The figure and the limit exactly, for the failure's text.
std::string figure_line(const CheckResult &check) {
    // The unit "count" is left out. With a unit of m, a figure of 2.5 and a limit of 1.5 give
    // "figure 2.5 m, limit 1.5 m"; a limit that is not finite is omitted.
    const std::string unit = check.unit == "count" ? "" : " " + check.unit;
    std::string line = "figure " + (std::isfinite(check.figure) ? number_text(check.figure) + unit : "none");
    if (std::isfinite(check.limit)) {
        line += ", limit " + number_text(check.limit) + unit;
    }
    return line;
}

}  // namespace

// Collects the cases before writing anything, because the totals are attributes of the opening
// elements. A failed run gives one failed case and its checks are not listed; a run without checks
// gives one passed case; otherwise there is one case per check.
std::string junit_xml(const JunitRun &run) {
    std::vector<Case> cases;
    if (!run.failure.empty()) {
        cases.push_back({"run", "run_failed", run.failure, run.failure, false});
    } else if (run.verdict == nullptr || run.verdict->checks.empty()) {
        cases.push_back({"run", "", "the run completed; no check was on", "", false});
    } else {
        for (const CheckResult &check : run.verdict->checks) {
            Case item{check.name, "", check.message, "", false};
            // Tested before `passed`, so a check that does not apply is reported as skipped
            // whatever its `passed` says.
            if (!check.applicable) {
                item.skipped = true;
            } else if (!check.passed) {
                item.failure_type = "check_failed";
                const std::string limit = limit_text(check);
                item.message = check.name + " failed: " + figure_text(check) +
                               (limit.empty() ? "" : " (limit " + limit + ")") + ": " + check.message;
                item.detail = "check " + check.name + " ([checks] " + check.key + ")\n" + figure_line(check) + "\n" +
                              check.message;
            }
            cases.push_back(std::move(item));
        }
    }
    // A case is failed, skipped or neither, so three checks with one failed and one not applicable
    // give tests 3, failures 1, skipped 1. Both levels carry the same totals, as there is a single
    // suite.
    long failures = 0, skipped = 0;
    for (const Case &item : cases) {
        failures += item.failure_type.empty() ? 0 : 1;
        skipped += item.skipped ? 1 : 0;
    }
    const std::string tests = std::to_string(cases.size());

    Writer xml;
    xml.start("testsuites");
    xml.attribute("name", "ugv-run");
    xml.attribute("tests", tests);
    xml.attribute("failures", std::to_string(failures));
    xml.attribute("errors", "0");
    xml.attribute("skipped", std::to_string(skipped));
    xml.attribute("time", seconds_text(run.wall_s));
    xml.start("testsuite");
    xml.attribute("name", run.scenario);
    xml.attribute("tests", tests);
    xml.attribute("failures", std::to_string(failures));
    xml.attribute("errors", "0");
    xml.attribute("skipped", std::to_string(skipped));
    xml.attribute("time", seconds_text(run.wall_s));
    xml.start("properties");
    const auto property = [&xml](const char *name, const std::string &value) {
        xml.start("property");
        xml.attribute("name", name);
        xml.attribute("value", value);
        xml.end();
    };
    property("scenario_file", run.scenario_file.string());
    if (!run.command_source.empty()) {
        property("command_source", run.command_source);
    }
    // Closes the properties element; the test cases that follow are its siblings inside the suite.
    xml.end();
    for (const Case &item : cases) {
        xml.start("testcase");
        xml.attribute("name", item.name);
        xml.attribute("classname", run.scenario);
        xml.attribute("time", "0");
        if (!item.failure_type.empty()) {
            xml.start("failure");
            xml.attribute("message", item.message);
            xml.attribute("type", item.failure_type);
            xml.text(item.detail);
            xml.end();
        } else if (item.skipped) {
            xml.start("skipped");
            xml.attribute("message", item.message);
            xml.end();
        } else if (!item.message.empty()) {
            xml.start("system-out");
            xml.text(item.message);
            xml.end();
        }
        xml.end();
    }
    xml.end();
    xml.end();
    return xml.finish();
}

// The report is complete in memory before the file is opened, so an error while building it does
// not touch the path. The commit is reached only if the write did not throw.
void write_junit(const std::filesystem::path &path, const std::string &xml) {
    AtomicFile file(path);
    file.write(xml);
    file.commit();
}

}  // namespace ugv_run
