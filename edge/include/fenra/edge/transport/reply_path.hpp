#pragma once

// Where an inbound request arrived, kept so that its answer can ride back the same way: the id
// of the transport it came in on and the 16-byte mesh link it arrived on. Only a transport that
// keeps such paths (the mesh transport, for paths it issued itself) can answer on one; every
// other refuses without sending.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace fenra::edge::transport {

using ReplyPath = std::pair<std::string, std::array<std::uint8_t, 16>>;

// The shown form: the transport id, a colon, the link id as 32 lower-case hex digits.
std::string reply_path_text(const ReplyPath& path);

}  // namespace fenra::edge::transport
