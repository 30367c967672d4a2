// The owner-binding's acceptance rules as a table over a real directory: a binding for another
// node, an envelope changed after signing, a cohort scope other than the signed one, a purpose
// other than "responsible_for" and a record naming another owner are each refused with their
// text and status, and none writes a row; the owner's own binding is stored once.

#include <gtest/gtest.h>

#include <functional>

#include "routes/accord/accord_object.hpp"
#include "server/tests/accord_test_support.hpp"
#include "server/tests/auth_backends.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/signed_key_record.hpp"
#include "routes/setup/owner_binding.hpp"

namespace fenra::server::routes::setup {
namespace {

namespace json = base::json;
using routes::accord::test::Holder;

constexpr const char* kNode = "node-bound-1";

// Runs on the stores that BackendTest sets up and keeps two key holders apart. The node's key is
// registered before the test body starts. The owner's key is not, so the test can tell whether a
// refusal left it out and whether the accepted binding brought it in.
class OwnerBindingRules : public node::sign_in::test::BackendTest {
 protected:
  // A skip or fatal failure in the base SetUp returns only from the base, so it has to be checked
  // here before backend_ is used to reach a store.
  void SetUp() override {
    BackendTest::SetUp();
    if (IsSkipped() || HasFailure()) return;
    services_.directory = backend_.store().directory();
    register_node_key();
  }

  // The node registers itself: it signs its own envelope and is also named as the scrub key. The
  // hash and both signatures are taken over the same canonical bytes, so a change to the envelope
  // has to be made before those bytes are computed.
  void register_node_key() {
    json::Object reg;
    reg.set("identity_type", json::Value("node"));
    reg.set("key_id", json::Value(kNode));
    reg.set("pubkey_ed25519_base64", json::Value(node_.ed_public()));
    reg.set("pubkey_ml_dsa_65_base64", json::Value(node_.pq_public()));
    const json::Value envelope(std::move(reg));
    const std::string bytes = json::jcs_canonical_bytes(envelope);
    const records::ThresholdSignature sig = node_.sign_text(bytes);
    records::KeyRecord record;
    record.key_id = kNode;
    record.pubkey_ed25519_base64 = node_.ed_public();
    record.pubkey_ml_dsa_65_base64 = node_.pq_public();
    record.algorithm = "hybrid";
    record.identity_type = "node";
    record.registration_envelope = envelope;
    record.original_content_hash = routes::accord::sha256_hex(bytes);
    record.scrub_signature_classical = sig.ed25519_signature_base64;
    record.scrub_signature_pqc = sig.mldsa65_signature_base64;
    record.scrub_key_id = kNode;
    // One instant, cut to whole seconds, serves the three times below, so the key is valid from
    // the moment it was signed.
    const base::Instant now{base::Instant::now().seconds, 0};
    record.valid_from = now;
    record.scrub_timestamp = now;
    record.pqc_completed_at = now;
    services_.directory->put_public_key(records::SignedKeyRecord{record});
  }

  // The sign callback captures this, so the signer must not outlive the fixture. It dereferences
  // the ML-DSA signature unchecked, which requires a holder that produces both halves.
  HybridSigner signer() const {
    HybridSigner s;
    s.ed25519_pubkey_b64 = owner_.ed_public();
    s.ml_dsa_65_pubkey_b64 = owner_.pq_public();
    s.sign = [this](const std::string& bytes) {
      const records::ThresholdSignature sig = owner_.sign_text(bytes);
      return std::make_pair(sig.ed25519_signature_base64, *sig.mldsa65_signature_base64);
    };
    return s;
  }

  // The node and cohort given here are the ones the owner signs. The test passes its own values to
  // persist_owner_binding separately, and several refusals come from making the two disagree.
  SignedOwnerBinding signed_for(const std::string& node, const std::string& cohort) const {
    return sign_owner_binding(signer(), owner_id_, node, {"infra:serve"}, cohort);
  }

  // Asks the directory again on each call, so the count shows what the latest persist attempt left
  // behind.
  std::size_t rows() const { return services_.directory->list_attestations_for(kNode).size(); }

  Holder node_{"node", 51};
  Holder owner_{"owner", 41};
  std::string owner_id_ = "user-owner-1";
  engine::EngineServices services_;
};

// The refusals run first against one shared directory, so the count has to stay at 0 until the
// valid binding at the end raises it to 1. Moving the accepted binding earlier would break the
// zero checks.
TEST_P(OwnerBindingRules, EachRuleRefusesAndWritesNothing) {
  struct Case {
    const char* name;
    // A function rather than a value, so the binding is built and altered only when its case runs.
    std::function<SignedOwnerBinding()> binding;
    // What the node is told to apply, as opposed to what was signed: the cohort case signs
    // "family" and applies "community".
    std::string applied_cohort;
    int status;
    std::string text;  // held in the refusal
  };
  // A registration of the owner's own key that the owner's signature does not cover is refused
  // by its verification: neither the key nor the binding is stored.
  SignedOwnerBinding forged = signed_for(kNode, "self");
  // Puts another signature from the same bundle in the registration's place, leaving the rest of
  // the binding as the owner signed it.
  forged.reg_envelope_ed25519_sig_b64 = forged.ed25519_sig_b64;
  EXPECT_THROW(persist_owner_binding(services_, kNode, "self", forged), OwnerBindingError);
  EXPECT_FALSE(services_.directory->lookup_public_key(owner_id_));
  EXPECT_EQ(rows(), 0u);

  const Case cases[] = {
      {"another node", [&] { return signed_for("node-elsewhere", "self"); }, "self", 400,
       "owner-binding does not attest THIS node (node_key_id mismatch)"},
      {"envelope changed after signing",
       [&] {
         SignedOwnerBinding b = signed_for(kNode, "self");
         // The signatures were made before this member was added, so they no longer cover the
         // envelope. That is a failed verification, hence 401 where the rule mismatches give 400.
         b.envelope.as_object().set("note", json::Value("added"));
         return b;
       },
       "self", 401, ""},
      {"another cohort scope", [&] { return signed_for(kNode, "family"); }, "community", 400,
       "owner-binding `cohort_scope` is \"family\" in the envelope the owner SIGNED, but this "
       "node is applying it as \"community\"."},
      {"another purpose",
       [&] {
         SignedOwnerBinding b = signed_for(kNode, "self");
         // This also alters a signed envelope, yet the expected answer is 400 with the purpose
         // text, not 401. The purpose rule therefore has to be checked before the signature.
         b.envelope.as_object().set("delegation_purpose", json::Value("owner_binding"));
         return b;
       },
       "self", 400, "owner-binding delegation_purpose must be "},
      {"another owner named by the record",
       [&] {
         SignedOwnerBinding b = signed_for(kNode, "self");
         // Only the record's field changes; the signed envelope still names user-owner-1, so the
         // two disagree while the signatures stay intact.
         b.attesting_key_id = "user-someone-else";
         return b;
       },
       "self", 400,
       "owner-binding envelope attesting_key_id is empty or does not match the claiming user"},
  };
  for (const auto& c : cases) {
    try {
      persist_owner_binding(services_, kNode, c.applied_cohort, c.binding());
      // Reached only if nothing was thrown. It records the failure without stopping, so the
      // remaining cases still run.
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const OwnerBindingError& error) {
      EXPECT_EQ(error.http_status(), c.status) << c.name << ": " << error.what();
      EXPECT_NE(std::string(error.what()).find(c.text), std::string::npos)
          << c.name << ": " << error.what();
    }
    // Checked inside the loop so that a row written before a throw is blamed on the case that
    // wrote it.
    EXPECT_EQ(rows(), 0u) << c.name;
  }

  // The owner's own binding, applied as signed, is stored and names the owner.
  const PersistedOwnerBinding stored =
      persist_owner_binding(services_, kNode, "self", signed_for(kNode, "self"));
  EXPECT_EQ(stored.identity_key_id, owner_id_);
  EXPECT_EQ(rows(), 1u);
  // The lookup found nothing after the forged attempt, so finding the key now shows that
  // persisting the binding also stored the owner's key, as a "user".
  const auto owner = services_.directory->lookup_public_key(owner_id_);
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->identity_type, "user");
}

// The backend name becomes the test's suffix, so names must be unique and made of letters, digits
// or underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Backends, OwnerBindingRules,
                         ::testing::ValuesIn(node::sign_in::test::backend_names()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace fenra::server::routes::setup
