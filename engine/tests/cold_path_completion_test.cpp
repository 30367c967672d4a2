/*
 * Tests the late post-quantum half of a signed record, first the signing step alone and then the
 * whole completion. Signing canonicalizes the envelope, appends the decoded classical signature
 * and signs the result with ML-DSA-65; a failure in one of these steps is a CanonicalSignError
 * whose prefix names the step. The completion signs in the same way and then attaches the result
 * to the stored row. It returns nothing, so its tests capture the log and read the outcome there,
 * over a memory directory that holds no rows.
 */
#include "fenra/engine/cold_path_completion.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/tests/test_signers.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/log.hpp"
#include "fenra/crypto/mldsa65.hpp"
#include "fenra/records/local_signer.hpp"
#include "fenra/store/memory/backend.hpp"
#include "fenra/store/memory/directory/memory_directory.hpp"

namespace fenra::engine {
namespace {

using test::make_identity;

// Members are out of order at both levels on purpose. The canonical form is
// `{"a":"x","z":[1,{"a":1,"b":2}]}`, so a signature over the text as written would not verify.
const base::json::Value kEnvelope = base::json::parse(R"({"z":[1,{"b":2,"a":1}],"a":"x"})");
// Stands for an Ed25519 signature by its length of 64 bytes alone; it is never verified here. As
// 64 leaves a remainder of 1 when divided by 3, its base64 ends in two padding signs, which the
// strictness cases below rely on.
const std::string kClassical = base::base64_encode(std::vector<std::uint8_t>(64, 7));

// Value of the first field with this name. A field without a value reads as empty and a field that
// is not there as `(absent)`, so a failed comparison shows which of the two happened.
std::string field(const base::log::Event& event, std::string_view name) {
  for (const base::log::EventField& f : event.fields) {
    if (f.name == name) return f.value.value_or("");
  }
  return "(absent)";
}

TEST(SignCanonicalEnvelope, SignsTheCanonicalBytesFollowedByTheClassicalSignature) {
  const auto node = make_identity("node", 11);
  const PqcHalf half = sign_canonical_envelope(*node.local, kEnvelope, kClassical);
  EXPECT_EQ(half.public_key_b64, *node.local->local_pqc_public_key_b64());

  std::string message = base::json::jcs_canonical_bytes(kEnvelope);
  // The raw 64 bytes are appended, not their base64 text, because the signer decodes the classical
  // signature before adding it.
  message.append(64, '\x07');
  const std::vector<std::uint8_t> key = base::base64_decode(half.public_key_b64);
  const std::vector<std::uint8_t> signature = base::base64_decode(half.signature_b64);
  // The fixed-extent spans below need exactly this length, so a wrong size must stop the test
  // here.
  ASSERT_EQ(key.size(), crypto::kMlDsa65VerifyingKeyBytes);
  const auto bytes = [](const std::string& s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  EXPECT_TRUE(crypto::mldsa65_verify(
      std::span<const std::uint8_t, crypto::kMlDsa65VerifyingKeyBytes>(key.data(), key.size()),
      bytes(message), signature));
  // Any other message, the envelope alone among them, does not verify.
  EXPECT_FALSE(crypto::mldsa65_verify(
      std::span<const std::uint8_t, crypto::kMlDsa65VerifyingKeyBytes>(key.data(), key.size()),
      bytes(base::json::jcs_canonical_bytes(kEnvelope)), signature));
}

// Each case breaks one step and leaves the inputs of the others good, so the prefix can come only
// from the step under test.
TEST(SignCanonicalEnvelope, EachStepNamesItsFailure) {
  const auto node = make_identity("node", 12);
  // Has no post-quantum key, so canonicalizing and decoding succeed and the failure arises at the
  // signing itself.
  const auto classical_only = make_identity("plain", 13, /*with_pqc=*/false);
  struct Case {
    const records::LocalSigner* signer;
    base::json::Value envelope;
    std::string classical;
    std::string prefix;
  };
  // A number with no finite double has no canonical form.
  const base::json::Value uncanonical = base::json::parse(R"({"n":1e999})");
  // The cases hold plain pointers to the signers, so both identities must outlive the loop.
  const std::vector<Case> cases = {
      {node.local.get(), uncanonical, kClassical, "canonicalize: jcs (rfc 8785): "},
      {node.local.get(), kEnvelope, "not base64!", "classical_sig base64 decode: "},
      {classical_only.local.get(), kEnvelope, kClassical, "sign: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    try {
      (void)sign_canonical_envelope(*c.signer, c.envelope, c.classical);
      ADD_FAILURE() << "signed";
    } catch (const CanonicalSignError& error) {
      // Just the prefix is compared; the rest is the text of the underlying cause. An exception of
      // another type is not caught here and fails the test.
      EXPECT_EQ(std::string(error.what()).substr(0, c.prefix.size()), c.prefix);
    }
  }
}

TEST(SignCanonicalEnvelope, TheMessageIsTheCanonicalFormAndTheDecodedClassicalBytes) {
  const auto node = make_identity("node", 14);
  const std::vector<std::uint8_t> key = base::base64_decode(*node.local->local_pqc_public_key_b64());
  // Rebuilds nothing from the result but the signature: the key comes from the identity, so a
  // signature made with another key would not pass.
  const auto verifies = [&](const PqcHalf& half, const std::string& message) {
    const std::vector<std::uint8_t> signature = base::base64_decode(half.signature_b64);
    return crypto::mldsa65_verify(
        std::span<const std::uint8_t, crypto::kMlDsa65VerifyingKeyBytes>(key.data(), key.size()),
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(message.data()),
                                      message.size()),
        signature);
  };
  std::string message = base::json::jcs_canonical_bytes(kEnvelope);
  message.append(64, '\x07');
  // Another member order and other whitespace: the same message.
  const base::json::Value reordered =
      base::json::parse("{ \"a\" : \"x\",\n \"z\" : [ 1, { \"a\":1, \"b\":2 } ] }");
  EXPECT_TRUE(verifies(sign_canonical_envelope(*node.local, reordered, kClassical), message));
  // An empty classical signature adds no bytes: the canonical form alone is signed.
  EXPECT_TRUE(verifies(sign_canonical_envelope(*node.local, kEnvelope, ""),
                       base::json::jcs_canonical_bytes(kEnvelope)));
}

TEST(SignCanonicalEnvelope, OnlyCanonicalBase64AndCanonicalisableEnvelopesAreSigned) {
  const auto node = make_identity("node", 15);
  std::string unpadded = kClassical;
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
  // Makes sure there was padding to remove; otherwise the case would hand over the valid text and
  // expect a failure.
  ASSERT_NE(unpadded, kClassical);
  std::string stray_bits = kClassical;
  // The text ends in `Bw==`, so the third character from the end is `w`, value 48 or 110000 in
  // bits. Its low four bits lie beyond the last byte and must be zero; `x` is 49, or 110001, and
  // sets one of them. A lenient decoder would return the same 64 bytes.
  stray_bits[stray_bits.size() - 3] = 'x';  // the last symbol carries bits the length drops
  const struct {
    const char* name;
    base::json::Value envelope;
    std::string classical;
    std::string prefix;
  } cases[] = {
      {"padding left out", kEnvelope, unpadded, "classical_sig base64 decode: "},
      {"stray trailing bits", kEnvelope, stray_bits, "classical_sig base64 decode: "},
      {"a number no double holds", base::json::parse(R"({"n":1e400})"), kClassical,
       "canonicalize: jcs (rfc 8785): "},
  };
  for (const auto& c : cases) {
    try {
      (void)sign_canonical_envelope(*node.local, c.envelope, c.classical);
      ADD_FAILURE() << c.name << ": signed";
    } catch (const CanonicalSignError& error) {
      EXPECT_EQ(std::string(error.what()).substr(0, c.prefix.size()), c.prefix) << c.name;
      // Strictly longer than the prefix, so the message must also carry a cause.
      EXPECT_GT(std::string(error.what()).size(), c.prefix.size()) << c.name;
    }
  }
}

// Fixture for the whole completion. The directory starts empty and no test adds a row, so even a
// good signature ends in a failed attach, and the log shows which stage was reached.
class ColdPath : public ::testing::Test {
 protected:
  // The default classical signature is valid, which takes a completion as far as the attach; a
  // test passes bad base64 to stop it at the signing.
  ColdPathCompletion completion(PendingRecordKind kind, std::string id,
                                std::string classical = kClassical) const {
    return {kind, std::move(id), kEnvelope, std::move(classical), node_.local, directory_};
  }
  // The events of one completion, which reports through the log only.
  std::vector<base::log::Event> run(const ColdPathCompletion& completion) const {
    // The capture must exist before the completion runs, and its events are copied out before it
    // goes out of scope.
    base::log::Capture capture;
    cold_path_pqc_sign(completion);
    return capture.events();
  }

  test::Identity node_ = make_identity("node", 14);
  std::shared_ptr<const federation::FederationDirectory> directory_ =
      store::memory::MemoryDirectory::create(std::make_shared<store::memory::MemoryBackend>());
};

TEST_F(ColdPath, AFailedSignOfAKeyRecordNamesItsKeyId) {
  // `%%` is not base64, so the failure comes at the decoding step, before there is a signature to
  // attach.
  const auto events = run(completion(PendingRecordKind::kKey, "node-1", "%%"));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "cold-path PQC sign failed; row stays hybrid-pending");
  EXPECT_EQ(field(events[0], "key_id"), "node-1");
  // `rfind` with position 0 can match only at the start, so a result of 0 means that the text
  // begins with this prefix.
  EXPECT_EQ(field(events[0], "error").rfind("classical_sig base64 decode: ", 0), 0u);
}

TEST_F(ColdPath, AFailedSignLogsTheRowsIdAndTriesNoAttach) {
  const auto events = run(completion(PendingRecordKind::kAttestation, "att-1", "%%"));
  // A single event also shows that no attach was tried: the row does not exist, so an attempt
  // would have logged a failure of its own.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, base::log::Level::kWarn);
  EXPECT_EQ(events[0].target, "fenra_persist::python");
  EXPECT_EQ(events[0].message, "cold-path PQC sign failed; row stays hybrid-pending");
  EXPECT_EQ(field(events[0], "attestation_id"), "att-1");
  EXPECT_EQ(field(events[0], "error").rfind("classical_sig base64 decode: ", 0), 0u);
}

TEST_F(ColdPath, AnAttachFailureLogsTheKindsMessageWithTheStoresError) {
  struct Case {
    PendingRecordKind kind;
    std::string id_field;
    std::string message;
    std::string error;
  };
  // Each kind of record has its own id field, attach message and table name, so a kind sent to the
  // wrong attach would show in at least one of them.
  const std::vector<Case> cases = {
      {PendingRecordKind::kAttestation, "attestation_id",
       "cold-path PQC attach_attestation_pqc_signature failed; row stays hybrid-pending",
       "invalid argument: federation_attestations row gone-1 does not exist"},
      {PendingRecordKind::kRevocation, "revocation_id",
       "cold-path PQC attach_revocation_pqc_signature failed; row stays hybrid-pending",
       "invalid argument: federation_revocations row gone-1 does not exist"},
      {PendingRecordKind::kKey, "key_id",
       "cold-path PQC attach_key_pqc_signature failed; row stays hybrid-pending",
       "invalid argument: federation_keys row gone-1 does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id_field);
    // The signing succeeds here, so the one event comes from the store refusing an id it does not
    // hold.
    const auto events = run(completion(c.kind, "gone-1"));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, c.message);
    EXPECT_EQ(field(events[0], c.id_field), "gone-1");
    EXPECT_EQ(field(events[0], "error"), c.error);
  }
}

}  // namespace
}  // namespace fenra::engine
