#pragma once

// The request of the exported epoch-key derivation: which of the two epoch secrets of a stream
// to derive, from the stream's root, for one stream and epoch.

#include <cstdint>
#include <string>
#include <vector>

namespace fenra::records {

struct EpochRequest {
  // "epoch_key", "epoch_stream_nonce".
  enum class Op : std::uint8_t { EpochKey, EpochStreamNonce };
  Op op = Op::EpochKey;
  std::vector<std::uint8_t> stream_root;  // on the wire an array of byte values
  std::string stream_id;
  std::uint64_t epoch = 0;

  bool operator==(const EpochRequest&) const = default;
};

}  // namespace fenra::records
