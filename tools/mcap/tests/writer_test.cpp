// The MCAP writer: a published test vector byte for byte, CRC-32 known values,
// chunk boundaries, what a killed process leaves on disk, compression, errors.
#include "ugv_mcap/writer.h"

#include <csignal>
#include <random>
#include <string>

#include <sys/resource.h>

#include "test_util.h"

namespace {

using namespace ugv_mcap_test;
using ugv_mcap::Compression;
using ugv_mcap::Writer;
using ugv_mcap::WriterOptions;
using ugv_mcap::WriteError;

// Checks the bytes ugv_mcap::Writer puts on disk against fixed hex, and its list of chunks against
// counts worked out by hand. Tests feed a Writer in a fresh folder and read the file back whole,
// so they see what reached the disk. write_clock_file makes the content shared by the test-vector
// and compression tests, and the offsets in both depend on its exact strings. The error tests
// provoke real failures: a missing folder, a full device and a process-wide file-size limit that
// has to be put back afterwards.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t *>(text.data()), text.size()};
}

TEST(Crc32, KnownValues) {
    // The standard check value of the CRC-32 that zlib uses: a wrong polynomial, start value or
    // final inversion fails here.
    EXPECT_EQ(ugv_mcap::crc32(bytes_of("123456789")), 0xCBF43926u);
    EXPECT_EQ(ugv_mcap::crc32({}), 0u);
    // The data section of an empty file (magic, Header with two empty strings)
    // and the summary CRC of a Footer without summary.
    EXPECT_EQ(ugv_mcap::crc32(hex("89 4D 43 41 50 30 0D 0A 01 08 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00")),
              0xEBFAC373u);
    // Footer opcode, length 0x14 = 20 and 16 zero bytes of offsets: the summary CRC covers the 25
    // bytes up to its own field.
    EXPECT_EQ(ugv_mcap::crc32(hex("02 14 00 00 00 00 00 00 00" "00000000 00000000 00000000 00000000")), 0x6FC4C9B0u);
    // Continued over pieces, as the writer runs it over the data section.
    const auto digits = bytes_of("123456789");
    // Split after "1234". The second argument is a finished CRC, so a caller carries results from
    // piece to piece without undoing the final inversion.
    EXPECT_EQ(ugv_mcap::crc32(digits.subspan(4), ugv_mcap::crc32(digits.subspan(0, 4))), 0xCBF43926u);
}

// A small file with one chunk: Clock messages at 1.5 s and 2 s.
void write_clock_file(const std::string &path, Compression compression) {
    WriterOptions options;
    // Part of the vector: 15 characters here and the 4 of the default profile "ros2" give a Header
    // content of 4 + 4 + 4 + 15 = 27 (0x1B) bytes, which puts the chunk at 8 + 9 + 27 = 44.
    options.library = "fact-sheet-test";
    options.compression = compression;
    Writer writer(path, options);
    const std::string schema = "builtin_interfaces/Time clock\n\n" + std::string(80, '=') +
                               "\nMSG: builtin_interfaces/Time\nint32 sec\nuint32 nanosec\n";
    // 31 + 80 + 55 characters. Another length would shift every offset after the Schema record. A
    // failing ASSERT leaves only this helper, and the caller goes on to its own checks.
    ASSERT_EQ(schema.size(), 166u);
    const std::uint16_t schema_id = writer.add_schema("rosgraph_msgs/msg/Clock", "ros2msg", schema);
    const std::uint16_t channel = writer.add_channel(schema_id, "/clock", "cdr", {{"offered_qos_profiles", ""}});
    // Schema ids start at 1 because MCAP keeps 0 for "no schema"; channel ids start at 0.
    EXPECT_EQ(schema_id, 1);
    EXPECT_EQ(channel, 0);
    // The payload is a little-endian CDR header, then sec = 1 and nanosec = 0x1DCD6500 =
    // 500,000,000, the same 1.5 s as the log time. The last argument is the sequence number.
    writer.write_message(channel, 1'500'000'000, 1'500'000'000, hex("00 01 00 00 01 00 00 00 00 65 CD 1D"), 0);
    writer.write_message(channel, 2'000'000'000, 2'000'000'000, hex("00 01 00 00 02 00 00 00 00 00 00 00"), 1);
    // Closed explicitly because close() throws on a write error, while the destructor would hide
    // it.
    writer.close();
}

TEST(Writer, ReproducesThePublishedTestVector) {
    const auto path = fresh_folder() / "clock.mcap";
    write_clock_file(path, Compression::none);
    const auto file = read_file(path);
    ASSERT_EQ(file.size(), 1090u);
    const auto magic = hex("89 4D 43 41 50 30 0D 0A");
    EXPECT_EQ(slice(file, 0, 8), magic);
    EXPECT_EQ(slice(file, 1082, 8), magic);
    // Record by record, at the offsets of the vector's table. The CRCs inside
    // the chunk, DataEnd and Footer cover every other byte.
    struct Piece {
        std::size_t offset;
        const char *bytes;
    };
    // The chunk's records start at 44 + 49: 9 bytes of opcode and length, then 40 of fixed fields.
    // Schema takes 219 bytes, Channel 62 and each Message 43, so the messages lie at 281 and 324
    // (0x119 and 0x144 in the MessageIndex) and the chunk ends at 44 + 49 + 367 = 460.
    const Piece pieces[] = {
        {8, "01 1B 00 00 00 00 00 00 00 04 00 00 00 72 6F 73 32 0F 00 00 00 66 61 63 74 2D 73 68 65 65 74 2D 74 65 73 74"},
        {44, "06 97 01 00 00 00 00 00 00  00 2F 68 59 00 00 00 00  00 94 35 77 00 00 00 00"
             "6F 01 00 00 00 00 00 00  F4 86 AE 0E  00 00 00 00  6F 01 00 00 00 00 00 00"},
        {44 + 49 + 219, "04 35 00 00 00 00 00 00 00  00 00  01 00  06 00 00 00 2F 63 6C 6F 63 6B"
                        "03 00 00 00 63 64 72  1C 00 00 00  14 00 00 00"
                        "6F 66 66 65 72 65 64 5F 71 6F 73 5F 70 72 6F 66 69 6C 65 73  00 00 00 00"},
        {44 + 49 + 281, "05 22 00 00 00 00 00 00 00 00 00 00 00 00 00 00 2F 68 59 00 00 00 00 00 2F 68 59 00 00 00 00"
                        "00 01 00 00 01 00 00 00 00 65 CD 1D"},
        {44 + 49 + 324, "05 22 00 00 00 00 00 00 00 00 00 01 00 00 00 00 94 35 77 00 00 00 00 00 94 35 77 00 00 00 00"
                        "00 01 00 00 02 00 00 00 00 00 00 00"},
        {460, "07 26 00 00 00 00 00 00 00  00 00  20 00 00 00  00 2F 68 59 00 00 00 00 19 01 00 00 00 00 00 00"
              "00 94 35 77 00 00 00 00 44 01 00 00 00 00 00 00"},
        {507, "0F 04 00 00 00 00 00 00 00 9C C8 E8 5C"},
        {1053, "02 14 00 00 00 00 00 00 00 08 02 00 00 00 00 00 00 B5 03 00 00 00 00 00 00 1C B1 9D 37"},
    };
    for (const Piece &piece : pieces) {
        const auto expected = hex(piece.bytes);
        EXPECT_EQ(slice(file, piece.offset, expected.size()), expected) << "at offset " << piece.offset;
    }
}

TEST(Writer, CompressedChunksOfTheTestVector) {
    // The same content compressed: the chunk's record shrinks, the records
    // around it keep their form.
    const auto folder = fresh_folder();
    for (const auto &[compression, name] : {std::pair{Compression::zstd, "zstd"}, std::pair{Compression::lz4, "lz4"}}) {
        const auto path = folder / (std::string(name) + ".mcap");
        write_clock_file(path, compression);
        const auto file = read_file(path);
        // 53 bytes are the chunk's fields with a four-letter compression name, so the loads below
        // stay inside the file.
        ASSERT_GT(file.size(), 44u + 53u) << name;
        const auto compression_length = load<std::uint32_t>(file, 44 + 9 + 28);
        EXPECT_EQ(compression_length, std::string_view(name).size()) << name;
        EXPECT_EQ(load<std::uint64_t>(file, 44 + 9 + 16), 367u) << name;         // uncompressed size
        // The plain vector holds the same value as F4 86 AE 0E: the CRC is taken before
        // compression.
        EXPECT_EQ(load<std::uint32_t>(file, 44 + 9 + 24), 0x0EAE86F4u) << name;  // CRC of the uncompressed records
        // The name has a variable length and is followed by the 8-byte size of the records, so
        // they start at 97 for zstd and at 96 for lz4.
        const std::size_t records_at = 44 + 9 + 32 + compression_length + 8;
        // Both are magics of the frame formats; a bare LZ4 block without a frame would fail.
        const auto frame_magic = compression == Compression::zstd ? hex("28 B5 2F FD") : hex("04 22 4D 18");
        EXPECT_EQ(slice(file, records_at, 4), frame_magic) << name;
        EXPECT_LT(file.size(), 1090u) << name;
    }
}

TEST(Writer, EmptyFileHasTheEmptyDataSectionCrc) {
    const auto path = fresh_folder() / "empty.mcap";
    WriterOptions options;
    // The default profile is not empty, so both strings are cleared to get the 8-byte Header
    // content.
    options.profile = "";
    options.library = "";
    Writer(path, options).close();
    const auto file = read_file(path);
    // Magic, Header, then DataEnd with the CRC of the 25 bytes before it.
    EXPECT_EQ(slice(file, 25, 13), hex("0F 04 00 00 00 00 00 00 00 73 C3 FA EB"));
    // Footer and closing magic take 29 + 8 = 37 bytes. The size test keeps the subtraction from
    // wrapping on a short file, which then fails by comparing an empty vector.
    EXPECT_EQ(file.size() >= 37 ? slice(file, file.size() - 8, 8) : std::vector<std::uint8_t>{},
              hex("89 4D 43 41 50 30 0D 0A"));
}

struct ChunkCase {
    const char *name;
    std::size_t chunk_size;
    // 0 switches the time limit off, leaving only the size limit.
    std::uint64_t chunk_duration_ns;
    // Leaves out the first chunk, which has no messages.
    std::vector<std::uint64_t> messages_per_chunk;
};

class ChunkBoundaries : public ::testing::TestWithParam<ChunkCase> {};

// Ten 131-byte Message records, 1 ms apart, after a chunk holding only the
// Schema and Channel records.
TEST_P(ChunkBoundaries, CloseBySizeAndBySpan) {
    const ChunkCase &c = GetParam();
    const auto path = fresh_folder() / "chunks.mcap";
    WriterOptions options;
    options.compression = Compression::none;
    options.chunk_size = c.chunk_size;
    options.chunk_duration_ns = c.chunk_duration_ns;
    Writer writer(path, options);
    const auto channel = writer.add_channel(writer.add_schema("test/msg/Bytes", "ros2msg", "uint8[] data\n"),
                                            "/bytes", "cdr", {});
    // Puts Schema and Channel in a chunk of their own, so the later chunks hold nothing but
    // messages and their sizes are multiples of 131.
    writer.flush_chunk();
    // 9 bytes of opcode and length, 22 of fixed fields and these 100 make the 131-byte record.
    const std::vector<std::uint8_t> data(100, 0x5A);
    // What a process killed right now would leave: the file as it is on disk.
    std::vector<std::vector<std::uint8_t>> on_disk;
    for (std::uint64_t i = 0; i < 10; ++i) {
        const std::size_t chunks_before = writer.chunks().size();
        writer.write_message(channel, i * 1'000'000, i * 1'000'000, data);
        // A longer list means this call finished a chunk. The file is read while the writer is
        // still open, so the chunk must have left the writer's own buffers by now.
        if (writer.chunks().size() != chunks_before) {
            on_disk.push_back(read_file(path));
            const ugv_mcap::ChunkInfo &last = writer.chunks().back();
            EXPECT_EQ(on_disk.back().size(), last.chunk_start_offset + last.chunk_length + last.message_index_length);
            EXPECT_EQ(on_disk.back().size(), writer.bytes_written());
        }
    }
    writer.close();

    // Counted after close(), which writes the last, partly filled chunk.
    std::vector<std::uint64_t> counts;
    for (std::size_t i = 1; i < writer.chunks().size(); ++i) {
        counts.push_back(writer.chunks()[i].message_count);
    }
    EXPECT_EQ(counts, c.messages_per_chunk);
    EXPECT_EQ(writer.chunks()[0].message_count, 0u);
    EXPECT_EQ(writer.chunks()[0].message_start_time, 0u);
    EXPECT_TRUE(writer.chunks()[0].message_index_offsets.empty());

    // Each state on disk is a prefix of the final file: nothing is rewritten.
    const auto file = read_file(path);
    for (const auto &prefix : on_disk) {
        ASSERT_LE(prefix.size(), file.size());
        EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), file.begin()));
    }
}

// By size: three records are 393 bytes, four are 524 and pass 500, so chunks hold four. By span:
// the messages at 0 to 4 ms stay together and the one at 5 ms, which would reach the limit, opens
// the next chunk.
INSTANTIATE_TEST_SUITE_P(Writer, ChunkBoundaries,
                         ::testing::Values(ChunkCase{"size", 500, 0, {4, 4, 2}},
                                           ChunkCase{"span", 1 << 20, 5'000'000, {5, 5}},
                                           ChunkCase{"size_and_span", 500, 3'000'000, {3, 3, 3, 1}},
                                           ChunkCase{"one_message_each", 1, 0, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}}),
                         [](const auto &test) { return std::string(test.param.name); });

TEST(Writer, StoresIncompressibleChunksUncompressed) {
    const auto folder = fresh_folder();
    // A fixed seed gives the same noise on every run.
    std::mt19937 random(7);
    std::vector<std::uint8_t> noise(4000);
    for (auto &byte : noise) {
        byte = static_cast<std::uint8_t>(random());
    }
    const std::vector<std::uint8_t> zeros(4000, 0);
    for (const auto &[compression, name] : {std::pair{Compression::zstd, "zstd"}, std::pair{Compression::lz4, "lz4"}}) {
        WriterOptions options;
        options.compression = compression;
        Writer writer(folder / (std::string(name) + ".mcap"), options);
        const auto channel = writer.add_channel(0, "/raw", "", {});
        writer.write_message(channel, 1, 1, zeros);
        writer.flush_chunk();
        writer.write_message(channel, 2, 2, noise);
        writer.close();
        ASSERT_EQ(writer.chunks().size(), 2u);
        EXPECT_EQ(writer.chunks()[0].compression, name);
        EXPECT_LT(writer.chunks()[0].compressed_size, 1000u);
        // The choice is made per chunk: the noise is stored plain although the options ask for
        // compression, so one file can mix both.
        EXPECT_EQ(writer.chunks()[1].compression, "");
        EXPECT_EQ(writer.chunks()[1].compressed_size, writer.chunks()[1].uncompressed_size);
    }
}

TEST(Writer, DestructorFinishesAnUnclosedFile) {
    const auto path = fresh_folder() / "unclosed.mcap";
    {
        Writer writer(path, {});
        const auto channel = writer.add_channel(0, "/raw", "", {});
        writer.write_message(channel, 5, 5, hex("01 02 03"));
    }
    const auto file = read_file(path);
    ASSERT_GE(file.size(), 37u);
    EXPECT_EQ(slice(file, file.size() - 8, 8), hex("89 4D 43 41 50 30 0D 0A"));
    // 37 bytes from the end is the Footer's opcode; 9 further on, at 28 from the end, its summary
    // offset begins.
    EXPECT_EQ(file[file.size() - 37], 0x02);                     // Footer
    EXPECT_NE(load<std::uint64_t>(file, file.size() - 28), 0u);  // with a summary
}

TEST(WriterErrors, OpeningFails) {
    const auto path = fresh_folder() / "missing-folder" / "run.mcap";
    try {
        Writer writer(path, {});
        FAIL() << "no error";
    } catch (const WriteError &error) {
        EXPECT_NE(std::string(error.what()).find(path.string()), std::string::npos) << error.what();
    }
    // A full disk: the Header cannot be written.
    EXPECT_THROW(Writer("/dev/full", {}), WriteError);
}

// The file-size limit stands in for a disk that fills up during the run.
TEST(WriterErrors, FullDiskDuringTheRunIsReportedAndSticks) {
    const auto path = fresh_folder() / "full.mcap";
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // By default SIGXFSZ kills the process; ignored, it lets the write fail with an error that the
    // writer can report.
    auto *previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved;
    // Only the soft limit goes down, so it can be raised again without privileges.
    limited.rlim_cur = 64 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);

    WriterOptions options;
    options.compression = Compression::none;
    // A message record takes 1031 bytes, so 16 fill a chunk and the fourth chunk passes 64 KiB,
    // long before the 1000 messages are through.
    options.chunk_size = 16 * 1024;
    std::string first_error;
    {
        Writer writer(path, options);
        const auto channel = writer.add_channel(0, "/raw", "", {});
        const std::vector<std::uint8_t> data(1000, 1);
        std::uint64_t written = 0;
        try {
            for (; written < 1000; ++written) {
                writer.write_message(channel, written, written, data);
            }
        } catch (const WriteError &error) {
            first_error = error.what();
        }
        EXPECT_LT(written, 1000u);
        EXPECT_NE(first_error.find(path.string()), std::string::npos) << first_error;
        // Once failed, the writer refuses further messages and close() alike, so a caller that
        // missed the first error meets it again.
        EXPECT_THROW(writer.write_message(channel, 0, 0, data), WriteError);
        EXPECT_THROW(writer.close(), WriteError);
    }  // the destructor stays quiet

    // Put back only after the writer is destroyed, so that its destructor also runs against the
    // full disk.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    EXPECT_FALSE(first_error.empty());
}

}  // namespace
