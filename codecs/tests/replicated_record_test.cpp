/*
 * Checks how typed rows are turned into a listing of replicated records, each holding a kind and a
 * JSON value. Occurrences, revocations and transport destinations are wrapped together with their
 * signer, signature and envelope, while attestations are listed as they are. The texts helper
 * checks the kind of each listed record and turns its value into compact text, so most
 * expectations are whole strings with sorted keys.
 */
#include "fenra/codecs/replicated_record.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/attestation.hpp"

namespace fenra::codecs {
namespace {

using base::json::write_compact;
using records::ReplicatedRecordKind;

// Checks the flag on each row and returns the rows' texts in listing order. It uses EXPECT_EQ
// because the fatal ASSERT macros cannot be used in a function that returns a value.
std::vector<std::string> texts(const std::vector<records::SignedReplicatedRecord>& listing,
                               ReplicatedRecordKind flag) {
  std::vector<std::string> out;
  for (const auto& row : listing) {
    EXPECT_EQ(row.kind, flag);  // copied unchanged
    out.push_back(write_compact(row.canonical_json));
  }
  return out;
}

// A bare occurrence has none of its optional members, not nulls; the envelope is carried as
// stored (its objects in key order), the signature without its absent post-quantum half.
TEST(ReplicatedRecordListing, IdentityOccurrenceWrappers) {
  records::SignedIdentityOccurrence bare;
  // The values are matched to members by position, so a member added to or moved within the struct
  // would shift them. {0, 0} is asserted_at, which is written as the start of 1970.
  bare.identity_occurrence = {"id",         "occ",        "phone",      std::nullopt, {0, 0},
                              std::nullopt, std::nullopt, std::nullopt, "h"};
  bare.attesting_key_id = "signer";
  bare.signed_envelope = base::json::parse(R"({"z":1,"a":[true,null]})");
  bare.signature = {"ed", std::nullopt};

  // The copy fills in what bare leaves out, so the two expected texts differ only in those members
  // and the envelope.
  records::SignedIdentityOccurrence full = bare;
  full.identity_occurrence.valid_until = base::Instant{1, 0};
  full.identity_occurrence.encryption_pubkeys = records::EncryptionPubkeys{"x", "k"};
  // A null envelope is still written, as null, whereas an absent optional member disappears from
  // the text.
  full.signed_envelope = nullptr;
  full.signature.mldsa65_signature_base64 = "ml";

  // Passing both rows in one call also checks that the listing keeps their order.
  const std::vector rows{bare, full};
  EXPECT_EQ(texts(replicated_records(rows, ReplicatedRecordKind::identity_occurrence),
                  ReplicatedRecordKind::identity_occurrence),
            (std::vector<std::string>{
                R"({"attesting_key_id":"signer","identity_occurrence":{"asserted_at":)"
                R"("1970-01-01T00:00:00Z","device_class":"phone","identity_key_id":"id",)"
                R"("occurrence_key_id":"occ","persist_row_hash":"h"},)"
                R"("signature":{"ed25519_signature_base64":"ed"},)"
                R"("signed_envelope":{"a":[true,null],"z":1}})",
                R"({"attesting_key_id":"signer","identity_occurrence":{"asserted_at":)"
                R"("1970-01-01T00:00:00Z","device_class":"phone","encryption_pubkeys":)"
                R"({"ml_kem_768_base64":"k","x25519_base64":"x"},"identity_key_id":"id",)"
                R"("occurrence_key_id":"occ","persist_row_hash":"h",)"
                R"("valid_until":"1970-01-01T00:00:01Z"},)"
                R"("signature":{"ed25519_signature_base64":"ed","mldsa65_signature_base64":"ml"},)"
                R"("signed_envelope":null})"}));
  // The span's type is spelled out because an empty list has no element to tell which kind of row
  // is meant.
  EXPECT_TRUE(replicated_records(std::span<const records::SignedIdentityOccurrence>{},
                                 ReplicatedRecordKind::identity_occurrence)
                  .empty());
}

TEST(ReplicatedRecordListing, RevocationAndDestinationWrappers) {
  records::SignedIdentityOccurrenceRevocation revocation;
  // Neither the nullopt nor the empty braces leave a trace in the expected text. The envelope is
  // never set on this row, and it is written as null.
  revocation.identity_occurrence_revocation = {"id", "occ", {0, 0}, {0, 0}, std::nullopt, {}, "h"};
  revocation.attesting_key_id = "s";
  revocation.signature = {"ed", std::nullopt};
  EXPECT_EQ(texts(replicated_records(std::vector{revocation},
                                     ReplicatedRecordKind::identity_occurrence_revocation),
                  ReplicatedRecordKind::identity_occurrence_revocation),
            (std::vector<std::string>{
                R"({"attesting_key_id":"s","identity_occurrence_revocation":{"effective_at":)"
                R"("1970-01-01T00:00:00Z","identity_key_id":"id","occurrence_key_id":"occ",)"
                R"("persist_row_hash":"h","revoked_at":"1970-01-01T00:00:00Z"},)"
                R"("signature":{"ed25519_signature_base64":"ed"},"signed_envelope":null})"}));

  records::SignedTransportDestination destination;
  // Only some members are set here, by name. asserted_at keeps its default and comes out as the
  // start of 1970.
  destination.transport_destination.occurrence_key_id = "occ";
  destination.transport_destination.transport_kind = "reticulum";
  destination.transport_destination.destination = "00ff";
  destination.transport_destination.binding_provenance = records::BindingProvenance::advisory;
  destination.transport_destination.epoch = 7;
  destination.attesting_key_id = "s";
  destination.signature = {"ed", std::nullopt};
  // The flag is whatever the caller passes, even a kind other than the rows'.
  EXPECT_EQ(texts(replicated_records(std::vector{destination}, ReplicatedRecordKind::key_record),
                  ReplicatedRecordKind::key_record),
            (std::vector<std::string>{
                R"({"attesting_key_id":"s","signature":{"ed25519_signature_base64":"ed"},)"
                R"("signed_envelope":null,"transport_destination":{"asserted_at":)"
                R"("1970-01-01T00:00:00Z","binding_provenance":"advisory","destination":"00ff",)"
                R"("epoch":7,"occurrence_key_id":"occ","transport_kind":"reticulum"}})"}));
}

TEST(ReplicatedRecordListing, AttestationRowsAreNotWrapped) {
  records::Attestation a;
  a.attestation_id = "a1";
  a.attestation_type = "vouches";
  // The two rows differ only in their id and are passed with b2 first, so a listing sorted by id
  // would fail the checks below.
  records::Attestation b = a;
  b.attestation_id = "b2";
  const auto listing = replicated_records(std::vector{b, a}, ReplicatedRecordKind::attestation);
  ASSERT_EQ(listing.size(), 2u);
  EXPECT_EQ(listing[0].canonical_json, attestation_value(b));
  EXPECT_EQ(listing[1].canonical_json, attestation_value(a));
  // find gives a null pointer when the key is absent, which shows that the attestation's members
  // stand at the top level with no wrapper around them.
  EXPECT_EQ(listing[1].canonical_json.find("attestation"), nullptr);
}

}  // namespace
}  // namespace fenra::codecs
