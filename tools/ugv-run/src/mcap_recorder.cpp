// mcap_recorder.cpp - run.mcap: the writer's settings and the shared schedule of topics.
#include "mcap_recorder.h"

namespace ugv_run {
namespace {

ugv_mcap::WriterOptions writer_options() {
    ugv_mcap::WriterOptions options;
    options.library = "ugv-run (ugv_mcap)";
    // zstd's fast level -3 rather than the writer's 1: a fifth less of the
    // file's cost per step for 7 % more bytes (docs/speed.md).
    options.zstd_level = -3;
    return options;
}

}  // namespace

McapRecorder::McapRecorder(const std::filesystem::path &file, long every)
    : writer_(file.string(), writer_options()), topics_(writer_), steps_(topics_, every) {}

void McapRecorder::on_start(const Scenario &scenario, const CommandSource &, long) { steps_.write_start(scenario); }

void McapRecorder::on_step(const StepRecords &records) { steps_.write_step(records); }

void McapRecorder::close() { writer_.close(); }

}  // namespace ugv_run
