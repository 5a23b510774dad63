// Byte reader shared by the fuzz targets: turns the fuzzer's bytes into
// operation codes, small counts and doubles. Past the end of the input every
// read gives zero, so any byte string is a valid program.
#pragma once

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

namespace ugv_fuzz {

class FuzzInput {
public:
    FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool Empty() const { return offset_ >= size_; }

    uint8_t Byte() { return offset_ < size_ ? data_[offset_++] : 0; }

    uint64_t Raw64() {
        uint64_t bits = 0;
        for (int i = 0; i < 8; ++i) {
            bits |= static_cast<uint64_t>(Byte()) << (8 * i);
        }
        return bits;
    }

    // One tag byte picks the kind of value, so that the interesting doubles
    // are one mutation away instead of a lucky 64-bit pattern:
    //   0-3   a raw 64-bit pattern (any NaN payload, subnormals, anything)
    //   4-7   a value from the table of special values below
    //   8-15  a moderate value: a signed 16-bit integer scaled by 2^-12
    //         (about +-8, the range of commands, angles and positions)
    //   other tags give the small integer (tag - 16) / 8 directly: cheap
    //         plausible commands 0 to 30
    double Double() {
        const uint8_t tag = Byte();
        if (tag < 4) {
            const uint64_t bits = Raw64();
            double value;
            std::memcpy(&value, &bits, sizeof value);
            return value;
        }
        if (tag < 8) {
            return Special(Byte());
        }
        if (tag < 16) {
            const uint16_t low = Byte();
            const uint16_t high = Byte();
            const auto v = static_cast<int16_t>(static_cast<uint16_t>(low | (high << 8)));
            return std::ldexp(static_cast<double>(v), -12);
        }
        return static_cast<double>(tag - 16) / 8.0;
    }

    static double Special(uint8_t index) {
        static const double kTable[] = {
            0.0,
            -0.0,
            std::numeric_limits<double>::quiet_NaN(),
            -std::numeric_limits<double>::quiet_NaN(),
            std::numeric_limits<double>::infinity(),
            -std::numeric_limits<double>::infinity(),
            DBL_MAX,
            -DBL_MAX,
            DBL_MIN,
            -DBL_MIN,
            std::numeric_limits<double>::denorm_min(),
            -std::numeric_limits<double>::denorm_min(),
            DBL_EPSILON,
            1e300,
            -1e300,
            1e-300,
            1.0,
            -1.0,
            0.5,
            0.05,
            -0.05,
            0.95,
            -0.95,
            2147483648.0,   // 2^31: integer-field boundaries
            -2147483649.0,
            4294967296.0,
            9.3e18,         // beyond int64
            90.0,           // latitude poles
            -90.0,
            180.0,
            1e7,
            3.141592653589793,
        };
        constexpr size_t kCount = sizeof kTable / sizeof kTable[0];
        if (index == 255) {
            // A NaN with a payload and the sign bit set, as a host may pass.
            return -std::bit_cast<double>(uint64_t{0x7FF4000000000001});
        }
        return kTable[index % kCount];
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t offset_ = 0;
};

// FNV-1a over the bytes of everything a run hands back to the host.
class Digest {
public:
    void Add(const void* bytes, size_t size) {
        const auto* p = static_cast<const unsigned char*>(bytes);
        for (size_t i = 0; i < size; ++i) {
            hash_ = (hash_ ^ p[i]) * 0x100000001B3ull;
        }
    }
    uint64_t Value() const { return hash_; }

private:
    uint64_t hash_ = 0xCBF29CE484222325ull;
};

}  // namespace ugv_fuzz
