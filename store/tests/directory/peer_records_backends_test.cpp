// The operator's peer records on every backend: a peer added, read back and annotated field by
// field; the conflicts of a second addition; soft removal (invisible, refusing, revivable) and
// hard removal (both rows gone, refused while an attestation names the key), each leaving one
// attributed hard case; and the refusals that write nothing.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/row_hashes.hpp"
#include "fenra/records/peer.hpp"
#include "fenra/records/served_record.hpp"
#include "store/tests/directory_backends_fixture.hpp"
#include "store/tests/signed_attestation_rows.hpp"

namespace fenra::store::test {
namespace {

using base::json::Value;
using records::FederationError;
using records::PeerMetadataRow;
using records::PeerTrust;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

template <typename Store>
class PeerRecords : public DirectoryOnBackends<Store> {
 protected:
  PeerMetadataRow live(const std::string& key_id) const {
    const std::optional<PeerMetadataRow> row = this->dir().peer_metadata_for(key_id);
    EXPECT_TRUE(row.has_value()) << key_id;
    return row.value_or(PeerMetadataRow{});
  }
  std::vector<records::HardCaseEvent> removals() const {
    return this->dir().list_hard_case_events("admin_action:peer_removal", std::nullopt);
  }
  static void expect_refused(const FederationError& error, std::string_view kind,
                             std::string_view text) {
    EXPECT_EQ(error.kind_token(), refusal_kind<Store>(kind)) << error.what();
    EXPECT_THAT(std::string(error.what()), HasSubstr(std::string(text)));
  }
};

TYPED_TEST_SUITE(PeerRecords, AllBackends);

TYPED_TEST(PeerRecords, AddedPeerReadsBackAndEachUpdateChangesOneField) {
  const federation::FederationDirectory& dir = this->dir();
  dir.add_peer_record("peer-a", pubkey_of("peer-a"), "agent", "tr-a");

  const std::optional<records::KeyRecord> key = dir.lookup_public_key("peer-a");
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->pubkey_ed25519_base64, pubkey_of("peer-a"));
  EXPECT_EQ(key->algorithm, "hybrid");
  EXPECT_EQ(key->identity_type, "agent");
  EXPECT_EQ(key->identity_ref, "peer-a");
  EXPECT_EQ(base::json::write_compact(key->registration_envelope),
            R"({"peer_added_by_operator":true})");
  EXPECT_THAT(key->roles, IsEmpty());

  PeerMetadataRow row = this->live("peer-a");
  EXPECT_EQ(row.key_id, "peer-a");
  EXPECT_EQ(row.alias, std::nullopt);
  EXPECT_EQ(row.trust, PeerTrust::untrusted);
  EXPECT_EQ(row.notes, std::nullopt);
  EXPECT_EQ(row.policy_blob, std::nullopt);
  EXPECT_EQ(row.transport_identity, std::optional<std::string>("tr-a"));
  EXPECT_EQ(row.removed_at, std::nullopt);
  EXPECT_EQ(row.inserted_at, row.updated_at);
  EXPECT_EQ(row.persist_row_hash, codecs::peer_metadata_row_hash(row));

  struct Case {
    const char* what;
    std::function<void()> update;
    std::function<void(PeerMetadataRow&)> expect;
  };
  const std::vector<Case> cases = {
      {"alias set", [&] { dir.update_peer_alias("peer-a", "Alpha"); },
       [](PeerMetadataRow& r) { r.alias = "Alpha"; }},
      {"trust", [&] { dir.update_peer_trust("peer-a", PeerTrust::restricted); },
       [](PeerMetadataRow& r) { r.trust = PeerTrust::restricted; }},
      {"notes", [&] { dir.update_peer_notes("peer-a", "met at the fair"); },
       [](PeerMetadataRow& r) { r.notes = "met at the fair"; }},
      {"policy", [&] { dir.update_peer_policy("peer-a", base::json::parse(R"({"cohort_scope":"c1"})")); },
       [](PeerMetadataRow& r) { r.policy_blob = base::json::parse(R"({"cohort_scope":"c1"})"); }},
      {"policy null is a value", [&] { dir.update_peer_policy("peer-a", Value()); },
       [](PeerMetadataRow& r) { r.policy_blob = Value(); }},
      {"alias cleared", [&] { dir.update_peer_alias("peer-a", std::nullopt); },
       [](PeerMetadataRow& r) { r.alias = std::nullopt; }},
      {"notes cleared", [&] { dir.update_peer_notes("peer-a", std::nullopt); },
       [](PeerMetadataRow& r) { r.notes = std::nullopt; }},
      {"blocked", [&] { dir.update_peer_trust("peer-a", PeerTrust::blocked); },
       [](PeerMetadataRow& r) { r.trust = PeerTrust::blocked; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.update();
    const PeerMetadataRow after = this->live("peer-a");
    PeerMetadataRow expected = row;
    c.expect(expected);
    expected.updated_at = after.updated_at;
    expected.persist_row_hash = after.persist_row_hash;
    EXPECT_EQ(after, expected);
    EXPECT_GE(after.updated_at, row.updated_at);
    EXPECT_EQ(after.persist_row_hash, codecs::peer_metadata_row_hash(after));
    row = after;
  }
  // The key row is the peer's and stays as it was.
  EXPECT_EQ(dir.lookup_public_key("peer-a"), key);
  EXPECT_EQ(dir.peer_metadata_for("nobody"), std::nullopt);
}

TYPED_TEST(PeerRecords, SecondAdditionIsIdempotentOrAConflict) {
  const federation::FederationDirectory& dir = this->dir();
  dir.add_peer_record("peer-a", pubkey_of("peer-a"), "agent", std::nullopt);
  dir.update_peer_alias("peer-a", "kept");
  const PeerMetadataRow before = this->live("peer-a");

  // The same peer again changes nothing.
  dir.add_peer_record("peer-a", pubkey_of("peer-a"), "agent", std::nullopt);
  EXPECT_EQ(this->live("peer-a"), before);

  struct Case {
    const char* key;
    std::string pubkey;
    std::optional<std::string> transport;
    std::string text;
  };
  const std::vector<Case> conflicts = {
      {"peer-a", pubkey_of("peer-a"), "tr-new",
       "peer_metadata row for key_id peer-a already exists with different transport_identity"},
      {"peer-a", pubkey_of("peer-b"), std::nullopt,
       "key_id peer-a already exists with different pubkey"},
  };
  for (const Case& c : conflicts) {
    SCOPED_TRACE(c.text);
    this->expect_refused(refusal_of([&] { dir.add_peer_record(c.key, c.pubkey, "agent", c.transport); }),
                         "federation_conflict", c.text);
    EXPECT_EQ(this->live("peer-a"), before);
  }

  // A key already in the directory with the same public key gains only the metadata row.
  put(dir, admissible("peer-k"));
  const std::optional<records::KeyRecord> stored = dir.lookup_public_key("peer-k");
  dir.add_peer_record("peer-k", pubkey_of("peer-k"), "agent", "tr-k");
  EXPECT_EQ(dir.lookup_public_key("peer-k"), stored);
  EXPECT_EQ(this->live("peer-k").transport_identity, std::optional<std::string>("tr-k"));
  this->expect_refused(refusal_of([&] { dir.add_peer_record("peer-k", pubkey_of("peer-x"), "agent", "tr-k"); }),
                       "federation_conflict", "key_id peer-k already exists with different pubkey");
}

TYPED_TEST(PeerRecords, SoftRemovalHidesRefusesAndRevivesCleared) {
  const federation::FederationDirectory& dir = this->dir();
  dir.add_peer_record("peer-a", pubkey_of("peer-a"), "agent", "tr-a");
  dir.update_peer_alias("peer-a", "Alpha");
  dir.update_peer_trust("peer-a", PeerTrust::trusted);
  dir.update_peer_policy("peer-a", base::json::parse(R"({"cohort_scope":"c1"})"));
  const PeerMetadataRow before = this->live("peer-a");

  dir.remove_peer_record("peer-a", false, " retired ", "deleg-1");
  EXPECT_EQ(dir.peer_metadata_for("peer-a"), std::nullopt);
  EXPECT_TRUE(dir.lookup_public_key("peer-a").has_value());  // the key row stays
  const std::vector<records::HardCaseEvent> events = this->removals();
  ASSERT_THAT(events, SizeIs(1));
  EXPECT_EQ(events[0].target_key_id, std::optional<std::string>("peer-a"));
  EXPECT_EQ(events[0].subject_key_id, std::nullopt);
  EXPECT_EQ(events[0].event_id.size(), 36u);
  EXPECT_EQ(events[0].event_id[14], '4');
  EXPECT_EQ(base::json::write_compact_sorted(events[0].detail),
            R"({"delegation_id":"deleg-1","hard":false,"reason":" retired "})");

  // A soft-removed peer is not found by anything that needs it live, soft or hard.
  const std::vector<std::pair<const char*, std::function<void()>>> refused = {
      {"soft remove", [&] { dir.remove_peer_record("peer-a", false, "again", std::nullopt); }},
      {"hard remove", [&] { dir.remove_peer_record("peer-a", true, "again", std::nullopt); }},
      {"alias", [&] { dir.update_peer_alias("peer-a", "x"); }},
      {"trust", [&] { dir.update_peer_trust("peer-a", PeerTrust::blocked); }},
      {"notes", [&] { dir.update_peer_notes("peer-a", "x"); }},
      {"policy", [&] { dir.update_peer_policy("peer-a", Value()); }},
      {"unknown key", [&] { dir.update_peer_alias("ghost", "x"); }},
      {"unknown key removed", [&] { dir.remove_peer_record("ghost", false, "r", std::nullopt); }},
  };
  for (const auto& [what, call] : refused) {
    SCOPED_TRACE(what);
    const FederationError error = refusal_of(call);
    EXPECT_EQ(error.kind_token(), refusal_kind<TypeParam>("federation_peer_not_found"));
    EXPECT_THAT(std::string(error.what()), HasSubstr("peer record not found for key_id="));
  }
  EXPECT_THAT(this->removals(), SizeIs(1));

  // Added again, the peer starts over with no annotations.
  dir.add_peer_record("peer-a", pubkey_of("peer-a"), "agent", "tr-b");
  const PeerMetadataRow revived = this->live("peer-a");
  EXPECT_EQ(revived.alias, std::nullopt);
  EXPECT_EQ(revived.trust, PeerTrust::untrusted);
  EXPECT_EQ(revived.policy_blob, std::nullopt);
  EXPECT_EQ(revived.transport_identity, std::optional<std::string>("tr-b"));
  EXPECT_GT(revived.inserted_at, before.inserted_at);
  EXPECT_EQ(revived.persist_row_hash, codecs::peer_metadata_row_hash(revived));
}

TYPED_TEST(PeerRecords, HardRemovalDeletesBothRowsUnlessAnAttestationNamesTheKey) {
  const federation::FederationDirectory& dir = this->dir();
  const Signer signer("peer-s", 31);
  put(dir, registered_key(signer));
  dir.add_peer_record("peer-s", signer.record().pubkey_ed25519_base64, "agent", std::nullopt);
  dir.add_peer_record("peer-b", pubkey_of("peer-b"), "agent", std::nullopt);
  dir.add_peer_record("peer-c", pubkey_of("peer-c"), "agent", std::nullopt);
  ASSERT_EQ(dir.put_attestation(records::SignedAttestation{
                signed_scores(signer, "att-1", "peer-b", microsecond_now())}),
            records::AttestationOutcome::Inserted);

  for (const char* named : {"peer-s", "peer-b"}) {
    SCOPED_TRACE(named);
    this->expect_refused(refusal_of([&] { dir.remove_peer_record(named, true, "gone", std::nullopt); }),
                         "federation_hard_remove_with_active_attestations",
                         std::string("key_id=") + named + ", attestation_count=1");
    EXPECT_TRUE(dir.peer_metadata_for(named).has_value());
  }
  EXPECT_THAT(this->removals(), IsEmpty());

  dir.remove_peer_record("peer-c", true, "gone", std::nullopt);
  EXPECT_EQ(dir.peer_metadata_for("peer-c"), std::nullopt);
  EXPECT_EQ(dir.lookup_public_key("peer-c"), std::nullopt);
  const std::vector<records::HardCaseEvent> events = this->removals();
  ASSERT_THAT(events, SizeIs(1));
  EXPECT_EQ(base::json::write_compact_sorted(events[0].detail),
            R"({"delegation_id":null,"hard":true,"reason":"gone"})");
  // Gone entirely, the peer can be added afresh.
  dir.add_peer_record("peer-c", pubkey_of("peer-x"), "agent", std::nullopt);
  EXPECT_TRUE(dir.peer_metadata_for("peer-c").has_value());
}

TYPED_TEST(PeerRecords, RefusedArgumentsWriteNothing) {
  const federation::FederationDirectory& dir = this->dir();
  dir.add_peer_record("peer-a", pubkey_of("peer-a"), "agent", std::nullopt);
  struct Case {
    std::string key, pubkey, identity_type;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"", "", "", "key_id must be non-empty"},
      {"peer-n", "", "", "pubkey_ed25519_base64 must be non-empty"},
      {"peer-n", pubkey_of("peer-n"), "", "identity_type must be non-empty"},
      {"peer-n", pubkey_of("peer-n"), "agent, accord_holder ",
       "add_peer_record peer-n: identity_type agent, accord_holder  claims `accord_holder`, which "
       "is HARDWARE-attested \u2014 and an operator-added peer record carries no "
       "`attestation_evidence` to attest with"},
      {"peer-n", pubkey_of("peer-n"), "node,user", "peer-n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const FederationError error =
        refusal_of([&] { dir.add_peer_record(c.key, c.pubkey, c.identity_type, std::nullopt); });
    if (c.identity_type != "node,user") {
      this->expect_refused(error, "federation_invalid_argument", c.text);
    } else {
      EXPECT_THAT(std::string(error.what()), HasSubstr(c.text));
    }
    EXPECT_EQ(dir.peer_metadata_for("peer-n"), std::nullopt);
    EXPECT_EQ(dir.lookup_public_key("peer-n"), std::nullopt);
  }
  // Blank in any Unicode white space (U+3000, U+00A0) as in ASCII.
  for (const char* reason : {"", "  \t ", "\u3000 \u00a0"}) {
    this->expect_refused(refusal_of([&] { dir.remove_peer_record("peer-a", false, reason, std::nullopt); }),
                         "federation_invalid_argument",
                         "remove_peer_record: a removal is an attributed act \u2014 `reason` is "
                         "required (FENRAPersist#721)");
  }
  EXPECT_TRUE(dir.peer_metadata_for("peer-a").has_value());
  EXPECT_THAT(this->removals(), IsEmpty());
}

// Every store serves key rows by position; a soft removal moves the peer's key row past every
// cursor so that readers see it again.
template <typename Store>
class PeerRecordsFeed : public PeerRecords<Store> {};
TYPED_TEST_SUITE(PeerRecordsFeed, AllBackends);

TYPED_TEST(PeerRecordsFeed, SoftRemovalReservesTheKeyRow) {
  const federation::FederationDirectory& dir = this->dir();
  dir.add_peer_record("peer-a", pubkey_of("peer-a"), "agent", std::nullopt);
  dir.add_peer_record("peer-b", pubkey_of("peer-b"), "agent", std::nullopt);
  const std::vector<records::ServedKeyRecord> served = dir.list_signed_key_records_since(std::nullopt, 100);
  ASSERT_FALSE(served.empty());
  const records::FeedPosition cursor{served.back().admitted_at, served.back().record.key_id};
  EXPECT_THAT(dir.list_signed_key_records_since(cursor, 100), IsEmpty());

  dir.remove_peer_record("peer-a", false, "paused", std::nullopt);
  const std::vector<records::ServedKeyRecord> again = dir.list_signed_key_records_since(cursor, 100);
  ASSERT_THAT(again, SizeIs(1));
  EXPECT_EQ(again[0].record.key_id, "peer-a");
}

}  // namespace
}  // namespace fenra::store::test
