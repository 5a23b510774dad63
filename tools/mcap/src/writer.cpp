// MCAP records are little-endian and packed; every length prefix counts bytes.
#include "ugv_mcap/writer.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <lz4frame.h>
#include <unistd.h>
#include <libdeflate.h>
#include <zstd.h>

// put() and write_message() copy integers straight from memory, so on a big-endian host each
// multi-byte field would come out reversed.
static_assert(std::endian::native == std::endian::little, "the records are written as little-endian memory images");

namespace ugv_mcap {

namespace {

// Written at both ends of the file: before the Header record in the constructor and after the
// Footer in close().
constexpr std::uint8_t kMagic[8] = {0x89, 'M', 'C', 'A', 'P', '0', '\r', '\n'};

enum Opcode : std::uint8_t {
    kHeader = 0x01,
    kFooter = 0x02,
    kSchema = 0x03,
    kChannel = 0x04,
    kMessage = 0x05,
    kChunk = 0x06,
    kMessageIndex = 0x07,
    kChunkIndex = 0x08,
    kStatistics = 0x0B,
    kSummaryOffset = 0x0E,
    kDataEnd = 0x0F,
};

constexpr std::size_t kRecordPrefix = 9;  // opcode, u64 content length

// Callers name T explicitly, because sizeof(T) fixes the field width in the file. The memcpy
// avoids an unaligned store, since packed fields can start at odd offsets.
template <typename T>
void put(std::vector<std::uint8_t> &out, T value) {
    const std::size_t at = out.size();
    out.resize(at + sizeof(T));
    std::memcpy(out.data() + at, &value, sizeof(T));
}

void put_bytes(std::vector<std::uint8_t> &out, const void *bytes, std::size_t size) {
    const std::size_t at = out.size();
    out.resize(at + size);
    // An empty view may carry a null pointer, which memcpy must not be given even for zero bytes.
    if (size != 0) {
        std::memcpy(out.data() + at, bytes, size);
    }
}

// The format's strings are a u32 byte count followed by the bytes, with no terminator: "lz4" takes
// 4 + 3 = 7 bytes.
void put_string(std::vector<std::uint8_t> &out, std::string_view text) {
    put<std::uint32_t>(out, static_cast<std::uint32_t>(text.size()));
    put_bytes(out, text.data(), text.size());
}

// Starts a record; returns the position of its content length, which end_record fills in.
std::size_t begin_record(std::vector<std::uint8_t> &out, std::uint8_t opcode) {
    out.push_back(opcode);
    // A position is kept rather than a pointer because later appends may reallocate the vector.
    const std::size_t at = out.size();
    put<std::uint64_t>(out, 0);
    return at;
}

// The length excludes the opcode and the length field itself. A DataEnd record in an empty buffer
// has length_at 1 and ends at size 13, giving 13 - 1 - 8 = 4. The record must still be the last
// thing in the buffer when this runs.
void end_record(std::vector<std::uint8_t> &out, std::size_t length_at) {
    const std::uint64_t length = out.size() - length_at - sizeof(std::uint64_t);
    std::memcpy(out.data() + length_at, &length, sizeof length);
}

std::string_view compression_name(Compression compression) {
    switch (compression) {
    case Compression::lz4:
        return "lz4";
    case Compression::zstd:
        return "zstd";
    // No compression is spelled as an empty string in Chunk and Chunk Index records, so none falls
    // through to the final return.
    case Compression::none:
        break;
    }
    return "";
}

}  // namespace

// Passing an earlier result as crc continues that checksum, which lets write_file() cover the file
// piece by piece without rereading it.
std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc) {
    return libdeflate_crc32(crc, bytes.data(), bytes.size());
}

// Opens the file, truncating what was there, and writes the magic and Header at once. These go
// directly to the file, while schemas, channels and messages pass through the chunk buffer.
Writer::Writer(const std::string &path, WriterOptions options) : path_(path), options_(std::move(options)) {
    if (options_.chunk_size == 0) {
        throw std::invalid_argument("MCAP chunk size must be at least 1 byte");
    }
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        // errno is saved first because building the message string may allocate and change it.
        const int error = errno;
        throw WriteError("cannot create " + path + ": " + std::strerror(error));
    }
    // One context serves all chunks, sparing each compression its setup cost. The destructor does
    // not run when a constructor throws, so failures from here on must release the descriptor
    // themselves.
    if (options_.compression == Compression::zstd) {
        zstd_context_ = ZSTD_createCCtx();
        if (zstd_context_ == nullptr) {
            ::close(fd_);
            throw WriteError("cannot create a zstd context for " + path);
        }
    }
    // A chunk closes only after a message has reached the limit, so a quarter extra leaves room
    // for the overshoot: 256 KiB gives 320 KiB. The initial size is capped at 64 MiB, and
    // chunk_space() grows it if needed.
    chunk_.resize(std::min<std::size_t>(options_.chunk_size + options_.chunk_size / 4, 64u << 20));
    std::vector<std::uint8_t> head(kMagic, kMagic + sizeof kMagic);
    const std::size_t length_at = begin_record(head, kHeader);
    put_string(head, options_.profile);
    put_string(head, options_.library);
    end_record(head, length_at);
    try {
        write_file(head);
    } catch (...) {
        ::close(fd_);
        fd_ = -1;
        ZSTD_freeCCtx(static_cast<ZSTD_CCtx *>(zstd_context_));
        throw;
    }
}

Writer::~Writer() {
    try {
        close();
    } catch (...) {
        // Reported to callers of close(); a destructor must not throw.
    }
    // The descriptor is still open here if close() threw before reaching its own ::close, for
    // instance after an earlier write error.
    if (fd_ >= 0) {
        ::close(fd_);
    }
    ZSTD_freeCCtx(static_cast<ZSTD_CCtx *>(zstd_context_));
}

// The stored error is tested before closed_, so a writer that failed keeps reporting the original
// cause rather than a misuse message.
void Writer::check_usable() const {
    if (!error_.empty()) {
        throw WriteError(error_);
    }
    if (closed_) {
        throw std::logic_error("MCAP writer for " + path_ + " used after close()");
    }
}

// Makes the failure permanent: the message is kept and check_usable() throws it again on later
// calls. Argument errors are thrown directly instead and leave the writer usable.
void Writer::fail(const std::string &what) {
    error_ = what;
    throw WriteError(error_);
}

// Loops because write() may accept only part of the buffer or be interrupted by a signal; an
// interrupted call is retried from the same position.
void Writer::write_file(std::span<const std::uint8_t> bytes) {
    const std::uint8_t *data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(fd_, data, left);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int error = errno;
            fail("cannot write " + path_ + ": " + std::strerror(error));
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    // Checksum and offset advance only once the whole buffer is out. Index offsets are computed
    // from file_offset_, so bytes must reach the file through this method.
    data_crc_ = crc32(bytes, data_crc_);
    file_offset_ += bytes.size();
}

// Builds the complete record once and keeps it: one copy goes into the open chunk, and close()
// repeats the stored bytes in the summary.
std::uint16_t Writer::add_schema(std::string_view name, std::string_view encoding, std::string_view data) {
    check_usable();
    // Ids start at 1 because the format reserves 0 for "no schema", so a u16 leaves room for 65535
    // schemas.
    if (schema_records_.size() >= 0xFFFF) {
        throw std::length_error("too many MCAP schemas");
    }
    const auto id = static_cast<std::uint16_t>(schema_records_.size() + 1);
    std::vector<std::uint8_t> &record = schema_records_.emplace_back();
    const std::size_t length_at = begin_record(record, kSchema);
    put<std::uint16_t>(record, id);
    put_string(record, name);
    put_string(record, encoding);
    put_string(record, data);
    end_record(record, length_at);
    append_to_chunk(record);
    return id;
}

std::uint16_t Writer::add_channel(std::uint16_t schema_id, std::string_view topic, std::string_view message_encoding,
                                  const Metadata &metadata) {
    check_usable();
    // Id 0 passes and means a channel without a schema; otherwise valid ids run from 1 to the
    // number of schemas, hence > and not >=.
    if (schema_id > schema_records_.size()) {
        throw std::invalid_argument("MCAP channel " + std::string(topic) + " names an unknown schema");
    }
    // Channel ids start at 0, so all 65536 values of a u16 are usable, one more than for schemas.
    if (channels_.size() > 0xFFFF) {
        throw std::length_error("too many MCAP channels");
    }
    const auto id = static_cast<std::uint16_t>(channels_.size());
    ChannelState &channel = channels_.emplace_back();
    channel.schema_id = schema_id;
    std::vector<std::uint8_t> &record = channel.record;
    const std::size_t length_at = begin_record(record, kChannel);
    put<std::uint16_t>(record, id);
    put<std::uint16_t>(record, schema_id);
    put_string(record, topic);
    put_string(record, message_encoding);
    // The map needs its total byte length in front, so the entries are built separately. A
    // length-prefixed map has the same layout as a string, which lets put_string() write it.
    std::vector<std::uint8_t> entries;
    for (const auto &[key, value] : metadata) {
        put_string(entries, key);
        put_string(entries, value);
    }
    put_string(record, std::string_view(reinterpret_cast<const char *>(entries.data()), entries.size()));
    end_record(record, length_at);
    append_to_chunk(record);
    return id;
}

// Appends one message to the open chunk and notes its place in the channel's index. A chunk can
// end before the message, when its time span is used up, or after it, when its size limit is
// reached.
void Writer::write_message(std::uint16_t channel_id, std::uint64_t log_time_ns, std::uint64_t publish_time_ns,
                           std::span<const std::uint8_t> data, std::uint32_t sequence) {
    check_usable();
    if (channel_id >= channels_.size()) {
        throw std::invalid_argument("MCAP message on unknown channel " + std::to_string(channel_id));
    }
    // The times are unsigned, so a message older than the chunk's start must be excluded before
    // subtracting, or the difference would wrap to a huge span. With a duration of 1000 and a
    // start of 5000, a message at 6000 opens a new chunk.
    if (chunk_message_count_ > 0 && options_.chunk_duration_ns != 0 &&
        log_time_ns >= chunk_start_time_ && log_time_ns - chunk_start_time_ >= options_.chunk_duration_ns) {
        flush_chunk();
    }
    ChannelState &channel = channels_[channel_id];
    // The offset counts within the uncompressed records, so it is taken after a possible flush and
    // before chunk_space() moves chunk_used_.
    channel.chunk_index.emplace_back(log_time_ns, chunk_used_);

    // The 22 bytes are channel id 2, sequence 4, log time 8 and publish time 8. With the 9-byte
    // prefix the payload starts at 31, so a 100-byte message takes 131 bytes.
    std::uint8_t *record = chunk_space(kRecordPrefix + 22 + data.size());
    const std::uint64_t length = 22 + data.size();
    record[0] = kMessage;
    std::memcpy(record + 1, &length, 8);
    std::memcpy(record + 9, &channel_id, 2);
    std::memcpy(record + 11, &sequence, 4);
    std::memcpy(record + 15, &log_time_ns, 8);
    std::memcpy(record + 23, &publish_time_ns, 8);
    if (!data.empty()) {
        std::memcpy(record + 31, data.data(), data.size());
    }

    // The first message sets both bounds, replacing values left from the previous chunk. Later
    // ones widen them, since log times may arrive out of order.
    if (chunk_message_count_ == 0) {
        chunk_start_time_ = chunk_end_time_ = log_time_ns;
    } else {
        chunk_start_time_ = std::min(chunk_start_time_, log_time_ns);
        chunk_end_time_ = std::max(chunk_end_time_, log_time_ns);
    }
    if (message_count_ == 0) {
        message_start_time_ = message_end_time_ = log_time_ns;
    } else {
        message_start_time_ = std::min(message_start_time_, log_time_ns);
        message_end_time_ = std::max(message_end_time_, log_time_ns);
    }
    ++chunk_message_count_;
    ++message_count_;
    ++channel.message_count;

    // Tested after the append, so a message larger than chunk_size still fits whole into one
    // chunk.
    if (chunk_used_ >= options_.chunk_size) {
        flush_chunk();
    }
}

// Reserves size bytes at the end of the open chunk; the caller must fill all of them. The pointer
// holds only until the next call, which may reallocate. Doubling keeps the number of reallocations
// small.
std::uint8_t *Writer::chunk_space(std::size_t size) {
    if (chunk_used_ + size > chunk_.size()) {
        chunk_.resize(std::max(2 * chunk_.size(), chunk_used_ + size));
    }
    std::uint8_t *at = chunk_.data() + chunk_used_;
    chunk_used_ += size;
    return at;
}

// Has no size check of its own, so schemas and channels alone do not close a chunk; the next
// message or close() does.
void Writer::append_to_chunk(std::span<const std::uint8_t> bytes) {
    std::memcpy(chunk_space(bytes.size()), bytes.data(), bytes.size());
}

// Compresses the open chunk into the first compressed_size_ bytes of
// compressed_ (which only grows: no clearing per chunk).
void Writer::compress_chunk() {
    const std::span<const std::uint8_t> records(chunk_.data(), chunk_used_);
    compressed_size_ = 0;
    if (options_.compression == Compression::zstd) {
        // The bound covers the worst case, in which compressed data is larger than the input, so a
        // full output buffer cannot make the call fail.
        const std::size_t bound = ZSTD_compressBound(records.size());
        if (compressed_.size() < bound) {
            compressed_.resize(bound);
        }
        const std::size_t size = ZSTD_compressCCtx(static_cast<ZSTD_CCtx *>(zstd_context_), compressed_.data(), bound,
                                                   records.data(), records.size(), options_.zstd_level);
        if (ZSTD_isError(size)) {
            fail("zstd compression failed for " + path_ + ": " + ZSTD_getErrorName(size));
        }
        compressed_size_ = size;
    } else if (options_.compression == Compression::lz4) {
        LZ4F_preferences_t preferences{};
        // Records the uncompressed size in the LZ4 frame header. The same preferences go to the
        // bound and to the compression, since the bound depends on them.
        preferences.frameInfo.contentSize = records.size();
        const std::size_t bound = LZ4F_compressFrameBound(records.size(), &preferences);
        if (compressed_.size() < bound) {
            compressed_.resize(bound);
        }
        const std::size_t size =
            LZ4F_compressFrame(compressed_.data(), bound, records.data(), records.size(), &preferences);
        if (LZ4F_isError(size)) {
            fail("lz4 compression failed for " + path_ + ": " + LZ4F_getErrorName(size));
        }
        compressed_size_ = size;
    }
}

// Writes the open chunk followed by one Message Index per channel that has messages in it, and
// keeps a ChunkInfo for the summary. An empty chunk writes nothing.
void Writer::flush_chunk() {
    check_usable();
    if (chunk_used_ == 0) {
        return;
    }
    const std::span<const std::uint8_t> records(chunk_.data(), chunk_used_);
    compress_chunk();
    std::string_view compression = compression_name(options_.compression);
    std::span<const std::uint8_t> stored = records;
    // With store_incompressible_chunks set, a chunk that did not shrink is stored as it was: 1000
    // bytes compressing to 1000 or more are written raw. The name is then cleared so that readers
    // do not try to decompress it.
    if (options_.compression != Compression::none &&
        !(options_.store_incompressible_chunks && compressed_size_ >= records.size())) {
        stored = std::span<const std::uint8_t>(compressed_.data(), compressed_size_);
    } else {
        compression = "";
    }

    ChunkInfo &info = chunks_.emplace_back();
    // A chunk may hold only schemas and channels; its times are then 0 rather than leftovers from
    // an earlier chunk.
    info.message_start_time = chunk_message_count_ > 0 ? chunk_start_time_ : 0;
    info.message_end_time = chunk_message_count_ > 0 ? chunk_end_time_ : 0;
    info.chunk_start_offset = file_offset_;
    info.compression = compression;
    info.compressed_size = stored.size();
    info.uncompressed_size = records.size();
    info.message_count = chunk_message_count_;
    // Reserving for all channels limits this list to one allocation per chunk, however many
    // channels have messages.
    info.message_index_offsets.reserve(channels_.size());

    out_.clear();
    const std::size_t length_at = begin_record(out_, kChunk);
    put<std::uint64_t>(out_, info.message_start_time);
    put<std::uint64_t>(out_, info.message_end_time);
    put<std::uint64_t>(out_, records.size());
    // This checksum covers the uncompressed records, so it verifies the result of decompression
    // rather than the stored bytes.
    put<std::uint32_t>(out_, crc32(records));
    put_string(out_, compression);
    put<std::uint64_t>(out_, stored.size());
    put_bytes(out_, stored.data(), stored.size());
    end_record(out_, length_at);
    // Taken before any index is appended, so it spans just the Chunk record, including its 9-byte
    // prefix.
    info.chunk_length = out_.size();

    for (std::size_t id = 0; id < channels_.size(); ++id) {
        auto &entries = channels_[id].chunk_index;
        if (entries.empty()) {
            continue;
        }
        // out_ is not in the file yet, so the record's final position is the current file offset
        // plus what is already buffered.
        info.message_index_offsets.emplace_back(static_cast<std::uint16_t>(id), file_offset_ + out_.size());
        const std::size_t index_at = begin_record(out_, kMessageIndex);
        put<std::uint16_t>(out_, static_cast<std::uint16_t>(id));
        // Each entry is two u64 values, so 3 messages give a length of 48. Entries keep the order
        // of writing, not of log time.
        put<std::uint32_t>(out_, static_cast<std::uint32_t>(entries.size() * 16));
        for (const auto &[log_time, offset] : entries) {
            put<std::uint64_t>(out_, log_time);
            put<std::uint64_t>(out_, offset);
        }
        end_record(out_, index_at);
        // clear() keeps the capacity, so later chunks of similar size add entries without
        // allocating.
        entries.clear();
    }
    info.message_index_length = out_.size() - info.chunk_length;

    chunk_used_ = 0;
    chunk_message_count_ = 0;
    write_file(out_);
}

// Flushes the last chunk, then builds everything after it in one buffer: DataEnd, summary, summary
// offsets, Footer and closing magic. A second call after success does nothing.
void Writer::close() {
    if (closed_) {
        return;
    }
    check_usable();
    flush_chunk();

    std::vector<std::uint8_t> tail;
    const std::size_t data_end_at = begin_record(tail, kDataEnd);
    // At this point the running checksum covers every byte from the opening magic up to this
    // record, as DataEnd requires; the tail has not been written yet.
    put<std::uint32_t>(tail, data_crc_);
    end_record(tail, data_end_at);

    const std::uint64_t summary_start = file_offset_ + tail.size();
    struct Group {
        std::uint8_t opcode;
        std::uint64_t start;
        std::uint64_t length;
    };
    std::vector<Group> groups;
    // Runs write_records and notes the file range it filled. An empty range gets no entry, so a
    // file without schemas has no Summary Offset for them.
    auto group = [&](std::uint8_t opcode, auto &&write_records) {
        const std::uint64_t start = file_offset_ + tail.size();
        write_records();
        const std::uint64_t end = file_offset_ + tail.size();
        if (end > start) {
            groups.push_back({opcode, start, end - start});
        }
    };
    group(kSchema, [&] {
        for (const auto &record : schema_records_) {
            put_bytes(tail, record.data(), record.size());
        }
    });
    group(kChannel, [&] {
        for (const auto &channel : channels_) {
            put_bytes(tail, channel.record.data(), channel.record.size());
        }
    });
    group(kStatistics, [&] {
        const std::size_t at = begin_record(tail, kStatistics);
        put<std::uint64_t>(tail, message_count_);
        put<std::uint16_t>(tail, static_cast<std::uint16_t>(schema_records_.size()));
        put<std::uint32_t>(tail, static_cast<std::uint32_t>(channels_.size()));
        put<std::uint32_t>(tail, 0);  // attachments
        put<std::uint32_t>(tail, 0);  // metadata
        put<std::uint32_t>(tail, static_cast<std::uint32_t>(chunks_.size()));
        put<std::uint64_t>(tail, message_count_ > 0 ? message_start_time_ : 0);
        put<std::uint64_t>(tail, message_count_ > 0 ? message_end_time_ : 0);
        // The map's byte length must precede its entries, so channels with messages are counted
        // first at 10 bytes each (u16 id, u64 count): 3 such channels give 30. The loop below must
        // use the same condition.
        std::uint32_t counts_length = 0;
        for (const auto &channel : channels_) {
            counts_length += channel.message_count > 0 ? 10 : 0;
        }
        put<std::uint32_t>(tail, counts_length);
        for (std::size_t id = 0; id < channels_.size(); ++id) {
            if (channels_[id].message_count > 0) {
                put<std::uint16_t>(tail, static_cast<std::uint16_t>(id));
                put<std::uint64_t>(tail, channels_[id].message_count);
            }
        }
        end_record(tail, at);
    });
    group(kChunkIndex, [&] {
        for (const ChunkInfo &chunk : chunks_) {
            const std::size_t at = begin_record(tail, kChunkIndex);
            put<std::uint64_t>(tail, chunk.message_start_time);
            put<std::uint64_t>(tail, chunk.message_end_time);
            put<std::uint64_t>(tail, chunk.chunk_start_offset);
            put<std::uint64_t>(tail, chunk.chunk_length);
            // Each entry is a u16 channel id and a u64 offset, 10 bytes together.
            put<std::uint32_t>(tail, static_cast<std::uint32_t>(chunk.message_index_offsets.size() * 10));
            for (const auto &[channel, offset] : chunk.message_index_offsets) {
                put<std::uint16_t>(tail, channel);
                put<std::uint64_t>(tail, offset);
            }
            put<std::uint64_t>(tail, chunk.message_index_length);
            put_string(tail, chunk.compression);
            put<std::uint64_t>(tail, chunk.compressed_size);
            put<std::uint64_t>(tail, chunk.uncompressed_size);
            end_record(tail, at);
        }
    });

    const std::uint64_t summary_offset_start = file_offset_ + tail.size();
    for (const Group &g : groups) {
        const std::size_t at = begin_record(tail, kSummaryOffset);
        put<std::uint8_t>(tail, g.opcode);
        put<std::uint64_t>(tail, g.start);
        put<std::uint64_t>(tail, g.length);
        end_record(tail, at);
    }

    // The Footer's content is 20 bytes; the summary CRC covers its first 25.
    tail.push_back(kFooter);
    put<std::uint64_t>(tail, 20);
    put<std::uint64_t>(tail, summary_start);
    put<std::uint64_t>(tail, summary_offset_start);
    // Converts the file position back into an index in tail, skipping the DataEnd record, which is
    // not part of the summary.
    const std::size_t summary_from = static_cast<std::size_t>(summary_start - file_offset_);
    // The checksum is computed before its own field is appended, so it runs from the first summary
    // record through the Footer's opcode, length and two offsets: 1 + 8 + 8 + 8 = 25 bytes.
    put<std::uint32_t>(tail, crc32(std::span(tail).subspan(summary_from)));
    put_bytes(tail, kMagic, sizeof kMagic);

    write_file(tail);
    // Set before ::close so that a failing close is not followed by a second attempt to write the
    // tail from the destructor.
    closed_ = true;
    if (::close(fd_) != 0) {
        const int error = errno;
        // The descriptor must not be closed again after a failed ::close, as its number may
        // already belong to another file, so it is dropped before fail() throws.
        fd_ = -1;
        fail("cannot close " + path_ + ": " + std::strerror(error));
    }
    fd_ = -1;
}

}  // namespace ugv_mcap
