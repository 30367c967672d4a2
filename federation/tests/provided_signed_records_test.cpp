// A subject's signed records as they replicate, over a directory of plain lists: the one read
// each kind selects, asked with the subject as given, its rows kept in the read's order as their
// own JSON values under the requested kind, and a failing read ending the call unchanged.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fenra/testing/directory_doubles.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/codecs/attestation.hpp"
#include "fenra/codecs/envelope_signed.hpp"
#include "fenra/codecs/key_record.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/envelope_signed.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/records/wire_hash.hpp"

namespace fenra::federation {
namespace {

using records::FederationError;
using records::ReplicatedRecordKind;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Two rows of every listed kind held under the subject "s", in an order that is not the rows'
// own text order; a key record only for "s".
class RecordsDirectory final : public fenra::testing::UnscriptedDirectory {
 public:
  // Each list gets its z row before its a row, so a listing that sorted its rows would not match
  // the expected order. The rows of a kind differ in one identifying field, such as the transport
  // kinds kind-z and kind-a, which makes a swap or a duplicate visible.
  RecordsDirectory() {
    key.key_id = "s";
    key.pubkey_ed25519_base64 = "ed";
    key.algorithm = "hybrid";
    for (const char* id : {"z", "a"}) {
      records::SignedIdentityOccurrence o;
      o.identity_occurrence.identity_key_id = "s";
      o.identity_occurrence.occurrence_key_id = id;
      o.identity_occurrence.device_class = "phone";
      o.attesting_key_id = "s";
      // The pieces join into a small JSON object, {"n":"z"} for the first row, so each occurrence
      // carries an envelope of its own.
      o.signed_envelope = base::json::parse(R"({"n":")" + std::string(id) + R"("})");
      // The second signature part is absent here but present on the destinations below, so both
      // shapes pass through the record codecs.
      o.signature = {"ed-" + std::string(id), std::nullopt};
      occurrences.push_back(o);

      records::SignedTransportDestination d;
      d.transport_destination.occurrence_key_id = "s";
      d.transport_destination.transport_kind = std::string("kind-") + id;
      d.attesting_key_id = "s";
      d.signature = {"ed", "ml"};
      destinations.push_back(d);

      records::Attestation a;
      a.attestation_id = std::string("att-") + id;
      a.attested_key_id = "s";
      a.attestation_type = "scores";
      attestations.push_back(a);

      records::SignedIdentityOccurrenceRevocation r;
      r.identity_occurrence_revocation.identity_key_id = "s";
      r.identity_occurrence_revocation.occurrence_key_id = id;
      r.attesting_key_id = "s";
      revocations.push_back(r);
    }
  }

  records::KeyRecord key;
  std::vector<records::SignedIdentityOccurrence> occurrences;
  std::vector<records::SignedTransportDestination> destinations;
  std::vector<records::Attestation> attestations;
  std::vector<records::SignedIdentityOccurrenceRevocation> revocations;
  // Must be spelled exactly as the word a read hands to note; another spelling makes nothing fail.
  std::optional<std::string> failing;  // the read that fails with a backend error
  mutable std::vector<std::string> calls;

  std::optional<records::KeyRecord> lookup_public_key(std::string_view id) const override {
    note("key", id);
    if (id == key.key_id) return key;
    // A missing key is an empty optional, not an error, which the listing has to turn into an
    // empty list.
    return std::nullopt;
  }
  std::vector<records::SignedIdentityOccurrence> list_signed_identity_occurrences_for(
      std::string_view id) const override {
    note("occurrences", id);
    return id == "s" ? occurrences : std::vector<records::SignedIdentityOccurrence>{};
  }
  std::vector<records::SignedTransportDestination> list_signed_transport_destinations_for(
      std::string_view id) const override {
    note("destinations", id);
    return id == "s" ? destinations : std::vector<records::SignedTransportDestination>{};
  }
  std::vector<records::Attestation> list_attestations_for(std::string_view id) const override {
    note("attestations", id);
    return id == "s" ? attestations : std::vector<records::Attestation>{};
  }
  std::vector<records::SignedIdentityOccurrenceRevocation>
  list_signed_identity_occurrence_revocations_for(std::string_view id) const override {
    note("revocations", id);
    return id == "s" ? revocations : std::vector<records::SignedIdentityOccurrenceRevocation>{};
  }

 private:
  // Each read calls this first. The entry is stored before the throw, so a failing read is still
  // seen in calls; with failing unset the comparison is false and the read goes on.
  void note(const std::string& read, std::string_view id) const {
    calls.push_back(read + " " + std::string(id));
    if (failing == read) throw FederationError::backend(read + " read failed");
  }
};

// The read word does double duty: it is the start of the expected log entry and the value given to
// failing.
struct KindCase {
  ReplicatedRecordKind kind;
  const char* read;
};
// A new record kind needs a row here and a case in expected_values, or these tests pass without
// covering it.
const std::vector<KindCase> kKinds = {
    {ReplicatedRecordKind::key_record, "key"},
    {ReplicatedRecordKind::identity_occurrence, "occurrences"},
    {ReplicatedRecordKind::transport_destination, "destinations"},
    {ReplicatedRecordKind::attestation, "attestations"},
    {ReplicatedRecordKind::identity_occurrence_revocation, "revocations"},
};

// What each kind's read holds for "s", as the record types write themselves.
std::vector<base::json::Value> expected_values(const RecordsDirectory& dir,
                                               ReplicatedRecordKind kind) {
  std::vector<base::json::Value> out;
  // The values come from the same codecs that write the records, so the tests check which rows are
  // listed and in what order, not the JSON text itself. A kind without a case would leave the list
  // empty.
  switch (kind) {
    case ReplicatedRecordKind::key_record:
      out.push_back(codecs::key_record_value(dir.key));
      break;
    case ReplicatedRecordKind::identity_occurrence:
      for (const auto& r : dir.occurrences) out.push_back(codecs::signed_identity_occurrence_value(r));
      break;
    case ReplicatedRecordKind::transport_destination:
      for (const auto& r : dir.destinations) {
        out.push_back(codecs::signed_transport_destination_value(r));
      }
      break;
    case ReplicatedRecordKind::attestation:
      for (const auto& r : dir.attestations) out.push_back(codecs::attestation_value(r));
      break;
    case ReplicatedRecordKind::identity_occurrence_revocation:
      for (const auto& r : dir.revocations) {
        out.push_back(codecs::signed_identity_occurrence_revocation_value(r));
      }
      break;
  }
  return out;
}

TEST(SignedRecords, EachKindListsWhatItsOneReadReturnsInTheReadsOrder) {
  for (const KindCase& c : kKinds) {
    SCOPED_TRACE(c.read);
    // A fresh directory for each kind keeps the log to that kind's single read.
    RecordsDirectory dir;
    const std::vector<records::SignedReplicatedRecord> listed = dir.list_signed_records(c.kind, "s");
    // The directory holds rows for "s" under all five kinds, so a wrong or additional read would
    // return data and show up here.
    EXPECT_THAT(dir.calls, ElementsAre(std::string(c.read) + " s"));
    std::vector<base::json::Value> values;
    for (const auto& record : listed) {
      EXPECT_EQ(record.kind, c.kind);
      values.push_back(record.canonical_json);
    }
    EXPECT_EQ(values, expected_values(dir, c.kind));
    // Guards the comparison above, which two empty lists would also satisfy: one key record, or
    // the two rows z and a for the other kinds.
    EXPECT_EQ(values.size(), c.kind == ReplicatedRecordKind::key_record ? 1u : 2u);
  }
}

TEST(SignedRecords, ASubjectWithoutRecordsListsNothing) {
  for (const KindCase& c : kKinds) {
    SCOPED_TRACE(c.read);
    RecordsDirectory dir;
    EXPECT_THAT(dir.list_signed_records(c.kind, "unknown"), IsEmpty());
    // The read is still made, with the subject passed on as given; the empty answer comes from the
    // store and not from a check beforehand.
    EXPECT_THAT(dir.calls, ElementsAre(std::string(c.read) + " unknown"));
  }
}

TEST(SignedRecords, AFailingReadEndsTheCallWithItsErrorAndNoOtherReadIsTried) {
  for (const KindCase& c : kKinds) {
    SCOPED_TRACE(c.read);
    RecordsDirectory dir;
    dir.failing = c.read;
    try {
      (void)dir.list_signed_records(c.kind, "s");
      // Unlike FAIL, this does not leave the test, so the log is still checked and the remaining
      // kinds still run.
      ADD_FAILURE() << "answered";
    } catch (const FederationError& error) {
      EXPECT_EQ(error.kind_token(), "federation_backend");
      // The whole text is compared, so a prefix or context added on the way out would fail: for
      // the first kind it is "backend: key read failed".
      EXPECT_STREQ(error.what(), ("backend: " + std::string(c.read) + " read failed").c_str());
    }
    // A single entry shows that the failed read is neither repeated nor replaced by another one.
    EXPECT_THAT(dir.calls, ElementsAre(std::string(c.read) + " s"));
  }
}

}  // namespace
}  // namespace fenra::federation
