#pragma once

// The small row tests every trust-root reader shares: envelope members read by name, the
// standing test of a listed row against one clock reading, and the one directory error the
// readers may soften (a capsule proxy that does not carry the operation).

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::trust_root::detail {

inline std::optional<std::string_view> string_member(const base::json::Value& envelope,
                                                     std::string_view name) {
  if (!envelope.is_object()) return std::nullopt;
  const base::json::Value* value = envelope.find(name);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string_view(value->as_string());
}

// A time bound holds only while `now` is strictly earlier than it.
inline bool unexpired(const records::Attestation& row, const base::Instant& now) {
  return !row.expires_at || now < *row.expires_at;
}

// Not withdrawn within its own listing, unexpired at `now`, federation tier.
inline bool standing(const records::Attestation& row, const std::set<std::string>& withdrawn,
                     const base::Instant& now) {
  return !withdrawn.contains(row.attestation_id) && unexpired(row, now) &&
         row.tier == "federation";
}

inline bool is_proxy_unsupported(const records::FederationError& error) {
  return error.kind_token() == "federation_ops_proxy_unsupported";
}

}  // namespace fenra::federation::trust_root::detail
