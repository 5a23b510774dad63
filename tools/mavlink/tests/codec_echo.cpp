// codec_echo.cpp - the library's codecs against another implementation
// (tools/mavlink/test/codec_cross_check.mjs): over UDP on 127.0.0.1, every
// frame received is decoded as its message, its field values are printed as
// one JSON line, and it is encoded again and sent back to the sender.
//
//   mavlink_codec_echo FRAMES     prints {"port": P, "ids": [...]} first, then
//                                 {"id": I, "values": [...]} per frame; ends
//                                 after FRAMES frames or 30 s without one.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ugv_mavlink/ground_station.h"

namespace {

using namespace ugv_mavlink;

template <class M>
std::vector<std::string> decode_and_encode(const Frame &frame, std::vector<std::uint8_t> &payload) {
    const M message = decode_payload<M>(frame.payload);
    payload = encode_payload(message);
    return field_values(message);
}

std::string json_string(const std::string &text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + '"';
}

}  // namespace

int main(int argc, char **argv) {
    const long frames = argc > 1 ? std::atol(argv[1]) : 1;
    GroundStationLink link = GroundStationLink::udp("127.0.0.1", 0);
    std::string ids;
#define UGV_MAVLINK_ID(M) ids += (ids.empty() ? "" : ",") + std::to_string(M::kId);
    UGV_MAVLINK_MESSAGES(UGV_MAVLINK_ID)
#undef UGV_MAVLINK_ID
    std::printf("{\"port\": %u, \"ids\": [%s]}\n", link.port(), ids.c_str());
    std::fflush(stdout);
    for (long received = 0; received < frames;) {
        const std::optional<Frame> frame = link.receive_until(ugv_link::deadline_after(30.0));
        if (!frame) {
            std::fprintf(stderr, "mavlink_codec_echo: no frame within 30 s\n");
            return 1;
        }
        ++received;
        std::vector<std::uint8_t> payload;
        std::vector<std::string> values;
        switch (frame->message_id) {
#define UGV_MAVLINK_ECHO(M) \
    case M::kId: values = decode_and_encode<M>(*frame, payload); break;
            UGV_MAVLINK_MESSAGES(UGV_MAVLINK_ECHO)
#undef UGV_MAVLINK_ECHO
        default: continue;  // the parser returns known messages only
        }
        std::string line = "{\"id\": " + std::to_string(frame->message_id) + ", \"values\": [";
        for (std::size_t i = 0; i < values.size(); ++i) {
            line += (i > 0 ? ", " : "") + json_string(values[i]);
        }
        std::printf("%s]}\n", line.c_str());
        std::fflush(stdout);
        link.send_bytes(encode_frame(frame->sequence, frame->system_id, frame->component_id, frame->message_id,
                                     payload));
    }
    return 0;
}
