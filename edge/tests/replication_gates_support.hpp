/*
 * Provides an in-memory directory that tests can script, and a ready-made trust setup to run a
 * ReplicationBridge against. World signs the records and rows, stores them in a GateDirectory and
 * builds bridges that share it, so a test can edit the public maps before or after a bridge is
 * made. Reads that call step are counted and can be made to throw, which lets a test provoke a
 * failure and see which reads took place. The free functions at the end pick the bridge's events
 * out of a log capture and search their fields and text.
 */
#pragma once

// Shared by the gate tests: a scripted directory with real hybrid keys (key records, rows,
// live consent grants, principals and group rosters in maps; a read named in `failing` throws)
// and a world in which this node trusts a rooted root that confers `infra:serve` on a peer
// whose key record carries the role with the co-scrub of the one accord seat.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "federation/tests/trust_root/trust_root_test_support.hpp"
#include "fenra/base/log.hpp"
#include "fenra/edge/replication/bridge.hpp"
#include "fenra/federation/accord/bootstrap_anchor.hpp"
#include "fenra/records/directory_op.hpp"
#include "fenra/records/identity_occurrence.hpp"
#include "fenra/records/served_record.hpp"
#include "fenra/records/withdrawal.hpp"

namespace fenra::edge::replication::testing {

using federation::trust_root::testing::accepts;
using federation::trust_root::testing::charter;
using federation::trust_root::testing::row;
using federation::trust_root::testing::Signer;
using records::FederationError;

// Key records and rows in maps (newest asserted first, as the stores list them), live consent
// grants by author, no role tombstones, no families, halts or communities. A read named in
// `failing` (optionally only for one key) throws.
class GateDirectory : public fenra::testing::NullAccessorsDirectory {
 public:
  GateDirectory() : NullAccessorsDirectory(5) {}
  std::map<std::string, records::KeyRecord> keys;
  std::map<std::string, records::Attestation> rows;
  std::map<std::string, std::vector<records::Attestation>> grants;
  std::map<std::string, std::vector<std::string>> principals;  // key -> identities it stands for
  std::map<std::string, std::vector<std::string>> family_rosters;  // family -> member keys
  std::map<std::string, std::vector<std::string>> community_rosters;
  // The read name must match the string the method passes to step. For example,
  // failing["get_attestation"] = "x" makes only the read of id "x" throw, while an empty value
  // makes every get_attestation throw. A read has one entry, so it can fail for one key or for all
  // of them, not for a chosen few.
  std::map<std::string, std::string> failing;  // read name -> key it fails for ("" any)
  // Counts by "name:key", for example "list_attestations_by:root-key". It is mutable because the
  // accessors are const, and the count goes up before a scripted failure throws, so failed reads
  // are included.
  mutable std::map<std::string, int> reads;

  // A row with an id already present replaces the earlier one.
  void add(const records::Attestation& r) { rows[r.attestation_id] = r; }

  std::optional<records::KeyRecord> lookup_public_key(std::string_view id) const override {
    step("lookup_public_key", id);
    auto it = keys.find(std::string(id));
    if (it == keys.end()) return std::nullopt;
    return it->second;
  }
  // This read and the others here that never call step give a fixed or computed answer: they leave
  // no trace in reads, and an entry in failing has no effect on them.
  std::vector<records::KeyRecord> list_keys_by_identity_type(std::string_view) const override {
    return {};
  }
  std::optional<records::RoleWithdrawal> lookup_role_withdrawal(std::string_view,
                                                                std::string_view) const override {
    return std::nullopt;
  }
  std::optional<records::CanonicalWithdrawal> lookup_canonical_withdrawal(
      std::string_view) const override {
    return std::nullopt;
  }
  std::vector<records::StoredAccordProposal> list_accord_proposals_by_payload(
      std::string_view) const override {
    return {};
  }
  std::optional<records::Attestation> get_attestation(std::string_view id) const override {
    step("get_attestation", id);
    auto it = rows.find(std::string(id));
    if (it == rows.end()) return std::nullopt;
    return it->second;
  }
  std::vector<records::Attestation> list_attestations_by(std::string_view key) const override {
    step("list_attestations_by", key);
    return select([&](const auto& r) { return r.attesting_key_id == key; });
  }
  std::vector<records::Attestation> list_attestations_for(std::string_view key) const override {
    step("list_attestations_for", key);
    return select([&](const auto& r) { return r.attested_key_id == key; });
  }
  std::vector<records::Attestation> list_attestations_referencing(
      std::string_view id) const override {
    return select([&](const auto& r) {
      // Rows whose envelope lacks this member, or holds something other than a string there, are
      // passed over rather than treated as errors.
      const base::json::Value* ref = r.attestation_envelope.find("references_attestation_id");
      return ref != nullptr && ref->is_string() && ref->as_string() == id;
    });
  }
  // Rows in (asserted_at, id) order after the cursor, each admitted when it was asserted.
  std::vector<records::ServedAttestation> list_attestations_since(
      const std::optional<records::FeedPosition>& since, std::uint32_t limit) const override {
    // This read has no key, so it is counted as "list_attestations_since:" and fails only when its
    // entry in failing is the empty string.
    step("list_attestations_since", "");
    std::vector<records::ServedAttestation> all;
    for (const auto& [id, r] : rows) all.push_back({r, r.asserted_at});
    // The id breaks ties between rows asserted at the same time, which gives a total order that a
    // cursor can resume from.
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
      return std::pair(a.admitted_at, a.attestation.attestation_id) <
             std::pair(b.admitted_at, b.attestation.attestation_id);
    });
    std::vector<records::ServedAttestation> out;
    for (auto& r : all) {
      // The comparison is strict, so the row at the cursor is left out and the next page does not
      // repeat it. With rows a, b and c asserted at the same time and the cursor at b, only c is
      // returned.
      if (since && !(*since < records::FeedPosition{r.admitted_at, r.attestation.attestation_id}))
        continue;
      // Checked before the push, so a limit of 0 returns nothing.
      if (out.size() == limit) break;
      out.push_back(std::move(r));
    }
    return out;
  }
  std::vector<records::Attestation> list_live_consent_grants_by(
      std::string_view key) const override {
    step("list_live_consent_grants_by", key);
    auto it = grants.find(std::string(key));
    return it == grants.end() ? std::vector<records::Attestation>{} : it->second;
  }
  std::vector<std::string> principals_of(std::string_view key) const override {
    step("principals_of", key);
    auto it = principals.find(std::string(key));
    return it == principals.end() ? std::vector<std::string>{} : it->second;
  }
  // The three occurrence reads find nothing, yet still go through step, so a test can count them
  // or make them fail.
  std::vector<records::IdentityOccurrence> list_identity_occurrences_by_occurrence_key(
      std::string_view key) const override {
    step("list_identity_occurrences_by_occurrence_key", key);
    return {};
  }
  std::vector<records::IdentityOccurrence> list_identity_occurrences_for(
      std::string_view key) const override {
    step("list_identity_occurrences_for", key);
    return {};
  }
  std::vector<records::IdentityOccurrenceRevocation> list_identity_occurrence_revocations_for(
      std::string_view key) const override {
    step("list_identity_occurrence_revocations_for", key);
    return {};
  }
  std::vector<records::FamilyMember> active_family_members(std::string_view key) const override {
    step("active_family_members", key);
    auto it = family_rosters.find(std::string(key));
    // A missing roster throws, whereas a roster present but empty returns no members. A scripted
    // failure comes first, from step, and is a backend error instead of invalid_argument.
    if (it == family_rosters.end())
      throw FederationError::invalid_argument("active_family_members names unknown family");
    std::vector<records::FamilyMember> out;
    for (const auto& m : it->second) out.push_back({m, {}, {}});
    return out;
  }
  std::vector<records::CommunityMember> active_community_members(
      std::string_view key) const override {
    step("active_community_members", key);
    auto it = community_rosters.find(std::string(key));
    if (it == community_rosters.end())
      throw FederationError::invalid_argument("active_community_members names unknown community");
    std::vector<records::CommunityMember> out;
    for (const auto& m : it->second) out.push_back({m, {}, {}});
    return out;
  }
  std::vector<std::string> trust_direction_held_among(
      const std::vector<std::string>&) const override {
    return {};
  }
  // Finds nothing even for a family listed in family_rosters; only active_family_members consults
  // that map.
  std::optional<records::Family> lookup_family(std::string_view) const override {
    return std::nullopt;
  }
  std::vector<records::Family> list_families_for_member(std::string_view) const override {
    return {};
  }
  // As with families, an entry in community_rosters does not make the community itself findable.
  std::optional<records::Community> lookup_community(std::string_view key) const override {
    step("lookup_community", key);
    return std::nullopt;
  }
  std::optional<records::ActiveHalt> get_active_halt(std::string_view) const override {
    return std::nullopt;
  }

 private:
  // Accessors call this before touching their map, so a read is counted whether it then finds a
  // row, finds nothing or throws.
  void step(const std::string& name, std::string_view key) const {
    ++reads[name + ":" + std::string(key)];
    auto it = failing.find(name);
    if (it != failing.end() && (it->second.empty() || it->second == key))
      throw FederationError::backend(name + " unreadable");
  }
  template <typename Keep>
  std::vector<records::Attestation> select(Keep keep) const {
    std::vector<records::Attestation> out;
    for (const auto& [id, r] : rows)
      if (keep(r)) out.push_back(r);
    // The operands are swapped to put the newest first. The map is walked in id order and the sort
    // is stable, so rows asserted at the same time stay in ascending id order.
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return b.asserted_at < a.asserted_at; });
    return out;
  }
};

// This node ("local-key") trusts "root-key", a root with a live charter; the root confers
// `infra:serve` on "peer-key", whose key record claims the role with the co-scrub of the one
// accord seat ("seat-key").
struct World {
  Signer local{"local-key", 1}, root{"root-key", 2}, peer{"peer-key", 3}, seat{"seat-key", 4},
      other{"other-key", 5};
  std::shared_ptr<GateDirectory> dir = std::make_shared<GateDirectory>();
  federation::accord::ScopedAccordSeed seats{std::vector<std::string>{"seat-key"}};
  std::shared_ptr<EdgeMetrics> edge_metrics = std::make_shared<EdgeMetrics>();

  World() {
    // The peer is left out of this loop because its record needs a role and the seat's signature,
    // which serving_record adds. The evidence set here therefore goes to the other four records
    // only.
    for (const Signer* s : {&local, &root, &seat, &other}) {
      records::KeyRecord r = s->record();
      r.attestation_evidence = federation::trust_root::testing::tpm_evidence();
      dir->keys[r.key_id] = r;
    }
    dir->keys["peer-key"] = serving_record(peer);
    dir->add(row(local, "edge", "delegates_to", "root-key", accepts()));
    dir->add(row(root, "charter", "delegates_to", "root-key", charter()));
    // The scope names the same role that serving_record claims by default; change one without the
    // other and the conferral no longer matches the claim.
    dir->add(row(root, "grant", "delegates_to", "peer-key",
                 R"({"dimension":"trust:confers:v1","scope":["infra:serve"]})"));
  }

  // A record claiming `roles`, bound by its registration envelope and co-scrubbed by the seat.
  records::KeyRecord serving_record(const Signer& s,
                                    std::vector<std::string> roles = {"infra:serve"}) const {
    records::KeyRecord r = s.record();
    r.roles = std::move(roles);
    base::json::Object envelope;
    // The envelope repeats the record's own identity fields and must be complete before the
    // signing below, since both signatures are made over it.
    envelope.push_back("identity_type", base::json::Value(r.identity_type));
    envelope.push_back("key_id", base::json::Value(r.key_id));
    envelope.push_back("pubkey_ed25519_base64", base::json::Value(r.pubkey_ed25519_base64));
    // Dereferenced unchecked, so the signer's record has to carry its ML-DSA-65 key.
    envelope.push_back("pubkey_ml_dsa_65_base64", base::json::Value(*r.pubkey_ml_dsa_65_base64));
    r.registration_envelope = base::json::Value(std::move(envelope));
    const auto own = s.sign(r.registration_envelope);
    r.scrub_signature_classical = own.classical;
    r.scrub_signature_pqc = own.pqc;
    // The seat signs the very same envelope as the key's owner. The owner's pair goes into the
    // record's main scrub fields and the seat's is appended beside it. The record is only
    // returned; the caller has to put it in dir->keys for reads to find it.
    const auto share = seat.sign(r.registration_envelope);
    r.additional_scrubs.push_back({"seat-key", share.classical, share.pqc, std::nullopt});
    return r;
  }

  // Passing false leaves local_key_id at its default, for tests of a bridge that was not told its
  // own key. Bridges made from one World share its directory and its metrics object, so what they
  // record there is not kept apart per bridge.
  std::unique_ptr<ReplicationBridge> bridge(bool with_local_key = true) const {
    BridgeConfig config;
    config.directory = dir;
    config.edge_metrics = edge_metrics;
    if (with_local_key) config.local_key_id = "local-key";
    return std::make_unique<ReplicationBridge>(std::move(config));
  }
};

// Target and level must both match exactly, so a more severe event is not included; the capture's
// order is kept.
inline std::vector<base::log::Event> bridge_events(const base::log::Capture& log,
                                                   base::log::Level level) {
  std::vector<base::log::Event> out;
  for (const auto& e : log.events())
    if (e.target == "fenra_edge::replication::bridge" && e.level == level) out.push_back(e);
  return out;
}

inline std::string field(const base::log::Event& e, std::string_view name) {
  // The first field with the name wins. A field present without a value gives an empty string,
  // which keeps it distinct from a field that is not there at all.
  for (const auto& f : e.fields)
    if (f.name == name) return f.value.value_or("");
  return "<absent>";
}

inline std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  // The search moves on by one character, so overlapping matches count: "aa" occurs twice in
  // "aaa". An empty part matches at each position including the end, giving 3 for "ab".
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace fenra::edge::replication::testing
