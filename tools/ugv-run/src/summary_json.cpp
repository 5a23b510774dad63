// summary_json.cpp - the JSON form of a run summary.
#include "summary_json.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <stdexcept>

#include "json_text.h"
#include "record_log.h"

namespace ugv_run {
namespace {

class JsonObject {
public:
    void number(const char *key, double value) {
        open(key);
        append_json_number(text_, value);
    }
    void integer(const char *key, long value) {
        open(key);
        text_ += std::to_string(value);
    }
    void string(const char *key, const std::string &value) {
        open(key);
        quoted(value);
    }
    // An empty value is written as null.
    void string_or_null(const char *key, const std::string &value) {
        if (value.empty()) {
            open(key);
            text_ += "null";
        } else {
            string(key, value);
        }
    }
    void null(const char *key) {
        open(key);
        text_ += "null";
    }
    // An empty list is written as null.
    void numbers_or_null(const char *key, const std::vector<double> &values) {
        if (values.empty()) {
            null(key);
            return;
        }
        open(key);
        text_ += '[';
        for (std::size_t i = 0; i < values.size(); ++i) {
            text_ += i == 0 ? "" : ", ";
            append_json_number(text_, values[i]);
        }
        text_ += ']';
    }
    template <typename List>
    void strings(const char *key, const List &values) {
        open(key);
        text_ += '[';
        bool first = true;
        for (const auto &value : values) {
            text_ += first ? "" : ", ";
            first = false;
            quoted(value.string());
        }
        text_ += ']';
    }
    // A list of the faults applied, one object each.
    void faults(const char *key, const std::vector<AppliedFault> &faults) {
        open(key);
        text_ += '[';
        for (std::size_t i = 0; i < faults.size(); ++i) {
            const AppliedFault &f = faults[i];
            text_ += i == 0 ? "{" : ", {";
            text_ += "\"fault\": " + std::to_string(f.index) + ", \"kind\": ";
            quoted(f.kind);
            text_ += ", \"settings\": ";
            quoted(f.settings);
            text_ += ", \"start_s\": ";
            append_json_number(text_, static_cast<double>(f.first_step) * 1e-3);
            text_ += ", \"end_s\": ";
            append_json_number(text_, static_cast<double>(f.last_step) * 1e-3);
            text_ += ", \"first_step\": " + std::to_string(f.first_step) +
                     ", \"last_step\": " + std::to_string(f.last_step) +
                     ", \"steps_applied\": " + std::to_string(f.steps_applied) + "}";
        }
        text_ += ']';
    }
    void boolean(const char *key, bool value) {
        open(key);
        text_ += value ? "true" : "false";
    }
    // An object written by `fill` into a JsonObject of its own, indented.
    template <typename Fill>
    void object(const char *key, Fill &&fill) {
        JsonObject inner;
        fill(inner);
        open(key);
        if (inner.text_.empty()) {
            text_ += "{}";
            return;
        }
        std::string body = inner.text_;
        std::string indented;
        for (const char c : body) {
            indented += c;
            if (c == '\n') {
                indented += "  ";
            }
        }
        text_ += indented + "\n  }";
    }
    // A value already in JSON form.
    void raw(const char *key, const std::string &json) {
        open(key);
        text_ += json;
    }
    std::string finish() { return text_ + "\n}\n"; }

private:
    void open(const char *key) {
        text_ += text_.empty() ? "{\n  " : ",\n  ";
        quoted(key);
        text_ += ": ";
    }
    void quoted(const std::string &value) { append_json_string(text_, value); }

    std::string text_;
};

// The checks, one object per line.
std::string checks_json(const Verdict *verdict) {
    if (verdict == nullptr || verdict->checks.empty()) {
        return "[]";
    }
    std::string text = "[";
    for (const CheckResult &check : verdict->checks) {
        text += text.size() == 1 ? "\n    {" : ",\n    {";
        const auto key = [&text](const char *name) {
            if (text.back() != '{') {
                text += ", ";
            }
            append_json_string(text, name);
            text += ": ";
        };
        key("name");
        append_json_string(text, check.name);
        key("key");
        append_json_string(text, check.key);
        key("applicable");
        text += check.applicable ? "true" : "false";
        key("passed");
        text += !check.applicable ? "null" : check.passed ? "true" : "false";
        key("figure");
        append_json_number(text, check.figure);
        key("limit");
        append_json_number(text, check.limit);
        key("unit");
        append_json_string(text, check.unit);
        key("message");
        append_json_string(text, check.message);
        text += '}';
    }
    return text + "\n  ]";
}

const char *verdict_word(const Verdict *verdict) {
    if (verdict != nullptr && !verdict->not_checked.empty()) {
        return "not_judged";
    }
    if (verdict == nullptr || std::none_of(verdict->checks.begin(), verdict->checks.end(),
                                           [](const CheckResult &check) { return check.applicable; })) {
        return "none";
    }
    return verdict->failed() ? "fail" : "pass";
}

}  // namespace

std::string summary_json(const RunSummary &s, int exit_status, const Verdict *verdict) {
    JsonObject json;
    json.string("scenario", s.scenario);
    json.string("scenario_file", s.scenario_file.string());
    json.integer("exit_status", exit_status);
    const bool check_failed = s.ended_early.empty() && verdict != nullptr && verdict->failed();
    json.string("exit_reason", s.interrupted            ? "interrupted"
                               : !s.ended_early.empty() ? "ended_early"
                               : check_failed           ? "check_failed"
                                                        : "completed");
    json.string("verdict", verdict_word(verdict));
    json.string_or_null("ended_early", s.ended_early);
    json.string_or_null("interrupted", s.interrupted ? signal_name(s.signal) : std::string());
    json.string_or_null("finished", s.finished);
    json.string("command_source", s.command_source);
    json.string_or_null("link", s.source_report);
    if (s.autopilot) {
        const AutopilotReport &a = *s.autopilot;
        json.object("autopilot", [&a](JsonObject &o) {
            o.string("kind", a.kind);
            o.integer("instance", a.instance);
            o.object("ports", [&a](JsonObject &p) {
                for (const auto &[role, port] : a.ports) {
                    std::string name;
                    for (const char c : role) {
                        name += c == ' ' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                    }
                    p.integer(name.c_str(), port);
                }
            });
            o.string("folder", a.folder);
            o.string("mission", a.mission);
            o.integer("mission_items", a.mission_items);
            o.boolean("mission_complete", a.complete);
            o.string("phase", a.phase);
            o.string("outcome", a.outcome);
        });
    } else {
        json.null("autopilot");
    }
    json.string("terrain", s.terrain);
    if (s.noise_seed) {
        json.integer("noise_seed", static_cast<long>(*s.noise_seed));  // at most 2^63 - 1
    } else {
        json.null("noise_seed");
    }
    if (s.noise_level) {
        json.number("noise_level", *s.noise_level);
    } else {
        json.null("noise_level");
    }
    json.numbers_or_null("noise_seeds", s.noise_seeds);
    json.faults("faults", s.faults);
    json.integer("steps", s.steps);
    json.number("simulated_s", s.simulated_s);
    json.number("distance_m", s.distance_m);
    json.number("final_north_m", s.final_north_m);
    json.number("final_east_m", s.final_east_m);
    json.number("final_down_m", s.final_down_m);
    json.number("final_heading_deg", s.final_heading_deg);
    json.number("final_roll_deg", s.final_roll_deg);
    json.number("final_pitch_deg", s.final_pitch_deg);
    json.number("final_speed_m_s", s.final_speed_m_s);
    json.number("mean_gps_horizontal_error_m", s.mean_gps_horizontal_error_m);
    json.number("max_gps_horizontal_error_m", s.max_gps_horizontal_error_m);
    json.number("mean_gps_vertical_error_m", s.mean_gps_vertical_error_m);
    json.number("wall_s", s.wall_s);
    json.number("steps_per_second", s.steps_per_second);
    json.number("realtime_factor", s.realtime_factor);
    json.string("library", s.library.string());
    json.string("output_folder", s.output_folder.string());
    json.strings("files", s.files);
    json.integer("rows", s.rows);
    json.integer("every", s.every);
    json.raw("checks", checks_json(verdict));
    return json.finish();
}

void write_summary_json(const std::filesystem::path &path, const std::string &text) {
    if (path == "-") {
        if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
            throw std::runtime_error("cannot write the summary to standard output");
        }
        return;
    }
    AtomicFile file(path);
    file.write(text);
    file.commit();
}

}  // namespace ugv_run
