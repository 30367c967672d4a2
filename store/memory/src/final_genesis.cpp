/*
 * Checks a genesis bundle against this build's compiled seeds by replaying it in a memory
 * directory created for the one call. The bundle is parsed, its holders are compared with the
 * compiled accord roster, and the scratch directory is then filled in a fixed order: holders,
 * accord family, quorum check and bake, and last the community's birth record, whose resolution is
 * the final test. Each step reads what earlier ones wrote or compared, so the order matters. A
 * refused step ends the run with its reason as text; success returns the ids the bake reported.
 */
#include "fenra/store/memory/final_genesis.hpp"

#include <memory>
#include <optional>
#include <set>
#include <tuple>
#include <utility>

#include "fenra/codecs/row_hashes.hpp"
#include "fenra/federation/genesis/bake.hpp"
#include "fenra/federation/genesis/bundle.hpp"
#include "fenra/federation/genesis/family_record_check.hpp"
#include "fenra/federation/genesis/legs.hpp"
#include "fenra/federation/genesis/seeds.hpp"
#include "fenra/federation/lineage/community_resolution.hpp"
#include "fenra/federation/rules/consent_role.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/key_registration.hpp"
#include "fenra/records/key_role_rules.hpp"
#include "fenra/store/memory/backend.hpp"
#include "fenra/store/memory/directory/memory_directory.hpp"

namespace fenra::store::memory {

namespace {

namespace genesis = federation::genesis;
using records::FederationError;

constexpr std::string_view kCanonicalCommunityKeyId = "fenra-canonical";

using HolderTriple = std::tuple<std::string, std::string, std::optional<std::string>>;

// As a set, the result ignores the order of the holders and counts a repeated triple once. A
// holder with the same key id but another public key is a different element.
std::set<HolderTriple> holder_triples(const std::vector<records::SignedKeyRecord>& holders) {
  std::set<HolderTriple> out;
  for (const records::SignedKeyRecord& holder : holders) {
    out.emplace(holder.record.key_id, holder.record.pubkey_ed25519_base64,
                holder.record.pubkey_ml_dsa_65_base64);
  }
  return out;
}

std::string key_id_list(const std::set<HolderTriple>& triples) {
  std::vector<std::string> key_ids;
  for (const HolderTriple& triple : triples) key_ids.push_back(std::get<0>(triple));
  return genesis::debug_key_id_list(key_ids);
}

// The first match wins. The pointer leads into `bundle`, so it holds only while the bundle lives
// and its roster records stay unmoved.
const records::SignedCommunity* birth_record(const records::GenesisBundle& bundle) {
  for (const records::GenesisRosterRecord& entry : bundle.roster_records) {
    const auto* community = std::get_if<records::SignedCommunity>(&entry);
    if (community != nullptr && community->community.community_key_id == kCanonicalCommunityKeyId) {
      return community;
    }
  }
  return nullptr;
}

// One accord holder as the scratch store holds it: checked as a key write checks it, with its
// row hash recomputed. Throws FederationError.
records::KeyRecord seeded_holder(const records::SignedKeyRecord& holder) {
  records::KeyRecord record = holder.record;
  records::decode_ed25519_pubkey(record);
  records::check_identity_type_roles(record);
  if (record.algorithm != "hybrid") {
    throw FederationError::invalid_argument("genesis seed algorithm must be 'hybrid' (got '" +
                                            record.algorithm + "')");
  }
  if (auto refusal = federation::rules::validate_consent_role(record.consent_role)) {
    throw FederationError::invalid_argument(*refusal);
  }
  // Must come before the hash: the row is stored with no role in place of "unregistered", and its
  // hash has to cover the row as stored.
  if (record.consent_role == "unregistered") record.consent_role.reset();
  record.persist_row_hash = codecs::key_record_row_hash(record);
  return record;
}

// Serve nodes are searched before attestations. An empty string means nothing was skipped.
std::string first_skip(const genesis::BakeReport& report) {
  for (const auto* entries : {&report.serve_nodes, &report.attestations}) {
    for (const auto& [id, outcome] : *entries) {
      if (outcome.kind == genesis::BakeOutcome::Kind::Skipped) return id + ": " + outcome.reason;
    }
  }
  return {};
}

}  // namespace

std::variant<FinalGenesisVerified, std::string> verify_final_genesis(std::string_view bundle_json) {
  records::GenesisBundle bundle;
  try {
    bundle = genesis::parse_genesis_bundle(bundle_json);
  } catch (const std::exception& error) {
    return std::string("bundle: ") + error.what();
  }
  const records::SignedCommunity* birth = birth_record(bundle);
  if (birth == nullptr) {
    return std::string(
        "the bundle carries no fenra-canonical birth record (VR rc7: the birth is a member of "
        "bundle.attestations)");
  }
  // Without compiled seeds the roster is empty, so a bundle that carries any holder fails the
  // comparison below.
  const genesis::SeedLookup lookup = genesis::compiled_genesis_seeds();
  const std::vector<records::SignedKeyRecord> seats =
      lookup ? lookup.seeds->accord_holder_seed : std::vector<records::SignedKeyRecord>{};
  const std::set<HolderTriple> carried = holder_triples(bundle.holders);
  const std::set<HolderTriple> seated = holder_triples(seats);
  // Equality works both ways: with a roster of A, B and C, a bundle holding A and B is refused,
  // and so is one that adds D.
  if (carried != seated) {
    return "the bundle carries holders " + key_id_list(carried) +
           " ; this build's accord roster is " + key_id_list(seated);
  }
  if (auto refusal = genesis::check_accord_family_record(bundle, seats)) return *refusal;

  const std::shared_ptr<MemoryDirectory> scratch = MemoryDirectory::create(new_memory_backend());
  // The rows come from the compiled roster, not from the bundle: the comparison covered only the
  // key id and the two public keys, so any other field of a carried holder never reaches this
  // seeding.
  for (const records::SignedKeyRecord& holder : seats) {
    records::KeyRecord record;
    try {
      record = seeded_holder(holder);
    } catch (const std::exception& error) {
      return std::string("seed holders: ") + error.what();
    }
    scratch->seed_key_record_if_absent(std::move(record));
  }
  if (const genesis::LegResult fault = genesis::seed_accord_family(*scratch)) {
    return "seed accord family: " + fault->display();
  }
  genesis::BakeReport report;
  try {
    // The quorum is checked against the holders and family just seeded. The bake takes the raw
    // JSON, not the parsed bundle.
    genesis::verify_genesis_quorum(*scratch, bundle);
    report = genesis::bake_assembled_genesis(*scratch, bundle_json);
  } catch (const std::exception& error) {
    return std::string(error.what());
  }
  // A bake can return normally with entries skipped; here a single skip refuses the whole bundle.
  if (std::string skipped = first_skip(report); !skipped.empty()) return skipped;
  const std::string& community_key_id = birth->community.community_key_id;
  try {
    scratch->put_community(*birth);
    const std::optional<federation::lineage::ResolvedCommunity> resolved =
        federation::lineage::resolve_community(*scratch, community_key_id);
    if (!resolved) return community_key_id + " does not resolve";
    // Resolving is not enough, the community must also be live. The founder count goes into the
    // message to show how far the resolution got.
    if (!resolved->live) {
      return community_key_id + " resolves with live = false (" +
             std::to_string(resolved->founders.size()) + " founder(s) counted)";
    }
  } catch (const std::exception& error) {
    return std::string(error.what());
  }
  FinalGenesisVerified verified;
  verified.quorum_verified = report.quorum_verified;
  for (const auto& entry : report.serve_nodes) verified.serve_nodes.push_back(entry.first);
  for (const auto& entry : report.attestations) verified.attestations.push_back(entry.first);
  return verified;
}

}  // namespace fenra::store::memory
