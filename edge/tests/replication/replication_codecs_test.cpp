// The wire bytes of every replicated record kind, and the reading rules' refusals.
//
// Each row of the byte table reads a document written the way a peer might send it (members in
// another order, spaces, nulls for absent optional members, members this node does not know,
// array and wrapper forms) and must write exactly the bytes given, which were set down by hand
// from the record layouts; the digest of those bytes is the row's content hash.

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>

#include "fenra/base/json/reader.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/edge/replication/bridge_codecs.hpp"

namespace fenra::edge::replication {
namespace {

// One row gives a kind, a document to read and the exact bytes that must come out. The input may
// be spelled loosely, but wire may not: it is compared byte for byte, hashed, and also fed back to
// the reader.
struct ByteCase {
  // Handed to the reader because the text alone does not settle the kind: a key_grant document
  // also reads as a plain attestation.
  EnvelopeKind kind;
  std::string input;
  // Must be the one written form, with members in the record's fixed order and no spaces. A
  // changed byte here is a changed content hash for that record.
  std::string wire;
};

// Rows may stand in an order other than the enum's, but the family row must stay at index 3, where
// a later test picks it. The rows fix the writing rules. Keys inside free-form envelopes are
// sorted while number spellings stay: {"b":1.50,"a":1e3} becomes {"a":1e3,"b":1.50}. Instants move
// to UTC, so 03:04:05+01:00 becomes 02:04:05Z, and a fraction takes 3, 6 or 9 digits: .5 becomes
// .500, .25 becomes .250, and .000001 stays. Positional forms come out as named members, such as
// ["X","K"] for encryption_pubkeys.
const ByteCase kByteTable[] = {
    {EnvelopeKind::key,
     R"({"record":{"key_id":"k1","pubkey_ed25519_base64":"AAA=","pubkey_ml_dsa_65_base64":null,)"
     R"("algorithm":"ed25519","identity_type":"node","identity_ref":"n1",)"
     R"("valid_from":"2026-01-02T03:04:05+01:00","valid_until":null,)"
     R"("registration_envelope":{"b":1.50,"a":1e3},"original_content_hash":"och",)"
     R"("scrub_signature_classical":"sc","scrub_key_id":"sk",)"
     R"("scrub_timestamp":"2026-01-02T03:04:05.500Z","persist_row_hash":"prh","roles":[],)"
     R"("unknown":[1,{"x":null}]}})",
     R"({"record":{"key_id":"k1","pubkey_ed25519_base64":"AAA=","algorithm":"ed25519",)"
     R"("identity_type":"node","identity_ref":"n1","valid_from":"2026-01-02T02:04:05Z",)"
     R"("registration_envelope":{"a":1e3,"b":1.50},"original_content_hash":"och",)"
     R"("scrub_signature_classical":"sc","scrub_key_id":"sk",)"
     R"("scrub_timestamp":"2026-01-02T03:04:05.500Z","persist_row_hash":"prh","roles":[]}})"},
    // The wrapper form is read; the bare record is written. Only cohort_scope differs from
    // "federation", so only it is written; a weight of one is 1.0.
    {EnvelopeKind::attestation,
     R"({"attestation":{"tier":"federation","cohort_scope":"family","attestation_id":"a1",)"
     R"("attesting_key_id":"k1","attested_key_id":"k2","attestation_type":"vouch","weight":1,)"
     R"("asserted_at":"2026-03-04T05:06:07.000001Z","attestation_envelope":null,)"
     R"("original_content_hash":"och","scrub_signature_classical":"sc",)"
     R"("scrub_signature_pqc":"sp","scrub_key_id":"k1","scrub_timestamp":"2026-03-04T05:06:07Z",)"
     R"("persist_row_hash":"prh","subject_key_ids":[],"withdraws_admission_rule":3,)"
     R"("additional_scrubs":[{"scrub_key_id":"k3","scrub_signature_classical":"s3",)"
     R"("cosigned_at":"later"}]}})",
     R"({"attestation_id":"a1","attesting_key_id":"k1","attested_key_id":"k2",)"
     R"("attestation_type":"vouch","weight":1.0,"asserted_at":"2026-03-04T05:06:07.000001Z",)"
     R"("attestation_envelope":null,"original_content_hash":"och",)"
     R"("scrub_signature_classical":"sc","scrub_signature_pqc":"sp","scrub_key_id":"k1",)"
     R"("scrub_timestamp":"2026-03-04T05:06:07Z","persist_row_hash":"prh",)"
     R"("withdraws_admission_rule":3,"cohort_scope":"family","additional_scrubs":)"
     R"([{"scrub_key_id":"k3","scrub_signature_classical":"s3","cosigned_at":"later"}]})"},
    // observed_region "us" is left out; escapes: \n kept, \/ and \u00e9 written plainly.
    {EnvelopeKind::revocation,
     R"({"revocation":{"persist_row_hash":"prh","observed_region":"us","revocation_id":"r1",)"
     R"("revoked_key_id":null,"revoked_key_sha256_ed25519_raw":"ab","revoking_key_id":"k1",)"
     R"("reason":"lost\nkey\/\u00e9","revoked_at":"2026-05-06T07:08:09.123456789Z",)"
     R"("effective_at":"2026-05-06T07:08:09Z","revocation_envelope":[true,null,"x"],)"
     R"("original_content_hash":"och","scrub_signature_classical":"sc","scrub_key_id":"k1",)"
     R"("scrub_timestamp":"2026-05-06T07:08:09Z"}})",
     "{\"revocation\":{\"revocation_id\":\"r1\",\"revoked_key_sha256_ed25519_raw\":\"ab\","
     "\"revoking_key_id\":\"k1\",\"reason\":\"lost\\nkey/\xc3\xa9\","
     "\"revoked_at\":\"2026-05-06T07:08:09.123456789Z\",\"effective_at\":\"2026-05-06T07:08:09Z\","
     "\"revocation_envelope\":[true,null,\"x\"],\"original_content_hash\":\"och\","
     "\"scrub_signature_classical\":\"sc\",\"scrub_key_id\":\"k1\","
     "\"scrub_timestamp\":\"2026-05-06T07:08:09Z\",\"persist_row_hash\":\"prh\"}}"},
    // Empty prev_head_digest and cosignatures are left out; entrenched false is written; the
    // absent authority members are written empty; an offset instant is written in UTC.
    {EnvelopeKind::family,
     R"({"cosignatures":[],"family":{"family_key_id":"f1","family_name":"Fam","members":[)"
     R"({"key_id":"k1","joined_at":"2026-01-01T00:00:00.5Z","role":null},)"
     R"({"key_id":"k2","joined_at":"2026-01-01T00:00:00Z","role":"elder"}],)"
     R"("founded_at":"2025-12-31T23:00:00-01:00","consensus_protocol":"2-of-3",)"
     R"("dissolved_at":null,"prev_head_digest":"","persist_row_hash":"prh"},)"
     R"("scrub_signature_pqc":null})",
     R"({"family":{"family_key_id":"f1","family_name":"Fam","members":[)"
     R"({"key_id":"k1","joined_at":"2026-01-01T00:00:00.500Z"},)"
     R"({"key_id":"k2","joined_at":"2026-01-01T00:00:00Z","role":"elder"}],)"
     R"("founded_at":"2026-01-01T00:00:00Z","consensus_protocol":"2-of-3",)"
     R"("consensus_protocol_entrenched":false,"persist_row_hash":"prh"},)"
     R"("authority_key_id":"","scrub_signature_classical":""})"},
    {EnvelopeKind::community,
     R"({"community":{"community_key_id":"c1","community_name":"Com","members":[],)"
     R"("founded_at":"2026-02-03T04:05:06.789Z","consensus_protocol":"majority",)"
     R"("policy_blob":{"z":0,"a":-1.0},"charter_digest":"cd","persist_row_hash":"p2"},)"
     R"("authority_key_id":"k1","scrub_signature_classical":"sc","scrub_signature_pqc":"sp",)"
     R"("supersede_proof":{"prior_persist_row_hash":"p1","change_envelope":{"op":"rename"},)"
     R"("quorum_signatures":[]},"cosignatures":[{"authority_key_id":"k2",)"
     R"("scrub_signature_classical":"s2","scrub_signature_pqc":null}],)"
     R"("lineage":[{"community":{"community_key_id":"c1","community_name":"Old","members":[)"
     R"({"key_id":"k1","joined_at":"2026-02-03T04:05:06Z"}],)"
     R"("founded_at":"2026-02-03T04:05:06Z","consensus_protocol":"majority",)"
     R"("policy_blob":null,"persist_row_hash":"p1"}}]})",
     R"({"community":{"community_key_id":"c1","community_name":"Com","members":[],)"
     R"("founded_at":"2026-02-03T04:05:06.789Z","consensus_protocol":"majority",)"
     R"("policy_blob":{"a":-1.0,"z":0},"charter_digest":"cd","persist_row_hash":"p2"},)"
     R"("authority_key_id":"k1","scrub_signature_classical":"sc","scrub_signature_pqc":"sp",)"
     R"("supersede_proof":{"prior_persist_row_hash":"p1","change_envelope":{"op":"rename"},)"
     R"("quorum_signatures":[]},"cosignatures":[{"authority_key_id":"k2",)"
     R"("scrub_signature_classical":"s2"}],)"
     R"("lineage":[{"community":{"community_key_id":"c1","community_name":"Old","members":[)"
     R"({"key_id":"k1","joined_at":"2026-02-03T04:05:06Z"}],)"
     R"("founded_at":"2026-02-03T04:05:06Z","consensus_protocol":"majority",)"
     R"("persist_row_hash":"p1"},"authority_key_id":"","scrub_signature_classical":""}]})"},
    {EnvelopeKind::organization,
     R"({"organization":{"attestation_id":"o1","org_id":"org","name":"Org","org_type":"ngo",)"
     R"("parent_org_id":null,"partner_id":"p","status":"active",)"
     R"("asserted_at":"2026-04-05T06:07:08Z","attesting_key_id":"k1","signed_envelope":null,)"
     R"("ed25519_signature_base64":"e","withdrawn_at":null}})",
     R"({"attestation_id":"o1","org_id":"org","name":"Org","org_type":"ngo","partner_id":"p",)"
     R"("status":"active","asserted_at":"2026-04-05T06:07:08Z","attesting_key_id":"k1",)"
     R"("signed_envelope":null,"ed25519_signature_base64":"e","persist_row_hash":""})"},
    // The array form holding the ten values that have no default.
    {EnvelopeKind::org_membership,
     R"(["m1","u1","org","viewer","active","2026-04-05T06:07:08.25Z",null,"k1",)"
     R"({"b":[],"a":{}},"e"])",
     R"({"attestation_id":"m1","user_id":"u1","org_id":"org","role":"viewer","status":"active",)"
     R"("asserted_at":"2026-04-05T06:07:08.250Z","attesting_key_id":"k1",)"
     R"("signed_envelope":{"a":{},"b":[]},"ed25519_signature_base64":"e","persist_row_hash":""})"},
    {EnvelopeKind::partner_record,
     R"({"threshold":2,"steward_signatures":[{"member_id":"s1","ed25519_signature_base64":"e1",)"
     R"("mldsa65_signature_base64":null},{"member_id":"s2","ed25519_signature_base64":"e2",)"
     R"("mldsa65_signature_base64":"m2"}],"partner_record":{"attestation_id":"pr1",)"
     R"("license_id":"l1","partner_id":"p1","org_id":"org","license_type":"std",)"
     R"("max_autonomy_tier":"t2","requires_supervisor":false,"deployment_limit":4294967295,)"
     R"("offline_grace_hours":0,"status":"active","revision":18446744073709551615,)"
     R"("issued_at":"2026-01-01T00:00:00Z","expires_at":"2027-01-01T00:00:00Z",)"
     R"("asserted_at":"2026-01-01T00:00:01Z","signed_envelope":"env"}})",
     R"({"partner_record":{"attestation_id":"pr1","license_id":"l1","partner_id":"p1",)"
     R"("org_id":"org","license_type":"std","max_autonomy_tier":"t2",)"
     R"("requires_supervisor":false,"deployment_limit":4294967295,"offline_grace_hours":0,)"
     R"("status":"active","revision":18446744073709551615,"issued_at":"2026-01-01T00:00:00Z",)"
     R"("expires_at":"2027-01-01T00:00:00Z","asserted_at":"2026-01-01T00:00:01Z",)"
     R"("signed_envelope":"env","persist_row_hash":""},"steward_signatures":[)"
     R"({"member_id":"s1","ed25519_signature_base64":"e1"},{"member_id":"s2",)"
     R"("ed25519_signature_base64":"e2","mldsa65_signature_base64":"m2"}],"threshold":2})"},
    // A location proof has no cosignatures: the member is skipped like any unknown one.
    {EnvelopeKind::location_proof,
     R"({"location_proof":{"subject_key_id":"k1","cell_id":"8928308280fffff",)"
     R"("cell_resolution":255,"asserted_at":"2026-06-01T12:00:00Z","valid_until":null,)"
     R"("attestation_evidence":[0,10,255],"persist_row_hash":"prh"},"authority_key_id":"k9",)"
     R"("scrub_signature_classical":"sc","cosignatures":[{"ignored":true}]})",
     R"({"location_proof":{"subject_key_id":"k1","cell_id":"8928308280fffff",)"
     R"("cell_resolution":255,"asserted_at":"2026-06-01T12:00:00Z",)"
     R"("attestation_evidence":[0,10,255],"persist_row_hash":"prh"},"authority_key_id":"k9",)"
     R"("scrub_signature_classical":"sc"})"},
    {EnvelopeKind::identity_occurrence,
     R"({"identity_occurrence":{"identity_key_id":"id1","occurrence_key_id":"oc1",)"
     R"("device_class":"phone","hardware_attestation":null,"asserted_at":"2026-07-01T00:00:00Z",)"
     R"("encryption_pubkeys":["X","K"],"transport_binding":{)"
     R"("reticulum_x25519_pubkey_base64":"rx","reticulum_ed25519_pubkey_base64":"re",)"
     R"("destination_hash_base64":"dh","app_name":"fenra","aspects":[]},)"
     R"("persist_row_hash":"prh"},"attesting_key_id":"id1","signed_envelope":{"n":1},)"
     R"("signature":{"ed25519_signature_base64":"e"}})",
     R"({"identity_occurrence":{"identity_key_id":"id1","occurrence_key_id":"oc1",)"
     R"("device_class":"phone","asserted_at":"2026-07-01T00:00:00Z",)"
     R"("encryption_pubkeys":{"x25519_base64":"X","ml_kem_768_base64":"K"},)"
     R"("transport_binding":{"reticulum_x25519_pubkey_base64":"rx",)"
     R"("reticulum_ed25519_pubkey_base64":"re","destination_hash_base64":"dh",)"
     R"("app_name":"fenra","aspects":[]},"persist_row_hash":"prh"},"attesting_key_id":"id1",)"
     R"("signed_envelope":{"n":1},"signature":{"ed25519_signature_base64":"e"}})"},
    {EnvelopeKind::identity_occurrence_revocation,
     R"({"identity_occurrence_revocation":{"identity_key_id":"id1","occurrence_key_id":"oc1",)"
     R"("revoked_at":"2026-07-02T00:00:00Z","effective_at":"2026-07-02T00:00:00Z",)"
     R"("reason":null,"witness_set":["w1","w2"],"persist_row_hash":"prh"},)"
     R"("attesting_key_id":"id1","signed_envelope":null,)"
     R"("signature":{"ed25519_signature_base64":"e","mldsa65_signature_base64":"m"}})",
     R"({"identity_occurrence_revocation":{"identity_key_id":"id1","occurrence_key_id":"oc1",)"
     R"("revoked_at":"2026-07-02T00:00:00Z","effective_at":"2026-07-02T00:00:00Z",)"
     R"("witness_set":["w1","w2"],"persist_row_hash":"prh"},"attesting_key_id":"id1",)"
     R"("signed_envelope":null,"signature":{"ed25519_signature_base64":"e",)"
     R"("mldsa65_signature_base64":"m"}})"},
    // A destination has no persist_row_hash (skipped); provenance and epoch are always written.
    {EnvelopeKind::transport_destination,
     R"({"transport_destination":{"occurrence_key_id":"oc1","transport_kind":"reticulum",)"
     R"("destination":"00112233445566778899aabbccddeeff","asserted_at":"2026-08-01T00:00:00.001Z",)"
     R"("persist_row_hash":"skipped","transport_ed25519_pubkey_base64":"te",)"
     R"("binding_provenance":{"advisory":null}},"attesting_key_id":"oc1",)"
     R"("signed_envelope":{"epoch":0},"signature":["e"]})",
     R"({"transport_destination":{"occurrence_key_id":"oc1","transport_kind":"reticulum",)"
     R"("destination":"00112233445566778899aabbccddeeff","asserted_at":"2026-08-01T00:00:00.001Z",)"
     R"("transport_ed25519_pubkey_base64":"te","binding_provenance":"advisory","epoch":0},)"
     R"("attesting_key_id":"oc1","signed_envelope":{"epoch":0},)"
     R"("signature":{"ed25519_signature_base64":"e"}})"},
    {EnvelopeKind::accord_quorum_evidence,
     R"({"evidence_at":"2026-09-01T00:00:00Z","participations":[["f1","pd","k1",{"yes":null},)"
     R"("w","s",{"member_id":"k1","ed25519_signature_base64":"e"}]],"proposal":{)"
     R"("family_key_id":"f1","action":"roster_change","nonce":"n","window_until":"w",)"
     R"("prior_family_digest":"d","payload_sha256":"h"}})",
     R"({"proposal":{"family_key_id":"f1","action":"roster_change","nonce":"n",)"
     R"("window_until":"w","prior_family_digest":"d","payload_sha256":"h"},)"
     R"("participations":[{"family_key_id":"f1","proposal_digest":"pd","member_id":"k1",)"
     R"("vote":"yes","window_until":"w","signed_at":"s","signature":{"member_id":"k1",)"
     R"("ed25519_signature_base64":"e"}}],"evidence_at":"2026-09-01T00:00:00Z"})"},
    {EnvelopeKind::key_grant,
     R"({"attestation_id":"g1","attesting_key_id":"k1","attested_key_id":"k2",)"
     R"("attestation_type":"key_grant:community_dek","weight":0.5,)"
     R"("asserted_at":"2026-10-01T00:00:00Z","expires_at":"2026-10-02T00:00:00Z",)"
     R"("attestation_envelope":{"wrapped":"w"},"original_content_hash":"och",)"
     R"("scrub_signature_classical":"sc","scrub_key_id":"k1",)"
     R"("scrub_timestamp":"2026-10-01T00:00:00Z","pqc_completed_at":"2026-10-01T00:00:01Z",)"
     R"("persist_row_hash":"prh","subject_key_ids":["k2"],"cohort_scope":"community",)"
     R"("tier":"community","promoted_at":null,"additional_scrubs":[]})",
     R"({"attestation_id":"g1","attesting_key_id":"k1","attested_key_id":"k2",)"
     R"("attestation_type":"key_grant:community_dek","weight":0.5,)"
     R"("asserted_at":"2026-10-01T00:00:00Z","expires_at":"2026-10-02T00:00:00Z",)"
     R"("attestation_envelope":{"wrapped":"w"},"original_content_hash":"och",)"
     R"("scrub_signature_classical":"sc","scrub_key_id":"k1",)"
     R"("scrub_timestamp":"2026-10-01T00:00:00Z","pqc_completed_at":"2026-10-01T00:00:01Z",)"
     R"("persist_row_hash":"prh","subject_key_ids":["k2"],"cohort_scope":"community",)"
     R"("tier":"community"})"},
    {EnvelopeKind::community_membership_widening,
     R"({"community_membership_widening":{"community_key_id":"c1","member_key_id":"k2",)"
     R"("joined_at":"2026-11-01T00:00:00Z","effective_at":"2026-11-01T00:00:00Z",)"
     R"("role":"member","persist_row_hash":"prh"},"authority_key_id":"k1",)"
     R"("scrub_signature_classical":"sc","scrub_signature_pqc":null,)"
     R"("cosignatures":[["k3","s3"]]})",
     R"({"community_membership_widening":{"community_key_id":"c1","member_key_id":"k2",)"
     R"("joined_at":"2026-11-01T00:00:00Z","effective_at":"2026-11-01T00:00:00Z",)"
     R"("role":"member","persist_row_hash":"prh"},"authority_key_id":"k1",)"
     R"("scrub_signature_classical":"sc","cosignatures":[{"authority_key_id":"k3",)"
     R"("scrub_signature_classical":"s3"}]})"},
    // The array form of the wrapper holding only its body.
    {EnvelopeKind::family_membership_widening,
     R"([{"family_key_id":"f1","member_key_id":"k2","joined_at":"2026-11-02T00:00:00+02:00",)"
     R"("effective_at":"2026-11-02T00:00:00Z","persist_row_hash":"prh"}])",
     R"({"family_membership_widening":{"family_key_id":"f1","member_key_id":"k2",)"
     R"("joined_at":"2026-11-01T22:00:00Z","effective_at":"2026-11-02T00:00:00Z",)"
     R"("persist_row_hash":"prh"},"authority_key_id":"","scrub_signature_classical":""})"},
    // A listing has no cosignatures: skipped.
    {EnvelopeKind::community_membership_listing,
     R"({"community_membership_listing":{"community_key_id":"c1","member_key_id":"k2",)"
     R"("effective_at":"2026-12-01T00:00:00Z","listed":"public","persist_row_hash":"prh"},)"
     R"("authority_key_id":"k2","scrub_signature_classical":"sc","scrub_signature_pqc":"sp",)"
     R"("cosignatures":[]})",
     R"({"community_membership_listing":{"community_key_id":"c1","member_key_id":"k2",)"
     R"("effective_at":"2026-12-01T00:00:00Z","listed":"public","persist_row_hash":"prh"},)"
     R"("authority_key_id":"k2","scrub_signature_classical":"sc","scrub_signature_pqc":"sp"})"},
    {EnvelopeKind::family_membership_revocation,
     R"({"family_membership_revocation":{"family_key_id":"f1","removed_identity_key_id":"k2",)"
     R"("removed_at":"2026-12-02T00:00:00Z","effective_at":"2026-12-03T00:00:00Z",)"
     R"("reason":"left","witness_set":[],"persist_row_hash":"prh"},"authority_key_id":"k1",)"
     R"("scrub_signature_classical":"sc"})",
     R"({"family_membership_revocation":{"family_key_id":"f1","removed_identity_key_id":"k2",)"
     R"("removed_at":"2026-12-02T00:00:00Z","effective_at":"2026-12-03T00:00:00Z",)"
     R"("reason":"left","persist_row_hash":"prh"},"authority_key_id":"k1",)"
     R"("scrub_signature_classical":"sc"})"},
    // Escapes: quote, reverse solidus, U+0001 as \u0001, tab as \t; DEL is written as its byte.
    {EnvelopeKind::community_membership_revocation,
     R"({"community_membership_revocation":{"community_key_id":"c1",)"
     R"("removed_identity_key_id":"k2","removed_at":"2026-12-04T00:00:00Z",)"
     R"("effective_at":"2026-12-04T00:00:00Z","reason":"q\"\\\u0001\t\u007f",)"
     R"("witness_set":["w"],"persist_row_hash":"prh"},"authority_key_id":"k1",)"
     R"("scrub_signature_classical":"sc","cosignatures":[{"authority_key_id":"k2",)"
     R"("scrub_signature_classical":"s2","scrub_signature_pqc":"p2"}]})",
     R"({"community_membership_revocation":{"community_key_id":"c1",)"
     R"("removed_identity_key_id":"k2","removed_at":"2026-12-04T00:00:00Z",)"
     R"("effective_at":"2026-12-04T00:00:00Z","reason":"q\"\\\u0001\t)"
     "\x7f"
     R"(","witness_set":["w"],"persist_row_hash":"prh"},"authority_key_id":"k1",)"
     R"("scrub_signature_classical":"sc","cosignatures":[{"authority_key_id":"k2",)"
     R"("scrub_signature_classical":"s2","scrub_signature_pqc":"p2"}]})"},
};

// Hashes the expected bytes apart from content_hash_of, so the test notices if that function
// digests anything other than the wire form. The cast only views the characters as bytes; the span
// borrows them for the length of the call, and the explicit size keeps any zero byte in the hash.
ContentHash digest(std::string_view bytes) {
  return crypto::sha256(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Each row goes through reading, writing, reading again and hashing, and a last loop checks that
// no kind lacks a row. The first comparison ties the writer to hand-written text; the second
// reading then shows that nothing the record holds was lost in writing. A round trip alone would
// miss a mistake that reader and writer share.
TEST(ReplicatedRecordBytes, EveryKindWritesItsHandWrittenBytes) {
  // Indexed by the enum's numeric value, so it relies on the kinds being numbered from 0 to
  // kEnvelopeKindCount - 1.
  std::vector<bool> covered(kEnvelopeKindCount, false);
  for (const ByteCase& c : kByteTable) {
    // All rows share the same check lines, so the kind's token is added to failure messages to
    // tell which row failed.
    SCOPED_TRACE(std::string(envelope_kind_token(c.kind)));
    // Set before the row is read, so it records that a row exists, not that it passed.
    covered[static_cast<std::size_t>(c.kind)] = true;
    const ReplicatedDocument read = read_wire_document(c.kind, c.input);
    EXPECT_EQ(wire_bytes(read), c.wire);
    // The written bytes read back to the same record and write the same bytes again.
    const ReplicatedDocument again = read_wire_document(c.kind, c.wire);
    // Compares records, not text. Together with the byte check before it, this shows that the
    // loose input and its written form mean the same record, for example with a left-out member
    // and an explicit null reading alike.
    EXPECT_EQ(again, read);
    const std::optional<ContentHashed> hashed = content_hash_of(read);
    // The optional is empty when a record cannot be written, and dereferencing it then would be
    // undefined. ASSERT leaves the whole test at once, so later rows and the coverage loop do not
    // run after this failure.
    ASSERT_TRUE(hashed);
    EXPECT_EQ(hashed->wire_bytes, c.wire);
    // The hash covers exactly the written bytes, not the input as received, so two peers that
    // spell a record differently still agree on its hash.
    EXPECT_EQ(hashed->content_hash, digest(c.wire));
  }
  // A new kind that raises kEnvelopeKindCount fails here until it has a row in kByteTable, and the
  // message names it by its token.
  for (std::size_t n = 0; n < kEnvelopeKindCount; ++n)
    EXPECT_TRUE(covered[n]) << envelope_kind_token(static_cast<EnvelopeKind>(n));
}

// Checks both directions for each kind: number to token and token back to number. The list follows
// the enum's numeric order, so moving an enumerator fails this test even when its token is
// unchanged.
TEST(ReplicatedRecordBytes, KindTokensRoundTripInTheirFixedOrder) {
  const char* expected[] = {"key",
                            "attestation",
                            "revocation",
                            "identity_occurrence",
                            "family",
                            "community",
                            "identity_occurrence_revocation",
                            "family_membership_revocation",
                            "community_membership_revocation",
                            "location_proof",
                            "organization",
                            "org_membership",
                            "partner_record",
                            "transport_destination",
                            "accord_quorum_evidence",
                            "key_grant",
                            "community_membership_widening",
                            "family_membership_widening",
                            "community_membership_listing"};
  // Stops the build when the list and the enum differ in length. Without it, a kind added to the
  // enum alone would make the loop read past the end of the array.
  static_assert(std::size(expected) == kEnvelopeKindCount);
  for (std::size_t n = 0; n < kEnvelopeKindCount; ++n) {
    const auto kind = static_cast<EnvelopeKind>(n);
    EXPECT_EQ(envelope_kind_token(kind), expected[n]);
    EXPECT_EQ(envelope_kind_from_token(expected[n]), kind);
  }
  // Tokens match exactly, with no case folding and no trimming of spaces. An unknown token gives
  // an empty optional instead of an exception.
  EXPECT_EQ(envelope_kind_from_token("Key"), std::nullopt);
  EXPECT_EQ(envelope_kind_from_token("key "), std::nullopt);
}

// A text member that is not UTF-8 cannot be written: the bytes would be no JSON document.
TEST(ReplicatedRecordBytes, TextThatIsNotUtf8IsNotWritten) {
  // Starts from a valid family so that the name changed below is the only thing wrong with it.
  // Index 3 is the family row of kByteTable; a row put in before it would hand this reader another
  // kind's document. std::get takes the family alternative out of the document.
  auto family = std::get<records::SignedFamily>(
      read_wire_document(EnvelopeKind::family, kByteTable[3].input));
  // The byte 0xff cannot occur anywhere in UTF-8. It is set on the record directly, since the
  // refusal under test is the writer's and not the reader's.
  family.family.family_name = "bad\xff";
  // Filled beforehand so that a partial write would show: after the throw the caller's string must
  // be as it was, with neither half a document added nor the old text cleared.
  std::string out = "kept";
  EXPECT_THROW(write_wire_bytes(ReplicatedDocument(family), out), WireWriteError);
  EXPECT_EQ(out, "kept");
  // The same failure reaches callers of content_hash_of as an empty optional, not as
  // WireWriteError, so they have to test the result before using it.
  EXPECT_EQ(content_hash_of(family), std::nullopt);
}

// One document that must be refused, with the full message expected. The messages carry line and
// column, so editing an input, even by one space, can mean recounting the column in its text.
struct Refusal {
  // Used only for the trace that tells the cases apart in a failure report.
  const char* name;
  EnvelopeKind kind;
  std::string input;
  std::string text;
};

// A valid family body without its wrapper, holding the members that have no default. It is 137
// characters long, and several columns below are counted from that: the prefix {"family": takes
// 10, so the body ends at column 147. A longer or shorter body shifts them all.
std::string family_body() {
  return R"({"family_key_id":"f1","family_name":"F","members":[],)"
         R"("founded_at":"2026-01-01T00:00:00Z","consensus_protocol":"p","persist_row_hash":"h"})";
}

// Builds a chain of communities, each holding the next as the single entry of its lineage. A depth
// of 0 gives one record with no lineage, and depth d gives d + 1 records. The body is 142
// characters and each wrapping puts 167 in front of the next record, which the column of the
// nesting refusal depends on.
std::string nested_lineage(int depth) {
  const std::string body =
      R"({"community_key_id":"c","community_name":"C","members":[],)"
      R"("founded_at":"2026-01-01T00:00:00Z","consensus_protocol":"p","persist_row_hash":"h"})";
  std::string out = R"({"community":)" + body + "}";
  // Wraps from the inside out: the text so far becomes the lineage of a new outer record, so each
  // pass adds one object and one array around it.
  for (int i = 0; i < depth; ++i) out = R"({"community":)" + body + R"(,"lineage":[)" + out + "]}";
  return out;
}

// Covers refusals by syntax, by shape and by nesting depth. The position is where the reader
// stopped, which differs by rule: a missing member is reported at the closing brace of its object,
// since only there is it known to be absent, while a duplicate is reported at the end of the
// repeated name.
TEST(ReplicatedRecordReading, RefusalsCarryTheRulesTexts) {
  // Worked columns: after a body ending at 147, the text ,"family" is 9 characters, so the
  // duplicate is at 156; for the trailing value, a brace and a space put the second { at 150. The
  // over-long array has 14 values where org_membership takes 13, and column 76 is the fourteenth.
  // In the nesting case 63 records of 167 characters come first, 10521 in all, and the next
  // record's body opens 14 further on, at 10535.
  const Refusal cases[] = {
      {"trailing value", EnvelopeKind::family, R"({"family":)" + family_body() + "} {}",
       "trailing characters at line 1 column 150"},
      {"duplicate member", EnvelopeKind::family,
       R"({"family":)" + family_body() + R"(,"family":1})",
       "duplicate field `family` at line 1 column 156"},
      {"missing body", EnvelopeKind::family, R"({"authority_key_id":"k"})",
       "missing field `family` at line 1 column 24"},
      {"missing inner member", EnvelopeKind::revocation, R"({"revocation":{"revocation_id":"r"}})",
       "missing field `revoked_key_sha256_ed25519_raw` at line 1 column 35"},
      {"wrong type", EnvelopeKind::family, R"({"family":"x"})",
       "invalid type: string \"x\", expected struct Family at line 1 column 13"},
      {"null list", EnvelopeKind::family,
       R"({"family":)" + family_body() + R"(,"cosignatures":null})",
       "invalid type: null, expected a sequence at line 1 column 167"},
      {"empty array form", EnvelopeKind::family_membership_widening, "[]",
       "invalid length 0, expected struct SignedFamilyMembershipWidening with 5 elements at line 1 "
       "column 2"},
      {"over-long array form", EnvelopeKind::org_membership,
       R"(["m","u","o","r","s","2026-01-01T00:00:00Z",null,"k",null,"e",null,null,"",0])",
       "trailing characters at line 1 column 76"},
      {"date-time not a string", EnvelopeKind::family,
       R"({"family":{"family_key_id":"f","family_name":"F","members":[],"founded_at":5}})",
       "invalid type: integer `5`, expected an RFC 3339 formatted date and time string at line 1 "
       "column 76"},
      {"nesting past the limit", EnvelopeKind::community, nested_lineage(64),
       "recursion limit exceeded at line 1 column 10535"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      (void)read_wire_document(c.kind, c.input);
      // Non-fatal, so the remaining cases still run after one document is wrongly accepted. An
      // exception other than ParseError is not caught here and ends the test as a failure.
      ADD_FAILURE() << "read";
    } catch (const base::json::ParseError& error) {
      // The whole message is compared, position included, so a change of wording in the reader
      // shows up here as well as a change of rule.
      EXPECT_EQ(std::string(error.what()), c.text);
    }
  }
}

// 62 is the deepest chain that reads. Its wrappings open 124 levels, and the innermost record, its
// body and the empty members array bring that to 127. With 63 the innermost body would be level
// 128, the one refused in the nesting case above. Adding a nested member to the record would
// therefore lower the depth that fits.
TEST(ReplicatedRecordReading, LineageWithinTheNestingLimitReads) {
  // Each level spends two of the 128: the record's object and its lineage array.
  const auto community = std::get<records::SignedCommunity>(
      read_wire_document(EnvelopeKind::community, nested_lineage(62)));
  std::size_t depth = 0;
  // Follows the first lineage entry until a record has none, counting steps and not records. The
  // pointer moves inside community, which is a local value and outlives the loop.
  for (const records::SignedCommunity* c = &community; !c->lineage.empty(); c = &c->lineage[0])
    ++depth;
  EXPECT_EQ(depth, 62u);
}

// The key_grant kind shares the attestation's layout but also limits attestation_type. Changing
// only that value in a good document shows that the refusal comes from this rule and not from the
// shape.
TEST(ReplicatedRecordReading, KeyGrantMustNameAKeyGrant) {
  std::string input;
  // Finds the row by its kind, so this test does not depend on the row's place in the table.
  for (const ByteCase& c : kByteTable)
    if (c.kind == EnvelopeKind::key_grant) input = c.input;
  // 23 is the length of key_grant:community_dek, so exactly the value is replaced and its quotes
  // stay. If the row's text changed and the search found nothing, replace would throw and the test
  // would fail rather than go on with an unchanged input.
  input.replace(input.find("key_grant:community_dek"), 23, "vouch");
  // The refusal expected is WireReadError, where the syntax and shape cases expect ParseError: the
  // JSON is well formed and only its meaning does not fit the kind.
  EXPECT_THROW((void)read_wire_document(EnvelopeKind::key_grant, input), WireReadError);
  // The same document is a plain attestation.
  EXPECT_NO_THROW((void)read_wire_document(EnvelopeKind::attestation, input));
}

// Some kinds accept the record either bare or inside a wrapper member. When both readings fail
// there are two possible messages, and this test fixes which one the caller sees.
TEST(ReplicatedRecordReading, BareOrWrappedReportsTheBareRefusal) {
  // Neither the bare record nor the wrapper: the bare reader's text is the one reported.
  try {
    (void)read_wire_document(EnvelopeKind::organization, R"({"organization":{}})");
    ADD_FAILURE() << "read";
  } catch (const base::json::ParseError& error) {
    // Column 19 is the outer closing brace; the inner empty object ends at 18. The bare reader
    // skips organization as an unknown member, reaches the end of the outer object and names the
    // first member it lacks, so the position itself shows which reading was reported.
    EXPECT_EQ(std::string(error.what()), "missing field `attestation_id` at line 1 column 19");
  }
}

}  // namespace
}  // namespace fenra::edge::replication
