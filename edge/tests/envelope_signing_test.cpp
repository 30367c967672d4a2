/*
 * Checks how an edge envelope becomes signed bytes, from the canonical preimage through the two
 * bound signatures to the size cap on the encoded result. The first tests start from one
 * hand-written wire text and compare with constants computed by independent tools, so a mistake
 * shared by signer and verifier still shows. The build tests go the other way: they make fresh
 * envelopes, decode them with reread_own_envelope and inspect or verify what comes out. The last
 * tests cover the payload signer, which binds its halves in the same way, and the refusal texts.
 * Identities come from fixed seeds, and seed 7 is the one the constants belong to.
 */
#include "fenra/edge/envelope_signing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>

#include "edge_test_support.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/codecs/edge_envelope.hpp"
#include "fenra/crypto/ed25519.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/crypto/mldsa65.hpp"
#include "fenra/edge/error.hpp"
#include "fenra/records/hybrid_verify.hpp"

namespace fenra::edge {
namespace {

namespace json = base::json;
using records::EdgeEnvelope;
using testing::bytes_of;

// The sixteen nonce bytes 0 to 15 as a JSON number array, spliced into both the wire text and the
// preimage so that the two cannot drift apart.
const std::string kNonce = "[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15]";
// The body as a sender wrote it: spaces and its members out of name order.
const std::string kBody = R"({"payload": [1,2], "kind": 7})";
// The expected output of the writer as well as the input of the reader, so member order and the
// lack of blanks outside the body matter. The signature is empty because this envelope has not
// been signed yet.
const std::string kWire = R"({"edge_schema_version":"v2_0_0","signing_key_id":"node-a",)"
                          R"("destination_key_id":"node-b","message_type":"OpaqueEvent",)"
                          R"("sent_at":"2026-01-02T03:04:05.120Z","nonce":)" +
                          kNonce + R"(,"body":)" + kBody + R"(,"signature":""})";
// Members sorted, signatures left out, the body canonicalized.
const std::string kPreimage =
    R"({"body":{"kind":7,"payload":[1,2]},"destination_key_id":"node-b",)"
    R"("edge_schema_version":"v2_0_0","message_type":"OpaqueEvent","nonce":)" +
    kNonce + R"(,"sent_at":"2026-01-02T03:04:05.120Z","signing_key_id":"node-a"})";
// hashlib.sha256(kBody) and nacl.signing.SigningKey(bytes([7]*32)).sign(kPreimage), computed
// with python3 (hashlib, PyNaCl).
const std::string kBodyDigestHex =
    "4ceea26b040a91af8acac748547ad406a8d4b83cb088d4d31cf23eb1796cef46";
// Base64 of 64 raw bytes, hence 88 characters ending in "==". It depends on each byte of
// kPreimage, so changing the fixture means computing this and the ML-DSA-65 digests again.
const std::string kEd25519Signature =
    "UzaQ7jLwOkYg+547xDvrp38RAYZOeZqiud4EFOJVW3I4uB2s141hdGlyaJ7udgEXYUF+4Fwe8we9u0pV7We7Dg==";
const std::string kEd25519PublicKey = "6kpsY+KcUgq+9VB7Ey7F+ZVHdq6+vnuSQh7qaRRG0iw=";
// The deterministic ML-DSA-65 signature (seed bytes([8]*32), empty context) over kPreimage
// followed by the raw kEd25519Signature, and its public key, as @noble/post-quantum makes them:
// the envelope case of tools/vectors/gen_hybrid_signer_vectors.sh, kept as SHA-256 digests.
const std::string kMlDsaSignatureSha256 =
    "f9ba1624a23776ad6fd4ea49d7e878b2aefbe811cde7bbf85267cb614f6faedb";
const std::string kMlDsaPublicKeySha256 =
    "8b5a00a913e7d3366cbd305fce502a041a613c0c7c1eb13de45612c6a12acb8b";

// Parses anew on each call, so a test can change its envelope without touching another's.
EdgeEnvelope fixed_envelope() { return codecs::read_edge_envelope_bytes(kWire); }

// The body is kept as the sender wrote it for the wire and for the digest, blanks and member order
// included, and is canonicalized only inside the preimage. Losing the original text while reading
// would break the first and last checks but leave the preimage intact.
TEST(EnvelopeBytes, WirePreimageAndDigestMatchTheHandWrittenForms) {
  const EdgeEnvelope envelope = fixed_envelope();
  EXPECT_EQ(codecs::write_edge_envelope(envelope), kWire);
  EXPECT_EQ(envelope_signing_preimage(envelope), kPreimage);
  EXPECT_EQ(base::hex_encode(body_digest(envelope)), kBodyDigestHex);
}

// The preimage as the whole envelope's value tree gives it, or the refusal it makes.
std::string tree_preimage_or_refusal(const EdgeEnvelope& envelope) {
  // Declared outside the try blocks because the two stages refuse with different prefixes:
  // building the value tree says "envelope to_value: " and canonicalizing it says "canonicalize:
  // ".
  json::Value value;
  try {
    value = codecs::edge_envelope_value(envelope);
  } catch (const std::exception& e) {
    return EdgeError::config(std::string("envelope to_value: ") + e.what()).what();
  }
  try {
    // Works on the whole envelope as one tree, which makes it the slow but plain reference for
    // envelope_signing_preimage.
    return json::jcs_canonical_bytes_unsigned(value);
  } catch (const json::JcsError& e) {
    return EdgeError::config(std::string("canonicalize: ") + e.what()).what();
  }
}

// Turns a refusal into a string too, so one comparison covers success and failure alike. Only
// EdgeError is caught; another exception type escapes and fails the test.
std::string preimage_or_refusal(const EdgeEnvelope& envelope) {
  try {
    return envelope_signing_preimage(envelope);
  } catch (const EdgeError& e) {
    return e.what();
  }
}

// Both routes must agree on the bytes when the body is valid and on the exact refusal when it is
// not. The reference goes through a full value tree, so a shortcut that treats escapes, numbers,
// duplicate names or errors differently shows up as a mismatch.
TEST(EnvelopeBytes, PreimageFromTheBodyTextIsTheTreePreimage) {
  std::string chunk = R"({"index":4,"bytes":[)";
  // Since 37 is odd, i * 37 % 256 runs through all 256 byte values before it repeats (0, 37, 74,
  // and after 222 comes 3), so the 4096 elements cover numbers of one, two and three digits
  // sixteen times over.
  for (int i = 0; i < 4096; ++i) chunk += (i ? "," : "") + std::to_string(i * 37 % 256);
  chunk += R"(],"blob":"ab12"})";
  // Canonical JSON sorts names by UTF-16 code units, so the emoji, which starts with the unit
  // D83D, comes before U+E000, though UTF-8 byte order would put it after. The later bodies are
  // refusals: 1e400 overflows a double, two texts are cut short or empty, and the last has both an
  // overflow and a missing comma, so the order in which faults are noticed counts too.
  const std::string bodies[] = {
      kBody,
      chunk,
      "[]",
      " null ",
      R"({"\ue000":1,"\ud83d\ude00":{"b":[-0,1e21,1.50],"a":"\u00e9\n"}})",
      R"({"a":1,"a":2,"signature":3})",
      "[1e400]",
      "[1,",
      "",
      R"({"a":1e400 "b":1})",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body.substr(0, 80));
    EdgeEnvelope envelope = fixed_envelope();
    // Set directly rather than through the reader, so that malformed text reaches the preimage
    // code.
    envelope.body = body;
    EXPECT_EQ(preimage_or_refusal(envelope), tree_preimage_or_refusal(envelope));
    // A post-quantum signature must leave the preimage alone, while in_reply_to adds a member that
    // has to land in its sorted place, between edge_schema_version and message_type.
    envelope.signature_pqc = "pqc";
    envelope.in_reply_to.emplace();
    EXPECT_EQ(preimage_or_refusal(envelope), tree_preimage_or_refusal(envelope));
    // A member with no canonical form fails after the body's own refusals, which sort first.
    envelope.signing_key_id = "\xFF";
    // The byte 0xFF can never occur in UTF-8. With a valid body such as [] the refusal must now be
    // about this member; with "[1," it must still be about the body, as "body" sorts before
    // "signing_key_id".
    EXPECT_EQ(preimage_or_refusal(envelope), tree_preimage_or_refusal(envelope));
  }
}

// Ed25519 is deterministic, so the signature can be compared as text with the independently
// computed one. The ML-DSA-65 half is compared by digest, which works only while it is signed
// deterministically too.
TEST(EnvelopeBytes, SignatureIsTheIndependentEd25519OverThePreimageThenBoundMlDsa) {
  const engine::test::Identity identity = engine::test::make_identity("node-a", 7);
  const EdgeEnvelope signed_envelope = sign_envelope(fixed_envelope(), *identity.local);
  EXPECT_EQ(signed_envelope.signature, kEd25519Signature);
  ASSERT_TRUE(signed_envelope.signature_pqc);
  const auto pqc_signature = base::base64_decode(*signed_envelope.signature_pqc);
  // The fixed length of an ML-DSA-65 signature, checked on the decoded bytes.
  EXPECT_EQ(pqc_signature.size(), 3309u);
  EXPECT_EQ(base::hex_encode(crypto::sha256(pqc_signature)), kMlDsaSignatureSha256);
  EXPECT_EQ(base::hex_encode(crypto::sha256(
                base::base64_decode(*identity.local->local_pqc_public_key_b64()))),
            kMlDsaPublicKeySha256);
  // The ML-DSA-65 half covers the preimage followed by the raw Ed25519 signature: the hybrid
  // verification accepts the pair, and refuses it once the classical half changes.
  const auto pqc_key = identity.local->local_pqc_public_key_b64();
  // Verifies over the literal kPreimage and not over the output of envelope_signing_preimage, so a
  // wrong preimage cannot vouch for itself.
  const records::VerifyOutcome outcome = records::verify_hybrid_signature(
      bytes_of(kPreimage), signed_envelope.signature, *signed_envelope.signature_pqc,
      kEd25519PublicKey, *pqc_key, records::HybridPolicy::strict(), std::nullopt);
  EXPECT_EQ(outcome.kind, records::VerifyOutcome::Kind::HybridVerified);
  // The signed envelope's preimage is the unsigned one's.
  EXPECT_EQ(envelope_signing_preimage(signed_envelope), kPreimage);
}

// A receiver rebuilds the preimage from what it parsed, so two spellings of one envelope must give
// the same bytes, or a relayed envelope written differently would stop verifying. Any real change
// has to give different bytes.
TEST(EnvelopeBytes, PreimageIgnoresSpellingButNotContent) {
  const std::string base = envelope_signing_preimage(fixed_envelope());
  // Member order, whitespace, number spelling and signature_pqc's presence do not count.
  const std::string reordered =
      R"({ "signature" : "x", "body" : {"kind":7.0,"payload":[1,2]}, "nonce":)" + kNonce +
      R"(, "sent_at":"2026-01-02t03:04:05.12+00:00","message_type":"OpaqueEvent",)"
      R"("destination_key_id":"node-b","signing_key_id":"node-a","edge_schema_version":)"
      R"({"v2_0_0":null},"signature_pqc":"abc"})";
  const EdgeEnvelope same = codecs::read_edge_envelope_bytes(reordered);
  // Here 7.0 is read as 7, .12+00:00 as .120Z, and the schema version in its object form as the
  // plain string.
  EXPECT_EQ(envelope_signing_preimage(same), base);
  EXPECT_NE(body_digest(same), body_digest(fixed_envelope()));  // 7.0 is not 7 for the digest

  struct Change {
    const char* name;
    void (*apply)(EdgeEnvelope&);
  };
  // Each entry alters one field by a small step: the time moves by 1'000'000 ns, from .120 to
  // .121, and the last nonce byte from 15 to 16. The scope and in_reply_to are absent from the
  // fixture, so those two check that a member which appears is covered by the signature.
  const Change changes[] = {
      {"body", [](EdgeEnvelope& e) { e.body = R"({"payload": [1,3], "kind": 7})"; }},
      {"cohort_scope", [](EdgeEnvelope& e) { e.cohort_scope = records::CohortScope::family(); }},
      {"sent_at", [](EdgeEnvelope& e) { e.sent_at.nanos += 1'000'000; }},
      {"nonce", [](EdgeEnvelope& e) { e.nonce[15] = 16; }},
      {"in_reply_to", [](EdgeEnvelope& e) { e.in_reply_to = BodyDigest{}; }},
  };
  for (const Change& change : changes) {
    EdgeEnvelope changed = fixed_envelope();
    change.apply(changed);
    EXPECT_NE(envelope_signing_preimage(changed), base) << change.name;
  }
}

// A classical-only envelope must never come out, neither from sign_envelope nor from the full
// build, so both entry points are tried with the same signer.
TEST(EnvelopeSigning, ASignerWithoutItsMlDsaHalfIsRefusedBeforeSigning) {
  const engine::test::Identity classical_only =
      engine::test::make_identity("node-c", 9, /*with_pqc=*/false);
  try {
    sign_envelope(fixed_envelope(), *classical_only.local);
    FAIL() << "signed without an ML-DSA-65 half";
  } catch (const EdgeError& e) {
    EXPECT_EQ(e.kind(), EdgeError::Kind::Persist);
    EXPECT_STREQ(e.what(),
                 "persist error: sign_envelope: signer node-c has no ML-DSA-65 (PQC) half — every "
                 "signature is the FULL Ed25519 + ML-DSA-65 hybrid, no fallback (FenraEdge#425)");
  }
  // The cap of 8'388'608 bytes is far above an envelope with the body {}, so size cannot be what
  // causes the throw.
  EXPECT_THROW(build_signed_envelope({classical_only.local, nullptr},
                                     {"node-b", records::MessageType::OpaqueEvent,
                                      json::parse("{}"), std::nullopt, std::nullopt},
                                     8'388'608),
               EdgeError);
}

// The body goes in as a parsed value and is written canonically, so response_hint comes before
// sha256 whatever order the caller used. Two builds of one request share their body digest, but
// the fresh nonce changes the preimage and with it the signature.
TEST(EnvelopeBuild, BodyIsSortedCompactAndEveryBuildIsFresh) {
  const engine::test::Identity identity = engine::test::make_identity("node-a", 7);
  const EnvelopeBuild build{
      "node-b", records::MessageType::BlobChunkFetch,
      json::parse(R"({"sha256": [1], "response_hint": {"prefer_chunked": true}})"),
      records::CohortScope::cohort("c-1"), std::nullopt};
  const auto first = build_signed_envelope({identity.local, nullptr}, build, 8'388'608);
  const auto second = build_signed_envelope({identity.local, nullptr}, build, 8'388'608);
  const auto [one, one_digest] = reread_own_envelope(first);
  const auto [two, two_digest] = reread_own_envelope(second);
  EXPECT_EQ(one.body, R"({"response_hint":{"prefer_chunked":true},"sha256":[1]})");
  EXPECT_EQ(one.signing_key_id, "node-a");
  EXPECT_EQ(one.cohort_scope, records::CohortScope::cohort("c-1"));
  EXPECT_EQ(one_digest, two_digest);
  EXPECT_NE(one.nonce, two.nonce);
  EXPECT_NE(one.signature, two.signature);
  // The nonce is a version-4 UUID.
  EXPECT_EQ(one.nonce[6] >> 4, 4);
  // The top two bits of byte 8 are the UUID variant, binary 10, so the byte lies between 128 and
  // 191.
  EXPECT_EQ(one.nonce[8] >> 6, 2);

  const auto unscoped = build_signed_envelope(
      {identity.local, nullptr},
      {"node-b", records::MessageType::OpaqueEvent, json::parse("{}"), std::nullopt, std::nullopt},
      8'388'608);
  const std::string text(unscoped.begin(), unscoped.end());
  // A build without a scope leaves the member out altogether instead of writing null. Searching
  // the whole text is enough because the body {} cannot contain the word.
  EXPECT_EQ(text.find("cohort_scope"), std::string::npos);
}

// The second signer takes over only when its key id equals the edge signer's; otherwise it is
// passed over without an error and the edge signer signs. Both second identities use seed 11 and
// differ just in their id, so the id alone decides.
TEST(EnvelopeBuild, SecondSignerSignsOnlyUnderTheSameKeyId) {
  const engine::test::Identity edge_signer = engine::test::make_identity("node-a", 7);
  const engine::test::Identity same_id = engine::test::make_identity("node-a", 11);
  const engine::test::Identity other_id = engine::test::make_identity("node-b", 11);
  const EnvelopeBuild build{"peer", records::MessageType::OpaqueEvent, json::parse("{}"),
                            std::nullopt, std::nullopt};
  // True when the envelope verifies under the keys of `who` and still names node-a. A bad
  // signature is reported by an exception, which becomes false here so that the caller's
  // expectation fails instead of the test aborting.
  const auto verify_with = [](const std::vector<std::uint8_t>& bytes,
                              const engine::test::Identity& who) {
    const auto [envelope, digest] = reread_own_envelope(bytes);
    const std::string preimage = envelope_signing_preimage(envelope);
    const auto ed = base::base64_encode(who.classical->public_key());
    try {
      records::verify_hybrid_signature(
          bytes_of(preimage), envelope.signature, *envelope.signature_pqc, ed,
          *who.local->local_pqc_public_key_b64(), records::HybridPolicy::strict(), std::nullopt);
      return envelope.signing_key_id == "node-a";
    } catch (const std::exception&) {
      return false;
    }
  };
  EXPECT_TRUE(verify_with(build_signed_envelope({edge_signer.local, same_id.local}, build, 1 << 20),
                          same_id));
  EXPECT_TRUE(verify_with(
      build_signed_envelope({edge_signer.local, other_id.local}, build, 1 << 20), edge_signer));
}

// The cap covers the whole encoded envelope, signatures included, and an envelope exactly at
// the cap passes. An encoded length varies by a few bytes between builds (the nonce's digits,
// the time's fraction), so the boundary is found by building until one lands on it.
TEST(EnvelopeBuild, CapIsOnTheEncodedEnvelope) {
  const engine::test::Identity identity = engine::test::make_identity("node-a", 7);
  const EnvelopeBuild build{"node-b", records::MessageType::OpaqueEvent,
                            json::Value(std::string(4000, 'x')), std::nullopt, std::nullopt};
  // Gives the encoded size, or nothing when the cap refuses the build. A refusal must be a Config
  // error that names the limit; the size it reports is not compared, since it differs between
  // builds.
  const auto encoded_length = [&](std::uint64_t limit) -> std::optional<std::uint64_t> {
    try {
      return build_signed_envelope({identity.local, nullptr}, build, limit).size();
    } catch (const EdgeError& e) {
      EXPECT_EQ(e.kind(), EdgeError::Kind::Config);
      const std::string text = e.text();
      EXPECT_EQ(text.rfind("envelope ", 0), 0u) << text;
      EXPECT_NE(text.find(" bytes exceeds max_body_bytes " + std::to_string(limit)),
                std::string::npos)
          << text;
      return std::nullopt;
    }
  };
  // The body alone fits under 4100 bytes; the signatures push the envelope over it.
  EXPECT_FALSE(encoded_length(4100));
  // The timestamp's text length varies from build to build (trailing zeros of its fraction
  // are dropped, the nonce's digits vary); the most frequent length of a few builds comes
  // often enough for the exact-cap check below (the longest may be a rare one).
  std::map<std::uint64_t, int> seen;
  // The cap of 1 << 20 bytes is far above these envelopes, so the optional holds a value and may
  // be dereferenced.
  for (int i = 0; i < 40; ++i) ++seen[*encoded_length(1 << 20)];
  std::uint64_t size = 0;
  int most = 0;
  for (const auto& [length, count] : seen) {
    // The map runs from short to long and the comparison is strict, so a tie keeps the shorter
    // length.
    if (count > most) {
      most = count;
      size = length;
    }
  }
  // A lower bound that shows the signature is counted: 3309 bytes become 4412 base64 characters,
  // so the envelope must exceed 8412 bytes.
  EXPECT_GT(size, 4000u + 3309u * 4 / 3);
  bool hit = false;
  for (int attempt = 0; attempt < 200 && !hit; ++attempt) {
    // A longer build is refused and a shorter one passes without counting; only a build of exactly
    // `size` bytes ends the loop. If the cap refused equality, no attempt could succeed and the
    // check below would fail.
    if (const auto got = encoded_length(size)) hit = *got == size;
  }
  EXPECT_TRUE(hit) << "no build of exactly " << size << " bytes was accepted at that cap";
  // The sixteen nonce numbers have one to three digits and so vary by at most 32 characters, which
  // makes 60 bytes less too small for a build even with the time's fraction added.
  EXPECT_FALSE(encoded_length(size - 60));
}

// The payload signer binds its two halves as the envelope does, over whatever bytes it is given.
TEST(HybridSign, BindsTheMlDsaHalfToTheRawEd25519Bytes) {
  const engine::test::Identity identity = engine::test::make_identity("node-a", 7);
  const std::string message = R"({"proposal":"add","member":"k-9"})";
  const HybridSignatureTexts texts = hybrid_sign("membership_proposal", *identity.local,
                                                 bytes_of(message));
  // 64 bytes are 21 groups of three and one byte over: 84 characters, then a last group of four
  // that ends in two padding signs.
  EXPECT_EQ(texts.classical.size(), 88u);
  EXPECT_EQ(texts.classical.substr(86), "==");
  const auto pqc_key = identity.local->local_pqc_public_key_b64();
  EXPECT_EQ(records::verify_hybrid_signature(bytes_of(message), texts.classical, texts.pqc,
                                             kEd25519PublicKey, *pqc_key,
                                             records::HybridPolicy::strict(), std::nullopt)
                .kind,
            records::VerifyOutcome::Kind::HybridVerified);

  // The ML-DSA-65 signature covers message || raw Ed25519 signature, nothing else: not the
  // message alone and not the message followed by the signature's base64 text.
  const std::vector<std::uint8_t> pqc_sig = base::base64_decode(texts.pqc);
  const std::vector<std::uint8_t> pqc_pub = base::base64_decode(*pqc_key);
  const std::vector<std::uint8_t> raw = base::base64_decode(texts.classical);
  // Calls the ML-DSA-65 check directly, without the hybrid verifier, so the exact bytes that were
  // signed can be probed. The fixed-size span requires pqc_pub to have exactly the key's length;
  // another length would be undefined behaviour.
  const auto verifies = [&](std::vector<std::uint8_t> signed_bytes) {
    return crypto::mldsa65_verify(
        std::span<const std::uint8_t, crypto::kMlDsa65VerifyingKeyBytes>(pqc_pub.data(),
                                                                         pqc_pub.size()),
        signed_bytes, pqc_sig);
  };
  std::vector<std::uint8_t> bound(message.begin(), message.end());
  bound.insert(bound.end(), raw.begin(), raw.end());
  EXPECT_TRUE(verifies(bound));
  EXPECT_FALSE(verifies(std::vector<std::uint8_t>(message.begin(), message.end())));
  std::vector<std::uint8_t> with_text(message.begin(), message.end());
  with_text.insert(with_text.end(), texts.classical.begin(), texts.classical.end());
  EXPECT_FALSE(verifies(with_text));

  // This variant takes the signer before the label, the reverse of hybrid_sign, and returns raw
  // bytes where the other returns base64 text. Its result must match the first call's and also
  // verify on its own.
  const HybridSignedWithKeys with_keys =
      hybrid_sign_with_public_keys(*identity.local, "touch_claim", bytes_of(message));
  EXPECT_EQ(base::base64_encode(with_keys.ed25519_signature), texts.classical);  // Ed25519 is deterministic
  EXPECT_EQ(base::base64_encode(with_keys.ed25519_public_key), kEd25519PublicKey);
  EXPECT_EQ(with_keys.ml_dsa_65_public_key, pqc_pub);
  std::vector<std::uint8_t> bound_again(message.begin(), message.end());
  bound_again.insert(bound_again.end(), with_keys.ed25519_signature.begin(),
                     with_keys.ed25519_signature.end());
  EXPECT_TRUE(crypto::mldsa65_verify(
      std::span<const std::uint8_t, crypto::kMlDsa65VerifyingKeyBytes>(pqc_pub.data(),
                                                                       pqc_pub.size()),
      bound_again, with_keys.ml_dsa_65_signature));

  const HybridPublicKeys keys = hybrid_public_keys(*identity.local);
  EXPECT_EQ(base::base64_encode(keys.ed25519), kEd25519PublicKey);
  ASSERT_TRUE(keys.ml_dsa_65);
  EXPECT_EQ(*keys.ml_dsa_65, pqc_pub);
}

// Both signing calls must refuse and name their label and the signer, each in its own wording.
TEST(HybridSign, ASignerWithoutItsMlDsaHalfSignsNothing) {
  const engine::test::Identity classical_only =
      engine::test::make_identity("node-c", 9, /*with_pqc=*/false);
  const std::string message = "payload";
  const struct {
    const char* name;
    // A std::function because these lambdas capture the signer and the message, which a plain
    // function pointer cannot hold.
    std::function<void()> call;
    const char* text;
  } cases[] = {
      {"hybrid_sign",
       [&] { hybrid_sign("chat_row", *classical_only.local, bytes_of(message)); },
       "chat_row: signer node-c has no ML-DSA-65 (PQC) half — every signature is the FULL "
       "Ed25519 + ML-DSA-65 hybrid, no fallback; provision the PQC half (FenraEdge#425)"},
      {"hybrid_sign_with_public_keys",
       [&] { hybrid_sign_with_public_keys(*classical_only.local, "touch_claim", bytes_of(message)); },
       "touch_claim: signer node-c has no ML-DSA-65 half — the federation tier is PQC-mandatory "
       "(VR 5.3.2.4.3) and a classical-only signature is refused at the put door"},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      // Records the failure and goes on, so the remaining case still runs.
      ADD_FAILURE() << c.name << " signed without an ML-DSA-65 half";
    } catch (const HybridSignError& e) {
      EXPECT_STREQ(e.what(), c.text) << c.name;
    }
  }
  // Reading the keys is not refused: the post-quantum half is reported absent.
  const HybridPublicKeys keys = hybrid_public_keys(*classical_only.local);
  EXPECT_FALSE(keys.ml_dsa_65);
  EXPECT_EQ(keys.ed25519, classical_only.local->public_key());
}

TEST(EdgeErrors, DisplayTexts) {
  const struct {
    EdgeError error;
    const char* text;
  } cases[] = {
      {EdgeError::transport(TransportError::body_too_large(9, 8)),
       "transport error: envelope too large: 9 bytes > 8"},
      {EdgeError::config("x"), "config error: x"},
      {EdgeError::no_handler("VoteCast"), "no handler registered for message type: VoteCast"},
      {EdgeError::cohort_scope_refused_recipient("k-1", records::CohortScope::cohort("c")),
       R"(cohort_scope Cohort { cohort_id: "c" } refused: recipient k-1 is not authorized for this scope (FenraEdge#48-A))"},
      {EdgeError::cohort_scope_refused_federation(records::CohortScope::self_only()),
       "cohort_scope SelfOnly refused on federation-class fan-out (locality variants MUST NOT "
       "cross federation hops; FenraEdge#48-A)"},
      {EdgeError::trust_short_circuit("k", 0.25, 0.5),
       "trust short-circuit: sender k scored 0.25 below threshold 0.5 (FenraEdge#48-B)"},
      {EdgeError::transport(TransportError::no_route_to_peer("k", "ab", false, {"p1", "p2"})),
       "transport error: no route to peer: key_id=k target_dest=ab has_path=false "
       "known_paths=[p1, p2] (FenraEdge#336)"},
  };
  for (const auto& c : cases) EXPECT_STREQ(c.error.what(), c.text);
  // The class word comes from the kind of error alone; none of the three arguments shows in it.
  EXPECT_EQ(TransportError::peer_blackholed("h", "r", "u").class_word(), "peer_blackholed");
}

}  // namespace
}  // namespace fenra::edge
