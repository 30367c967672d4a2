// The Android key attestation walk over generated chains: the security level it reads, and each
// refusal in the order the walk meets them (parse, chain, extension, KeyDescription, pinned key,
// challenge).

#include "fenra/keyring/android_key_attestation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keyring/tests/android_attestation_chain.hpp"

namespace fenra::keyring {
namespace {

using testing::AttestationChain;
using testing::ed25519_key;
using testing::key_description;
using testing::raw_ed25519;

// Runs one walk and returns its error text, or "accepted" when nothing is thrown, so that success
// can stand in the table like a refusal. Exceptions of another type are not caught and fail the
// test.
std::string refusal(const std::function<void()>& walk) {
  try {
    walk();
  } catch (const AndroidAttestationError& error) {
    return error.what();
  }
  return "accepted";
}

// Builds a fresh chain for each of the three level bytes and checks that the walk returns the
// matching enum value, whichever of the three anchor and chain layouts is used. No challenge is
// expected here, so nullopt is passed.
TEST(AndroidKeyAttestation, ReadsTheAttestedSecurityLevel) {
  const testing::Pkey key = ed25519_key();
  const auto pinned = raw_ed25519(key.get());
  for (const auto& [byte, level] : std::vector<std::pair<std::uint8_t, AndroidSecurityLevel>>{
           {0, AndroidSecurityLevel::Software},
           {1, AndroidSecurityLevel::TrustedEnvironment},
           {2, AndroidSecurityLevel::StrongBox}}) {
    SCOPED_TRACE(int(byte));
    const AttestationChain chain(key.get(), key_description(byte));
    EXPECT_EQ(verify_android_key_attestation(chain.leaf_der(), {chain.intermediate_der()},
                                             chain.root_der(), pinned, std::nullopt),
              level);
    // The anchor may be the intermediate itself, and the chain may carry the root too.
    EXPECT_EQ(verify_android_key_attestation(chain.leaf_der(), {}, chain.intermediate_der(), pinned,
                                             std::nullopt),
              level);
    EXPECT_EQ(verify_android_key_attestation(chain.leaf_der(),
                                             {chain.intermediate_der(), chain.root_der()},
                                             chain.root_der(), pinned, std::nullopt),
              level);
  }
}

// Each row breaks one thing in an otherwise valid input, so the text returned shows which stage
// refused it. The pinned key belongs to `key` in all rows; the last row changes nothing and must
// pass.
TEST(AndroidKeyAttestation, Refusals) {
  const testing::Pkey key = ed25519_key();
  const auto pinned = raw_ed25519(key.get());
  const AttestationChain good(key.get(), key_description(2, {'n', 'o', 'n', 'c', 'e'}));
  const AttestationChain other(key.get(), key_description(1));
  // nullopt leaves out the attestation extension, while the chain itself still verifies.
  const AttestationChain bare(key.get(), std::nullopt);
  // The negative value yields a leaf whose validity has already ended.
  const AttestationChain expired(key.get(), key_description(1), -60);
  // Levels 0 to 2 are known, so 3 is the first value without a meaning.
  Bytes bad_level = key_description(3);
  const AttestationChain unknown_level(key.get(), bad_level);
  Bytes truncated = key_description(1);
  // Cuts two bytes off the end, then corrects the outer DER length so that the damage is found
  // inside the description and not at its header. A 40-byte description becomes 38 bytes with a
  // length byte of 36, the two header bytes not counted. This relies on the one-byte length form,
  // which holds up to 127.
  truncated.resize(truncated.size() - 2);
  truncated[1] = static_cast<std::uint8_t>(truncated.size() - 2);
  const AttestationChain short_description(key.get(), truncated);
  const testing::Pkey p256 = testing::p256_key();
  // The chain and extension are valid, so the walk gets as far as comparing keys before the P-256
  // key is refused.
  const AttestationChain not_ed25519(p256.get(), key_description(1));
  const testing::Pkey someone_else = ed25519_key();
  // A genuine chain for a different Ed25519 key: it differs from an accepted one only in the key
  // it attests.
  const AttestationChain lifted(someone_else.get(), key_description(1));

  // The certificate itself is intact; the single extra byte is what the refusal counts.
  Bytes trailing = good.leaf_der();
  trailing.push_back(0);
  struct Case {
    const char* name;
    Bytes leaf;
    std::vector<Bytes> chain;
    Bytes anchor;
    // An empty initialiser in the rows means nullopt, so no challenge is compared. For `anchor`
    // the same braces mean an empty byte string, which fails to parse.
    std::optional<Bytes> challenge;
    std::string want;  // a prefix of the refusal
  };
  // Rows follow the order of the walk. In "another chain's intermediate" the intermediate and
  // anchor fit each other, so the leaf is the one broken link. The last two rows use the same
  // chain and differ only in the expected challenge.
  const std::vector<Case> cases = {
      {"a leaf that is not DER",
       {0x30, 0x03, 0x01},
       {},
       good.root_der(),
       {},
       "certificate did not parse: "},
      {"bytes after the leaf",
       trailing,
       {good.intermediate_der()},
       good.root_der(),
       {},
       "certificate did not parse: 1 byte(s) after the certificate"},
      {"a chain certificate that is not DER",
       good.leaf_der(),
       {{0x00}},
       good.root_der(),
       {},
       "certificate did not parse: "},
      {"an anchor that is not DER",
       good.leaf_der(),
       {good.intermediate_der()},
       {},
       {},
       "certificate did not parse: "},
      {"another anchor",
       good.leaf_der(),
       {good.intermediate_der()},
       other.root_der(),
       {},
       "attestation chain invalid: "},
      {"a missing intermediate",
       good.leaf_der(),
       {},
       good.root_der(),
       {},
       "attestation chain invalid: unable to get local issuer certificate"},
      {"another chain's intermediate",
       good.leaf_der(),
       {other.intermediate_der()},
       other.root_der(),
       {},
       "attestation chain invalid: "},
      {"an expired leaf",
       expired.leaf_der(),
       {expired.intermediate_der()},
       expired.root_der(),
       {},
       "attestation chain invalid: certificate has expired"},
      {"no extension",
       bare.leaf_der(),
       {bare.intermediate_der()},
       bare.root_der(),
       {},
       "leaf carries no Android Key Attestation extension"},
      {"an unknown security level",
       unknown_level.leaf_der(),
       {unknown_level.intermediate_der()},
       unknown_level.root_der(),
       {},
       "malformed KeyDescription: attestationSecurityLevel 3 is not Software, "
       "TrustedEnvironment or StrongBox"},
      {"a truncated description",
       short_description.leaf_der(),
       {short_description.intermediate_der()},
       short_description.root_der(),
       {},
       "malformed KeyDescription: hardwareEnforced"},
      {"a leaf key that is not Ed25519",
       not_ed25519.leaf_der(),
       {not_ed25519.intermediate_der()},
       not_ed25519.root_der(),
       {},
       "attested key is not the pinned key (lifted attestation)"},
      {"another key's attestation",
       lifted.leaf_der(),
       {lifted.intermediate_der()},
       lifted.root_der(),
       {},
       "attested key is not the pinned key (lifted attestation)"},
      {"another challenge",
       good.leaf_der(),
       {good.intermediate_der()},
       good.root_der(),
       Bytes{'o', 'l', 'd'},
       "attestation challenge mismatch (replay)"},
      {"the expected challenge",
       good.leaf_der(),
       {good.intermediate_der()},
       good.root_der(),
       Bytes{'n', 'o', 'n', 'c', 'e'},
       "accepted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = refusal([&] {
      (void)verify_android_key_attestation(c.leaf, c.chain, c.anchor, pinned, c.challenge);
    });
    // Compares just the prefix, because some refusals go on with detail from the parser or the
    // verifier. A text shorter than `want` simply fails to match, and the full text is printed on
    // failure.
    EXPECT_EQ(text.substr(0, c.want.size()), c.want) << text;
  }
}

}  // namespace
}  // namespace fenra::keyring
