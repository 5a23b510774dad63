// Writing messages allocates nothing in the steady state: malloc and its
// relatives are interposed in this executable (libzstd and liblz4 resolve to
// them too) and counted while the topics of many steps are written.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <filesystem>

#include "ugv_mcap/ugv_topics.h"

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *pointer, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void __libc_free(void *pointer);
}

namespace {
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
void count() {
    if (counting.load(std::memory_order_relaxed)) {
        allocations.fetch_add(1, std::memory_order_relaxed);
    }
}
}  // namespace

extern "C" {
void *malloc(size_t size) {
    count();
    return __libc_malloc(size);
}
void *calloc(size_t number, size_t size) {
    count();
    return __libc_calloc(number, size);
}
void *realloc(void *pointer, size_t size) {
    count();
    return __libc_realloc(pointer, size);
}
void *memalign(size_t alignment, size_t size) {
    count();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void **out, size_t alignment, size_t size) {
    count();
    *out = __libc_memalign(alignment, size);
    return *out == nullptr ? 12 : 0;
}
void *aligned_alloc(size_t alignment, size_t size) {
    count();
    return __libc_memalign(alignment, size);
}
void free(void *pointer) { __libc_free(pointer); }
}

namespace {

using namespace ugv_mcap;

// One step: every topic, the sensors at their rates.
void write_step(TopicWriter &topics, std::uint64_t step) {
    const std::uint64_t t = step * 1'000'000;
    TruthSample truth;
    truth.position_ned_m[0] = 0.001 * static_cast<double>(step);
    const double rpm[kChannelCount] = {1, 2, 3, 4, 5, 6, 7, 8};
    const double commands[kCommandCount] = {0.3, 0.3};
    const double data[kDataCount] = {1.0};
    topics.write_clock(t);
    topics.write_truth(t, truth, rpm);
    topics.write_inputs(t, commands, data);
    if (step % 4 == 0) {
        topics.write_imu(t, {{0.0, 0.0, -9.8}, {0.0, 0.0, 0.001}});
        topics.write_magnetic_field(t, {{0.2, 0.0, 0.45}});
    }
    if (step % 10 == 0) {
        topics.write_air_data(t, {1007.0, 15.0});
    }
    if (step % 200 == 0) {
        topics.write_gps(t, GpsSample{});
    }
}

TEST(Allocation, MessagesAllocateNothingChunksOnlyTheirIndexEntry) {
    for (const Compression compression : {Compression::zstd, Compression::lz4}) {
        const auto path = std::filesystem::temp_directory_path() / "ugv_mcap_allocation.mcap";
        WriterOptions options;
        options.compression = compression;
        options.chunk_size = 256 * 1024;
        Writer writer(path.string(), options);
        TopicWriter topics(writer);
        std::uint64_t step = 0;
        while (writer.chunks().size() < 3) {
            write_step(topics, step++);
        }
        // Between two chunk closes: nothing.
        const std::size_t chunks = writer.chunks().size();
        counting = true;
        for (int i = 0; i < 20; ++i) {
            write_step(topics, step++);
        }
        counting = false;
        ASSERT_EQ(writer.chunks().size(), chunks);
        EXPECT_EQ(allocations.exchange(0), 0);
        // Over many chunks: the Chunk Index kept for the summary (its list of
        // message indexes, and now and then the growing list of chunks).
        counting = true;
        for (int i = 0; i < 5000; ++i) {
            write_step(topics, step++);
        }
        counting = false;
        const long closed = static_cast<long>(writer.chunks().size() - chunks);
        EXPECT_GT(closed, 10);
        EXPECT_LE(allocations.exchange(0), 2 * closed);
        writer.close();
        std::filesystem::remove(path);
    }
}

}  // namespace
