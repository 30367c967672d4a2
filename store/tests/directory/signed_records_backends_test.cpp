// A subject's signed records as they replicate, on every backend: each of the five kinds listed
// from one store, only the signed (and, for attestations, federation-tier) rows of that exact
// subject, every element the record's own JSON value, and the listing applied on a second
// store of the same backend, which then lists the same records.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/codecs/attestation.hpp"
#include "fenra/codecs/envelope_signed.hpp"
#include "fenra/codecs/key_record.hpp"
#include "fenra/codecs/transport_destination.hpp"
#include "fenra/codecs/wire_hash.hpp"
#include "fenra/federation/crossing/crossing_bytes.hpp"
#include "fenra/records/envelope_signed.hpp"
#include "fenra/records/identity_occurrence.hpp"
#include "fenra/records/identity_occurrence_revocation.hpp"
#include "fenra/records/outcomes.hpp"
#include "fenra/records/transport_destination.hpp"
#include "fenra/records/wire_hash.hpp"
#include "store/tests/directory_backends_fixture.hpp"
#include "store/tests/laid_attestation_rows.hpp"
#include "store/tests/signed_attestation_rows.hpp"

namespace fenra::store::test {
namespace {

using base::json::Object;
using base::json::Value;
using records::ReplicatedRecordKind;
using records::SignedReplicatedRecord;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// Shared by every occurrence and route built here, so records of one kind differ by key or
// transport, not by time.
const base::Instant kTen = at("2026-01-01T10:00:00Z");

// Signed as each door admits it: an occurrence whose envelope names every typed member, a route
// whose envelope is its own value, a revocation whose envelope names its instants.
records::SignedIdentityOccurrence signed_occurrence(const Signer& identity,
                                                    std::string occurrence_key) {
  records::SignedIdentityOccurrence s;
  // An alias into s: the fields set through it are the ones the envelope below copies, so they
  // must all be set before the envelope is built.
  records::IdentityOccurrence& o = s.identity_occurrence;
  o.identity_key_id = identity.key_id();
  o.occurrence_key_id = std::move(occurrence_key);
  o.device_class = "phone";
  o.asserted_at = kTen;
  // Filler bytes at the real raw key lengths: 32 for X25519 and 1184 for ML-KEM-768.
  o.encryption_pubkeys =
      records::EncryptionPubkeys{base::base64_encode(std::vector<std::uint8_t>(32, 3)),
                                 base::base64_encode(std::vector<std::uint8_t>(1184, 4))};
  // Left out of the envelope, so the signature does not cover it.
  o.persist_row_hash = "whatever the sender claimed";
  s.attesting_key_id = identity.key_id();
  // The two members without a value are spelled as explicit nulls rather than dropped, and so are
  // part of what is signed.
  s.signed_envelope = Value(Object{
      {"attesting_key_id", Value(s.attesting_key_id)},
      {"identity_key_id", Value(o.identity_key_id)},
      {"occurrence_key_id", Value(o.occurrence_key_id)},
      {"device_class", Value(o.device_class)},
      {"encryption_pubkeys",
       Value(Object{{"x25519_base64", Value(o.encryption_pubkeys->x25519_base64)},
                    {"ml_kem_768_base64", Value(o.encryption_pubkeys->ml_kem_768_base64)}})},
      {"asserted_at", Value(federation::format_rfc3339_millis(o.asserted_at))},
      {"valid_until", Value(nullptr)},
      {"hardware_attestation", Value(nullptr)},
  });
  // Signing comes last because it covers the finished envelope; a member changed after this would
  // no longer match the signature.
  const auto signature = identity.sign(s.signed_envelope);
  s.signature = {signature.classical, signature.pqc};
  return s;
}

// An unsigned route. It is stored as it is for the row the listing must leave out, and
// signed_route wraps it for the rows that must appear. Routes of one occurrence differ only in
// their transport kind.
records::TransportDestination route(std::string occurrence, std::string kind) {
  records::TransportDestination r;
  r.occurrence_key_id = std::move(occurrence);
  r.transport_kind = std::move(kind);
  r.destination = "00112233445566778899aabbccddeeff";
  r.epoch = 3;
  r.asserted_at = kTen;
  r.transport_ed25519_pubkey_base64 = "ed-key";
  return r;
}

// The occurrence attests its own route, so the signer passed in is the device's (the phone), not
// the identity's. The envelope is derived from the finished record by the codec, which keeps the
// two from drifting apart when a field is added to route().
records::SignedTransportDestination signed_route(const Signer& occurrence, std::string kind) {
  records::SignedTransportDestination s;
  s.transport_destination = route(occurrence.key_id(), std::move(kind));
  s.attesting_key_id = occurrence.key_id();
  s.signed_envelope = codecs::transport_destination_value(s.transport_destination);
  const auto signature = occurrence.sign(s.signed_envelope);
  s.signature = {signature.classical, signature.pqc};
  return s;
}

// Here the identity signs, not the occurrence being revoked, which is only named by its key id.
records::SignedIdentityOccurrenceRevocation signed_revocation(const Signer& identity,
                                                              std::string occurrence) {
  records::SignedIdentityOccurrenceRevocation s;
  records::IdentityOccurrenceRevocation& r = s.identity_occurrence_revocation;
  r.identity_key_id = identity.key_id();
  r.occurrence_key_id = std::move(occurrence);
  // The quarter second gives the revocation an instant with a fractional part, and effective_at
  // lies years later, so neither instant can stand in for the other unnoticed.
  r.revoked_at = at("2026-05-01T00:00:00.25Z");
  r.effective_at = at("2036-01-01T00:00:00Z");
  r.reason = "device lost";
  r.witness_set = {"w-1", "w-2"};
  r.persist_row_hash = "whatever the sender claimed";
  s.attesting_key_id = identity.key_id();
  // Only these four members are signed. The reason, the witness set and the row hash are set on
  // the record but stay outside the envelope. The instants use the base formatter, not the
  // millisecond form the occurrence envelope uses.
  s.signed_envelope = Value(Object{
      {"identity_key_id", Value(r.identity_key_id)},
      {"occurrence_key_id", Value(r.occurrence_key_id)},
      {"revoked_at", Value(base::format_rfc3339(r.revoked_at))},
      {"effective_at", Value(base::format_rfc3339(r.effective_at))},
  });
  const auto signature = identity.sign(s.signed_envelope);
  s.signature = {signature.classical, signature.pqc};
  return s;
}

// Holds two stores of one backend. The tests write to the inherited one through dir() or direct(),
// and apply_on_second carries listings to the other. Keys are registered on the first store only,
// so the second learns a key only when a listed key record is applied to it.
template <typename Store>
class SignedRecordsOnBackends : public DirectoryOnBackends<Store> {
 protected:
  // A skip or fatal failure in the base SetUp returns only from that function, so it is checked
  // here before the second store is opened or the directory used.
  void SetUp() override {
    DirectoryOnBackends<Store>::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    second_ = second_store_.open();
    for (const Signer* signer : {&alice_, &phone_, &laptop_, &bob_}) {
      records::KeyRecord record = signer->record();
      // The address comparison picks out alice as the one user; the phone, the laptop and bob are
      // agents.
      record.identity_type = signer == &alice_ ? "user" : "agent";
      put(this->dir(), record);
    }
    // The tablet has no Signer member because it signs nothing here: it is only named by the
    // unsigned occurrence.
    put(this->dir(), admissible("alice-tablet"));
  }
  void TearDown() override {
    // Lets go of the second directory before the base tears down; the store that opened it lives
    // on until the fixture is destroyed.
    second_.reset();
    DirectoryOnBackends<Store>::TearDown();
  }

  // The store's own directory, past the capsule where the case runs over it: the unsigned doors
  // are not carried across it.
  const federation::FederationDirectory& direct() const { return *this->store_.directory; }

  // Writes every listed record on the second store through the door of its kind.
  void apply_on_second(const std::vector<SignedReplicatedRecord>& listed) const {
    // Only the canonical JSON crosses over: each record is decoded afresh by the codec of its
    // kind. The switch has no default, so a kind added to the enum needs its own case here or its
    // records are passed over. Outcomes are discarded, since the caller checks the result by
    // listing the second store.
    for (const SignedReplicatedRecord& r : listed) {
      switch (r.kind) {
        case ReplicatedRecordKind::key_record:
          // A key record and an attestation are listed as the bare record and get their signed
          // wrapper here; the other three kinds decode straight into the signed type.
          second_->put_public_key(records::SignedKeyRecord{codecs::read_key_record(r.canonical_json)});
          break;
        case ReplicatedRecordKind::identity_occurrence:
          second_->put_identity_occurrence(
              codecs::read_signed_identity_occurrence(r.canonical_json));
          break;
        case ReplicatedRecordKind::transport_destination:
          (void)second_->put_signed_transport_destination(
              codecs::read_signed_transport_destination(r.canonical_json));
          break;
        // The replication door, unlike the first store, where the attestation came in through
        // put_attestation.
        case ReplicatedRecordKind::attestation:
          (void)second_->apply_replicated_attestation(
              records::SignedAttestation{codecs::read_attestation(r.canonical_json)});
          break;
        case ReplicatedRecordKind::identity_occurrence_revocation:
          second_->put_identity_occurrence_revocation(
              codecs::read_signed_identity_occurrence_revocation(r.canonical_json));
          break;
      }
    }
  }

  // Declared before second_, so it is destroyed after the directory opened from it.
  Store second_store_;
  std::shared_ptr<const federation::FederationDirectory> second_;
  Signer alice_{"alice", 71};
  Signer phone_{"alice-phone", 72};
  Signer laptop_{"alice-laptop", 73};
  Signer bob_{"bob", 74};
};
TYPED_TEST_SUITE(SignedRecordsOnBackends, AllBackends);

// Signed and unsigned rows are laid side by side, then list_signed_records is held against the
// expected values built from each kind's own read, and its answer is replayed on the second store.
TYPED_TEST(SignedRecordsOnBackends, EveryKindListsItsSignedRowsAndAppliesOnASecondStore) {
  const auto& dir = this->dir();
  dir.put_identity_occurrence(signed_occurrence(this->alice_, "alice-phone"));
  dir.put_identity_occurrence(signed_occurrence(this->alice_, "alice-laptop"));
  (void)dir.put_signed_transport_destination(signed_route(this->phone_, "reticulum"));
  (void)dir.put_signed_transport_destination(signed_route(this->phone_, "websocket"));
  // Taken once, so att-1 and att-local carry the same instant and time cannot be what separates
  // them.
  const base::Instant now = microsecond_now();
  // Fatal on failure, because att-1 is later fetched and dereferenced without a check.
  ASSERT_EQ(dir.put_attestation(
                records::SignedAttestation{signed_scores(this->bob_, "att-1", "alice", now)}),
            records::AttestationOutcome::Inserted);
  // Revoking the laptop does not take its occurrence out of the listing: two signed occurrences
  // are still expected below.
  dir.put_identity_occurrence_revocation(signed_revocation(this->alice_, "alice-laptop"));
  // Rows the listing leaves out: an unsigned occurrence and route, a local-tier attestation.
  records::IdentityOccurrence unsigned_occurrence = signed_occurrence(this->alice_, "alice-tablet")
                                                        .identity_occurrence;
  // Taking only the inner record drops the envelope and signature, which leaves an otherwise
  // complete occurrence without a signed form.
  this->direct().put_identity_occurrence_local(unsigned_occurrence);
  this->direct().put_transport_destination(route("alice-phone", "lora"));
  records::Attestation local = signed_scores(this->bob_, "att-local", "alice", now);
  // Same signer, subject and instant as att-1; apart from its id, the tier is what sets this row
  // apart.
  local.tier = "local";
  lay(this->store_, local);

  struct Case {
    ReplicatedRecordKind kind;
    std::string subject;
    std::vector<Value> expected;  // as the kind's own read on the store holds the rows
  };
  std::vector<Case> cases;
  // For key records the subject is the key itself, so each key is a case with one row. These cases
  // come first so that the signers' keys reach the second store before anything they signed.
  for (const char* key : {"alice", "alice-phone", "alice-laptop", "bob"}) {
    cases.push_back({ReplicatedRecordKind::key_record, key,
                     {codecs::key_record_value(*this->direct().lookup_public_key(key))}});
  }
  Case occurrences{ReplicatedRecordKind::identity_occurrence, "alice", {}};
  // Values are kept in the order this read returns them, and the later vector comparison holds the
  // listing to that order too.
  for (const auto& r : this->direct().list_signed_identity_occurrences_for("alice")) {
    occurrences.expected.push_back(codecs::signed_identity_occurrence_value(r));
  }
  Case routes{ReplicatedRecordKind::transport_destination, "alice-phone", {}};
  for (const auto& r : this->direct().list_signed_transport_destinations_for("alice-phone")) {
    routes.expected.push_back(codecs::signed_transport_destination_value(r));
  }
  // Fetched by id, so the expectation is att-1 alone and the local-tier row cannot slip into it.
  Case attestations{ReplicatedRecordKind::attestation, "alice",
                    {codecs::attestation_value(*this->direct().get_attestation("att-1"))}};
  Case revocations{ReplicatedRecordKind::identity_occurrence_revocation, "alice", {}};
  for (const auto& r : this->direct().list_signed_identity_occurrence_revocations_for("alice")) {
    revocations.expected.push_back(codecs::signed_identity_occurrence_revocation_value(r));
  }
  // Without these counts, a read and a listing that both came back empty would agree and pass.
  // Three occurrences were stored and two are signed (phone, laptop); three routes were stored and
  // two are signed (reticulum, websocket).
  EXPECT_THAT(occurrences.expected, SizeIs(2));
  EXPECT_THAT(routes.expected, SizeIs(2));
  EXPECT_THAT(revocations.expected, SizeIs(1));
  for (Case* c : {&occurrences, &routes, &attestations, &revocations}) cases.push_back(*c);

  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(codecs::replicated_record_kind_word(c.kind)) + " of " + c.subject);
    const std::vector<SignedReplicatedRecord> listed = dir.list_signed_records(c.kind, c.subject);
    std::vector<Value> values;
    for (const SignedReplicatedRecord& r : listed) {
      EXPECT_EQ(r.kind, c.kind);
      values.push_back(r.canonical_json);
    }
    // Compares count, order and whole JSON values, so an extra unsigned row fails as surely as a
    // missing signed one.
    EXPECT_EQ(values, c.expected);
    this->apply_on_second(listed);
    // The second store got its records only from these listings, so equality here shows that the
    // JSON alone carries enough to rebuild them.
    EXPECT_EQ(this->second_->list_signed_records(c.kind, c.subject), listed);
  }
}

// An unknown subject is asked for under all five kinds, then a known identity under a kind it has
// no rows of.
TYPED_TEST(SignedRecordsOnBackends, ASubjectWithoutRecordsOfTheKindListsNothing) {
  const auto& dir = this->dir();
  (void)dir.put_signed_transport_destination(signed_route(this->phone_, "reticulum"));
  for (auto kind : {ReplicatedRecordKind::key_record, ReplicatedRecordKind::identity_occurrence,
                    ReplicatedRecordKind::transport_destination, ReplicatedRecordKind::attestation,
                    ReplicatedRecordKind::identity_occurrence_revocation}) {
    SCOPED_TRACE(codecs::replicated_record_kind_word(kind));
    EXPECT_THAT(dir.list_signed_records(kind, "nobody"), IsEmpty());
  }
  // Routes are held by occurrence key: the identity's own key id has none.
  EXPECT_THAT(dir.list_signed_records(ReplicatedRecordKind::transport_destination, "alice"),
              IsEmpty());
  // The control: the route is in the store and is listed under its own key, so the empty answers
  // above do not come from an empty store.
  EXPECT_THAT(dir.list_signed_records(ReplicatedRecordKind::transport_destination, "alice-phone"),
              SizeIs(1));
}

}  // namespace
}  // namespace fenra::store::test
