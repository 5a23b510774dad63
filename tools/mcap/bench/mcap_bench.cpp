// The MCAP writer's cost: messages per second of one type, and the cost of
// one simulated step that writes every topic at its rate: IMU and
// magnetometer every 4th step (250 Hz), pressure and temperature every 10th
// (100 Hz), GPS every 200th (5 Hz), and truth, inputs and clock every step
// (1 kHz, as ugv-run --every 1 logs them) or every 10th.
//
//   build/bin/mcap_bench [--benchmark_filter=...]
// The files go to $TMPDIR (default /tmp) and are removed afterwards.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "ugv_mcap/ugv_topics.h"

namespace {

using namespace ugv_mcap;

// Times the writer on synthetic samples, once with IMU messages alone and once with a full mix of
// topics. Each benchmark writes its file inside an inner scope, closes the writer, reads its
// totals and then removes the file. The numeric benchmark arguments choose the compression, and
// the loop's step counter sets both timestamps and signal values, so the data changes from step to
// step.
std::string bench_path(const char *name) {
    const char *folder = std::getenv("TMPDIR");
    return (std::filesystem::path(folder != nullptr ? folder : "/tmp") / name).string();
}

// Any index other than 0 or 1 means no compression. compression_label uses the same mapping, so
// change both together or results will carry the wrong label.
Compression compression_of(std::int64_t index) {
    return index == 0 ? Compression::zstd : index == 1 ? Compression::lz4 : Compression::none;
}

const char *compression_label(std::int64_t index) { return index == 0 ? "zstd" : index == 1 ? "lz4" : "none"; }

void BM_ImuMessages(benchmark::State &state) {
    const std::string path = bench_path("ugv_mcap_bench_imu.mcap");
    WriterOptions options;
    options.compression = compression_of(state.range(0));
    std::uint64_t bytes = 0;
    {
        // The inner scope destroys the topic writer and then the file writer before the file is
        // removed below.
        Writer writer(path, options);
        TopicWriter topics(writer);
        ImuSample imu;
        std::uint64_t step = 0;
        for (auto _ : state) {
            imu.accel_frd[0] = static_cast<float>(std::sin(static_cast<double>(step) * 0.01));
            imu.accel_frd[2] = -9.80665f;
            imu.gyro_frd[2] = static_cast<float>(1e-4 * static_cast<double>(step));
            // Steps are 4,000,000 ns apart, so step 250 is stamped at exactly one second.
            topics.write_imu(step * 4'000'000, imu);
            ++step;
        }
        // Timing ends with the loop, so the cost of closing is not in the measured time, while the
        // byte total is read after it.
        writer.close();
        bytes = writer.bytes_written();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(compression_label(state.range(0)));
    state.counters["file_bytes_per_message"] =
        benchmark::Counter(static_cast<double>(bytes) / static_cast<double>(state.iterations()));
    std::filesystem::remove(path);
}
BENCHMARK(BM_ImuMessages)->Arg(0)->Arg(1)->Arg(2);

// Arguments: compression (0 zstd, 1 lz4, 2 none), zstd level, steps between
// two truth, input and clock messages.
void BM_StepAllTopics(benchmark::State &state) {
    const std::string path = bench_path("ugv_mcap_bench_step.mcap");
    WriterOptions options;
    options.compression = compression_of(state.range(0));
    options.zstd_level = static_cast<int>(state.range(1));
    // Used as a divisor in the loop, so the third argument must not be zero.
    const auto truth_period = static_cast<std::uint64_t>(state.range(2));
    std::uint64_t bytes = 0;
    std::uint64_t messages = 0;
    {
        Writer writer(path, options);
        TopicWriter topics(writer);
        topics.write_origin(0, {40.1540302, 116.2593683, 50.0});
        std::array<double, kChannelCount> rpm{};
        std::array<double, kCommandCount> commands{};
        std::array<double, kDataCount> data{};
        data[0] = 1.0;
        std::uint64_t step = 0;
        for (auto _ : state) {
            const std::uint64_t t = step * 1'000'000;
            const double s = static_cast<double>(step);
            TruthSample truth;
            truth.position_ned_m[0] = 0.001 * s;
            truth.position_ned_m[1] = std::sin(s * 1e-3);
            truth.velocity_ned_m_s[0] = static_cast<float>(1.0 + 1e-4 * s);
            // Components 0 and 3 hold the cosine and sine of the half angle, which keeps the
            // quaternion at unit length. The rotation grows by 0.001 rad per step: at step 1000
            // the half angle is 0.5 and the full angle 1 rad.
            truth.quaternion[0] = static_cast<float>(std::cos(5e-4 * s));
            truth.quaternion[3] = static_cast<float>(std::sin(5e-4 * s));
            for (std::size_t i = 0; i < kChannelCount; ++i) {
                // Rounding to float before storing as double leaves the low mantissa bits zero,
                // which affects how well the values compress. At step 100, channel 2 holds 1000 +
                // 1 + 2 = 1003.
                rpm[i] = static_cast<float>(1000.0 + s * 0.01 + static_cast<double>(i));
            }
            commands[0] = commands[1] = static_cast<float>(0.3 + 1e-6 * s);
            // Step 0 meets this and every other rate condition, so the first iteration writes all
            // the topics in the loop. With a period of 10, the next truth, input and clock
            // messages come at step 10.
            if (step % truth_period == 0) {
                topics.write_clock(t);
                topics.write_truth(t, truth, rpm);
                topics.write_inputs(t, commands, data);
            }
            if (step % 4 == 0) {
                ImuSample imu;
                imu.accel_frd[0] = static_cast<float>(0.01 * std::sin(s));
                imu.accel_frd[2] = -9.80665f;
                topics.write_imu(t, imu);
                topics.write_magnetic_field(t, {{0.2, -0.01, 0.45}});
            }
            if (step % 10 == 0) {
                topics.write_air_data(t, {static_cast<float>(1007.0 + 1e-3 * s), 14.675f});
            }
            if (step % 200 == 0) {
                GpsSample gps;
                // Only multiples of 200 get here, so the offset cycles through 0, 200, 400, 600
                // and 800.
                gps.latitude_e7 = 401540302 + static_cast<std::int32_t>(step % 1000);
                gps.fix_type = 3;
                topics.write_gps(t, gps);
            }
            ++step;
        }
        writer.close();
        bytes = writer.bytes_written();
        messages = writer.message_count();
    }
    // An item here is one simulated step, however many messages it wrote, so the rate can't be
    // compared directly with the IMU benchmark's messages per second.
    state.SetItemsProcessed(state.iterations());
    state.SetLabel((state.range(0) == 0 ? "zstd level " + std::to_string(state.range(1))
                                         : std::string(compression_label(state.range(0)))) +
                   ", truth every " + std::to_string(truth_period) + " steps");
    const double steps = static_cast<double>(state.iterations());
    state.counters["messages_per_step"] = benchmark::Counter(static_cast<double>(messages) / steps);
    state.counters["file_bytes_per_step"] = benchmark::Counter(static_cast<double>(bytes) / steps);
    std::filesystem::remove(path);
}
// The first five runs write truth at every step: zstd at levels 1, -3 and 3, then lz4 and none.
// The last three repeat zstd level 1, lz4 and none with truth every 10 steps. The level is 0 for
// lz4 and none, and their labels leave it out.
BENCHMARK(BM_StepAllTopics)
    ->Args({0, 1, 1})->Args({0, -3, 1})->Args({0, 3, 1})->Args({1, 0, 1})->Args({2, 0, 1})
    ->Args({0, 1, 10})->Args({1, 0, 10})->Args({2, 0, 10});

}  // namespace

BENCHMARK_MAIN();
