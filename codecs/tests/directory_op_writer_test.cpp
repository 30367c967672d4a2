// The directory capsule's request text, byte for byte: framing of the three variant kinds,
// string escapes, integers, timestamps, durations, bytes, positions and the nested values that
// the request writer carries inline (lease, co-signature, attestation filter and cursor).

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "fenra/base/instant.hpp"
#include "fenra/codecs/directory_op.hpp"

namespace fenra::codecs {
namespace {

namespace op = records::directory_op;
using records::DirectoryOp;

// 2025-01-02T03:04:05Z plus `nanos`.
base::Instant at(std::uint32_t nanos = 0) { return base::Instant{1735787045, nanos}; }

// Builds the co-signature for the two PutLineageHeadCosign cases. When the optional members stay
// unset, the expected text leaves them out altogether instead of writing null. When set, the prior
// digest goes between head_asserted_at and signed_at and signature_pqc goes last, so the place in
// the text does not follow the order of the assignments here.
records::LineageHeadCosign cosign(bool with_optionals) {
  records::LineageHeadCosign c;
  c.lineage_key_id = "L";
  c.head_digest_sha256_hex = "aa";
  c.head_asserted_at = "2025-01-02 03:04:05+02:00";  // carried as text, never re-formatted
  c.signed_at = "s";
  c.witness_key_id = "w";
  c.signature_classical = "sig";
  if (with_optionals) {
    c.prior_head_digest_sha256_hex = "bb";
    c.signature_pqc = "pq";
  }
  return c;
}

// Fills the members that a default filter leaves out of the text, so that one case shows where
// each of them is placed. attested_key_id, attesting_key_ids and attestation_type stay unset on
// purpose: the same text then also shows null and [] standing beside real values.
records::AttestationFilter full_filter() {
  records::AttestationFilter f;
  f.attesting_key_id = "a";
  f.attested_key_ids = {"b", "c"};
  // An explicit false has to be written as false; unset gives null, as kEmptyFilter shows.
  f.pqc_completed = false;
  f.dimension_prefixes = {"x."};
  // Half a second needs three fraction digits and is written as .500Z.
  f.valid_at = at(500'000'000);
  // 0.1 has no exact binary form, so the expected text 0.1 holds only if the writer picks the
  // shortest digits that read back to the same double.
  f.confidence_floor = 0.1;
  f.subject_key_id = "s";
  f.dimension_exact = "x.y";
  // The window is written as an array of two timestamps. The first has no fraction at all; the
  // second is 250,000 ns, which three digits cannot hold, so it takes six: .000250Z.
  f.window = std::pair{at(), at(250'000)};
  f.tier = records::TierFilter::Federation;
  f.lifecycle = records::LifecycleFilter::IncludeWithdrawn;
  f.cohort_scope = "c1";
  f.attester_filter = records::attester_filter::Explicit{{"k1", "k2"}};
  return f;
}

// Text of a default-constructed filter, spliced into the ListScores case. Five members are written
// as null and two lists as [] even when nothing is set; the other members that full_filter() sets,
// such as tier or window, do not appear until they have a value.
constexpr const char* kEmptyFilter =
    R"({"attesting_key_id":null,"attested_key_id":null,"attesting_key_ids":[],)"
    R"("attested_key_ids":[],"attestation_type":null,"pqc_completed":null,"cohort_scope":null})";

// Each case pairs a request with its entire text. Framing depends on the request type, not on its
// contents: RebuildSignedWireIndex{} and ListAccordHolders{} are both built from empty braces, yet
// the first becomes a bare string and the second an object holding an empty object.
TEST(DirectoryOpWriter, WritesEachRequestAsTheCapsuleReaderTakesIt) {
  // The negative pid and version show that both are written as signed numbers, and the tab shows
  // that escapes apply inside nested values too. The heartbeat is 7 ns past the second, which
  // takes all nine digits: .000000007Z.
  records::SharedInstanceLease lease{"node", -7, "h\tost", at(), at(7), -1};
  records::AttestationFilter all_attesters;
  // All is a value of its own and is written as "All", while an unset attester_filter is left out.
  // Explicit is written as an object around its key list.
  all_attesters.attester_filter = records::attester_filter::All{};
  // JSON has no infinity, so this value comes out as null. The member is still written because it
  // is set; an unset floor would be missing.
  all_attesters.confidence_floor = std::numeric_limits<double>::infinity();
  all_attesters.lifecycle = records::LifecycleFilter::Live;  // the default: never written
  struct Case {
    DirectoryOp op;
    std::string written;
  };
  // Optional fields directly in a request, such as alias, since, stale_after and row_age, are
  // written as null when unset, unlike those of the co-signature. Bytes become an array of decimal
  // numbers, so 0x00 0xff gives [0,255]. A feed position is a two-element array, but an
  // attestation cursor is an object with named members. The bound 18446744073709551615 is the
  // largest 64-bit unsigned value and would lose its last digits if it passed through a double.
  const Case cases[] = {
      {op::RebuildSignedWireIndex{}, R"("RebuildSignedWireIndex")"},
      {op::ListAccordHolders{}, R"({"ListAccordHolders":{}})"},
      {op::LookupPublicKey{"a\"b"}, R"({"LookupPublicKey":{"key_id":"a\"b"}})"},
      // Escapes: the short forms, \u00xx in lower case for the rest below U+0020, and nothing
      // else: '/', U+007F and non-ASCII pass as they are.
      {op::LookupPublicKey{"\\\b\t\n\f\r\x01\x1f/\x7f\xc3\xa9"},
       "{\"LookupPublicKey\":{\"key_id\":\"\\\\\\b\\t\\n\\f\\r\\u0001\\u001f/\x7f\xc3\xa9\"}}"},
      {op::UpdatePeerAlias{"k", std::nullopt},
       R"({"UpdatePeerAlias":{"key_id":"k","alias":null}})"},
      {op::UpdatePeerTrust{"k", records::PeerTrust::restricted},
       R"({"UpdatePeerTrust":{"key_id":"k","trust":"restricted"}})"},
      {op::ListSignedFamiliesSince{{std::nullopt, 100}},
       R"({"ListSignedFamiliesSince":{"since":null,"limit":100}})"},
      {op::ListSignedFamiliesSince{{records::FeedPosition{at(), "f"}, 1}},
       R"({"ListSignedFamiliesSince":{"since":["2025-01-02T03:04:05Z","f"],"limit":1}})"},
      {op::AcquireSharedInstanceLease{"i", -1, "h", std::nullopt},
       R"({"AcquireSharedInstanceLease":{"instance_name":"i","owner_pid":-1,)"
       R"("owner_hostname":"h","stale_after":null}})"},
      {op::AcquireSharedInstanceLease{"i", 2147483647, "h", records::Duration{90, 500000000}},
       R"({"AcquireSharedInstanceLease":{"instance_name":"i","owner_pid":2147483647,)"
       R"("owner_hostname":"h","stale_after":{"secs":90,"nanos":500000000}}})"},
      {op::HeartbeatSharedInstance{lease},
       R"({"HeartbeatSharedInstance":{"lease":{"instance_name":"node","owner_pid":-7,)"
       R"("owner_hostname":"h\tost","acquired_at":"2025-01-02T03:04:05Z",)"
       R"("last_heartbeat_at":"2025-01-02T03:04:05.000000007Z","lease_version":-1}}})"},
      {op::PutLineageHeadCosign{cosign(false)},
       R"({"PutLineageHeadCosign":{"cosign":{"lineage_key_id":"L","head_digest_sha256_hex":"aa",)"
       R"("head_asserted_at":"2025-01-02 03:04:05+02:00","signed_at":"s","witness_key_id":"w",)"
       R"("signature_classical":"sig"}}})"},
      {op::PutLineageHeadCosign{cosign(true)},
       R"({"PutLineageHeadCosign":{"cosign":{"lineage_key_id":"L","head_digest_sha256_hex":"aa",)"
       R"("head_asserted_at":"2025-01-02 03:04:05+02:00","prior_head_digest_sha256_hex":"bb",)"
       R"("signed_at":"s","witness_key_id":"w","signature_classical":"sig",)"
       R"("signature_pqc":"pq"}}})"},
      {op::VerifyHybridViaDirectory{
           {}, "k", "e", std::nullopt, op::HybridPolicyRequest{}, std::nullopt},
       R"({"VerifyHybridViaDirectory":{"canonical_bytes":[],"signing_key_id":"k",)"
       R"("ed25519_sig_b64":"e","ml_dsa_65_sig_b64":null,"policy":"Strict","row_age":null}})"},
      {op::VerifyHybridViaDirectory{
           {0x00, 0xff}, "k", "e", "m", op::HybridPolicyRequest{}, records::Duration{0, 1}},
       R"({"VerifyHybridViaDirectory":{"canonical_bytes":[0,255],"signing_key_id":"k",)"
       R"("ed25519_sig_b64":"e","ml_dsa_65_sig_b64":"m","policy":"Strict",)"
       R"("row_age":{"secs":0,"nanos":1}}})"},
      {op::ListScores{"c", records::AttestationFilter{}, std::nullopt, -5},
       std::string(R"({"ListScores":{"caller_occurrence_key_id":"c","filter":)") + kEmptyFilter +
           R"(,"cursor":null,"limit":-5}})"},
      {op::ListAttestationLog{std::nullopt, records::AttestationCursor{"v1", at(1'000'000), "att"},
                              3},
       R"({"ListAttestationLog":{"subject_key_id":null,"cursor":{"version":"v1",)"
       R"("last_asserted_at":"2025-01-02T03:04:05.001Z","last_attestation_id":"att"},)"
       R"("limit":3}})"},
      {op::ResolveScores{"", full_filter(), "p", true},
       R"({"ResolveScores":{"caller_occurrence_key_id":"","filter":{"attesting_key_id":"a",)"
       R"("attested_key_id":null,"attesting_key_ids":[],"attested_key_ids":["b","c"],)"
       R"("attestation_type":null,"pqc_completed":false,"dimension_prefixes":["x."],)"
       R"("valid_at":"2025-01-02T03:04:05.500Z","confidence_floor":0.1,"subject_key_id":"s",)"
       R"("dimension_exact":"x.y","window":["2025-01-02T03:04:05Z",)"
       R"("2025-01-02T03:04:05.000250Z"],"tier":"Federation","lifecycle":"IncludeWithdrawn",)"
       R"("cohort_scope":"c1","attester_filter":{"Explicit":["k1","k2"]}},"policy":"p",)"
       R"("trace":true}})"},
      // A non-finite float is null; the default lifecycle is left out.
      {op::ResolveScores{"", all_attesters, "p", false},
       R"({"ResolveScores":{"caller_occurrence_key_id":"","filter":{"attesting_key_id":null,)"
       R"("attested_key_id":null,"attesting_key_ids":[],"attested_key_ids":[],)"
       R"("attestation_type":null,"pqc_completed":null,"confidence_floor":null,)"
       R"("cohort_scope":null,"attester_filter":"All"},"policy":"p","trace":false}})"},
      {op::ListSignedRecords{records::ReplicatedRecordKind::identity_occurrence_revocation, "s"},
       R"({"ListSignedRecords":{"kind":"identity_occurrence_revocation","subject_key_id":"s"}})"},
      {op::EvictFountainContentToTier{"c", "k", records::FountainTier::T5},
       R"({"EvictFountainContentToTier":{"content_id":"c","corpus_kind":"k","tier":"T5"}})"},
      {op::VerifyHybridViaDirectory{{7},
                                    "k",
                                    "e",
                                    std::nullopt,
                                    op::hybrid_policy::SoftFreshness{records::Duration{60, 0}},
                                    std::nullopt},
       R"({"VerifyHybridViaDirectory":{"canonical_bytes":[7],"signing_key_id":"k",)"
       R"("ed25519_sig_b64":"e","ml_dsa_65_sig_b64":null,)"
       R"("policy":{"SoftFreshness":{"window":{"secs":60,"nanos":0}}},"row_age":null}})"},
      {op::EvictKnownWireHashes{at(), 18446744073709551615ull},
       R"({"EvictKnownWireHashes":{"cutoff":"2025-01-02T03:04:05Z",)"
       R"("bound":18446744073709551615}})"},
      {op::TrustDirectionHeldAmong{{}}, R"({"TrustDirectionHeldAmong":{"attestation_ids":[]}})"},
      {op::RecordAnnouncedPeer{"k", "p", std::nullopt, "agent", at(100'000'000)},
       R"({"RecordAnnouncedPeer":{"key_id":"k","pubkey_ed25519_base64":"p",)"
       R"("pubkey_ml_dsa_65_base64":null,"claimed_identity_type":"agent",)"
       R"("last_seen":"2025-01-02T03:04:05.100Z"}})"},
  };
  for (const Case& c : cases) {
    // The cases have no names, so the expected text is what identifies a failing one.
    SCOPED_TRACE(c.written);
    // This overload returns the text. Comparing it whole makes member order and the absence of
    // spaces part of the check.
    EXPECT_EQ(write_directory_op(c.op), c.written);
  }
}

TEST(DirectoryOpWriter, AppendsToTheCallersBuffer) {
  // The buffer starts non-empty because an empty one could not tell appending from overwriting.
  std::string out = "x";
  write_directory_op(op::ListAnnouncedPeers{}, out);
  EXPECT_EQ(out, R"(x"ListAnnouncedPeers")");
}

}  // namespace
}  // namespace fenra::codecs
