// The family and community write doors. The local doors take a flat payload: the record's own
// members beside the authority's signature members, which are read leniently (a member of the
// wrong JSON type counts as absent). A payload without an authority is signed here as this
// node, over the record's signing value in its RFC 8785 form, the signatures the payload
// carried being dropped; the directory then verifies it like any authority's row. The
// replicated door takes the signed record exactly as a peer served it and signs nothing.
//
// Every fault of a payload is found before the store is touched: a refusal writes nothing.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/codecs/community.hpp"
#include "fenra/codecs/family.hpp"
#include "fenra/codecs/outcomes.hpp"
#include "fenra/codecs/roster.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/engine/federation_identity.hpp"
#include "fenra/engine/hybrid_signing.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/founders/community_versions.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/hybrid_signature.hpp"
#include "fenra/records/local_signer.hpp"
#include "fenra/records/signed_family.hpp"
#include "fenra/records/signing_value.hpp"
#include "persist/engine_store.hpp"
#include "persist/group_methods.hpp"
#include "persist/identity_methods.hpp"

namespace fenra::py::persist_engine {

namespace {

namespace json = base::json;
using records::FederationError;

// The authority's signature members of a flat payload: the texts of the members of those names
// when they are JSON strings; the empty text (or, for the post-quantum half, none) otherwise.
struct AuthoritySignature {
  std::string authority_key_id;
  std::string scrub_signature_classical;
  std::optional<std::string> scrub_signature_pqc;
};

AuthoritySignature read_authority_signature_fields(const json::Value& payload) {
  AuthoritySignature out;
  if (!payload.is_object()) return out;
  const auto text = [&](std::string_view name) -> const std::string* {
    const json::Value* member = payload.as_object().find(name);
    return member != nullptr && member->is_string() ? &member->as_string() : nullptr;
  };
  if (const std::string* v = text("authority_key_id")) out.authority_key_id = *v;
  if (const std::string* v = text("scrub_signature_classical")) out.scrub_signature_classical = *v;
  if (const std::string* v = text("scrub_signature_pqc")) out.scrub_signature_pqc = *v;
  return out;
}

// This node as the authority of `signing_value`: its federation key id and both halves of its
// hybrid signature, standard base64. Failures are backend errors "{what_prefix}{cause}".
AuthoritySignature self_signed(const engine::EngineServices& services, json::Value signing_value,
                               std::string_view what_prefix) {
  const auto fail = [&](std::string_view cause) {
    return FederationError::backend(std::string(what_prefix) + std::string(cause));
  };
  if (!services.local_signer)
    throw fail(records::EngineSignError::local_signer_unavailable().what());
  AuthoritySignature out;
  // The LocalSigner's own key id, the one its self registration stands under (the engine's
  // composed classical signer may hold another key).
  out.authority_key_id = engine::derive_key_id(*services.local_signer);
  std::string preimage;
  try {
    preimage = records::signing_preimage(std::move(signing_value));
  } catch (const base::Error& error) {
    throw fail(std::string("canonicalize: ") + error.what());
  }
  records::HybridSignature signature;
  try {
    signature = engine::sign_hybrid(
        services,
        std::span(reinterpret_cast<const std::uint8_t*>(preimage.data()), preimage.size()));
  } catch (const base::Error& error) {
    throw fail(error.what());
  }
  out.scrub_signature_classical =
      base::base64_encode(std::span<const std::uint8_t>(signature.classical.signature));
  out.scrub_signature_pqc =
      base::base64_encode(std::span<const std::uint8_t>(signature.pqc.signature));
  return out;
}

template <typename Signed>
void sign_with(Signed& row, AuthoritySignature signature) {
  row.authority_key_id = std::move(signature.authority_key_id);
  row.scrub_signature_classical = std::move(signature.scrub_signature_classical);
  row.scrub_signature_pqc = std::move(signature.scrub_signature_pqc);
}

// `row` signed by the authority its payload named, or, when it named none, by this node over
// `signing_value()` (failures "{self_sign_prefix}{cause}"). The node's key id is made sure of
// first either way, as the directory verifies the row against registered keys.
template <typename Signed, typename SigningValue>
void sign_as_named_or_node(engine::EngineHandle& h, Signed& row, AuthoritySignature signature,
                           SigningValue&& signing_value, std::string_view self_sign_prefix) {
  const EngineStore store = engine_store(h);
  engine::ensure_node_key_id(store.services, node_key_id_setter(h));
  if (signature.authority_key_id.empty()) {
    signature = self_signed(store.services, signing_value(), self_sign_prefix);
  }
  sign_with(row, std::move(signature));
}

}  // namespace

records::SignedFamily flat_signed_family(engine::EngineHandle& h, const std::string& payload_json,
                                         std::string_view decode_prefix) {
  const std::string_view kPrefix = decode_prefix;
  // The record is read from the text, so a decode fault names its line and column.
  records::SignedFamily row;
  row.family = or_invalid(kPrefix, [&] { return codecs::read_family_text(payload_json); });
  const json::Value payload = or_invalid(kPrefix, [&] { return json::parse(payload_json); });
  sign_as_named_or_node(
      h, row, read_authority_signature_fields(payload),
      [&] { return records::signing_value(codecs::family_value(row.family)); },
      "self-sign family: ");
  return row;
}

void put_family_json(engine::EngineHandle& h, const std::string& payload_json) {
  const records::SignedFamily row = flat_signed_family(h, payload_json, "family decode: ");
  engine_store(h).services.directory->put_family(row);
}

records::SignedCommunity flat_signed_community(engine::EngineHandle& h,
                                               const std::string& payload_json,
                                               std::string_view decode_prefix) {
  const std::string_view kPrefix = decode_prefix;
  const json::Value payload = or_invalid(kPrefix, [&] { return json::parse(payload_json); });
  records::SignedCommunity row;
  row.community = or_invalid(kPrefix, [&] { return codecs::read_community(payload); });
  AuthoritySignature signature = read_authority_signature_fields(payload);
  if (payload.is_object()) {
    const json::Value* cosignatures = payload.as_object().find("cosignatures");
    if (cosignatures != nullptr && !cosignatures->is_null()) {
      row.cosignatures = or_invalid("community cosignatures decode: ",
                                    [&] { return codecs::read_cosignatures(*cosignatures); });
    }
  }
  if (signature.authority_key_id.empty() && !row.cosignatures.empty()) {
    throw group_invalid(
        "community cosignatures need the authority signature they sit beside (authority_key_id "
        "is empty)");
  }
  sign_as_named_or_node(
      h, row, std::move(signature),
      [&] { return federation::founders::community_signing_value(row.community); },
      "self-sign community: ");
  return row;
}

void put_community_json(engine::EngineHandle& h, const std::string& payload_json) {
  const records::SignedCommunity row = flat_signed_community(h, payload_json, "community decode: ");
  // Stored, unchanged or superseded alike: the local door reports none of them.
  engine_store(h).services.directory->put_community(row);
}

std::string apply_replicated_community_json(engine::EngineHandle& h,
                                            const std::string& payload_json) {
  const records::SignedCommunity row = or_invalid("signed community decode: ", [&] {
    return codecs::read_signed_community_text(payload_json);
  });
  const EngineStore store = engine_store(h);
  const records::ReplicatedCommunityOutcome outcome =
      store.services.directory->apply_replicated_community(row);
  try {
    return codecs::write_outcome(outcome);
  } catch (const base::Error& error) {
    throw engine::EngineError(engine::EngineError::Kind::kEnvironment,
                              std::string("outcome encode: ") + error.what());
  }
}

}  // namespace fenra::py::persist_engine
