// The verifier's provenance check over chains of links registered by real hybrid keys made
// here: what passes, each refusal with its text at the point the check order reaches it.

#include "fenra/records/provenance_verify.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "federation/tests/membership/quorum_test_keys.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/crypto/hash.hpp"

namespace fenra::records {
namespace {

using federation::membership::test::HybridMember;
namespace json = base::json;
using Kind = ProvenanceError::Kind;

// Builds a link that is really signed: the subject supplies the keys and the envelope content, the
// signer supplies both signatures and the scrub key id. The envelope repeats the key id, identity
// type and both public keys, because the verifier compares these signed values with the fields of
// the link. A test that changes one side only therefore breaks the binding.
ProvenanceLink link(const HybridMember& subject, const HybridMember& signer,
                    const std::string& identity_type) {
  ProvenanceLink l;
  l.key_id = subject.key_id();
  l.pubkey_ed25519_base64 = subject.ed25519_public_base64();
  l.pubkey_ml_dsa_65_base64 = subject.mldsa65_public_base64();
  l.identity_type = identity_type;
  l.identity_ref = "ref";
  json::Object envelope;
  envelope.push_back("key_id", json::Value(l.key_id));
  envelope.push_back("identity_type", json::Value(identity_type));
  envelope.push_back("pubkey_ed25519_base64", json::Value(l.pubkey_ed25519_base64));
  envelope.push_back("pubkey_ml_dsa_65_base64", json::Value(*l.pubkey_ml_dsa_65_base64));
  l.registration_envelope = json::Value(std::move(envelope));
  // The hash and both signatures cover the same canonical bytes. The envelope does not name the
  // signer, so links for one subject and type have equal bytes whoever signs them; the
  // forged-signature cases below depend on that.
  const std::string canonical = json::jcs_canonicalize(l.registration_envelope);
  l.original_content_hash = base::hex_encode(crypto::sha256(HybridMember::bytes(canonical)));
  const ThresholdSignature pair = signer.share(canonical);
  l.scrub_signature_classical = pair.ed25519_signature_base64;
  l.scrub_signature_pqc = pair.mldsa65_signature_base64;
  l.scrub_key_id = signer.key_id();
  l.scrub_timestamp = "2026-01-01T00:00:00+00:00";
  // Decided by key id, not by key material, so two members with the same id would count as one
  // here.
  l.is_self_signed = signer.key_id() == subject.key_id();
  return l;
}

// Gives the key in the raw form that the list of pinned roots uses. An Ed25519 public key is 32
// bytes, which fills the array exactly; the copy has no length check of its own, so nothing longer
// may be passed.
std::array<std::uint8_t, 32> raw(const HybridMember& m) {
  const auto bytes = base::base64_decode(m.ed25519_public_base64());
  std::array<std::uint8_t, 32> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

struct Keys {
  HybridMember root{"root", 11}, mid{"mid", 12}, leaf{"leaf", 13};
};
// The members are made on the first call and then shared by all tests, so links built in different
// tests carry the same keys. They are const, so no test can alter them for another.
const Keys& keys() {
  static const Keys k;
  return k;
}

// Ordered from the queried key to the root: leaf is signed by mid, mid by root, and root by
// itself. Each call returns a new chain that the caller may damage freely.
ProvenanceChain good_chain() {
  const Keys& k = keys();
  return {"leaf",
          {link(k.leaf, k.mid, "node"), link(k.mid, k.root, "infra:serve"),
           link(k.root, k.root, "infra:serve,steward")},
          true};
}

// One match is enough: the root's type "infra:serve,steward" is a comma-separated list, and its
// second entry is accepted here.
const std::string kRoles[] = {"steward", "accord_holder"};

TEST(VerifyProvenance, AcceptsAChainToAPinnedSteward) {
  const std::vector<std::array<std::uint8_t, 32>> pinned{raw(keys().root)};
  EXPECT_NO_THROW(verify_provenance(good_chain(), pinned, false, kRoles));
  // The hash is compared without regard to letter case.
  ProvenanceChain upper = good_chain();
  // Only the hex letters a to f change; digits stay as they are.
  for (char& c : upper.chain[0].original_content_hash) c = static_cast<char>(std::toupper(c));
  EXPECT_NO_THROW(verify_provenance(upper, pinned, false, kRoles));
}

// Several rows break more than one rule at once, and the expected kind then shows which check
// comes first. Moving a check in the verifier can change the reported kind even though the chain
// is still refused.
TEST(VerifyProvenance, RefusesInCheckOrder) {
  const Keys& k = keys();
  const std::vector<std::array<std::uint8_t, 32>> pinned{raw(k.root)};
  struct Case {
    const char* name;
    // Some rows capture the keys, so a plain function pointer could not hold them all.
    std::function<void(ProvenanceChain&)> change;
    Kind kind;
    std::string key_id;
    std::string text;
    // The rows below leave this out and so get false, which is why the classical-only row is
    // refused.
    bool classical_only_allowed = false;
  };
  // The row with 65 links appends copies of the leaf link, which also breaks the parent order, yet
  // the depth is reported. A self-signed leaf no longer names mid as its parent, but the early
  // self-signature is reported first. In the role row, splitting "infra:serve, steward" at the
  // comma leaves " steward" with its blank, which is not trimmed and so does not match. Flipping
  // the lowest bit of a hash character always gives a different one, and never just the other
  // letter case.
  const Case cases[] = {
      {"empty", [](ProvenanceChain& c) { c.chain.clear(); }, Kind::EmptyChain, "",
       "provenance chain is empty"},
      {"65 links", [](ProvenanceChain& c) { c.chain.resize(65, c.chain[0]); }, Kind::ChainTooDeep,
       "", "provenance chain too deep: 65 > 64"},
      {"first key", [](ProvenanceChain& c) { c.key_id = "other"; }, Kind::FirstKeyMismatch, "",
       "chain[0].key_id does not match the queried key_id"},
      {"envelope names another key",
       [](ProvenanceChain& c) {
         // Rebuilds the envelope with the same members in the same order, except for the value of
         // key_id. The stored hash no longer fits either, so this row also shows that the binding
         // is checked before the hash.
         json::Object env = c.chain[0].registration_envelope.as_object();
         json::Object changed;
         for (const auto& [name, value] : env) {
           changed.push_back(name, name == "key_id" ? json::Value("x") : value);
         }
         c.chain[0].registration_envelope = json::Value(std::move(changed));
       },
       Kind::LinkSubjectBinding, "leaf",
       "link leaf: provenance link: subject mismatch on `key_id` \u2014 signed bytes say \"x\", "
       "carrier claims \"leaf\". The signature is valid but it is about a DIFFERENT subject."},
      {"envelope not an object",
       [](ProvenanceChain& c) { c.chain[0].registration_envelope = json::Value(nullptr); },
       Kind::LinkSubjectBinding, "leaf",
       "link leaf: provenance link: signed payload is not a JSON object, so it carries no "
       "subject binding"},
      {"self-signed before the end",
       [&](ProvenanceChain& c) { c.chain[0] = link(k.leaf, k.leaf, "node"); },
       Kind::SelfSignedBeforeTerminus, "leaf", "self-signed link leaf appears before the terminus"},
      {"order broken",
       [](ProvenanceChain& c) { std::swap(c.chain[1].scrub_key_id, c.chain[0].scrub_key_id); },
       Kind::BrokenLink, "leaf",
       "broken provenance link at leaf: chain order implies parent mid but the link names root"},
      {"terminus not self-signed", [](ProvenanceChain& c) { c.chain.pop_back(); },
       Kind::TerminalNotSelfSigned, "mid", "the terminal link is not a self-signed bootstrap"},
      {"terminus role with a blank",
       [&](ProvenanceChain& c) { c.chain[2] = link(k.root, k.root, "infra:serve, steward"); },
       Kind::TerminusRoleMissing, "root",
       "the terminal bootstrap's identity_type 'infra:serve, steward' carries no accepted "
       "terminus role (default: 'steward')"},
      {"hash decoupled", [](ProvenanceChain& c) { c.chain[1].original_content_hash[0] ^= 1; },
       Kind::ContentHashMismatch, "mid",
       "link mid: original_content_hash != sha256(jcs(registration_envelope)) \u2014 hash column "
       "decoupled from the signed envelope"},
      {"signature not base64",
       [](ProvenanceChain& c) { c.chain[0].scrub_signature_classical = "!"; },
       Kind::ScrubSignatureBase64, "leaf", "link leaf: scrub-signature base64 decode failed"},
      {"classical signature by another key",
       [&](ProvenanceChain& c) {
         // Root signs the same bytes as mid did, so the signature is genuine but belongs to a key
         // other than the named parent's. Only the classical half is replaced.
         const ProvenanceLink forged = link(k.leaf, k.root, "node");
         c.chain[0].scrub_signature_classical = forged.scrub_signature_classical;
       },
       Kind::ScrubSignatureInvalid, "leaf", "link leaf: classical scrub-signature did not verify"},
      {"post-quantum signature by another key",
       [&](ProvenanceChain& c) {
         // The reverse case: the classical half is still mid's and verifies, so the refusal must
         // name the post-quantum half.
         c.chain[0].scrub_signature_pqc = link(k.leaf, k.root, "node").scrub_signature_pqc;
       },
       Kind::ScrubSignatureInvalid, "leaf", "link leaf: pqc scrub-signature did not verify"},
      {"classical-only link", [](ProvenanceChain& c) { c.chain[1].scrub_signature_pqc.reset(); },
       Kind::ClassicalOnlyLink, "mid",
       "provenance link mid is classical-only (hybrid-pending); not admissible at "
       "federation-tier (RC7 \u00a710.1.5.1.1)"},
      // The parent has no post-quantum key but the child carries a post-quantum signature; the
      // envelope is rebuilt so the parent's binding still holds.
      {"parent without ML-DSA-65 key",
       [&](ProvenanceChain& c) {
         // Dropping the key means redoing the envelope, hash and root's signatures, so that the
         // missing key is the only thing wrong. The refusal names mid, the parent, although the
         // signature that needs the key is the leaf's.
         ProvenanceLink& mid = c.chain[1];
         mid.pubkey_ml_dsa_65_base64.reset();
         json::Object env;
         for (const auto& [name, value] : mid.registration_envelope.as_object()) {
           if (name != "pubkey_ml_dsa_65_base64") env.push_back(name, value);
         }
         mid.registration_envelope = json::Value(std::move(env));
         const std::string canonical = json::jcs_canonicalize(mid.registration_envelope);
         mid.original_content_hash =
             base::hex_encode(crypto::sha256(HybridMember::bytes(canonical)));
         const ThresholdSignature pair = k.root.share(canonical);
         mid.scrub_signature_classical = pair.ed25519_signature_base64;
         mid.scrub_signature_pqc = pair.mldsa65_signature_base64;
       },
       Kind::ParentWithoutMlDsa, "mid",
       "parent link mid has no ML-DSA-65 key to verify a child's PQC scrub-signature"},
      {"root not pinned",
       [&](ProvenanceChain& c) {
         // Same key id as the real root but different keys. The links for mid and root are signed
         // again with it, so the chain is consistent in itself; the leaf link still fits because
         // mid's own keys are unchanged. Only the comparison of key bytes with the pinned list can
         // refuse it.
         const HybridMember stranger("root", 77);
         c.chain[1] = link(k.mid, stranger, "infra:serve");
         c.chain[2] = link(stranger, stranger, "steward");
       },
       Kind::RootNotPinned, "root",
       "provenance chain roots at root, which is not a pinned trusted steward"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new chain for each row keeps one row's damage out of the next.
    ProvenanceChain chain = good_chain();
    c.change(chain);
    try {
      verify_provenance(chain, pinned, c.classical_only_allowed, kRoles);
      // Reached only when the verifier returned without throwing; the failure is recorded and the
      // loop goes on to the next row.
      ADD_FAILURE() << "accepted";
    } catch (const ProvenanceError& e) {
      EXPECT_EQ(e.kind(), c.kind);
      // Refusals about the chain as a whole carry an empty key id, those about a link carry the id
      // of that link.
      EXPECT_EQ(e.key_id(), c.key_id);
      EXPECT_EQ(std::string(e.what()), c.text);
    }
  }
}

TEST(VerifyProvenance, ClassicalOnlyLinksPassWhenAdmitted) {
  const std::vector<std::array<std::uint8_t, 32>> pinned{raw(keys().root)};
  ProvenanceChain chain = good_chain();
  // The same change as in the refused classical-only row; only the flag passed to the verifier
  // differs.
  chain.chain[1].scrub_signature_pqc.reset();
  EXPECT_NO_THROW(verify_provenance(chain, pinned, true, kRoles));
  // The chain is intact and its root is pinned, so the empty role list alone causes the refusal.
  EXPECT_THROW(verify_provenance(good_chain(), pinned, false, std::span<const std::string>{}),
               ProvenanceError);  // no accepted role refuses every chain
}

}  // namespace
}  // namespace fenra::records
