// The federation trust doors (see verify_methods.hpp). Each call opens the store's directory
// over the engine's backend and hands it the whole signed record: the proof, the shape rules and
// the single write are the store operation's, so every store checks the same things in the same
// order and a refused call writes nothing.

#include <string>
#include <utility>

#include "fenra/base/error.hpp"
#include "fenra/codecs/trust_grant.hpp"
#include "fenra/federation/rules/trust_grants.hpp"
#include "persist/engine_store.hpp"
#include "persist/verify_methods.hpp"

namespace fenra::py::persist_engine {

namespace {

engine::EngineError invalid(std::string text) {
  return engine::EngineError(engine::EngineError::Kind::kInvalidArgument, std::move(text));
}

template <typename Read>
auto decode(const std::string& json, std::string_view what, Read&& read) {
  try {
    return read(json);
  } catch (const base::Error& e) {
    throw invalid(std::string(what) + " JSON decode: " + e.what());
  }
}

}  // namespace

void federation_grant_trust(engine::EngineHandle& h, const std::string& signed_grant_json) {
  const records::SignedTrustGrant grant =
      decode(signed_grant_json, "SignedTrustGrant", codecs::read_signed_trust_grant_text);
  engine_store(h).services.directory->grant_trust(grant);
}

void federation_revoke_trust(engine::EngineHandle& h, const std::string& revocation_json) {
  const records::SignedTrustRevocation revocation =
      decode(revocation_json, "SignedTrustRevocation", codecs::read_signed_trust_revocation_text);
  engine_store(h).services.directory->revoke_trust(revocation);
}

std::optional<std::string> federation_lookup_trust(engine::EngineHandle& h,
                                                   const std::string& key) {
  const std::optional<records::TrustRow> row =
      engine_store(h).services.directory->lookup_trust(key);
  if (!row) return std::nullopt;
  std::string out;
  codecs::write_trust_row(*row, out);
  return out;
}

std::string federation_list_trusted_keys(engine::EngineHandle& h,
                                         const std::string& trust_filter_json) {
  const records::TrustFilterWire wire =
      decode(trust_filter_json, "TrustFilter", codecs::read_trust_filter_wire_text);
  records::TrustFilter filter;
  if (wire.trust_type) {
    filter.trust_type = federation::rules::parse_trust_type(*wire.trust_type);
    if (!filter.trust_type) throw invalid("unknown trust_type: " + *wire.trust_type);
  }
  if (wire.trust_relationship) {
    filter.trust_relationship =
        federation::rules::parse_trust_relationship(*wire.trust_relationship);
    if (!filter.trust_relationship) {
      throw invalid("unknown trust_relationship: " + *wire.trust_relationship);
    }
  }
  filter.domain = wire.domain;
  filter.include_expired = wire.include_expired;
  std::string out;
  codecs::write_trust_rows(engine_store(h).services.directory->list_trusted_keys(filter), out);
  return out;
}

}  // namespace fenra::py::persist_engine
