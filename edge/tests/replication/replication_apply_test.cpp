// Applying replicated rows by kind: every door answer and every door error mapped to its
// outcome, refusal text, retry class and tally, as one table over a directory whose doors
// answer what each case scripts.

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "edge/tests/adopt_engine_double.hpp"
#include "fenra/testing/null_accessors_directory.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/log.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/edge/replication/apply.hpp"
#include "fenra/edge/replication/bridge.hpp"
#include "fenra/edge/replication/key_grant_emitter.hpp"
#include "fenra/edge/replication/row_readers.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/engine/adopt_sealed_blob.hpp"
#include "fenra/federation/audience/self_collective.hpp"
#include "fenra/store/common/blob/not_carried.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::edge::replication {
namespace {

using records::FederationError;
namespace fe = records::federation_error;

// Doors that answer what the case scripts; every other operation is not carried.
class ScriptedDoors final : public fenra::testing::NullAccessorsDirectory {
 public:
  // A case has to script the door its row reaches: calling an empty std::function throws
  // std::bad_function_call, which is not one of the directory's own errors. Cases that must stop
  // before any door leave them all empty.
  std::function<records::ReplicatedKeyOutcome()> key;
  std::function<records::ReplicatedCommunityOutcome()> community;
  std::function<void()> family;
  std::function<records::TransportDestinationApplyOutcome()> route;
  std::vector<records::SignedTransportDestination> stored_routes;
  bool route_reread_fails = false;
  std::function<records::AccordEvidenceAdmission()> accord;
  // Mutable because the directory's doors are const methods; the same holds for the counters and
  // stores of the other doubles below.
  mutable int organization_puts = 0;

  records::ReplicatedKeyOutcome apply_replicated_key_record(
      const records::SignedKeyRecord&) const override {
    return key();
  }
  records::ReplicatedCommunityOutcome apply_replicated_community(
      const records::SignedCommunity&) const override {
    return community();
  }
  void put_family(const records::SignedFamily&) const override { family(); }
  void put_organization(const records::Organization&) const override { ++organization_puts; }
  records::TransportDestinationApplyOutcome put_signed_transport_destination(
      const records::SignedTransportDestination&) const override {
    return route();
  }
  std::vector<records::SignedTransportDestination> list_signed_transport_destinations_for(
      std::string_view) const override {
    // Stands for a store that refused the row and then cannot be read to find out why;
    // stored_routes is ignored while this is set.
    if (route_reread_fails) throw FederationError::backend("reader gone");
    return stored_routes;
  }
  records::AccordEvidenceAdmission apply_replicated_accord_evidence(
      const records::AccordQuorumEvidence&) const override {
    return accord();
  }
};

// The exact bytes a peer would send for the document. Hashes of these bytes identify a row in the
// refusal memory, whereas refusal texts carry the content hash that hash_of takes from the
// document.
std::vector<std::uint8_t> bytes_of(const ReplicatedDocument& doc) {
  const std::string text = wire_bytes(doc);
  return {text.begin(), text.end()};
}
std::vector<std::uint8_t> raw(std::string_view text) { return {text.begin(), text.end()}; }
std::string hash_of(const ReplicatedDocument& doc) {
  // The result is dereferenced unchecked, so pass only documents that have a content hash.
  return base::hex_encode(content_hash_of(doc)->content_hash);
}

// Two of these rows differ only in epoch and asserted_at, the two parts of the clock by which a
// route supersedes another, and otherwise describe the same occurrence and transport.
records::SignedTransportDestination route_at(std::uint64_t epoch, std::int64_t secs) {
  records::SignedTransportDestination r;
  r.transport_destination.occurrence_key_id = "occ-1";
  r.transport_destination.transport_kind = "reticulum";
  r.transport_destination.epoch = epoch;
  r.transport_destination.asserted_at = base::Instant{secs, 0};
  return r;
}

// The tail that a classified terminal refusal carries in its reason; the community case spells out
// the full text with it.
constexpr std::string_view kTerminalNote =
    "TERMINAL — this does not resolve by retrying (FenraEdge#522)";

TEST(ReplicationApply, DoorAnswersMapToOutcomesTextsAndTallies) {
  // The rows are built ahead of the table because the expected refusal texts contain their content
  // hashes.
  records::SignedKeyRecord key_row;
  key_row.record.key_id = "k-1";
  const std::string key_hash = hash_of(key_row);
  records::SignedCommunity community_row;
  community_row.community.community_key_id = "c-1";
  const std::string community_hash = hash_of(community_row);
  records::SignedFamily family_row;
  family_row.family.family_key_id = "f-1";
  const std::string family_hash = hash_of(family_row);
  const records::SignedTransportDestination incoming = route_at(5, 100);

  // One row offered to one scripted door. An expected outcome is compared whole, text and terminal
  // flag included. Without one, a tally means a classified refusal and no tally means bytes that
  // cannot be decoded.
  struct Case {
    std::string name;
    EnvelopeKind kind;
    std::vector<std::uint8_t> bytes;
    std::function<void(ScriptedDoors&)> script;
    std::optional<ApplyOutcome> expected;  // none: checked by class or reader text below
    std::string tally;  // "<table>:<token>" bumped once, or empty: nothing tallied
  };
  const std::vector<Case> cases = {
      {"key inserted", EnvelopeKind::key, bytes_of(key_row),
       [](auto& d) { d.key = [] { return records::Inserted{}; }; }, Applied{}, ""},
      {"key rebound", EnvelopeKind::key, bytes_of(key_row),
       [](auto& d) { d.key = [] { return records::Rebound{}; }; }, Applied{}, ""},
      {"key unchanged", EnvelopeKind::key, bytes_of(key_row),
       [](auto& d) { d.key = [] { return records::Unchanged{}; }; }, Duplicate{}, ""},
      {"key already anchored", EnvelopeKind::key, bytes_of(key_row),
       [](auto& d) {
         d.key = [] {
           // The door reports this as a refusal, but the row held is identical, so the outcome is
           // a duplicate and no refusal is tallied.
           return records::Refused<records::KeyApplyRefusal>{
               records::KeyApplyRefusal::already_anchored_identical};
         };
       },
       Duplicate{}, ""},
      {"key owner absent", EnvelopeKind::key, bytes_of(key_row),
       [](auto& d) {
         d.key = [] {
           // An absent owner may still arrive, so the refusal is transient; it is tallied by its
           // token all the same.
           return records::Refused<records::KeyApplyRefusal>{
               records::KeyApplyRefusal::owner_absent};
         };
       },
       Refused{
           "Key: admission refused (owner_absent; content_hash=" + key_hash + ") [retry=transient]",
           false},
       "key:owner_absent"},
      {"key pubkey swap", EnvelopeKind::key, bytes_of(key_row),
       [](auto& d) {
         d.key = [] {
           // A changed public key cannot be cured by sending the row again, hence terminal.
           return records::Refused<records::KeyApplyRefusal>{records::KeyApplyRefusal::pubkey_swap};
         };
       },
       Refused{
           "Key: admission refused (pubkey_swap; content_hash=" + key_hash + ") [retry=terminal]",
           true},
       "key:pubkey_swap"},
      {"key store error", EnvelopeKind::key, bytes_of(key_row),
       [](auto& d) {
         // The return type is spelled out because the body only throws: it would otherwise be
         // deduced as void, which does not fit the door's type. A thrown store error is not
         // terminal and is tallied in neither table.
         d.key = []() -> records::ReplicatedKeyOutcome { throw FederationError::backend("disk"); };
       },
       Refused{"Key: admission refused (content_hash=" + key_hash +
                   ", refusal=federation_backend): backend: disk",
               false},
       ""},
      {"community degrades conformance", EnvelopeKind::community, bytes_of(community_row),
       [](auto& d) {
         d.community = [] {
           // Unlike a key refusal, this one is reported as a conflict error with a class, and it
           // is tallied under the class instead of the door's own token.
           return records::Refused<records::CommunityApplyRefusal>{
               records::CommunityApplyRefusal::degrades_conformance};
         };
       },
       Refused{"Community: admission refused (content_hash=" + community_hash +
                   ", refusal=federation_conflict): conflicts with existing row: replicated "
                   "community c-1 refused: degrades_conformance; class=community_roster_fork [" +
                   std::string(kTerminalNote) + "]",
               true},
       "class:community_roster_fork"},
      {"community unchanged", EnvelopeKind::community, bytes_of(community_row),
       [](auto& d) { d.community = [] { return records::Unchanged{}; }; }, Duplicate{}, ""},
      {"family refused while the roster authority is not established", EnvelopeKind::family,
       bytes_of(family_row),
       [](auto& d) {
         d.family = [] {
           // put_family returns nothing, so a family can be refused only by an exception. This one
           // is classed as waiting for the roster and is the transient one of the two classified
           // family cases.
           throw FederationError(fe::RosterAuthorityUnauthorized{
               "f-1", "auth-1", "roster_authority_not_established"});
         };
       },
       std::nullopt, "class:retry_after_roster"},
      {"family row of a third party", EnvelopeKind::family, bytes_of(family_row),
       [](auto& d) {
         d.family = [] {
           // The other classified family error: a row of a third party is refused for good.
           throw FederationError(fe::CohortStandingRefused{"family", "p", "f", {}});
         };
       },
       std::nullopt, "class:third_party_row"},
      {"family store error, unclassified", EnvelopeKind::family, bytes_of(family_row),
       [](auto& d) { d.family = [] { throw FederationError::backend("locked"); }; },
       Refused{"Family: admission refused (content_hash=" + family_hash +
                   ", refusal=federation_backend): backend: locked",
               false},
       ""},
      {"family stored", EnvelopeKind::family, bytes_of(family_row),
       [](auto& d) { d.family = [] {}; }, Applied{}, ""},
      {"key bytes that are an empty array", EnvelopeKind::key, raw("[]"), [](auto&) {},
       std::nullopt, ""},
      {"organization without operational providers, bytes not even JSON",
       EnvelopeKind::organization, raw("nonsense"), [](auto&) {},
       Refused{"Organization: operational providers not configured on this edge — "
               "operational-kind admission is opted out",
               true},
       ""},
      {"route refused while a later one is stored", EnvelopeKind::transport_destination,
       bytes_of(incoming),
       [](auto& d) {
         d.route = [] { return records::Refused<std::string>{"older"}; };
         // The stored route has epoch 6 against the incoming 5, although its asserted time is 0
         // against 100. The epoch decides first, so the incoming row is merely out of date and
         // counts as a duplicate.
         d.stored_routes = {route_at(6, 0)};
       },
       Duplicate{}, ""},
      {"route refused at the same clock", EnvelopeKind::transport_destination, bytes_of(incoming),
       [](auto& d) {
         d.route = [] { return records::Refused<std::string>{"differs"}; };
         // Epoch 5 and time 100 on both sides: neither row is later, yet the door says they
         // differ. Sending it again cannot settle that, so the refusal is terminal.
         d.stored_routes = {route_at(5, 100)};
       },
       Refused{"TransportDestination: supersession refused (same-clock content conflict): differs",
               true},
       ""},
      {"route refused and the stored row unreadable", EnvelopeKind::transport_destination,
       bytes_of(incoming),
       [](auto& d) {
         d.route = [] { return records::Refused<std::string>{"x"}; };
         // Without the stored row nobody can say whether the incoming one is stale or in conflict,
         // so the refusal stays open to a retry.
         d.route_reread_fails = true;
       },
       Refused{"TransportDestination: supersession refused (unclassifiable — the stored row could "
               "not be re-read): x",
               false},
       ""},
      {"replayed accord bundle that re-derives a tombstone", EnvelopeKind::accord_quorum_evidence,
       bytes_of(records::AccordQuorumEvidence{}),
       [](auto& d) {
         d.accord = [] {
           records::AccordEvidenceAdmission a;
           a.effect = records::AccordEffectDuplicate{};
           // The bundle's own effect is a duplicate, but it also projected a withdrawal. Something
           // was written, so the outcome is Applied; the next case, without the withdrawal, is a
           // plain Duplicate.
           a.withdrawals_projected = {{"accord_holder", "k"}};
           return a;
         };
       },
       Applied{}, ""},
      {"replayed accord bundle", EnvelopeKind::accord_quorum_evidence,
       bytes_of(records::AccordQuorumEvidence{}),
       [](auto& d) {
         d.accord = [] {
           records::AccordEvidenceAdmission a;
           a.effect = records::AccordEffectDuplicate{};
           return a;
         };
       },
       Duplicate{}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Doors and metrics are new for each case, so a tally of one can only come from this apply.
    auto doors = std::make_shared<ScriptedDoors>();
    c.script(*doors);
    auto metrics = std::make_shared<ReplicationMetrics>();
    // The false switches operational providers off. The organization case relies on it: the kind
    // is turned away before its bytes are parsed, so "nonsense" gives a refusal and not an
    // undecodable row.
    const ApplyContext bridge{doors, metrics, false, {}};
    base::log::Capture quiet;
    const ApplyOutcome got = apply_row_by_kind(bridge, c.kind, c.bytes, std::string("peer-1"));
    if (!c.expected) {
      // Classified refusals: the class decides the retry; undecodable rows carry the reader text.
      if (c.tally.empty()) {
        ASSERT_TRUE(std::holds_alternative<Undecodable>(got));
        // The text gives the SHA-256 of the two bytes received, because no document was read from
        // which a content hash could be taken. The key door is left empty in this case, so
        // decoding has to fail before it is called.
        EXPECT_EQ(
            std::get<Undecodable>(got).message,
            "Key: deserialize failed (bytes=2, wire_hash=" +
                base::hex_encode(crypto::sha256(c.bytes)) +
                "): invalid length 0, expected struct SignedKeyRecord with 1 element at line 1 "
                "column 2");
      } else {
        ASSERT_TRUE(std::holds_alternative<Refused>(got));
        // Of the classes reached in this branch, waiting for the roster is the transient one; the
        // third-party row is terminal.
        const bool transient = c.tally == "class:retry_after_roster";
        EXPECT_EQ(std::get<Refused>(got).terminal, !transient);
        // Dropping the six characters of "class:" leaves the token, so "class:third_party_row" is
        // looked for as "; class=third_party_row [".
        EXPECT_NE(std::get<Refused>(got).reason.find("; class=" + c.tally.substr(6) + " ["),
                  std::string::npos)
            << std::get<Refused>(got).reason;
      }
    } else {
      EXPECT_EQ(got, *c.expected);
    }
    // Both tables are added up, so a refusal counted in the wrong one, or in both, shows up as
    // well.
    const std::uint64_t tallied =
        metrics->key_apply_refusals_by_reason.sum() + metrics->apply_refusals_by_class.sum();
    if (c.tally.empty()) {
      EXPECT_EQ(tallied, 0u);
    } else {
      EXPECT_EQ(tallied, 1u);
      // "key:owner_absent" splits into the table, key, and the token owner_absent.
      const std::string token = c.tally.substr(c.tally.find(':') + 1);
      const auto& table = c.tally.starts_with("key:") ? metrics->key_apply_refusals_by_reason
                                                      : metrics->apply_refusals_by_class;
      EXPECT_EQ(table.get(token), 1u);
    }
  }
}

TEST(ReplicationApply, OrganizationsReadBareOrWrappedAndHashAlike) {
  auto doors = std::make_shared<ScriptedDoors>();
  // No metrics are given here, so applying has to work without them, and operational providers are
  // switched on so that organizations are admitted.
  const ApplyContext bridge{doors, nullptr, true, {}};
  records::Organization org;
  org.org_id = "org-1";
  const std::string bare = wire_bytes(ReplicatedDocument(org));
  const std::string wrapped = "{\"organization\":" + bare + "}";
  EXPECT_EQ(apply_row_by_kind(bridge, EnvelopeKind::organization, raw(bare), std::nullopt),
            ApplyOutcome(Applied{}));
  EXPECT_EQ(apply_row_by_kind(bridge, EnvelopeKind::organization, raw(wrapped), std::nullopt),
            ApplyOutcome(Applied{}));
  // Both forms get as far as the door; the second is not taken for a repeat of the first before it
  // is stored.
  EXPECT_EQ(doors->organization_puts, 2);
  // Anything after the value is refused as trailing characters.
  const auto trailing =
      apply_row_by_kind(bridge, EnvelopeKind::organization, raw(bare + " x"), std::nullopt);
  ASSERT_TRUE(std::holds_alternative<Undecodable>(trailing));
  EXPECT_NE(std::get<Undecodable>(trailing).message.find("trailing characters"), std::string::npos);
}

// The bookkeeping around one apply: refused bytes are remembered with a growing window and
// skipped by the wants, a transient refusal whose signer is unknown parks the row, and the
// signer's Key releases it.
TEST(ReplicationApply, RefusalMemoryAndParking) {
  auto doors = std::make_shared<ScriptedDoors>();
  doors->family = [] { throw FederationError::backend("not yet"); };
  auto metrics = std::make_shared<ReplicationMetrics>();
  ReplicationBridge bridge(BridgeConfig{.directory = doors, .metrics = metrics});
  records::SignedFamily row;
  row.family.family_key_id = "f-1";
  row.authority_key_id = "signer-1";
  const auto body = bytes_of(row);
  // The refusal memory goes by the kind together with the SHA-256 of the bytes as received. The
  // same hash under another kind, checked below, is therefore not refused.
  const EnvelopeHash hash = crypto::sha256(body);
  base::log::Capture quiet;

  // The directory cannot say whether signer-1's Key is held (lookup not carried): no parking,
  // only the transient window.
  EXPECT_TRUE(std::holds_alternative<Refused>(
      bridge.apply_envelope_bytes(EnvelopeKind::family, body, std::string("p"))));
  EXPECT_TRUE(bridge.is_refused(EnvelopeKind::family, hash));
  EXPECT_FALSE(bridge.is_refused(EnvelopeKind::community, hash));
  EXPECT_EQ(bridge.refusal_backoff().parked_count(), 0u);
  // This tally goes by the row's kind and counts the refusal even though the error has no class.
  EXPECT_EQ(metrics->apply_refusals_by_kind.get("family"), 1u);

  // Undecodable bytes count in no tally but are remembered as terminal.
  EXPECT_TRUE(std::holds_alternative<Undecodable>(
      bridge.apply_envelope_bytes(EnvelopeKind::family, raw("{}"), std::nullopt)));
  EXPECT_EQ(metrics->apply_refusals_by_kind.get("family"), 1u);
  EXPECT_TRUE(bridge.is_refused(EnvelopeKind::family, crypto::sha256(raw("{}"))));

  // Once stored, the row is forgotten by the backoff.
  doors->family = [] {};
  // The same bytes were refused a moment ago and are still inside their window. That does not stop
  // an apply: the row goes to the door again, and storing it clears the memory.
  EXPECT_EQ(bridge.apply_envelope_bytes(EnvelopeKind::family, body, std::string("p")),
            ApplyOutcome(Applied{}));
  EXPECT_FALSE(bridge.is_refused(EnvelopeKind::family, hash));
  // Counts stored rows only; the earlier refusal and the undecodable body add nothing.
  EXPECT_EQ(bridge.applied_rows(), 1u);
}

// A stored row that can widen the readers of this node's keys wakes the key-grant emitter; one
// that cannot, or one that is refused, does not.
TEST(ReplicationApply, RowsThatWidenKeyReadersWakeTheKeyGrantEmitter) {
  auto doors = std::make_shared<ScriptedDoors>();
  auto wake = std::make_shared<KeyGrantWake>();
  ReplicationBridge bridge(
      BridgeConfig{.directory = doors, .operational_providers = true, .key_grant_wake = wake});
  records::SignedFamily family;
  family.family.family_key_id = "f-1";
  family.authority_key_id = "signer-1";
  records::Organization org;
  org.org_id = "org-1";

  EXPECT_EQ(bridge.apply_envelope_bytes(EnvelopeKind::organization,
                                        raw(wire_bytes(ReplicatedDocument(org))), std::nullopt),
            ApplyOutcome(Applied{}));
  EXPECT_FALSE(wake->try_take());
  // The same family row is refused first and stored afterwards, so the wake can be put down to the
  // storing and not to the kind of row.
  doors->family = [] { throw FederationError::backend("not yet"); };
  base::log::Capture quiet;
  EXPECT_TRUE(std::holds_alternative<Refused>(
      bridge.apply_envelope_bytes(EnvelopeKind::family, bytes_of(family), std::nullopt)));
  EXPECT_FALSE(wake->try_take());
  doors->family = [] {};
  EXPECT_EQ(bridge.apply_envelope_bytes(EnvelopeKind::family, bytes_of(family), std::nullopt),
            ApplyOutcome(Applied{}));
  EXPECT_TRUE(wake->try_take());
}

// A directory in which node keys gain their owner only through the owner bindings it is given:
// an occurrence signed by a node is refused while the node has no owner.
class BindingDoors final : public fenra::testing::NullAccessorsDirectory {
 public:
  // Holds every replicated attestation the door is given, whatever its dimension, because the door
  // does not judge them. Deciding which of them releases a waiting row is left to the bridge.
  mutable std::vector<records::Attestation> bindings;
  bool refuse_all = false;

  std::optional<records::KeyRecord> lookup_public_key(std::string_view key_id) const override {
    records::KeyRecord key;
    key.key_id = std::string(key_id);
    // Keys whose id begins with "owner" are users and all others are nodes. Every key is found, so
    // no row here can be waiting for its signer's Key.
    key.identity_type = key_id.starts_with("owner") ? "user" : "node";
    return key;
  }
  // Reads that still find no binding, though one is stored: a binding landing mid-apply.
  mutable int unbound_reads = 0;

  std::vector<records::Attestation> list_attestations_for(std::string_view key_id) const override {
    // Each read uses up one of the misses, including the read that put_identity_occurrence makes
    // itself.
    if (unbound_reads > 0) {
      --unbound_reads;
      return {};
    }
    std::vector<records::Attestation> out;
    for (const auto& a : bindings)
      if (a.attested_key_id == key_id) out.push_back(a);
    return out;
  }
  std::vector<records::Attestation> list_attestations_by(std::string_view) const override {
    return {};
  }
  records::ReplicatedAttestationOutcome apply_replicated_attestation_synced(
      const records::SignedAttestation& row, std::string_view) const override {
    bindings.push_back(row.attestation);
    return records::Inserted{};
  }
  void put_identity_occurrence(const records::SignedIdentityOccurrence& row) const override {
    // The refusal is an ordinary backend error that does not say what is missing. With refuse_all
    // set it comes even for a node that has an owner.
    if (refuse_all || list_attestations_for(row.attesting_key_id).empty())
      throw FederationError::backend("signer owns nothing yet");
  }
};

records::Attestation delegation(const std::string& owner, const std::string& node,
                                std::string_view envelope) {
  records::Attestation a;
  // The envelope is part of the id, so two delegations between the same pair of keys remain
  // distinct rows.
  a.attestation_id = owner + "->" + node + std::string(envelope);
  a.attesting_key_id = owner;
  a.attested_key_id = node;
  a.attestation_type = "delegates_to";
  a.attestation_envelope = base::json::parse(envelope);
  a.scrub_key_id = owner;
  return a;
}

// An occurrence refused because its signer is owned by no one yet waits for the binding: the
// owner binding of that signer releases it and asks the peer that sent it again at once; a
// delegation that is not an owner binding, or one about another key, releases nothing; and an
// occurrence refused although its signer has an owner is left to its ordinary backoff; a
// binding stored while the occurrence was being refused releases it as it is filed.
TEST(ReplicationApply, AnOwnerBindingReleasesTheOccurrencesItsSignerSigned) {
  auto doors = std::make_shared<BindingDoors>();
  ReplicationBridge bridge(BridgeConfig{.directory = doors});
  std::vector<std::pair<std::string, EnvelopeKind>> kicks;
  // Records which peer is asked again and for which kind; returning true tells the bridge that the
  // request was taken up.
  bridge.install_plane_kick([&](const std::string& peer, EnvelopeKind kind) {
    kicks.emplace_back(peer, kind);
    return true;
  });
  records::SignedIdentityOccurrence occurrence;
  occurrence.identity_occurrence.identity_key_id = "owner-1";
  occurrence.identity_occurrence.occurrence_key_id = "node-1";
  occurrence.identity_occurrence.device_class = "laptop";
  occurrence.attesting_key_id = "node-1";
  const auto body = bytes_of(occurrence);
  const EnvelopeHash hash = crypto::sha256(body);
  base::log::Capture quiet;

  // node-1 signs the occurrence and no attestation names it yet, so the door refuses the row and
  // the bridge parks it.
  ASSERT_TRUE(std::holds_alternative<Refused>(bridge.apply_envelope_bytes(
      EnvelopeKind::identity_occurrence, body, std::string("peer-b"))));
  EXPECT_TRUE(bridge.is_refused(EnvelopeKind::identity_occurrence, hash));
  EXPECT_EQ(bridge.refusal_backoff().parked_count(), 1u);

  const std::string owner_binding = R"({"dimension":"ownership:responsible_party:node:v1"})";
  const std::vector<records::Attestation> unrelated = {
      delegation("owner-1", "node-1", R"({"dimension":"duty:relay:v1"})"),
      delegation("owner-1", "node-2", owner_binding),
  };
  for (const auto& row : unrelated) {
    EXPECT_EQ(bridge.apply_envelope_bytes(EnvelopeKind::attestation,
                                          bytes_of(ReplicatedDocument(row)), std::string("peer-c")),
              ApplyOutcome(Applied{}));
  }
  EXPECT_TRUE(kicks.empty());
  EXPECT_EQ(bridge.refusal_backoff().parked_count(), 1u);
  EXPECT_EQ(bridge.signer_releases_total(), 0u);

  EXPECT_EQ(bridge.apply_envelope_bytes(
                EnvelopeKind::attestation,
                bytes_of(ReplicatedDocument(delegation("owner-1", "node-1", owner_binding))),
                std::string("peer-c")),
            ApplyOutcome(Applied{}));
  // The peer asked is peer-b, which sent the occurrence, and not peer-c, which brought the
  // binding.
  EXPECT_EQ(kicks, (std::vector<std::pair<std::string, EnvelopeKind>>{
                       {"peer-b", EnvelopeKind::identity_occurrence}}));
  EXPECT_EQ(bridge.signer_releases_total(), 1u);
  EXPECT_EQ(bridge.refusal_backoff().parked_count(), 0u);
  EXPECT_FALSE(bridge.is_refused(EnvelopeKind::identity_occurrence, hash));
  // The release does not apply the row by itself; the bytes have to arrive again, and now the door
  // finds the owner.
  EXPECT_EQ(bridge.apply_envelope_bytes(EnvelopeKind::identity_occurrence, body,
                                        std::string("peer-b")),
            ApplyOutcome(Applied{}));

  // node-1 is owned now: a refusal of its rows waits for nothing the binding brings.
  doors->refuse_all = true;
  records::SignedIdentityOccurrence other = occurrence;
  // Another device class gives other bytes and so another hash, which makes this a new row to the
  // refusal memory instead of the one already applied.
  other.identity_occurrence.device_class = "phone";
  ASSERT_TRUE(std::holds_alternative<Refused>(bridge.apply_envelope_bytes(
      EnvelopeKind::identity_occurrence, bytes_of(other), std::string("peer-b"))));
  EXPECT_TRUE(bridge.is_refused(EnvelopeKind::identity_occurrence, crypto::sha256(bytes_of(other))));
  // The row is remembered as refused but not parked: its signer has an owner, so no binding is
  // awaited and only the window can end the wait.
  EXPECT_EQ(bridge.refusal_backoff().parked_count(), 0u);

  // The binding lands between the refusal and the filing: the filed row is released at once.
  auto racing = std::make_shared<BindingDoors>();
  racing->bindings.push_back(delegation("owner-1", "node-1", owner_binding));
  // The count goes from 2 to 0 over those two reads. The next read, made once the row is filed,
  // finds the binding. Without that further look the row would stay parked, since the binding has
  // already been stored and would not come as a new row.
  racing->unbound_reads = 2;  // the store's refusal and the owner read miss it
  ReplicationBridge raced(BridgeConfig{.directory = racing});
  std::vector<std::pair<std::string, EnvelopeKind>> raced_kicks;
  raced.install_plane_kick([&](const std::string& peer, EnvelopeKind kind) {
    raced_kicks.emplace_back(peer, kind);
    return true;
  });
  ASSERT_TRUE(std::holds_alternative<Refused>(raced.apply_envelope_bytes(
      EnvelopeKind::identity_occurrence, body, std::string("peer-b"))));
  EXPECT_FALSE(raced.is_refused(EnvelopeKind::identity_occurrence, hash));
  EXPECT_EQ(raced.refusal_backoff().parked_count(), 0u);
  // The release on filing asks the sending peer again, just as a release by an arriving binding
  // does.
  EXPECT_EQ(raced_kicks, (std::vector<std::pair<std::string, EnvelopeKind>>{
                             {"peer-b", EnvelopeKind::identity_occurrence}}));
}

// Membership rows refused because their community is not held here yet.
class CommunityDoors final : public fenra::testing::NullAccessorsDirectory {
 public:
  mutable std::set<std::string> held;

  // Every key is known, so a membership row that has to wait here is waiting for its community and
  // not for its signer.
  std::optional<records::KeyRecord> lookup_public_key(std::string_view key_id) const override {
    records::KeyRecord key;
    key.key_id = std::string(key_id);
    return key;
  }
  std::optional<records::Community> lookup_community(std::string_view id) const override {
    // A community becomes visible as soon as its row has gone through apply_replicated_community,
    // which is the moment the waiting rows may be tried again.
    if (!held.contains(std::string(id))) return std::nullopt;
    records::Community c;
    c.community_key_id = std::string(id);
    return c;
  }
  records::ReplicatedCommunityOutcome apply_replicated_community(
      const records::SignedCommunity& row) const override {
    held.insert(row.community.community_key_id);
    return records::Inserted{};
  }
  void put_community_membership_widening(
      const records::SignedCommunityMembershipWidening& row) const override {
    if (!held.contains(row.community_membership_widening.community_key_id))
      throw FederationError::invalid_argument("the community does not exist");
  }
};

// A widening that came before its community waits for it: the community row releases it and
// asks its peer again at once; another community's row releases nothing.
TEST(ReplicationApply, ACommunityReleasesTheMembershipRowsThatCameBeforeIt) {
  auto doors = std::make_shared<CommunityDoors>();
  ReplicationBridge bridge(BridgeConfig{.directory = doors});
  std::vector<std::pair<std::string, EnvelopeKind>> kicks;
  bridge.install_plane_kick([&](const std::string& peer, EnvelopeKind kind) {
    kicks.emplace_back(peer, kind);
    return true;
  });
  records::SignedCommunityMembershipWidening widening;
  widening.community_membership_widening.community_key_id = "room-1";
  widening.community_membership_widening.member_key_id = "member-1";
  // The community rows below carry the same authority, so room-2 shows that a shared signer is not
  // enough to release the row: the community id has to match.
  widening.authority_key_id = "founder-1";
  const auto body = bytes_of(widening);
  const EnvelopeHash hash = crypto::sha256(body);
  base::log::Capture quiet;

  const auto refused = bridge.apply_envelope_bytes(EnvelopeKind::community_membership_widening,
                                                   body, std::string("peer-b"));
  ASSERT_TRUE(std::holds_alternative<Refused>(refused));
  // A terminal refusal would mean the row is given up, so this has to hold before the parking is
  // worth checking.
  ASSERT_FALSE(std::get<Refused>(refused).terminal);
  EXPECT_EQ(bridge.refusal_backoff().parked_count(), 1u);

  const auto community_row = [](const std::string& id) {
    records::SignedCommunity c;
    c.community.community_key_id = id;
    c.authority_key_id = "founder-1";
    return bytes_of(c);
  };
  EXPECT_EQ(bridge.apply_envelope_bytes(EnvelopeKind::community, community_row("room-2"),
                                        std::string("peer-c")),
            ApplyOutcome(Applied{}));
  EXPECT_TRUE(kicks.empty());
  EXPECT_TRUE(bridge.is_refused(EnvelopeKind::community_membership_widening, hash));

  EXPECT_EQ(bridge.apply_envelope_bytes(EnvelopeKind::community, community_row("room-1"),
                                        std::string("peer-c")),
            ApplyOutcome(Applied{}));
  // Only the widening's sender is asked, and only for the kind of row that was waiting, although
  // the community came from peer-c.
  EXPECT_EQ(kicks, (std::vector<std::pair<std::string, EnvelopeKind>>{
                       {"peer-b", EnvelopeKind::community_membership_widening}}));
  EXPECT_FALSE(bridge.is_refused(EnvelopeKind::community_membership_widening, hash));
  EXPECT_EQ(bridge.refusal_backoff().parked_count(), 0u);
  EXPECT_EQ(bridge.apply_envelope_bytes(EnvelopeKind::community_membership_widening, body,
                                        std::string("peer-b")),
            ApplyOutcome(Applied{}));
}

TEST(ReplicationApply, RefusalBackoffWindowsAndParkingTable) {
  RefusalBackoff backoff;
  const auto t0 = RefusalBackoff::Clock::now();
  EnvelopeHash h{};
  std::vector<std::uint64_t> terminal;
  for (int i = 0; i < 6; ++i)
    terminal.push_back(backoff.record_refusal(EnvelopeKind::key, h, true, t0));
  // Terminal windows in seconds start at 1800 and double with each strike up to 21600; the fifth
  // would be 28800 and is cut to that limit, as is the sixth.
  EXPECT_EQ(terminal, (std::vector<std::uint64_t>{1800, 3600, 7200, 14400, 21600, 21600}));
  // A transient refusal after terminal ones keeps the strikes: capped at once.
  EXPECT_EQ(backoff.record_refusal(EnvelopeKind::key, h, false, t0), 300u);
  // The latest refusal sets the window: 300 s replaces the earlier 21600 s. Counted from t0 the
  // row is held back at 299 s and free at exactly 300 s.
  EXPECT_TRUE(backoff.is_backed_off(EnvelopeKind::key, h, t0 + std::chrono::seconds(299)));
  EXPECT_FALSE(backoff.is_backed_off(EnvelopeKind::key, h, t0 + std::chrono::seconds(300)));

  EnvelopeHash g{};
  // A different hash has its own strikes, so the windows start from the bottom again.
  g[0] = 1;
  std::vector<std::uint64_t> transient;
  for (int i = 0; i < 5; ++i)
    transient.push_back(backoff.record_refusal(EnvelopeKind::key, g, false, t0));
  // Transient windows double from 20 s up to 300 s: the fifth would be 320 and is cut to the
  // limit.
  EXPECT_EQ(transient, (std::vector<std::uint64_t>{20, 40, 80, 160, 300}));

  // Parking on A then on B leaves the key only under B.
  EnvelopeHash p{};
  p[0] = 2;
  // Parking needs no earlier refusal, unlike index_on_signer, which files only rows that are
  // already remembered.
  backoff.park_on_signer(EnvelopeKind::attestation, p, "A", t0);
  backoff.park_on_signer(EnvelopeKind::attestation, p, "B", t0);
  EXPECT_TRUE(backoff.release_parked_rows("A").empty());
  EXPECT_EQ(backoff.release_parked_rows("B").size(), 1u);
  EXPECT_EQ(backoff.parked_count(), 0u);
  // A released row is asked for again at once.
  EXPECT_FALSE(backoff.is_backed_off(EnvelopeKind::attestation, p, t0));

  // The 4097th distinct key forgets the oldest, and its signer list loses it.
  RefusalBackoff full;
  EnvelopeHash first{};
  // The loop below sets only the first two bytes of its hashes, so a mark in the last byte keeps
  // this one apart from all of them.
  first[31] = 0xff;
  full.park_on_signer(EnvelopeKind::key, first, "S", t0);
  for (std::uint32_t i = 0; i < RefusalBackoff::kCapacity; ++i) {
    EnvelopeHash k{};
    // The counter is spread over two bytes, which keeps the hashes distinct; 258, for example,
    // gives 2 and 1. With the parked row this makes one key more than the capacity.
    k[0] = static_cast<std::uint8_t>(i);
    k[1] = static_cast<std::uint8_t>(i >> 8);
    full.record_refusal(EnvelopeKind::key, k, true, t0);
  }
  EXPECT_EQ(full.remembered_count(), RefusalBackoff::kCapacity);
  EXPECT_FALSE(full.is_backed_off(EnvelopeKind::key, first, t0));
  // Were the signer's list to keep the forgotten row, this count would stay at one and a later
  // release would name a row nobody remembers.
  EXPECT_EQ(full.parked_count(), 0u);
}

// Rows filed under the signer they wait for: only a remembered row can be filed, a row moves
// between signers, and a release forgets the rows and names each (kind, peer) once.
TEST(ReplicationApply, RowsFiledUnderASignerAndReleased) {
  RefusalBackoff backoff;
  const auto t0 = RefusalBackoff::Clock::now();
  // Makes hashes that differ in their first byte, so a small number stands for a row.
  const auto hash = [](std::uint8_t n) {
    EnvelopeHash h{};
    h[0] = n;
    return h;
  };
  const EnvelopeKind occ = EnvelopeKind::identity_occurrence;
  EXPECT_FALSE(backoff.index_on_signer(occ, hash(1), "S", std::string("p")));
  EXPECT_EQ(backoff.parked_count(), 0u);

  // index_on_signer files only remembered rows, so each of the four has to be refused once before
  // it can be filed.
  for (std::uint8_t n = 1; n <= 4; ++n) backoff.record_refusal(occ, hash(n), false, t0);
  EXPECT_TRUE(backoff.index_on_signer(occ, hash(1), "S", std::string("p")));
  EXPECT_FALSE(backoff.index_on_signer(occ, hash(1), "S", std::string("p")));  // filed already
  EXPECT_TRUE(backoff.index_on_signer(occ, hash(2), "S", std::string("p")));
  // A row can be filed without a peer: it is released and counted with the others but gives nobody
  // to ask.
  EXPECT_TRUE(backoff.index_on_signer(occ, hash(3), "S", std::nullopt));
  EXPECT_TRUE(backoff.index_on_signer(occ, hash(4), "T", std::string("q")));
  EXPECT_TRUE(backoff.index_on_signer(occ, hash(4), "S", std::string("q")));  // moves to S
  // Row 4 was the only one under T and has moved to S, so releasing T must not touch it.
  EXPECT_EQ(backoff.release_signer("T").rows, 0u);

  const RefusalBackoff::Released released = backoff.release_signer("S");
  // Rows 1 to 4 all wait on S. Rows 1 and 2 share the peer p, row 3 has none and row 4 came from
  // q, so four rows give two pairs.
  EXPECT_EQ(released.rows, 4u);
  EXPECT_EQ(released.pairs, (std::vector<std::pair<EnvelopeKind, std::string>>{
                                {occ, "p"}, {occ, "q"}}));
  for (std::uint8_t n = 1; n <= 4; ++n) EXPECT_FALSE(backoff.is_backed_off(occ, hash(n), t0));
  EXPECT_EQ(backoff.remembered_count(), 0u);
  EXPECT_EQ(backoff.parked_count(), 0u);
  // Forgotten for good: a new refusal starts from the first window again.
  EXPECT_EQ(backoff.record_refusal(occ, hash(1), false, t0), 20u);
  // Row 1 is remembered again through its new refusal but has not been filed again, so S has
  // nothing to release.
  EXPECT_EQ(backoff.release_signer("S").rows, 0u);
}

TEST(ReplicationApply, SignerOfAnUnadmittedBody) {
  // The signer is taken from the first of several fields that holds a string: a revoking key goes
  // before the scrub key, and a number in attesting_key_id is passed over in favour of the scrub
  // key. An array, or an object with text after it, names no signer and raises no error.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"({"revoking_key_id":"r","scrub_key_id":"s"})", "r"},
      {R"({"attesting_key_id":5,"scrub_key_id":"s"})", "s"},
      {R"({"authority_key_id":"a"})", "a"},
      {R"(["authority_key_id"])", std::nullopt},
      {R"({"authority_key_id":"a"} x)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [body, signer] : cases)
    EXPECT_EQ(envelope_signer_key_id(raw(body)), signer) << body;
}


namespace key_grant_route {

// The attestation door of the scripted directory, counting the rows it is handed.
class AttestationDoor final : public fenra::testing::NullAccessorsDirectory {
 public:
  mutable int applied = 0;
  records::ReplicatedAttestationOutcome apply_replicated_attestation(
      const records::SignedAttestation&) const override {
    ++applied;
    return records::Inserted{};
  }
  records::ReplicatedAttestationOutcome apply_replicated_attestation_synced(
      const records::SignedAttestation& row, std::string_view) const override {
    // Forwards to the other door, so a row is counted once whichever of the two the apply path
    // calls.
    return apply_replicated_attestation(row);
  }
};

records::Attestation grant_row(std::string type, std::string signer, std::string scrub,
                               std::string envelope) {
  records::Attestation row;
  row.attestation_id = "att-grant";
  row.attesting_key_id = std::move(signer);
  row.scrub_key_id = std::move(scrub);
  // Copied from the row, not from signer, which has already been moved from on the line that sets
  // attesting_key_id.
  row.attested_key_id = row.attesting_key_id;
  row.attestation_type = std::move(type);
  row.cohort_scope = "community";
  row.asserted_at = base::parse_rfc3339_strict("2026-03-01T12:00:00Z");
  // The scrub key and the minter inside the envelope are set separately from the signer, so a case
  // can make exactly one of them disagree.
  row.attestation_envelope = base::json::parse(envelope);
  return row;
}

// A bare member without the surrounding braces, meant to be spliced into the envelope below.
constexpr const char* kWraps =
    R"("wraps":[{"recipient_occurrence_key_id":"node-b","wrap_algorithm":"x25519_mlkem768_aes256_gcm_hkdf_sha256","wrapped_dek":"dek"}])";

// Builds a set for the community "room" at epoch 0. Leaving out the wraps, together with their
// comma, keeps the JSON valid but makes the set malformed, so the refusal comes from the set's own
// rules and not from the parser.
std::string epoch_envelope(const std::string& minter, bool with_wraps = true) {
  return R"({"kind":"key_grant","axis":"epoch","community_key_id":"room","minter_key_id":")" +
         minter + R"(","epoch":0)" + (with_wraps ? std::string(",") + kWraps : "") + "}";
}

}  // namespace key_grant_route

// A key-grant set goes to the engine's key-grant door when an engine is installed, and never to
// the attestation door: a malformed set is refused for good, an admission refusal and a failed
// sentinel resolution for now. Without an engine the set is stored as an attestation, and the
// ERROR line says its wraps are not projected; an ordinary attestation takes the attestation
// door either way.
TEST(ReplicationApply, KeyGrantSetsTakeTheEngineRouteWhenOneIsInstalled) {
  using namespace key_grant_route;
  // Of expected_kind only the alternative is compared; the text and the retry class of a refusal
  // are checked through reason_parts and terminal, which mean nothing for an applied row.
  struct Case {
    const char* name;
    bool engine;
    bool sentinel_fails;
    records::Attestation row;
    ApplyOutcome expected_kind;
    std::vector<std::string> reason_parts;  // in the refusal's reason, in order
    bool terminal;
    int door_calls;
    bool no_engine_line;
  };
  const std::vector<Case> cases = {
      {"no engine: stored as an attestation", false, false,
       grant_row("key_grant:epoch:v1", "node-a", "node-a", epoch_envelope("node-a")), Applied{},
       {}, false, 1, true},
      {"malformed set", true, false,
       grant_row("key_grant:epoch:v1", "node-a", "node-a", epoch_envelope("node-a", false)),
       Refused{}, {"key_grant: not a well-formed set (", "wraps", ") \u2014 attestation_id=att-grant type=key_grant:epoch:v1"},
       true, 0, false},
      {"a type naming no axis", true, false,
       grant_row("key_grant:bogus:v1", "node-a", "node-a", epoch_envelope("node-a")), Refused{},
       {"key_grant: not a well-formed set ("}, true, 0, false},
      {"signed by another than its scrub key", true, false,
       grant_row("key_grant:epoch:v1", "node-a", "node-x", epoch_envelope("node-a")), Refused{},
       {"key_grant: persist refused the set (", "signer_not_self",
        ") \u2014 attestation_id=att-grant type=key_grant:epoch:v1 minter=node-a"},
       false, 0, false},
      {"signed by another than the minter", true, false,
       grant_row("key_grant:epoch:v1", "node-a", "node-a", epoch_envelope("node-m")), Refused{},
       {"key_grant: persist refused the set (", "signer_not_minter"}, false, 0, false},
      {"the sentinel cannot be resolved", true, true,
       grant_row("key_grant:epoch:v1", "node-a", "node-a", epoch_envelope("node-a")), Refused{},
       {"key_grant: persist refused the set (", "V145 minter sentinel (#848): 1 row still carries __this_node__"},
       false, 0, false},
      {"an ordinary attestation with an engine", true, false,
       grant_row("consent:replication:v1", "node-a", "node-a", R"({"dimension":"consent:replication:v1"})"),
       Applied{}, {}, false, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The door is const, as the apply path sees it, and can still count because applied is
    // mutable.
    auto door = std::make_shared<const AttestationDoor>();
    // A blob store that carries nothing: every case ends before the admission reaches the
    // store, so a store read would fail the case loudly.
    const store::NotCarriedBlobStorage no_blobs;
    // The double is built in every case but attached to the context only when the case asks for an
    // engine, so the rest of the setup is the same either way.
    auto view = std::make_shared<edge::test::AdoptEngineDouble>(no_blobs, *door, "node-self");
    if (c.sentinel_fails) {
      // The thrown text has to turn up inside the refusal's reason, after the prefix that names
      // the sentinel; the refusal must stay non-terminal.
      view->sentinel = [] { throw base::Error("1 row still carries __this_node__"); };
    }
    ApplyContext context;
    context.directory = door;
    if (c.engine) context.engine = view;
    base::log::Capture capture;
    const ApplyOutcome out = apply_row_by_kind(context, EnvelopeKind::attestation,
                                               bytes_of(ReplicatedDocument(c.row)), "node-a");
    // An assertion and not an expectation, since the checks that follow depend on which
    // alternative was returned.
    ASSERT_EQ(out.index(), c.expected_kind.index()) << out.index();
    if (const auto* refused = std::get_if<Refused>(&out)) {
      EXPECT_EQ(refused->terminal, c.terminal) << refused->reason;
      std::size_t at = 0;
      for (const std::string& part : c.reason_parts) {
        // Each search starts where the last match ended, so the parts have to appear in the order
        // listed and cannot overlap.
        const std::size_t found = refused->reason.find(part, at);
        ASSERT_NE(found, std::string::npos) << refused->reason << " lacks " << part;
        at = found + part.size();
      }
    }
    // Zero for every set that an engine refuses: a refusal there must not fall back to storing the
    // set as an attestation.
    EXPECT_EQ(door->applied, c.door_calls);
    const auto lines = capture.lines();
    const bool no_engine = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find("key_grant row received with NO ENGINE installed") != std::string::npos;
    });
    // Compared in both directions, so the line must also be absent when an engine is installed,
    // for key-grant sets and for the ordinary attestation alike.
    EXPECT_EQ(no_engine, c.no_engine_line);
  }
}

}  // namespace
}  // namespace fenra::edge::replication
