// ugv_mcap/writer.h - an MCAP file writer that writes as it goes.
//
//   ugv_mcap::Writer writer("run.mcap", {});          // magic and Header written now
//   auto schema = writer.add_schema("rosgraph_msgs/msg/Clock", "ros2msg", text);
//   auto channel = writer.add_channel(schema, "/clock", "cdr", {{"offered_qos_profiles", ""}});
//   writer.write_message(channel, log_time_ns, publish_time_ns, bytes);
//   writer.close();                                   // summary, Footer, magic
//
// Every Schema, Channel and Message record goes into a chunk. A chunk is closed
// when its uncompressed records reach WriterOptions::chunk_size bytes, or when a
// message's log time is chunk_duration_ns or more past the chunk's first one,
// or by flush_chunk(). A closed chunk is compressed, then written to the file
// together with its Message Index records in one write(2): a process killed at
// any moment leaves the magic, the Header and every chunk written before,
// which a streaming reader (@mcap/core's McapStreamReader, Foxglove's
// unindexed loader) reads; only the open chunk, held in memory (and a chunk
// whose write the kill cut short), is lost. close() adds DataEnd,
// the summary (Schemas, Channels, Statistics, Chunk Indexes), the Summary
// Offsets and the Footer, after which indexed readers open the file too.
// Nothing is fsync'ed: a killed process loses nothing the kernel has, a power
// cut may.
//
// CRCs: each chunk's records (uncompressed), the data section (DataEnd) and the
// summary (Footer), all CRC-32 as in zlib and PNG.
//
// Errors (opening, writing, a full disk, a compressor failure) throw WriteError
// with the file's name; the writer is then unusable and every later call
// throws the same error. The destructor closes a writer that was not closed,
// so that a run ended by an exception still leaves a complete file; it swallows
// errors, so call close() to see them.
//
// The steady state allocates nothing per message: the chunk, compression and
// index buffers keep their capacity from chunk to chunk. One thread at a time.
#ifndef UGV_MCAP_WRITER_H
#define UGV_MCAP_WRITER_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ugv_mcap/message_sink.h"

namespace ugv_mcap {

class WriteError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class Compression { none, lz4, zstd };

struct WriterOptions {
    std::string profile = "ros2";
    std::string library = "ugv_mcap";
    Compression compression = Compression::zstd;
    int zstd_level = 1;  // libzstd's fastest regular level: the writer runs inside the step loop
    // Uncompressed bytes of records after which a chunk is closed.
    std::size_t chunk_size = 1024 * 1024;
    // Log-time span after which a chunk is closed (0: no limit). With simulated
    // time, a run in lockstep with a real-time autopilot loses at most about this
    // much when killed; a fast run closes its chunks by size much sooner.
    std::uint64_t chunk_duration_ns = 1'000'000'000;
    // A chunk that does not shrink is stored uncompressed (compression "").
    bool store_incompressible_chunks = true;
};

// One Chunk Index, as written in the summary.
struct ChunkInfo {
    std::uint64_t message_start_time = 0;
    std::uint64_t message_end_time = 0;
    std::uint64_t chunk_start_offset = 0;
    std::uint64_t chunk_length = 0;                                    // whole Chunk record
    std::vector<std::pair<std::uint16_t, std::uint64_t>> message_index_offsets;  // channel, file offset
    std::uint64_t message_index_length = 0;
    std::string compression;
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;
    std::uint64_t message_count = 0;
};

class Writer final : public MessageSink {
public:
    // Creates (or truncates) the file and writes the magic and the Header.
    Writer(const std::string &path, WriterOptions options);
    ~Writer() override;
    Writer(const Writer &) = delete;
    Writer &operator=(const Writer &) = delete;

    // Schema ids count from 1, channel ids from 0, in the order of the calls.
    // The records go into the open chunk, ahead of any message that uses them.
    std::uint16_t add_schema(std::string_view name, std::string_view encoding, std::string_view data) override;
    std::uint16_t add_channel(std::uint16_t schema_id, std::string_view topic,
                              std::string_view message_encoding, const Metadata &metadata) override;

    // data: the whole serialised message (for cdr, from the encapsulation header on).
    void write_message(std::uint16_t channel_id, std::uint64_t log_time_ns, std::uint64_t publish_time_ns,
                       std::span<const std::uint8_t> data, std::uint32_t sequence = 0) override;

    // Closes the open chunk now, if it holds any record.
    void flush_chunk();
    // Finishes the file; later calls do nothing (or throw the earlier error).
    void close();

    bool closed() const { return closed_; }
    const std::vector<ChunkInfo> &chunks() const { return chunks_; }
    std::uint64_t message_count() const { return message_count_; }
    // Bytes handed to the file so far.
    std::uint64_t bytes_written() const { return file_offset_; }
    const std::string &path() const { return path_; }

private:
    struct ChannelState {
        std::uint16_t schema_id = 0;
        std::vector<std::uint8_t> record;                                  // its Channel record
        std::vector<std::pair<std::uint64_t, std::uint64_t>> chunk_index;  // log time, offset in chunk
        std::uint64_t message_count = 0;
    };

    void check_usable() const;
    [[noreturn]] void fail(const std::string &what);
    void write_file(std::span<const std::uint8_t> bytes);
    std::uint8_t *chunk_space(std::size_t size);  // `size` more bytes at the end of the open chunk
    void append_to_chunk(std::span<const std::uint8_t> bytes);
    void compress_chunk();

    std::string path_;
    WriterOptions options_;
    int fd_ = -1;
    bool closed_ = false;
    std::string error_;

    std::uint64_t file_offset_ = 0;
    std::uint32_t data_crc_ = 0;

    std::vector<std::vector<std::uint8_t>> schema_records_;  // index = id - 1
    std::vector<ChannelState> channels_;                     // index = id

    std::vector<std::uint8_t> chunk_;       // uncompressed records of the open chunk: the first chunk_used_ bytes
    std::size_t chunk_used_ = 0;
    std::vector<std::uint8_t> compressed_;  // its compressed form: the first compressed_size_ bytes
    std::size_t compressed_size_ = 0;
    std::vector<std::uint8_t> out_;         // Chunk record and Message Indexes, as written
    std::uint64_t chunk_start_time_ = 0;
    std::uint64_t chunk_end_time_ = 0;
    std::uint64_t chunk_message_count_ = 0;

    std::vector<ChunkInfo> chunks_;
    std::uint64_t message_count_ = 0;
    std::uint64_t message_start_time_ = 0;
    std::uint64_t message_end_time_ = 0;

    void *zstd_context_ = nullptr;
};

// CRC-32 (ISO-HDLC, as zlib, PNG and MCAP use; libdeflate computes it), continued from `crc`
// (0 to start).
std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc = 0);

}  // namespace ugv_mcap

#endif
