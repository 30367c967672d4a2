/*
 * Formats a reply path as its first part, a colon and hex.
 */
#include "fenra/edge/transport/reply_path.hpp"

#include "fenra/base/encoding.hpp"

namespace fenra::edge::transport {

std::string reply_path_text(const ReplyPath& path) {
  return path.first + ":" + base::hex_encode(path.second);
}

}  // namespace fenra::edge::transport
