/*
 * Walks one flat JSON object key by key over a reader that the caller owns. A door builds a
 * FlatMembers, calls next() until it returns nothing, and consumes exactly one value after each
 * name, either through provenance_member or by itself. Once the object is read, the require calls
 * report what is absent, and provenance_tier turns the tier word into its type. The reader's
 * position is shared by all of this, so a value left unread or read twice breaks the next step.
 */
#include "persist/provenance_wire.hpp"

#include <algorithm>

#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/engine/engine.hpp"

namespace fenra::py::persist_engine {

std::optional<std::string> optional_text(base::json::Reader& reader) {
  if (reader.take_null()) return std::nullopt;
  return reader.read_string();
}

std::optional<std::uint64_t> optional_u64(base::json::Reader& reader) {
  if (reader.take_null()) return std::nullopt;
  return reader.read_integer<std::uint64_t>();
}

// Consumes the object's opening, so the reader must stand just before it. The reader is held by
// reference and must outlive this object.
FlatMembers::FlatMembers(base::json::Reader& reader) : reader_(reader) { reader_.begin_object(); }

std::optional<std::string> FlatMembers::next() {
  const std::optional<std::string_view> key = reader_.next_key();
  if (!key) return std::nullopt;
  std::string name(*key);
  // Each name is recorded whether or not the caller knows it, so a repeated unknown member is
  // refused as well.
  if (std::find(seen_.begin(), seen_.end(), name) != seen_.end()) {
    throw reader_.error("duplicate field `" + name + "`");
  }
  seen_.push_back(name);
  return name;
}

void FlatMembers::require(bool present, std::string_view name) const {
  if (!present) throw reader_.error("missing field `" + std::string(name) + "`");
}

// True means the member's value has been consumed; false means nothing was read, and the caller
// must read or skip it. With with_epoch false, "epoch" takes the false path.
bool FlatMembers::provenance_member(const std::string& name, ProvenanceWire& wire,
                                    bool with_epoch) {
  if (name == "author_key_id") {
    wire.author_key_id = reader_.read_string();
  } else if (name == "cohort_scope") {
    wire.cohort_scope = reader_.read_string();
  } else if (name == "community_key_id") {
    wire.community_key_id = optional_text();
  } else if (with_epoch && name == "epoch") {
    wire.epoch = optional_u64();
  } else if (name == "tier") {
    wire.tier = reader_.read_string();
  } else if (name == "minter_key_id") {
    wire.minter_key_id = optional_text();
  } else {
    return false;
  }
  return true;
}

void FlatMembers::require_provenance(const ProvenanceWire& wire) const {
  require(wire.author_key_id.has_value(), "author_key_id");
  require(wire.cohort_scope.has_value(), "cohort_scope");
  require(wire.tier.has_value(), "tier");
}

federation::CryptoTier provenance_tier(const ProvenanceWire& wire, std::string_view method) {
  // An absent tier becomes an empty word and is refused below like any other unknown one. The
  // const reference keeps the temporary from value_or alive to the end of the function.
  const std::string& word = wire.tier.value_or(std::string());
  if (const std::optional<federation::CryptoTier> tier = federation::parse_crypto_tier(word)) {
    return *tier;
  }
  throw engine::EngineError(engine::EngineError::Kind::kInvalidArgument,
                            std::string(method) + " tier " +
                                base::json::write_compact(base::json::Value(word)) +
                                ": expected plaintext | invisible_encrypted | community_dek");
}

}  // namespace fenra::py::persist_engine
