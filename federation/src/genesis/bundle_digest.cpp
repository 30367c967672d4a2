/*
 * Computes the digest that accord holders sign to authorize a genesis bundle, and decides whether
 * two key records make the same statement. The bundle is reduced to a JSON body without signatures
 * or authorizations, written in canonical form and hashed with SHA-256. Producer and verifier must
 * build the same body, so a change to a projected member changes the digest and stops earlier
 * authorizations from verifying.
 */
#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "fenra/base/json/canonical.hpp"
#include "fenra/codecs/community.hpp"
#include "fenra/codecs/family.hpp"
#include "fenra/codecs/key_record.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/federation/genesis/bundle.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/signing_value.hpp"

namespace fenra::federation::genesis {

namespace json = base::json;

namespace {

// Members outside the holders' statement: signatures, their times and the local row hash.
constexpr std::string_view kUnsignedMembers[] = {
    "persist_row_hash",    "pqc_completed_at", "scrub_key_id",      "scrub_signature_classical",
    "scrub_signature_pqc", "scrub_timestamp",  "additional_scrubs",
};

// Only the ids, the type and the envelope enter the digest. Other row fields, such as asserted_at
// and persist_row_hash, can differ without changing it.
json::Value projected_row(const records::Attestation& row) {
  json::Object out;
  out.push_back("attestation_id", json::Value(row.attestation_id));
  out.push_back("attesting_key_id", json::Value(row.attesting_key_id));
  out.push_back("attested_key_id", json::Value(row.attested_key_id));
  out.push_back("attestation_type", json::Value(row.attestation_type));
  out.push_back("attestation_envelope", row.attestation_envelope);
  return json::Value(std::move(out));
}

// The single member name records which kind of roster record this is. Only the inner family or
// community is read, so authority and cosignatures can be added later without moving the digest.
json::Value roster_entry(const records::GenesisRosterRecord& record) {
  json::Object out;
  if (const auto* family = std::get_if<records::SignedFamily>(&record)) {
    out.push_back("family", records::signing_value(codecs::family_value(family->family)));
  } else {
    const auto& community = std::get<records::SignedCommunity>(record);
    out.push_back("community",
                  records::signing_value(codecs::community_value(community.community)));
  }
  return json::Value(std::move(out));
}

using Scrub =
    std::tuple<std::string, std::string, std::optional<std::string>, std::optional<std::string>>;

// Puts the main signature first and the cosigners after it in stored order. The main one has no
// cosigning time, hence the nullopt. Comparing two such lists is sensitive to order, so the same
// cosigners in another order count as different.
std::vector<Scrub> scrubs_of(const records::KeyRecord& record) {
  std::vector<Scrub> out;
  out.emplace_back(record.scrub_key_id, record.scrub_signature_classical,
                   record.scrub_signature_pqc, std::nullopt);
  for (const records::ScrubSig& co : record.additional_scrubs) {
    out.emplace_back(co.scrub_key_id, co.scrub_signature_classical, co.scrub_signature_pqc,
                     co.cosigned_at);
  }
  return out;
}

}  // namespace

json::Value project_key_record(const records::KeyRecord& record) {
  // The codec's value form: optional members left out when absent, `roles` always written,
  // timestamps in the writer's "Z" form whatever the bundle text used.
  const json::Value full = codecs::key_record_value(record);
  json::Object out;
  // This is a list of exclusions: a member newly added to the codec enters the digest by itself
  // unless it is also named in kUnsignedMembers.
  for (const auto& [name, value] : full.as_object()) {
    if (std::find(std::begin(kUnsignedMembers), std::end(kUnsignedMembers), name) ==
        std::end(kUnsignedMembers)) {
      out.push_back(name, value);
    }
  }
  return json::Value(std::move(out));
}

// Leaves out bundle.authorizations, because those are signatures over this very body and could not
// be made if it contained them.
json::Value genesis_canonical_body(const records::GenesisBundle& bundle) {
  json::Array holders, serve_nodes, attestations;
  for (const auto& holder : bundle.holders) holders.push_back(project_key_record(holder.record));
  for (const auto& node : bundle.serve_nodes)
    serve_nodes.push_back(project_key_record(node.record));
  for (const auto& row : bundle.attestations)
    attestations.push_back(projected_row(row.attestation));
  // Roster records share the attestations array and follow the rows. Canonical JSON sorts object
  // members but keeps array order, so this order is part of the digest, while the push order of
  // the members below is not.
  for (const auto& record : bundle.roster_records) attestations.push_back(roster_entry(record));
  json::Object body;
  body.push_back("version", json::Value(static_cast<std::uint64_t>(bundle.version)));
  body.push_back("family_key_id", json::Value(bundle.family_key_id));
  body.push_back("consensus_protocol", json::Value(bundle.consensus_protocol));
  body.push_back("produced_at", json::Value(bundle.produced_at));
  body.push_back("holders", json::Value(std::move(holders)));
  body.push_back("serve_nodes", json::Value(std::move(serve_nodes)));
  body.push_back("attestations", json::Value(std::move(attestations)));
  return json::Value(std::move(body));
}

std::array<std::uint8_t, 32> authorization_digest(const records::GenesisBundle& bundle) {
  std::string canonical;
  try {
    canonical = json::jcs_canonical_bytes(genesis_canonical_body(bundle));
  } catch (const json::JcsError& e) {
    throw records::FederationError::invalid_argument(
        std::string("genesis digest canonicalize: canonicalization byte-equivalence violated: ") +
        e.what());
  }
  // Returns the 32 raw hash bytes, not hex; these are the bytes the holders' signatures are
  // checked against.
  return crypto::sha256(
      std::span(reinterpret_cast<const std::uint8_t*>(canonical.data()), canonical.size()));
}

// Equal row hashes settle the matter at once. Otherwise the registration envelope and the full
// list of signatures must both agree; a difference in another field, such as valid_from, does not
// by itself make this false.
bool key_record_statement_matches(const records::KeyRecord& stored,
                                  const records::KeyRecord& bundled) {
  if (stored.persist_row_hash == bundled.persist_row_hash) return true;
  if (!(stored.registration_envelope == bundled.registration_envelope)) return false;
  return scrubs_of(stored) == scrubs_of(bundled);
}

}  // namespace fenra::federation::genesis
