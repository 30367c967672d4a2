#pragma once
// The provenance members of a flat JSON payload (the adopt doors and the hold question take the
// same six) and the member reader that keeps one object's members unique. Readers throw the JSON
// reader's ParseError; each door turns it into its own "{method} decode: …" refusal.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/federation/blob_storage_types.hpp"

namespace fenra::py::persist_engine {

struct ProvenanceWire {
  std::optional<std::string> author_key_id;
  std::optional<std::string> cohort_scope;
  std::optional<std::string> community_key_id;
  std::optional<std::uint64_t> epoch;
  std::optional<std::string> tier;
  std::optional<std::string> minter_key_id;
};

// The wire's tier word as its crypto tier: exactly one of the three names, else invalid argument
// "{method} tier {word}: expected plaintext | invisible_encrypted | community_dek" with the word
// quoted and escaped.
federation::CryptoTier provenance_tier(const ProvenanceWire& wire, std::string_view method);

// A null, or the value.
std::optional<std::string> optional_text(base::json::Reader& reader);
std::optional<std::uint64_t> optional_u64(base::json::Reader& reader);

// One object's members: each at most once ("duplicate field `x`"), unknown ones skipped by the
// caller, the required ones named in the caller's order when absent ("missing field `x`").
class FlatMembers {
 public:
  explicit FlatMembers(base::json::Reader& reader);
  std::optional<std::string> next();
  void require(bool present, std::string_view name) const;
  std::optional<std::string> optional_text() { return persist_engine::optional_text(reader_); }
  std::optional<std::uint64_t> optional_u64() { return persist_engine::optional_u64(reader_); }

  // Reads `name` into the provenance when it is one of its members; false otherwise. Payloads
  // that own an `epoch` of their own pass with_epoch false.
  bool provenance_member(const std::string& name, ProvenanceWire& wire, bool with_epoch);
  // The provenance's required members (author, scope, tier), after the payload's own.
  void require_provenance(const ProvenanceWire& wire) const;

 private:
  base::json::Reader& reader_;
  std::vector<std::string> seen_;
};

}  // namespace fenra::py::persist_engine
