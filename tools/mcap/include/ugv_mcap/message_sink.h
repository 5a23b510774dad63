// ugv_mcap/message_sink.h - where registered channels and their messages go:
// an MCAP file (Writer) or a live feed, so that both carry the same bytes.
//
// A sink numbers schemas from 1 and channels from 0 in the order they are
// added, and takes each message whole (for cdr, from the encapsulation header
// on). It may tell that nobody wants a channel's messages at the moment (a
// live feed with no subscriber), so that the caller need not encode them.
#ifndef UGV_MCAP_MESSAGE_SINK_H
#define UGV_MCAP_MESSAGE_SINK_H

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ugv_mcap {

class MessageSink {
public:
    using Metadata = std::vector<std::pair<std::string, std::string>>;

    virtual ~MessageSink() = default;

    virtual std::uint16_t add_schema(std::string_view name, std::string_view encoding, std::string_view data) = 0;
    virtual std::uint16_t add_channel(std::uint16_t schema_id, std::string_view topic,
                                      std::string_view message_encoding, const Metadata &metadata) = 0;
    // Whether a message on `channel_id` would go anywhere now.
    virtual bool wants(std::uint16_t /*channel_id*/) const { return true; }
    virtual void write_message(std::uint16_t channel_id, std::uint64_t log_time_ns, std::uint64_t publish_time_ns,
                               std::span<const std::uint8_t> data, std::uint32_t sequence) = 0;
};

}  // namespace ugv_mcap

#endif
