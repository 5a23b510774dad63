// Helpers of the MCAP writer's tests: files in a fresh folder, hex strings.
#ifndef UGV_MCAP_TEST_UTIL_H
#define UGV_MCAP_TEST_UTIL_H

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace ugv_mcap_test {

// Call it from a running test only, since current_test_info() is null elsewhere. Suite and test
// name form the folder name, as in ugv_mcap_Mapping_GpsFixAndVelocity, and whatever an earlier run
// left there is deleted first.
inline std::filesystem::path fresh_folder() {
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                         ("ugv_mcap_" + std::string(info->test_suite_name()) + "_" + info->name());
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder;
}

// A file that cannot be opened gives an empty vector, not an error.
inline std::vector<std::uint8_t> read_file(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// "01 1B 00" -> bytes; spaces and dots are ignored.
inline std::vector<std::uint8_t> hex(std::string_view text) {
    std::vector<std::uint8_t> bytes;
    // The first digit of a pair waits here; -1 means that none is waiting.
    int high = -1;
    for (char c : text) {
        int value;
        if (c >= '0' && c <= '9') {
            value = c - '0';
        } else if (c >= 'A' && c <= 'F') {
            value = c - 'A' + 10;
        } else if (c >= 'a' && c <= 'f') {
            value = c - 'a' + 10;
        } else {
            // Any other character is skipped, even between the two digits of a byte.
            continue;
        }
        if (high < 0) {
            high = value;
        } else {
            bytes.push_back(static_cast<std::uint8_t>(high * 16 + value));
            high = -1;
        }
    }
    // A last digit without a partner is dropped.
    return bytes;
}

inline std::vector<std::uint8_t> slice(const std::vector<std::uint8_t> &bytes, std::size_t at, std::size_t size) {
    // A range past the end gives an empty vector, so a comparison fails instead of reading outside
    // the data.
    if (at + size > bytes.size()) {
        return {};
    }
    return {bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(at + size)};
}

// Copies the bytes, so the offset needs no alignment; T has to be trivially copyable and is read
// in the host's byte order. Past the end the result is zero.
template <typename T>
T load(const std::vector<std::uint8_t> &bytes, std::size_t at) {
    T value{};
    if (at + sizeof(T) <= bytes.size()) {
        std::memcpy(&value, bytes.data() + at, sizeof(T));
    }
    return value;
}

}  // namespace ugv_mcap_test

#endif
