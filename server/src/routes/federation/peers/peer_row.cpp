/*
 * Joins a key record with the owner's sideband into one peer row and turns that row into JSON.
 * build_peer_row copies the keys, asks effective_canonical for the verdict and lets the sideband
 * replace the default trust; peer_row_value then writes the row through the codec field table. A
 * failed tombstone lookup is absorbed here, so it does not cost the caller the row.
 * require_node_identity stands apart from the rows: its caller must test the variant for a
 * response before reading the key id.
 */
#include "routes/federation/peers/peer_row.hpp"

#include <exception>

#include "node/sign_in/refusal.hpp"
#include "routes/federation/peers/codec_tables.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/log.hpp"
#include "fenra/codecs/detail/walk.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/records/withdrawal.hpp"
#include "fenra/server/error.hpp"

namespace fenra::server::routes::federation::peers {

namespace {

namespace json = base::json;

constexpr std::string_view kSurface = "federation_peers";

// A fixed ASCII set instead of std::isspace, so the answer does not depend on the locale and a
// negative char is harmless.
bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// Compares whole words, case-sensitively. For "node, canonical" the first word fails, the text
// through the comma is dropped, and " canonical" trims to a match; "canonical-x" does not match,
// and an empty text yields one empty word and false.
bool carries_canonical_token(std::string_view identity_type) {
  while (true) {
    const std::size_t comma = identity_type.find(',');
    // With no comma left, substr(0, npos) takes the whole rest, so the last word is still tested
    // before the loop gives up.
    if (trimmed(identity_type.substr(0, comma)) == "canonical") return true;
    if (comma == std::string_view::npos) return false;
    identity_type.remove_prefix(comma + 1);
  }
}

}  // namespace

json::Value peer_row_value(const PeerRow& row) {
  json::Value value = codecs::detail::record_value(codecs::fields<PeerRow>, row);
  // Sorted after the walk, so the member order does not hang on the order of the field table.
  codecs::detail::order_keys(value);
  return value;
}

std::string row_time_text(const base::Instant& instant) {
  return base::format_rfc3339_offset(instant);
}

bool effective_canonical(const fenra::federation::FederationDirectory& directory,
                         const records::KeyRecord& record) {
  // Tested first, so a record without the word costs no directory read and cannot trigger the
  // warning below.
  if (!carries_canonical_token(record.identity_type)) return false;
  try {
    return !directory.lookup_canonical_withdrawal(record.key_id).has_value();
  } catch (const std::exception& e) {
    base::log::warn(kLogTarget,
                    "could not read the canonical-withdrawal tombstone \u2014 reporting the role "
                    "token as carried. A withdrawn canonical may read `true` until the store "
                    "answers again",
                    {{"key_id", record.key_id}, {"error", failure_text(e)}});
    return true;
  }
}

PeerRow build_peer_row(const fenra::federation::FederationDirectory& directory,
                       const records::KeyRecord& record, const PeerSideband* sideband) {
  PeerRow row;
  row.key_id = record.key_id;
  row.pubkey_ed25519_base64 = record.pubkey_ed25519_base64;
  row.pubkey_ml_dsa_65_base64 = record.pubkey_ml_dsa_65_base64;
  row.canonical = effective_canonical(directory, record);
  // The conditional covers both tests: a sideband that exists but sets no trust falls back to
  // "trusted" just as a missing one does.
  row.trust = sideband != nullptr && sideband->trust ? *sideband->trust : "trusted";
  row.first_seen = row_time_text(record.valid_from);
  if (sideband != nullptr) row.appearance = sideband->appearance;
  return row;
}

std::variant<std::string, http::Response> require_node_identity(
    const engine::EngineServices& services) {
  try {
    return engine::federation_key_id_of(services);
  } catch (const std::exception& e) {
    const std::string error = failure_text(e);
    base::log::error("fenra_server::self_identity",
                     "cannot resolve this node's own signing identity \u2014 refusing to act "
                     "under a guessed one (FENRAServer#372: the identity is DERIVED from the "
                     "signer in use, never a CLI label)",
                     {{"surface", kSurface}, {"error", error}});
    return node::sign_in::json_error(
        503,
        "This node cannot resolve the identity its own signer uses, so it will not act or sign "
        "under a guessed one. This is a node-configuration fault, not a fault of the request. (" +
            error + ")");
  }
}

}  // namespace fenra::server::routes::federation::peers
