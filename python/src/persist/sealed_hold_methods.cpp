// How this node stands towards content before it moves any bytes: the hold decision as a door
// (a refusal is an answer here, not an error), the standing community-trust consent grant of a
// node, and the provenance of a blob read off the signed row that cited its bytes, in the exact
// form the adopt doors and the hold decision take it.

#include <string>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/attestation.hpp"
#include "fenra/codecs/trust_root_verdict.hpp"
#include "fenra/edge/blob_swarm/provenance.hpp"
#include "fenra/federation/accord/evidence_admission.hpp"
#include "fenra/federation/trust_root/serve_tier.hpp"
#include "fenra/federation/trust_root/transit_eligibility.hpp"
#include "fenra/federation/trust_root/trust_root_verdict.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/engine/adopt_sealed_blob.hpp"
#include "fenra/engine/hold_decisions.hpp"
#include "persist/engine_methods.hpp"
#include "persist/engine_store.hpp"
#include "persist/provenance_wire.hpp"

namespace fenra::py::persist_engine {

namespace {

namespace json = base::json;

// Names the door in its error texts: the prefix of a decode failure and the label handed to
// provenance_tier.
constexpr std::string_view kWouldHold = "would_hold_json";

// Builds the error without throwing it, so each caller writes `throw invalid(...)` and the exit
// stays visible there.
engine::EngineError invalid(std::string text) {
  return engine::EngineError(engine::EngineError::Kind::kInvalidArgument, std::move(text));
}

// The provenance of a hold question, as an object (any member order, unknown members skipped)
// or as an array of the values in member order, the minter optional at its end.
void read_hold_object(json::Reader& reader, ProvenanceWire& wire) {
  FlatMembers members(reader);
  while (const std::optional<std::string> name = members.next()) {
    // A name the wire does not take still has a value waiting in the reader; it is skipped so that
    // the next read starts at a member name.
    if (!members.provenance_member(*name, wire, true)) reader.skip_value();
  }
  // Completeness can only be judged after the last member, since they may come in any order.
  members.require_provenance(wire);
}

// Positions carry the meaning here: author, cohort scope, community, epoch, tier, then the
// optional minter. Changing the order of these reads changes the accepted format.
void read_hold_array(json::Reader& reader, ProvenanceWire& wire) {
  reader.begin_array();
  // The argument is the number of values already read, so it doubles as the length reported when
  // the array ends early: after three values, element(3) fails with "invalid length 3, expected at
  // least 5 elements".
  const auto element = [&](std::size_t read) {
    if (!reader.next_element()) {
      throw reader.error("invalid length " + std::to_string(read) +
                         ", expected at least 5 elements");
    }
  };
  element(0);
  wire.author_key_id = reader.read_string();
  element(1);
  wire.cohort_scope = reader.read_string();
  element(2);
  wire.community_key_id = optional_text(reader);
  element(3);
  wire.epoch = optional_u64(reader);
  element(4);
  wire.tier = reader.read_string();
  // With exactly five values the array has ended here and the minter stays unset; end_array is
  // called only after a sixth value was read.
  if (!reader.next_element()) return;
  wire.minter_key_id = optional_text(reader);
  reader.end_array();
}

ProvenanceWire decode_hold_wire(std::string_view text) {
  try {
    json::Reader reader(text, {.check_utf8 = true});
    ProvenanceWire wire;
    // Peeking only picks the form. Whatever is not an array goes to the object reader, which also
    // reports a payload that is neither.
    if (reader.peek() == json::Token::Array) {
      read_hold_array(reader, wire);
    } else {
      read_hold_object(reader, wire);
    }
    // Inside the try, so a parse error raised at the end of the text gets the same prefix as one
    // raised midway.
    reader.finish();
    return wire;
  } catch (const json::ParseError& error) {
    throw invalid(std::string(kWouldHold) + " decode: " + error.what());
  }
}

// An absent text becomes an empty JSON value, so the member is still written instead of being left
// out.
json::Value optional_value(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value();
}

}  // namespace

// Answers {"hold":true}, or {"hold":false} with the refusal's kind and reason. A malformed payload
// throws before the engine is asked.
std::string would_hold_json(engine::EngineHandle& h, const std::string& payload_json) {
  const ProvenanceWire wire = decode_hold_wire(payload_json);
  (void)provenance_tier(wire, kWouldHold);
  // Both dereferences rely on the decode: the array form assigns author and scope, the object form
  // passes require_provenance. The tier was resolved above only for its check; tier, epoch and
  // minter do not reach the decision.
  const federation::audience::HoldProvenance provenance{*wire.author_key_id, *wire.cohort_scope,
                                                        wire.community_key_id};
  json::Object out;
  try {
    // The decision comes back as control flow: returning at all means hold, and a refusal arrives
    // as an exception.
    engine::engine_would_hold(*adopt_engine_of(h), provenance);
    out.push_back("hold", true);
  } catch (const federation::BlobError& refusal) {
    using Kind = federation::BlobError::Kind;
    // Just these two kinds are answers to the question. Any other BlobError means the question
    // could not be settled, and is rethrown unchanged so it cannot pass for a "no".
    if (refusal.kind() != Kind::NotPartyTo && refusal.kind() != Kind::DiskPressureProxyRefused) {
      throw;
    }
    out.push_back("hold", false);
    out.push_back("kind", std::string(refusal.kind_token()));
    out.push_back("reason", std::string(refusal.what()));
  }
  return json::write_compact(json::Value(std::move(out)));
}

std::string hold_breadth(engine::EngineHandle& h) {
  const std::string node = local_derived_key_id(h);
  const EngineStore store = engine_store(h);
  federation::trust_root::ServeTier tier;
  try {
    // The node is passed on both sides, so the tier is the one it has in its own view.
    tier = federation::trust_root::serve_tier_of(*store.services.directory, node, node);
  } catch (const records::FederationError& failure) {
    throw federation::BlobError::backend("hold_breadth: serve tier: " + std::string(failure.what()) +
                                         " (" + std::string(failure.kind_token()) + ")");
  }
  // Relies on the declaration order of ServeTier: an enumerator placed after MeshServer counts as
  // "for_cohort".
  return tier >= federation::trust_root::ServeTier::MeshServer ? "for_cohort" : "on_demand";
}

std::string trust_root_verdict_json(engine::EngineHandle& h, const std::string& user_key_id,
                                    const std::string& root_key_id) {
  const EngineStore store = engine_store(h);
  return codecs::write_trust_root_verdict(
      federation::trust_root::trust_root_valid(*store.services.directory, user_key_id, root_key_id));
}

std::string resolve_transit_eligibility_json(engine::EngineHandle& h,
                                             const std::string& user_key_id,
                                             const std::string& peer_key_id) {
  const EngineStore store = engine_store(h);
  return federation::trust_root::transit_eligibility_json(
      federation::trust_root::resolve_transit_eligibility(*store.services.directory, user_key_id,
                                                          peer_key_id));
}

std::string community_trust_consent_json(engine::EngineHandle& h, const std::string& node_key_id) {
  const EngineStore store = engine_store(h);
  const std::optional<records::Attestation> grant =
      engine::community_trust_consent_for(*store.services.directory, node_key_id);
  // No grant is a normal answer, given as the JSON text null, so the caller can parse the result
  // either way.
  if (!grant) return "null";
  return codecs::write_attestation(*grant);
}

std::string rematerialize_role_withdrawals(engine::EngineHandle& h) {
  const EngineStore store = engine_store(h);
  json::Array out;
  // The loop keeps the returned list alive until it ends, and nothing else refers to it, so both
  // strings can be moved out of each pair.
  for (auto& [role, key_id] :
       federation::accord::rematerialize_role_withdrawals(*store.services.directory)) {
    out.emplace_back(json::Array{json::Value(std::move(role)), json::Value(std::move(key_id))});
  }
  // With no pairs this writes an empty array.
  return json::write_compact(json::Value(std::move(out)));
}

// Works from its arguments alone, which is why the engine handle is unnamed. The row is parsed
// before the hash, so when both are malformed the row's error is the one raised.
std::string blob_provenance_from_attestation_json(engine::EngineHandle&,
                                                  const std::string& attestation_json,
                                                  const std::string& sha256_hex,
                                                  const std::optional<std::uint64_t>& epoch,
                                                  const std::optional<std::string>& minter_key_id) {
  records::Attestation row;
  try {
    row = codecs::read_attestation_text(attestation_json);
  } catch (const json::ParseError& error) {
    throw invalid(std::string("attestation_json: ") + error.what());
  }
  const federation::BlobHash sha = parse_sha256_hex(sha256_hex);
  auto derived = edge::blob_swarm::provenance_from_row(row, sha, epoch, minter_key_id);
  // The derivation returns either a refusal text or the provenance. A refusal is thrown as a
  // BlobError, while an unparsable row above raises an EngineError, so callers see two types.
  if (const std::string* refusal = std::get_if<std::string>(&derived)) {
    throw federation::BlobError::invalid_argument(*refusal);
  }
  const engine::AdoptProvenance& provenance = std::get<engine::AdoptProvenance>(derived);
  // The minter comes before the tier here, the reverse of the array form would_hold_json reads.
  // The result fits that door as an object, matched by name, not as a bare list of its values.
  json::Object out;
  out.push_back("author_key_id", provenance.author_key_id);
  out.push_back("cohort_scope", provenance.cohort_scope);
  out.push_back("community_key_id", optional_value(provenance.community_key_id));
  // Tests presence, not value: epoch 0 is written as 0, and only a missing epoch becomes the empty
  // value.
  out.push_back("epoch", provenance.epoch ? json::Value(*provenance.epoch) : json::Value());
  out.push_back("minter_key_id", optional_value(provenance.minter_key_id));
  out.push_back("tier", std::string(federation::crypto_tier_label(provenance.tier)));
  return json::write_compact(json::Value(std::move(out)));
}

}  // namespace fenra::py::persist_engine
