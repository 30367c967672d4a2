// Rewrites of a stored key record on every backend: the holder's re-signing of its own claim
// (a rebind), the consent role as this node's own column beside the signed record, and the
// envelope's roles carried into the record. A rewrite moves the key forward in the incremental
// key listing; a refusal leaves the row, its history and its position as they were.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "fenra/codecs/row_hashes.hpp"
#include "fenra/records/key_registration_history.hpp"
#include "fenra/records/outcomes.hpp"
#include "fenra/records/served_record.hpp"
#include "store/tests/directory_backends_fixture.hpp"

namespace fenra::store::test {
namespace {

using records::FederationError;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Rebinds, consent role changes and puts are run against stored key rows, with the incremental
// listing used to detect writes. end_of_listing gives the position of the last row served, and
// served_since gives the ids of the rows that come after a position. An id in that answer means
// its row was written since the position was taken, and an empty answer means that no row moved. A
// test therefore takes its cursor after its set-up writes and before the step it checks, then
// compares the row, its history where that matters, and the listing.
template <typename Store>
class KeyRebindOnEveryBackend : public DirectoryOnBackends<Store> {
 protected:
  // The cursor just past every key row served so far.
  records::FeedPosition end_of_listing() const {
    // No cursor means from the start. The limit of 1000 is far above the few keys a test puts, so
    // the last row returned is the end of the listing. At least one key must have been put before
    // this is called.
    const std::vector<records::ServedKeyRecord> served =
        this->dir().list_signed_key_records_since(std::nullopt, 1000);
    EXPECT_FALSE(served.empty());
    // The key id goes with the instant, so that rows admitted at the same instant can still be
    // told apart.
    return records::FeedPosition{served.back().admitted_at, served.back().record.key_id};
  }
  // The cursor is exclusive: the row it was made from is not returned, which is why an unchanged
  // store answers with an empty list.
  std::vector<std::string> served_since(const records::FeedPosition& cursor) const {
    std::vector<std::string> ids;
    for (const records::ServedKeyRecord& served :
         this->dir().list_signed_key_records_since(cursor, 1000)) {
      ids.push_back(served.record.key_id);
    }
    return ids;
  }
};
TYPED_TEST_SUITE(KeyRebindOnEveryBackend, AllBackends);

// The holder's re-signing of the record `stored` holds: a new envelope and proof, the claim kept.
records::KeyRecord resigned(records::KeyRecord record) {
  // For k-1 this gives {"key_id":"k-1","n":2}. The id is spliced in unescaped, so it must hold no
  // quote or backslash. There is no roles member, so the envelope has no roles to add to the
  // record.
  record.registration_envelope =
      base::json::parse(R"({"key_id":")" + record.key_id + R"(","n":2})");
  // Fixed hex, not computed from the envelope above. A rebind with this record is still expected
  // to succeed, so these tests do not depend on the two matching.
  record.original_content_hash = "0a0b0c0d";
  record.scrub_signature_classical = "sig-2-" + record.key_id;
  record.scrub_signature_pqc = "cHEy";
  // The fraction is eight microseconds, so a backend that kept only milliseconds would fail the
  // comparison after the rebind.
  record.scrub_timestamp = at("2026-03-04T05:06:07.000008Z");
  return record;
}

TYPED_TEST(KeyRebindOnEveryBackend, ARebindReplacesTheProofArchivesTheOldClaimAndKeepsTheRole) {
  const auto& dir = this->dir();
  put(dir, admissible("k-1"));
  put(dir, admissible("k-2"));
  // A role change moves the key in the listing too, so it has to come before the cursor is taken.
  // Otherwise k-1 would be served past the cursor even if the rebind had not moved it.
  dir.set_consent_role("k-1", "partnered");
  const records::KeyRecord before = *dir.lookup_public_key("k-1");
  const records::FeedPosition cursor = this->end_of_listing();

  // Built from the stored record, so it still carries the old persist_row_hash, which the store
  // must not keep.
  const records::KeyRecord offered = resigned(before);
  EXPECT_TRUE(std::holds_alternative<records::Rebound>(dir.store_rebound_key_record(offered)));

  const records::KeyRecord after = *dir.lookup_public_key("k-1");
  EXPECT_EQ(after.registration_envelope, offered.registration_envelope);
  EXPECT_EQ(after.original_content_hash, offered.original_content_hash);
  EXPECT_EQ(after.scrub_signature_classical, offered.scrub_signature_classical);
  EXPECT_EQ(after.scrub_signature_pqc, offered.scrub_signature_pqc);
  EXPECT_EQ(after.scrub_timestamp, offered.scrub_timestamp);
  // The claim and this node's own column stay; the row hash is the store's own, recomputed.
  EXPECT_EQ(after.identity_type, before.identity_type);
  EXPECT_EQ(after.consent_role, std::optional<std::string>("partnered"));
  // The first check ties the hash to the row as it now reads; the second shows that it is not the
  // old hash carried over with the offer.
  EXPECT_EQ(after.persist_row_hash, codecs::key_record_row_hash(after));
  EXPECT_NE(after.persist_row_hash, before.persist_row_hash);

  // The replaced claim, as the row held it, with the hash of what replaced it.
  const std::vector<records::KeyRegistrationHistoryRow> history =
      dir.list_key_registration_history("k-1");
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].registration_envelope, before.registration_envelope);
  EXPECT_EQ(history[0].original_content_hash, before.original_content_hash);
  EXPECT_EQ(history[0].scrub_signature_classical, before.scrub_signature_classical);
  EXPECT_EQ(history[0].scrub_signature_pqc, before.scrub_signature_pqc);
  EXPECT_EQ(history[0].scrub_key_id, "k-1");
  EXPECT_EQ(history[0].scrub_timestamp, before.scrub_timestamp);
  // The history row points forward: it holds the old claim but the row hash of the record that
  // took its place.
  EXPECT_EQ(history[0].replaced_by_hash, after.persist_row_hash);
  EXPECT_THAT(dir.list_key_registration_history("k-2"), IsEmpty());
  // The rewritten row is served again past a cursor that had passed it.
  EXPECT_THAT(this->served_since(cursor), ElementsAre("k-1"));

  // The same re-signing again writes nothing: no history row, no new position.
  const records::FeedPosition settled = this->end_of_listing();
  // The offer still has the row hash from before the first rebind, which no longer equals the
  // stored one. Unchanged is expected all the same, so the repeat is not recognised by comparing
  // that field.
  EXPECT_TRUE(std::holds_alternative<records::Unchanged>(dir.store_rebound_key_record(offered)));
  EXPECT_EQ(dir.lookup_public_key("k-1"), after);
  EXPECT_EQ(dir.list_key_registration_history("k-1").size(), 1u);
  // This needs the second cursor, since k-1 would still show past the first one because of the
  // rebind that did succeed.
  EXPECT_THAT(this->served_since(settled), IsEmpty());
}

// The cases share the same stored rows and the state is checked once, after the loop, so a single
// refusal that wrote something is enough to fail the closing checks.
TYPED_TEST(KeyRebindOnEveryBackend, RebindRefusalsLeaveTheRowAndItsHistoryAsTheyWere) {
  const auto& dir = this->dir();
  put(dir, admissible("k-1"));
  put(dir, admissible("k-anchor"));
  // k-3 is the one row here signed by another key. Its signer k-anchor is put first, so it is
  // already held when k-3 arrives.
  records::KeyRecord anchored = admissible("k-3");
  anchored.scrub_key_id = "k-anchor";
  put(dir, anchored);
  const records::KeyRecord held = *dir.lookup_public_key("k-1");
  const records::FeedPosition cursor = this->end_of_listing();

  struct Case {
    const char* name;
    // Runs on an offer that is already a proper re-signing of k-1, so in most cases one changed
    // field is the sole ground for refusal. Two cases swap in a whole record for another key id.
    std::function<void(records::KeyRecord&)> shape;
    const char* kind;
    std::string text;
  };
  const std::string dash = "\u2014";
  // Some offers break more than one rule, and the expected kind then fixes which check wins.
  // "node,user" also differs from the stored identity type, yet the node exclusivity refusal is
  // expected and not the conflict over the claim.
  const std::vector<Case> cases = {
      {"co-signed by another key", [](records::KeyRecord& r) { r.scrub_key_id = "k-other"; },
       "federation_invalid_argument",
       "invalid argument: store_rebound_key_record requires a self-signed record (scrub_key_id "
       "== key_id)"},
      {"not hybrid", [](records::KeyRecord& r) { r.algorithm = "ed25519"; },
       "federation_invalid_argument",
       "invalid argument: store_rebound_key_record algorithm must be 'hybrid' (got 'ed25519')"},
      {"no stored row", [](records::KeyRecord& r) { r = resigned(admissible("k-9")); },
       "federation_invalid_argument",
       "invalid argument: store_rebound_key_record: no existing row for k-9 " + dash +
           " use put_public_key"},
      {"another Ed25519 key",
       [](records::KeyRecord& r) { r.pubkey_ed25519_base64 = pubkey_of("k-x"); },
       "federation_conflict",
       "conflicts with existing row: store_rebound_key_record k-1: pubkey change refused "
       "(different identity)"},
      {"an ML-DSA-65 key the row lacks",
       [](records::KeyRecord& r) { r.pubkey_ml_dsa_65_base64 = "bWxkc2E="; }, "federation_conflict",
       "conflicts with existing row: store_rebound_key_record k-1: pubkey change refused "
       "(different identity)"},
      {"an anchor-scrubbed row",
       [](records::KeyRecord& r) {
         // A fresh self-signed record for k-3 with the same public key as the stored row. It
         // passes the checks on the offer itself, so the refusal has to come from the stored row's
         // scrub_key_id, k-anchor.
         r = admissible("k-3");
         r = resigned(r);
       },
       "federation_conflict",
       "conflicts with existing row: store_rebound_key_record k-3: row is anchor-scrubbed; "
       "rebind refused"},
      {"another identity type", [](records::KeyRecord& r) { r.identity_type = "user"; },
       "federation_conflict",
       "conflicts with existing row: store_rebound_key_record k-1: identity_type differs from the "
       "stored claim"},
      {"another identity ref", [](records::KeyRecord& r) { r.identity_ref = "ref-2"; },
       "federation_conflict",
       "conflicts with existing row: store_rebound_key_record k-1: identity_ref differs from the "
       "stored claim"},
      {"a later validity start",
       [](records::KeyRecord& r) { r.valid_from = at("2026-01-02T03:04:05.000001Z"); },
       "federation_conflict",
       "conflicts with existing row: store_rebound_key_record k-1: valid_from differs from the "
       "stored claim"},
      {"a bounded validity",
       [](records::KeyRecord& r) { r.valid_until = at("2027-01-01T00:00:00Z"); },
       "federation_conflict",
       "conflicts with existing row: store_rebound_key_record k-1: valid_until differs from the "
       "stored claim"},
      {"other roles", [](records::KeyRecord& r) { r.roles = {"reader"}; }, "federation_conflict",
       "conflicts with existing row: store_rebound_key_record k-1: roles differs from the stored "
       "claim"},
      {"node fused with an actor", [](records::KeyRecord& r) { r.identity_type = "node,user"; },
       "federation_node_identity_not_exclusive", "key \"k-1\" identity_type \"node,user\" fuses"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a new copy of the held record, so changes do not pile up from one case
    // to the next.
    records::KeyRecord offered = resigned(held);
    c.shape(offered);
    const FederationError error = refusal_of([&] { (void)dir.store_rebound_key_record(offered); });
    EXPECT_EQ(error.kind_token(), refusal_kind<TypeParam>(c.kind)) << error.what();
    // Compared as a prefix because the table may give only the start of a message, as the node
    // case does by ending at "fuses".
    EXPECT_THAT(error.what(), ::testing::StartsWith(refusal_text<TypeParam>(c.text)));
  }
  EXPECT_EQ(dir.lookup_public_key("k-1"), held);
  EXPECT_THAT(dir.list_key_registration_history("k-1"), IsEmpty());
  EXPECT_THAT(dir.list_key_registration_history("k-3"), IsEmpty());
  // A rebind never creates a row: the offer for k-9 was complete, but there was nothing stored for
  // it to replace.
  EXPECT_FALSE(dir.lookup_public_key("k-9"));
  EXPECT_THAT(this->served_since(cursor), IsEmpty());
}

TYPED_TEST(KeyRebindOnEveryBackend, TheConsentRoleIsChangedOnlyBySetConsentRole) {
  const auto& dir = this->dir();
  records::KeyRecord record = admissible("k-1");
  record.consent_role = "temporary";
  put(dir, record);
  put(dir, admissible("k-2"));
  const records::FeedPosition cursor = this->end_of_listing();

  // The row hash leaves the role out: a put that differs only there is the same row.
  records::KeyRecord other_role = record;
  // Nothing but the role differs from the stored record. The put returns without a conflict, yet
  // "temporary" stays, so a put cannot be used to change the role of a key already held.
  other_role.consent_role = "peer";
  put(dir, other_role);
  EXPECT_EQ(dir.lookup_public_key("k-1")->consent_role, std::optional<std::string>("temporary"));
  EXPECT_THAT(this->served_since(cursor), IsEmpty());

  // A role change serves the key again, past a cursor that had passed it.
  dir.set_consent_role("k-1", "authorized_review");
  EXPECT_EQ(dir.lookup_public_key("k-1")->consent_role,
            std::optional<std::string>("authorized_review"));
  // The cursor from before the ignored put still serves, as that put moved nothing. k-2 is missing
  // from the answer because only the key whose role changed moves.
  EXPECT_THAT(this->served_since(cursor), ElementsAre("k-1"));

  // "unregistered" on the way in is the absence of a role.
  records::KeyRecord unregistered = admissible("k-4");
  // The word is accepted on input but not stored, so readers have one form to test for a key
  // without a role: an empty optional.
  unregistered.consent_role = "unregistered";
  put(dir, unregistered);
  EXPECT_EQ(dir.lookup_public_key("k-4")->consent_role, std::nullopt);
}

TYPED_TEST(KeyRebindOnEveryBackend, TheEnvelopesRolesAreAppendedToTheRecordsRoles) {
  struct Case {
    const char* name;
    std::string envelope;
    std::vector<std::string> roles;
    // The roles expected on reading back, in order, where the field above holds those the record
    // itself brings to the put.
    std::vector<std::string> stored;
  };
  // In the first case the record brings reader and the envelope lists writer, reader, auditor.
  // Reader keeps its place at the front, writer is appended, the second reader is skipped as a
  // duplicate, and auditor follows. A roles member that is a plain string is ignored and does not
  // cause a refusal.
  const Case cases[] = {
      {"new roles appended in envelope order",
       R"({"key_id":"k-1","roles":["writer","reader","auditor"]})",
       {"reader"},
       {"reader", "writer", "auditor"}},
      {"roles that are not an array",
       R"({"key_id":"k-2","roles":"writer"})",
       {"reader"},
       {"reader"}},
      {"no roles member", R"({"key_id":"k-3"})", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The id is read from the envelope so that record and envelope name the same key. Each
    // envelope must have a key_id string, and a different one per case, or a later put would meet
    // the earlier row.
    const std::string key_id =
        base::json::parse(c.envelope).as_object().find("key_id")->as_string();
    records::KeyRecord record = admissible(key_id);
    record.registration_envelope = base::json::parse(c.envelope);
    record.roles = c.roles;
    put(this->dir(), record);
    EXPECT_EQ(this->dir().lookup_public_key(key_id)->roles, c.stored);
  }
}

}  // namespace
}  // namespace fenra::store::test
