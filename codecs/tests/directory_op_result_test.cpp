/*
 * Checks the codec for DirectoryOpResult, a tagged union whose JSON form is a bare name or an
 * object with one member named after the variant. The first and last tests read a text and expect
 * the writer to return the same bytes. The others compare with values built in C++, accept
 * alternative spellings of the same value, and pin the refusal messages. Shared record texts are
 * joined into larger inputs by string concatenation, so their member order and their commas and
 * braces matter.
 */
#include "fenra/codecs/directory_op_result.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fenra/base/json/reader.hpp"
#include "fenra/codecs/key_record.hpp"

namespace fenra::codecs {
namespace {

namespace json = base::json;
namespace r = directory_result;

// Returns an empty string when nothing is thrown, so a comparison with a real message fails if the
// input was accepted. Just json::ParseError is caught; another exception type escapes and fails
// the test by itself. The messages compared here have no line or column.
template <typename Fn>
std::string error_of(Fn&& fn) {
  try {
    fn();
  } catch (const json::ParseError& e) {
    return e.message();
  }
  return "";
}

// Embedded in several round-trip cases, so its members must stay in the order the key record
// writer uses. Reordering them would still read correctly but break the byte comparison.
const std::string kKeyRecord =
    R"({"key_id":"A1","pubkey_ed25519_base64":"ed","algorithm":"hybrid","identity_type":"node",)"
    R"("identity_ref":"A1","valid_from":"2026-06-23T03:16:34Z","registration_envelope":{},)"
    R"("original_content_hash":"ab","scrub_signature_classical":"sig","scrub_key_id":"A1",)"
    R"("scrub_timestamp":"2026-06-23T03:16:34Z","persist_row_hash":"h","roles":[]})";

// Used both alone and nested in a trusted grant. The null members are part of the written form:
// the writer keeps them instead of leaving them out.
const std::string kVerdict =
    R"({"edge_exists":true,"root_self_declares":true,"charter_has_recovery":false,)"
    R"("last_drill_at":null,"drill_freshness":"Red","halt_latched":null,"valid":true,)"
    R"("root_kind":"Family","holders_hardware":[],"holders_hardware_attested":false})";

TEST(DirectoryOpResultCodec, WrittenFormsRoundTrip) {
  // Each text must already be in the writer's form: its member order, no blanks, UTC times. Null
  // and empty payloads stay distinct, as `null` and `[]` do for OptionalBytes.
  // 18446744073709551615 is the largest u64 and would be rounded if it passed through a double;
  // 4294967295 is the largest u32. The words inside a payload follow their own type's spelling, so
  // `AlreadyHeld` and `inserted` both occur.
  const std::string cases[] = {
      R"("Unit")",
      R"({"Err":""})",
      R"({"Err":"backend: \"disk\" full"})",
      R"({"AttestationOutcome":"AlreadyHeld"})",
      R"({"PublicKey":null})",
      R"({"PublicKey":)" + kKeyRecord + "}",
      R"({"KeyRecords":[]})",
      R"({"KeyRecords":[)" + kKeyRecord + "," + kKeyRecord + "]}",
      R"({"PeerMetadata":null})",
      R"({"U64":18446744073709551615})",
      R"({"U64":0})",
      R"({"Reachability":"SignerUnreached"})",
      R"({"HybridVerify":{"Ok":"HybridVerified"}})",
      R"({"HybridVerify":{"Err":"bad"}})",
      R"({"ReplicatedKeyOutcome":{"refused":{"reason":"pubkey_swap"}}})",
      R"({"ReplicatedKeyOutcome":"inserted"})",
      R"({"SignedReplicatedRecords":[{"kind":"attestation","canonical_json":{"a":1}}]})",
      R"({"TransportDestinationApplyOutcome":"unchanged"})",
      R"({"AnnouncedPeers":[]})",
      R"({"ConsentPeers":["p1","p2"]})",
      R"({"SignedKeyRecords":[{"record":)" + kKeyRecord +
          R"(,"admitted_at":"2026-06-24T00:00:00.001Z"}]})",
      R"({"OptionalBytes":[0,255]})",
      R"({"OptionalBytes":[]})",
      R"({"OptionalBytes":null})",
      R"({"TransitEligibility":{"eligible":false,"valid_until":null,"via_root":null}})",
      R"({"AccordEvidenceAdmitted":{"proposal_digest":"d","yes":1,"threshold":1,)"
      R"("roster_size":1,"effect":{"kind":"duplicate"},"withdrawals_projected":[]}})",
      R"({"AccordEvidenceRefused":{"proposal_digest":"d","reason":"below threshold"}})",
      R"({"AccordEvidenceCarrierRefused":{"proposal_digest":"d","participations":4,)"
      R"("roster_seats":3,"reason":"more participations than seats"}})",
      R"({"WireHashes":["h1"]})",
      R"({"Bool":true})",
      R"({"KnownWireHashes":[{"kind":"k","content_hash":"h",)"
      R"("last_advertised_at":"2026-01-01T00:00:00Z","advertised_by":null}]})",
      R"({"KnownHashEviction":{"evicted":1,"remaining":2,"over_bound_by":0}})",
      R"({"ReplicatedAttestationOutcome":"deduplicated"})",
      R"({"ReplicatedCommunityOutcome":{"refused":{"reason":"conflicting_record"}}})",
      R"({"WithdrawsAdmissionDepth":0})",
      R"({"WithdrawsAdmissionDepth":null})",
      R"({"WithdrawsAdmissionDepth":4294967295})",
      R"({"LineageCosignOutcome":{"outcome":"refused","reason":"skew"}})",
      R"({"FountainHeld":[]})",
      R"({"FountainHeld":[{"content_id":"c","corpus_kind":"k","pqc_key_id":"p",)"
      R"("original_content_length":100,"n_source":4,"k_repair":2,"min_viable_symbols":4,)"
      R"("symbol_size":32,"held_symbols":3,"content_bytes":96,"recoverable":false,)"
      R"("admitted_at":""}]})",
      R"({"DelegationGraph":{"root_key":"r","max_depth":5,"edges":[{"from_key":"r",)"
      R"("to_key":"k","scope":"s","granted_at":"2026-01-01T00:00:00Z","evidence_refs":["a"],)"
      R"("withdrawn_by":{"key_id":"r","withdrawn_at":"2026-01-02T00:00:00Z",)"
      R"("kind":"withdraws"},"depth":1}],"depth_outcome":"within_cap"}})",
      "{\"TrustRootVerdict\":" + kVerdict + "}",
      R"({"TrustedGrant":null})",
      R"({"TrustedGrant":{"root_key_id":"r","grant_attestation_id":"g","verdict":)" + kVerdict +
          R"(,"conferral_plane":"AccordCoScrub"}})",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    // Equal bytes after a round trip do not show which C++ value was held in between; the next
    // test compares values directly.
    DirectoryOpResult result = read_directory_op_result(text);
    EXPECT_EQ(write_directory_op_result(result), text);
  }
}

TEST(DirectoryOpResultCodec, ValuesAndTheirWrittenBytes) {
  // A variant without payload is written as its bare name, not as an object with a null.
  EXPECT_EQ(write_directory_op_result(r::Unit{}), "\"Unit\"");
  EXPECT_EQ(write_directory_op_result(r::OptionalBytes{std::vector<std::uint8_t>{0, 255}}),
            R"({"OptionalBytes":[0,255]})");
  EXPECT_EQ(write_directory_op_result(r::WithdrawsAdmissionDepth{0u}),
            R"({"WithdrawsAdmissionDepth":0})");
  EXPECT_EQ(write_directory_op_result(r::AccordEvidenceCarrierRefused{"d", 4, 3, "r"}),
            R"({"AccordEvidenceCarrierRefused":{"proposal_digest":"d","participations":4,)"
            R"("roster_seats":3,"reason":"r"}})");
  // An empty array gives a present but empty vector and null gives nullopt. Merging the two would
  // lose the difference between no bytes stored and nothing found, which the written forms `[]`
  // and `null` preserve.
  EXPECT_EQ(read_directory_op_result(R"({"OptionalBytes":[]})"),
            DirectoryOpResult(r::OptionalBytes{std::vector<std::uint8_t>{}}));
  EXPECT_EQ(read_directory_op_result(R"({"OptionalBytes":null})"),
            DirectoryOpResult(r::OptionalBytes{std::nullopt}));

  // Other accepted inputs.
  EXPECT_EQ(read_directory_op_result(R"( {"Unit" : null} )"), DirectoryOpResult(r::Unit{}));
  // Members of a struct variant are matched by name, so reversed order and an unknown member do
  // not change the result. In the array form below, position decides instead: the first element is
  // the digest and the second the reason.
  EXPECT_EQ(
      read_directory_op_result(R"({"AccordEvidenceCarrierRefused":{"reason":"r","roster_seats":3,)"
                               R"("participations":4,"proposal_digest":"d","extra":[1]}})"),
      DirectoryOpResult(r::AccordEvidenceCarrierRefused{"d", 4, 3, "r"}));
  EXPECT_EQ(read_directory_op_result(R"({"AccordEvidenceRefused":["d","why"]})"),
            DirectoryOpResult(r::AccordEvidenceRefused{"d", "why"}));
  // Kept in a named variable because `rows` below is a reference into it. The time 02:00 at +02:00
  // must come out as 00:00Z, and the record follows its timestamp here, opposite to the written
  // order.
  const auto served = read_directory_op_result(R"({"SignedKeyRecords":[{"admitted_at":)"
                                               R"("2026-06-24T02:00:00+02:00","record":)" +
                                               kKeyRecord + "}]}");
  const auto& rows = std::get<r::SignedKeyRecords>(served).value;
  ASSERT_EQ(rows.size(), 1u);
  // The nested record must equal what the key record reader makes of the same text on its own, so
  // both entry points have to agree.
  EXPECT_EQ(rows[0].record, read_key_record_text(kKeyRecord));
  EXPECT_EQ(base::format_rfc3339(rows[0].admitted_at), "2026-06-24T00:00:00Z");

  // The trust answers from their other accepted forms.
  EXPECT_EQ(read_directory_op_result(R"({"DelegationGraph":["r",2,[]]})"),
            DirectoryOpResult(r::DelegationGraph{{"r", 2, {}, records::DepthOutcome::within_cap}}));
  // This array has three elements, the conferral plane being the fourth and left out. It then
  // reads as Delegation, which the check below confirms; the object case in the first test names
  // AccordCoScrub explicitly.
  const auto grant = read_directory_op_result(R"({"TrustedGrant":["r","g",)" + kVerdict + "]}");
  const auto& held = std::get<r::TrustedGrant>(grant).value;
  // Stops the test before `held` is dereferenced, since a null payload would read as an empty
  // optional.
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->conferral_plane, records::ConferralPlane::Delegation);
  EXPECT_EQ(held->verdict.root_kind, records::RootKind::Family);
}

TEST(DirectoryOpResultCodec, Refusals) {
  struct Case {
    std::string input;
    std::string error;
  };
  // A bare name is refused when the variant carries a payload, and the message tells a single
  // payload from a struct. Range errors sit one past the limit: 4294967296 for u32 and 256 for u8.
  // KeyRecords refuses null, although PublicKey accepts it, because an empty list is written `[]`.
  // The repeated `reason` is reported before the missing digest. A second member beside the
  // variant name is counted, giving length 2. The byte `\xff` cannot occur in UTF-8, so the string
  // holding it is refused.
  const Case cases[] = {
      {R"("KeyRecords")", "invalid type: unit variant, expected newtype variant"},
      {R"("AccordEvidenceRefused")", "invalid type: unit variant, expected struct variant"},
      {R"({"KeyRecords":[],"Unit":null})", "invalid length 2, expected map with a single key"},
      {R"({"U64":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"U64":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"U64":"1"})", "invalid type: string \"1\", expected u64"},
      {R"({"WithdrawsAdmissionDepth":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"Bool":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"OptionalBytes":[256]})", "invalid value: integer `256`, expected u8"},
      {R"({"KeyRecords":null})", "invalid type: null, expected a sequence"},
      {R"({"AccordEvidenceCarrierRefused":{"proposal_digest":"d","participations":1,)"
       R"("reason":"r"}})",
       "missing field `roster_seats`"},
      {R"({"AccordEvidenceRefused":["d"]})",
       "invalid length 1, expected struct variant DirectoryOpResult::AccordEvidenceRefused with "
       "2 elements"},
      {R"({"AccordEvidenceRefused":{"reason":"a","reason":"b"}})", "duplicate field `reason`"},
      {R"({"SignedKeyRecords":[{"record":)" + kKeyRecord + "}]}", "missing field `admitted_at`"},
      {R"("Unit" "Unit")", "trailing characters"},
      {R"({"Unit":null}})", "trailing characters"},
      {"{\"Err\":\"\xff\"}", "invalid unicode code point"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // Only the text of the refusal is compared, and an accepted input gives an empty string, which
    // matches none of the expected errors.
    EXPECT_EQ(error_of([&] { read_directory_op_result(c.input); }), c.error);
  }

  // An unknown name is answered with every declared name, in declaration order.
  const std::string unknown = error_of([] { read_directory_op_result(R"({"Nope":null})"); });
  // The first 47 characters reach just past the comma after `Err`, which fixes it as the first
  // name listed. The next check fixes two neighbours further along, so the order is sampled
  // instead of repeated in full.
  EXPECT_EQ(unknown.substr(0, 47), "unknown variant `Nope`, expected one of `Err`, ");
  EXPECT_NE(unknown.find("`WithdrawsAdmissionDepth`, `LineageCosignOutcome`"), std::string::npos);
  // Counts the separators between names. The first name follows `one of` without a comma, so 60
  // separators mean 61 names, hence the added one. Declaring or removing a variant changes this
  // total, and the number must change with it.
  std::size_t names = 0;
  for (std::size_t at = unknown.find(", `"); at != std::string::npos;
       at = unknown.find(", `", at + 1))
    ++names;
  EXPECT_EQ(names + 1, 61u);
}

TEST(DirectoryOpResultCodec, RecordListsRoundTrip) {
  // Begins with a comma and ends with the brace that closes a row, so it fits just behind a
  // complete record inside an object still open. For example, `{"family":` plus `family` plus this
  // text makes one whole row.
  const std::string stamp = R"(,"admitted_at":"2026-06-24T00:00:00Z"})";
  const std::string destination =
      R"({"occurrence_key_id":"oc","transport_kind":"https","destination":"d",)"
      R"("asserted_at":"2026-01-01T00:00:00Z","binding_provenance":"advisory","epoch":1})";
  const std::string occurrence =
      R"({"identity_key_id":"id","occurrence_key_id":"oc","device_class":"phone",)"
      R"("asserted_at":"2026-01-01T00:00:00Z","persist_row_hash":"h"})";
  // Closes the signed wrapper as well as the signature. It has no leading comma, so the text
  // before it must end in one, as the signed_envelope parts do.
  const std::string sig = R"("signature":{"ed25519_signature_base64":"e"}})";
  // The three signed wrappers carry null, `{}` and `[]` as their signed_envelope. Each must come
  // back as the same kind of JSON value, so the envelope cannot be normalised to an object on the
  // way.
  const std::string signed_occurrence = R"({"identity_occurrence":)" + occurrence +
                                        R"(,"attesting_key_id":"a","signed_envelope":null,)" + sig;
  const std::string signed_destination = R"({"transport_destination":)" + destination +
                                         R"(,"attesting_key_id":"a","signed_envelope":{},)" + sig;
  const std::string revocation =
      R"({"identity_key_id":"id","occurrence_key_id":"oc","revoked_at":"2026-01-02T00:00:00Z",)"
      R"("effective_at":"2026-01-02T00:00:00Z","persist_row_hash":"h"})";
  const std::string signed_revocation = R"({"identity_occurrence_revocation":)" + revocation +
                                        R"(,"attesting_key_id":"a","signed_envelope":[],)" + sig;
  const std::string proof =
      R"({"location_proof":{"subject_key_id":"s","cell_id":"c","cell_resolution":4,)"
      R"("asserted_at":"2026-01-01T00:00:00Z","persist_row_hash":"h"},"authority_key_id":"a",)"
      R"("scrub_signature_classical":"c"})";
  // The Family case below cuts the inner record out of this text. `{"family":` is 10 characters
  // long, so the inner object starts at index 10 and ends before the comma in front of
  // authority_key_id; that index less 10 is its length. Renaming the first member or moving
  // authority_key_id would break the cut.
  const std::string family =
      R"({"family":{"family_key_id":"f","family_name":"F","members":[],)"
      R"("founded_at":"2026-01-01T00:00:00Z","consensus_protocol":"q",)"
      R"("consensus_protocol_entrenched":false,"persist_row_hash":"h"},"authority_key_id":"",)"
      R"("scrub_signature_classical":""})";
  // Keeps a fraction of `.250`, so the writer must retain milliseconds and their trailing zero
  // here too.
  const std::string evidence =
      R"({"proposal":{"family_key_id":"f","action":"fire","nonce":"n","window_until":"w",)"
      R"("prior_family_digest":"d","payload_sha256":"p"},"participations":[],)"
      R"("evidence_at":"2026-05-01T12:00:03.250Z"})";
  // Rows of the lists that carry an admission time nest twice: a member such as `occurrence` or
  // `listing` holds the signed record, and `admitted_at` follows beside it. The plain lists hold
  // the signed record directly. Where the record is written out in place, its literal closes the
  // record and `stamp` closes the row. Empty lists and nulls check just the variant name and the
  // empty payload.
  const std::string cases[] = {
      R"({"TransportDestinations":[)" + destination + "]}",
      R"({"IdentityOccurrence":null})",
      R"({"IdentityOccurrence":)" + occurrence + "}",
      R"({"SignedIdentityOccurrences":[)" + signed_occurrence + "]}",
      R"({"SignedTransportDestinations":[)" + signed_destination + "]}",
      R"({"EncryptionKeys":null})",
      R"({"EncryptionKeys":{"x25519_base64":"x","ml_kem_768_base64":"m"}})",
      R"({"IdentityOccurrenceRevocations":[)" + revocation + "]}",
      R"({"SignedFamilies":[{"family":)" + family + stamp + "]}",
      R"({"SignedCommunities":[]})",
      R"({"Family":null})",
      R"({"Family":)" + family.substr(10, family.find(R"(,"authority_key_id")") - 10) + "}",
      R"({"Community":null})",
      R"({"SignedLocationProofs":[{"proof":)" + proof + stamp + "]}",
      R"({"SignedIdentityOccurrencesSince":[{"occurrence":)" + signed_occurrence + stamp + "]}",
      R"({"SignedTransportDestinationsSince":[{"destination":)" + signed_destination + stamp + "]}",
      R"({"Attestations":[]})",
      R"({"SignedIdentityOccurrenceRevocationsSince":[{"revocation":)" + signed_revocation + stamp +
          "]}",
      R"({"Revocations":[]})",
      R"({"SignedRevocations":[]})",
      R"({"AccordQuorumEvidence":[)" + evidence + "]}",
      R"({"SharedLease":null})",
      R"({"SharedLease":{"instance_name":"rns","owner_pid":1,"owner_hostname":"h",)"
      R"("acquired_at":"2026-01-01T00:00:00Z","last_heartbeat_at":"2026-01-01T00:00:00Z",)"
      R"("lease_version":1}})",
      R"({"Organizations":[{"organization":{"attestation_id":"a","org_id":"o","name":"n",)"
      R"("org_type":"t","status":"s","asserted_at":"2026-01-01T00:00:00Z","attesting_key_id":"k",)"
      R"("signed_envelope":{},"ed25519_signature_base64":"e","persist_row_hash":""})" +
          stamp + "]}",
      R"({"OrgMemberships":[{"org_membership":{"attestation_id":"a","user_id":"u","org_id":"o",)"
      R"("role":"viewer","status":"active","asserted_at":"2026-01-01T00:00:00Z",)"
      R"("attesting_key_id":"k","signed_envelope":{},"ed25519_signature_base64":"e",)"
      R"("persist_row_hash":""})" +
          stamp + "]}",
      R"({"SignedFamilyMembershipWidenings":[{"widening":{"family_membership_widening":)"
      R"({"family_key_id":"f","member_key_id":"m","joined_at":"2026-01-01T00:00:00Z",)"
      R"("effective_at":"2026-01-01T00:00:00Z","persist_row_hash":"h"},"authority_key_id":"a",)"
      R"("scrub_signature_classical":"c"})" +
          stamp + "]}",
      R"({"SignedCommunityMembershipListings":[{"listing":{"community_membership_listing":)"
      R"({"community_key_id":"c","member_key_id":"m","effective_at":"2026-01-01T00:00:00Z",)"
      R"("listed":"public","persist_row_hash":"h"},"authority_key_id":"m",)"
      R"("scrub_signature_classical":"c"})" +
          stamp + "]}",
      R"({"SignedFamilyMembershipRevocations":[]})",
      R"({"SignedCommunityMembershipRevocations":[]})",
      R"({"SignedCommunityMembershipWidenings":[]})",
      R"({"Scores":{"items":[],"next_cursor":null}})",
      R"({"ComposedVerdict":{"band":"Refuted","contributor_count":0,"open_contradictions":0,)"
      R"("policy_applied":"vr-4.4.2-signed-mean"}})",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    DirectoryOpResult result = read_directory_op_result(text);
    // The member name chosen by the writer is compared too, so a result held as the wrong one of
    // two similar variants would show up here.
    EXPECT_EQ(write_directory_op_result(result), text);
  }
  // The by-subject answers and the feed answers are different variants of the same records.
  EXPECT_TRUE(std::holds_alternative<r::SignedIdentityOccurrences>(
      read_directory_op_result(R"({"SignedIdentityOccurrences":[]})")));
  EXPECT_TRUE(std::holds_alternative<r::SignedIdentityOccurrencesSince>(
      read_directory_op_result(R"({"SignedIdentityOccurrencesSince":[]})")));
  // A signed occurrence placed directly in the feed lacks the row around it. Its own members are
  // unknown to the row and are skipped, so the refusal comes at the end and names the missing
  // `occurrence`. The by-subject variant accepts that same text, as the cases above show.
  EXPECT_EQ(error_of([&] {
              read_directory_op_result(R"({"SignedIdentityOccurrencesSince":[)" +
                                       signed_occurrence + "]}");
            }),
            "missing field `occurrence`");
}

}  // namespace
}  // namespace fenra::codecs
