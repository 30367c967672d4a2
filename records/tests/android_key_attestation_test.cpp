// The Android key attestation walk over chains made here with OpenSSL: what it reports, each
// refusal in the order the walk meets them, and what it deliberately does not look at. Chains
// made by an independent library are walked in android_key_attestation_vectors_test.cpp.

#include "fenra/records/android_key_attestation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records/tests/android_attestation_chain.hpp"

namespace fenra::records {
namespace {

using test::AttestationChain;
using test::Bytes;
using test::Cert;
using test::CertShape;
using test::der;
using test::der_of;
using test::ed25519_key;
using test::key_description;
using test::make_cert;
using test::p256_key;
using test::Pkey;

// Turns the fixed array into the byte vector that the verifier takes as its expected key, always
// 32 bytes long.
Bytes raw_key(EVP_PKEY* key) {
  const std::array<std::uint8_t, 32> raw = test::raw_ed25519(key);
  return Bytes(raw.begin(), raw.end());
}

// Folds acceptance and refusal into one string so that a table row can state either. Leaving out
// the challenge passes no value, which turns the challenge comparison off. An exception of another
// type is not caught and fails the test.
std::string outcome(const Bytes& leaf, const std::vector<Bytes>& links, const Bytes& anchor,
                    const Bytes& expected_key, const std::optional<Bytes>& challenge = {}) {
  try {
    const AndroidKeyAttestationSummary summary =
        verify_android_key_attestation_chain(leaf, links, anchor, expected_key, challenge);
    // The level shown is the KeyMint one, not the attestation level. The two are equal unless
    // key_description is given a second level.
    return "accepted level " + std::to_string(summary.key_mint_security_level);
  } catch (const AndroidKeyAttestationError& error) {
    return error.what();
  }
}

// Uses different attestation and KeyMint levels, 1 and 2, so that a summary with the two swapped
// would not compare equal.
TEST(AndroidKeyAttestation, ReportsTheKeyDescription) {
  const Pkey key = ed25519_key();
  const Bytes pinned = raw_key(key.get());
  const Bytes nonce{'n', 'o', 'n', 'c', 'e'};
  // The attestation is made in a trusted environment; the key is kept in StrongBox.
  const AttestationChain chain(key.get(), key_description(1, nonce, 2));
  // With no challenge given the chain is still accepted, but the summary's last member stays
  // false, so a caller can tell that the nonce was not compared. The 200 is the version that
  // key_description writes as 0x00, 0xc8.
  const AndroidKeyAttestationSummary unchecked = verify_android_key_attestation_chain(
      chain.leaf_der(), {chain.intermediate_der()}, chain.root_der(), pinned, std::nullopt);
  EXPECT_EQ(unchecked, (AndroidKeyAttestationSummary{200, 1, 2, false}));
  const AndroidKeyAttestationSummary checked = verify_android_key_attestation_chain(
      chain.leaf_der(), {chain.intermediate_der()}, chain.root_der(), pinned, nonce);
  EXPECT_EQ(checked, (AndroidKeyAttestationSummary{200, 1, 2, true}));
}

// Four CAs in a line (root, a, b, c) and a leaf under c; the walk gets links c, b, a.
struct LongChain {
  // The keys are made by these initializers before the constructor body runs, so every certificate
  // below can name its signer.
  Pkey root_key = p256_key(), a_key = p256_key(), b_key = p256_key(), c_key = p256_key();
  Cert root, a, b, c, leaf;
  LongChain(EVP_PKEY* leaf_key, std::optional<Bytes> attestation, EVP_PKEY* leaf_signer = nullptr,
            EVP_PKEY* b_signer = nullptr) {
    root = make_cert({"root", root_key.get(), nullptr, nullptr, true, {}});
    a = make_cert({"a", a_key.get(), root.get(), root_key.get(), true, {}});
    // A b_signer replaces only the signing key. The issuer name still comes from a, so the names
    // line up and the signature alone is wrong.
    b = make_cert({"b", b_key.get(), a.get(), b_signer ? b_signer : a_key.get(), true, {}});
    c = make_cert({"c", c_key.get(), b.get(), b_key.get(), true, {}});
    leaf = make_cert({"leaf", leaf_key, c.get(), leaf_signer ? leaf_signer : c_key.get(), false,
                      std::move(attestation)});
  }
  // The order runs from the leaf upwards and leaves out the root, which is passed as the anchor.
  // Link 0 is c, link 1 is b and link 2 is a, matching the numbers in the refusal texts.
  std::vector<Bytes> links() const { return {der_of(c.get()), der_of(b.get()), der_of(a.get())}; }
};

// The cases follow the walk: all certificates parse first, then signatures are checked from the
// leaf upwards, then the extension is read, and the attested key and the challenge come last.
// Where a case breaks two steps, the text wanted is that of the earlier step, so reordering the
// checks in the verifier fails here.
TEST(AndroidKeyAttestation, RefusalsInWalkOrder) {
  const Pkey key = ed25519_key();
  const Bytes pinned = raw_key(key.get());
  const AttestationChain good(key.get(), key_description(2, {'n', 'o', 'n', 'c', 'e'}));
  // Has the same leaf key and the same subject names as good but fresh CA keys, so mixing
  // certificates from the two chains breaks signatures and nothing else.
  const AttestationChain other(key.get(), key_description(1));
  const LongChain line(key.get(), key_description(1));
  // The temporary key lives until the end of this declaration, long enough for the constructor to
  // sign b with it. No certificate in the chain holds its public half, so b's signature cannot
  // verify under a.
  const LongChain second_unsigned(key.get(), key_description(1), nullptr, p256_key().get());
  const Pkey stranger = ed25519_key();
  // A chain that is valid in itself but attests a different key. Only the comparison with the
  // pinned key can refuse it.
  const AttestationChain lifted(stranger.get(), key_description(1));
  const AttestationChain bare(key.get(), std::nullopt);
  const AttestationChain unknown_level(key.get(), key_description(3));
  // The attestation level 1 is a known one, so the refusal must come from the KeyMint level 7.
  const AttestationChain unknown_key_mint(key.get(), key_description(1, {}, 7));
  // An empty OCTET STRING stands where the outer SEQUENCE should be, inside an extension that is
  // otherwise present and signed.
  const AttestationChain not_a_sequence(key.get(), der(0x04, {}));
  // A description cut after keyMintSecurityLevel.
  const AttestationChain truncated(
      key.get(), der(0x30, [] {
        // Four fields are written and the challenge is missing. The case also expects another key,
        // so its refusal shows that the description is read before the keys are compared.
        Bytes fields;
        for (const Bytes& f : {der(0x02, {0x01}), der(0x0a, {0x01}), der(0x02, {0x01}),
                               der(0x0a, {0x01})})
          fields.insert(fields.end(), f.begin(), f.end());
        return fields;
      }()));
  // The leaf of `good` re-signed with ECDSA over SHA-512, which the walk does not accept.
  const Cert sha512_leaf = make_cert({"leaf", key.get(), good.intermediate.get(),
                                      good.intermediate_key.get(), false, key_description(1),
                                      std::nullopt, EVP_sha512()});
  // An issuer on P-521: a curve the walk does not accept.
  const Pkey p521 = Pkey(EVP_EC_gen("P-521"));
  // No issuer is given, so this certificate is self-signed and can serve directly as the anchor.
  const Cert p521_ca = make_cert({"p521", p521.get(), nullptr, nullptr, true, {}});
  // Signed with the default SHA-256, which leaves the curve as the only reason for the refusal.
  const Cert under_p521 =
      make_cert({"leaf", key.get(), p521_ca.get(), p521.get(), false, key_description(1)});

  // The header announces a SEQUENCE of three content bytes but only one follows, so parsing runs
  // out of input.
  const Bytes not_der{0x30, 0x03, 0x01};
  struct Case {
    const char* name;
    Bytes leaf;
    std::vector<Bytes> links;
    Bytes anchor;
    Bytes expected_key;
    // No value skips the challenge check; most cases leave it so, because they stop earlier or
    // test something else.
    std::optional<Bytes> challenge;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a leaf that is not DER", not_der, {}, good.root_der(), pinned, {},
       "certificate did not parse: leaf"},
      {"the second of three links not DER, the third neither",
       der_of(line.leaf.get()),
       {der_of(line.c.get()), not_der, {0x00}},
       der_of(line.root.get()),
       pinned,
       {},
       "certificate did not parse: intermediate"},
      {"an anchor that is not DER beside a leaf signature that fails", good.leaf_der(),
       {other.intermediate_der()}, not_der, pinned, {}, "certificate did not parse: root"},
      {"a leaf signed by the anchor's key, not the first link's", good.leaf_der(),
       {other.intermediate_der()}, good.intermediate_der(), pinned, {},
       "attestation chain invalid: leaf not signed by its parent: SignatureVerificationError"},
      {"a missing intermediate", good.leaf_der(), {}, good.root_der(), pinned, {},
       "attestation chain invalid: leaf not signed by its parent: SignatureVerificationError"},
      {"the second of three links not signed by the third", der_of(second_unsigned.leaf.get()),
       second_unsigned.links(), der_of(second_unsigned.root.get()), pinned, {},
       "attestation chain invalid: chain link 1 broken: SignatureVerificationError"},
      {"the first link not signed by the second", der_of(line.leaf.get()),
       {der_of(line.c.get()), der_of(other.intermediate.get()), der_of(line.a.get())},
       der_of(line.root.get()), pinned, {},
       "attestation chain invalid: chain link 0 broken: SignatureVerificationError"},
      {"a last link the anchor did not sign", good.leaf_der(), {good.intermediate_der()},
       other.root_der(), pinned, {},
       "attestation chain invalid: chain link 0 broken: SignatureVerificationError"},
      {"a leaf signed over SHA-512", der_of(sha512_leaf.get()), {good.intermediate_der()},
       good.root_der(), pinned, {},
       "attestation chain invalid: leaf not signed by its parent: SignatureUnsupportedAlgorithm"},
      {"an issuer on P-521", der_of(under_p521.get()), {}, der_of(p521_ca.get()), pinned, {},
       "attestation chain invalid: leaf not signed by its parent: SignatureUnsupportedAlgorithm"},
      {"no extension", bare.leaf_der(), {bare.intermediate_der()}, bare.root_der(), pinned, {},
       "leaf carries no Android Key Attestation extension"},
      {"an extension that is no SEQUENCE", not_a_sequence.leaf_der(),
       {not_a_sequence.intermediate_der()}, not_a_sequence.root_der(), pinned, {},
       "malformed KeyDescription: outer SEQUENCE"},
      {"an unknown attestation level", unknown_level.leaf_der(), {unknown_level.intermediate_der()},
       unknown_level.root_der(), pinned, {},
       "malformed KeyDescription: unknown attestationSecurityLevel"},
      {"an unknown KeyMint level", unknown_key_mint.leaf_der(),
       {unknown_key_mint.intermediate_der()}, unknown_key_mint.root_der(), pinned, {},
       "malformed KeyDescription: unknown keyMintSecurityLevel"},
      {"a description without a challenge, and another key expected", truncated.leaf_der(),
       {truncated.intermediate_der()}, truncated.root_der(), raw_key(stranger.get()), {},
       "malformed KeyDescription: attestationChallenge"},
      {"another key's attestation", lifted.leaf_der(), {lifted.intermediate_der()},
       lifted.root_der(), pinned, {}, "attested key is not the pinned key (lifted attestation)"},
      {"an expected key that is a prefix of the leaf's", good.leaf_der(),
       {good.intermediate_der()}, good.root_der(), Bytes(pinned.begin(), pinned.end() - 1), {},
       "attested key is not the pinned key (lifted attestation)"},
      {"a leaf key that is a prefix of the expected one", good.leaf_der(),
       {good.intermediate_der()}, good.root_der(), [&] {
         // One byte is added to the pinned key, making 33. Together with the 31-byte case above,
         // this requires lengths to be compared too: a comparison over the shorter length alone
         // would accept both.
         Bytes longer = pinned;
         longer.push_back(0);
         return longer;
       }(),
       {}, "attested key is not the pinned key (lifted attestation)"},
      {"another challenge", good.leaf_der(), {good.intermediate_der()}, good.root_der(), pinned,
       Bytes{'o', 'l', 'd'}, "attestation challenge mismatch (replay)"},
      {"a challenge one byte short", good.leaf_der(), {good.intermediate_der()}, good.root_der(),
       pinned, Bytes{'n', 'o', 'n', 'c'}, "attestation challenge mismatch (replay)"},
  };
  // A case reports only its first refusal, since the walk stops at the first error it throws.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(c.leaf, c.links, c.anchor, c.expected_key, c.challenge), c.want);
  }
}

// Fixes what the walk accepts on purpose, so that a stricter check added later shows up as a
// changed result. An anchor need not be self-signed, validity times are not read, and bytes after
// a certificate are ignored.
TEST(AndroidKeyAttestation, WhatTheWalkDoesNotLookAt) {
  const Pkey key = ed25519_key();
  const Bytes pinned = raw_key(key.get());
  const AttestationChain good(key.get(), key_description(2));
  const LongChain line(key.get(), key_description(1));
  // The leaf's validity ended a minute ago, having begun an hour ago. The CA certificates above it
  // are still current, so expiry of the leaf is the only thing out of order.
  const AttestationChain expired(key.get(), key_description(1), -60);
  // Two attestation extensions: the first decides.
  const Cert first_good = make_cert({"leaf", key.get(), good.intermediate.get(),
                                     good.intermediate_key.get(), false, key_description(2),
                                     key_description(9)});
  // Level 9 is unknown, so the first extension has to be refused even though the second is well
  // formed. The certificate before this one has the same two in the opposite order and is accepted
  // with level 2.
  const Cert first_bad = make_cert({"leaf", key.get(), good.intermediate.get(),
                                    good.intermediate_key.get(), false, key_description(9),
                                    key_description(2)});
  const auto with_trailing = [](Bytes der) {
    // The parameter is a copy, so the chain's own bytes stay as they were. The certificate's DER
    // length still ends before the three added bytes.
    der.insert(der.end(), {0x00, 0xff, 0x30});
    return der;
  };
  struct Case {
    const char* name;
    Bytes leaf;
    std::vector<Bytes> links;
    Bytes anchor;
    std::string want;
  };
  // A copy of the anchor passes as a last link because the root is self-signed: its own key
  // verifies it, just as it verifies the intermediate.
  const std::vector<Case> cases = {
      {"no links: the leaf checked with the anchor's key", good.leaf_der(), {},
       good.intermediate_der(), "accepted level 2"},
      {"three links", der_of(line.leaf.get()), line.links(), der_of(line.root.get()),
       "accepted level 1"},
      {"a last link that is a copy of the anchor", good.leaf_der(),
       {good.intermediate_der(), good.root_der()}, good.root_der(), "accepted level 2"},
      {"an expired leaf", expired.leaf_der(), {expired.intermediate_der()}, expired.root_der(),
       "accepted level 1"},
      {"bytes after each certificate", with_trailing(good.leaf_der()),
       {with_trailing(good.intermediate_der())}, with_trailing(good.root_der()),
       "accepted level 2"},
      {"a second, malformed attestation extension", der_of(first_good.get()),
       {good.intermediate_der()}, good.root_der(), "accepted level 2"},
      {"a malformed first attestation extension", der_of(first_bad.get()),
       {good.intermediate_der()}, good.root_der(),
       "malformed KeyDescription: unknown attestationSecurityLevel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No challenge is passed, so these results depend on the chain, the description and the pinned
    // key alone.
    EXPECT_EQ(outcome(c.leaf, c.links, c.anchor, pinned), c.want);
  }
}

TEST(AndroidKeyAttestation, KeyDescriptionVersionAndChainLinkText) {
  // Builds a description around one version INTEGER and returns the version read from it. The
  // fields stop after an empty challenge, so the parser must not require the unique id or the
  // authorization lists that key_description also writes.
  const auto version = [](const Bytes& integer) {
    Bytes fields = der(0x02, integer);
    for (const Bytes& f : {der(0x0a, {0x01}), der(0x02, {0x01}), der(0x0a, {0x02}), der(0x04, {})})
      fields.insert(fields.end(), f.begin(), f.end());
    return parse_key_description(der(0x30, fields)).attestation_version;
  };
  // The leading zero keeps the number positive: DER integers are signed, and 0xc8 alone would have
  // its top bit set.
  EXPECT_EQ(version({0x00, 0xc8}), 200u);
  EXPECT_EQ(version({0xff, 0xff, 0xff, 0xff}), 0u);  // negative
  // The largest value that fits in 32 bits takes five content bytes because of the sign byte, so
  // the number of bytes alone does not decide whether a version is too wide.
  EXPECT_EQ(version({0x00, 0xff, 0xff, 0xff, 0xff}), 0xffffffffu);
  EXPECT_EQ(version({0x01, 0x00, 0x00, 0x00, 0x00}), 0u);  // wider than 32 bits
  // The index is printed in decimal and the cause is appended unchanged. Two digits go beyond the
  // single-digit links of the cases above.
  EXPECT_EQ(chain_link_broken(12, "SignatureUnsupportedAlgorithm").what(),
            std::string("attestation chain invalid: chain link 12 broken: "
                        "SignatureUnsupportedAlgorithm"));
  // The kind is ChainInvalid even for a cause text the walk does not use, so callers can branch on
  // the kind without reading the message.
  EXPECT_EQ(chain_link_broken(0, "x").kind(), AndroidKeyAttestationError::Kind::ChainInvalid);
}

}  // namespace
}  // namespace fenra::records
