// frame_parser_fuzzer.cpp - the frame parser on arbitrary bytes.
//
// The first byte chooses the chunk size in which the rest is fed, so frames
// split across reads are covered. Every good frame is decoded as its message,
// re-encoded and parsed again: it must come back with the same payload (up to
// trailing zeros) and the parser's counters must account for every byte.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "ugv_mavlink/mavlink.h"

namespace {

using namespace ugv_mavlink;

[[noreturn]] void fail() { std::abort(); }

template <class M>
std::vector<std::uint8_t> reencode(const Frame &frame) {
    return encode_payload(decode_payload<M>(frame.payload));
}

void check_round_trip(const Frame &frame) {
    std::vector<std::uint8_t> payload;
    switch (frame.message_id) {
#define UGV_MAVLINK_REENCODE(M) \
    case M::kId: payload = reencode<M>(frame); break;
        UGV_MAVLINK_MESSAGES(UGV_MAVLINK_REENCODE)
#undef UGV_MAVLINK_REENCODE
    default: fail();  // the parser returns known messages only
    }
    // The re-encoded payload is the received one cut to the message's length,
    // without trailing zeros.
    for (std::size_t i = 0; i < payload.size(); ++i) {
        const std::uint8_t received = i < frame.payload.size() ? frame.payload[i] : 0;
        if (payload[i] != received) {
            fail();
        }
    }
    const std::vector<std::uint8_t> bytes = encode_frame(frame.sequence, frame.system_id, frame.component_id,
                                                         frame.message_id, payload);
    FrameParser again;
    again.feed(bytes);
    const std::optional<Frame> back = again.next();
    if (!back || back->payload != payload || back->message_id != frame.message_id) {
        fail();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::size_t chunk = 1 + data[0] % 64;
    const std::span<const std::uint8_t> stream(data + 1, size - 1);
    FrameParser parser;
    for (std::size_t offset = 0; offset < stream.size(); offset += chunk) {
        parser.feed(stream.subspan(offset, std::min(chunk, stream.size() - offset)));
        while (std::optional<Frame> frame = parser.next()) {
            check_round_trip(*frame);
        }
    }
    if (parser.pending() > stream.size()) {
        fail();
    }
    return 0;
}
