#pragma once
// Where and how a file's or message's content is stored, and the JSON object it is written as
// inside the record that carries it (canonicalized before signing, so member order is free).

#include <cstdint>
#include <optional>
#include <string>

namespace fenra::base::json {
class Value;
}

namespace fenra::server::drive {

struct BlobPointer {
  std::string community_key_id;
  std::string tier;            // "invisible_encrypted", "community_dek" or "plaintext"
  std::string content_sha256;
  std::string content_field;   // "body", "attachment" or "preview"
  std::optional<std::string> media_type;
  std::optional<std::string> stream_id;
  std::optional<std::uint64_t> epoch;
  std::optional<std::string> codec;
  std::optional<std::string> sealed_descriptor;
  std::optional<std::uint64_t> size;
  std::optional<std::string> content_digest;
  std::optional<std::string> placeholder;
};

// The four required members always; each optional one only when set, never as null.
base::json::Value blob_pointer_json(const BlobPointer& pointer);

}  // namespace fenra::server::drive
