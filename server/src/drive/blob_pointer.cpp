/*
 * Writes a BlobPointer as a JSON object: the required members first, then the optional ones
 * through two small helpers that test for a value before they add a member.
 */
#include "drive/blob_pointer.hpp"

#include "fenra/base/json/value.hpp"

namespace fenra::server::drive {

base::json::Value blob_pointer_json(const BlobPointer& p) {
  base::json::Object out;
  out.push_back("community_key_id", base::json::Value(p.community_key_id));
  out.push_back("tier", base::json::Value(p.tier));
  out.push_back("content_sha256", base::json::Value(p.content_sha256));
  out.push_back("content_field", base::json::Value(p.content_field));
  auto text = [&](const char* name, const std::optional<std::string>& v) {
    if (v) out.push_back(name, base::json::Value(*v));
  };
  auto count = [&](const char* name, const std::optional<std::uint64_t>& v) {
    // Tests for presence, not for zero: a size of 0 is written as 0, and an unset size gives no
    // member.
    if (v) out.push_back(name, base::json::Value(*v));
  };
  text("media_type", p.media_type);
  text("stream_id", p.stream_id);
  count("epoch", p.epoch);
  text("codec", p.codec);
  text("sealed_descriptor", p.sealed_descriptor);
  count("size", p.size);
  text("content_digest", p.content_digest);
  text("placeholder", p.placeholder);
  return base::json::Value(std::move(out));
}

}  // namespace fenra::server::drive
