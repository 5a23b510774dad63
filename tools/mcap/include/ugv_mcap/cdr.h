// ugv_mcap/cdr.h - the CDR serialisation of ROS 2 messages (plain XCDR1,
// little-endian), as rmw implementations put it on the wire and rosbag2 stores it.
//
// A message starts with the encapsulation header 00 01 00 00; every primitive
// is aligned to its size (8-byte types to 8) counted from the byte after that
// header; strings carry a u32 length that counts their NUL; sequences a u32
// element count; fixed arrays no count. Floating-point values are copied bit
// for bit.
#ifndef UGV_MCAP_CDR_H
#define UGV_MCAP_CDR_H

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace ugv_mcap {

static_assert(std::endian::native == std::endian::little, "CDR is written as little-endian memory images");

class CdrWriter {
public:
    static constexpr std::size_t kHeaderSize = 4;

    CdrWriter() { reset(); }

    // Starts a new message; the buffer keeps its capacity.
    void reset() {
        size_ = 0;
        reserve(kHeaderSize);
        buffer_[0] = 0x00;
        buffer_[1] = 0x01;  // CDR_LE: plain CDR, little-endian
        buffer_[2] = 0x00;
        buffer_[3] = 0x00;
        size_ = kHeaderSize;
    }

    void boolean(bool value) { u8(value ? 1 : 0); }
    void u8(std::uint8_t value) { primitive(value); }
    void i8(std::int8_t value) { primitive(value); }
    void u16(std::uint16_t value) { primitive(value); }
    void i32(std::int32_t value) { primitive(value); }
    void u32(std::uint32_t value) { primitive(value); }
    void f64(double value) { primitive(value); }

    void string(std::string_view text) {
        u32(static_cast<std::uint32_t>(text.size() + 1));
        raw(text.data(), text.size());
        reserve(1);
        buffer_[size_++] = 0;
    }

    // T[N]: the elements, no count.
    void f64_array(std::span<const double> values) {
        align(8);
        raw(values.data(), values.size() * sizeof(double));
    }

    // T[]: the element count, then the elements (no alignment when empty).
    void f64_sequence(std::span<const double> values) {
        u32(static_cast<std::uint32_t>(values.size()));
        if (!values.empty()) {
            f64_array(values);
        }
    }

    void string_sequence(std::span<const std::string_view> texts) {
        u32(static_cast<std::uint32_t>(texts.size()));
        for (std::string_view text : texts) {
            string(text);
        }
    }

    // The count of a sequence of messages; the caller writes the elements.
    void sequence_length(std::size_t count) { u32(static_cast<std::uint32_t>(count)); }

    std::span<const std::uint8_t> data() const { return {buffer_.data(), size_}; }
    std::size_t size() const { return size_; }

private:
    // Room for `count` more bytes; the buffer only grows.
    void reserve(std::size_t count) {
        if (size_ + count > buffer_.size()) {
            buffer_.resize(std::max(2 * buffer_.size(), size_ + count + 256));
        }
    }

    void align(std::size_t alignment) {
        const std::size_t offset = (size_ - kHeaderSize) % alignment;
        if (offset != 0) {
            const std::size_t padding = alignment - offset;
            reserve(padding);
            std::memset(buffer_.data() + size_, 0, padding);
            size_ += padding;
        }
    }

    void raw(const void *bytes, std::size_t count) {
        reserve(count);
        if (count != 0) {
            std::memcpy(buffer_.data() + size_, bytes, count);
        }
        size_ += count;
    }

    template <typename T>
    void primitive(T value) {
        align(sizeof(T));
        raw(&value, sizeof(T));
    }

    std::vector<std::uint8_t> buffer_;
    std::size_t size_ = 0;
};

}  // namespace ugv_mcap

#endif
