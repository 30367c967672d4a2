// The signer capsule seen from a consumer, through its table and the executor's spawn: every
// operation's answer over a hybrid identity and over one without a post-quantum key, the
// signatures checked by our verifiers, the parse refusals, a failing signer's text as Err, and
// a task that completes after the handle that built it was released.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/crypto/ed25519.hpp"
#include "fenra/crypto/mldsa65.hpp"
#include "fenra/engine/capsules.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/runtime.hpp"
#include "fenra/keyring/error.hpp"
#include "fenra/keyring/signer_handle.hpp"
#include "engine/tests/test_signers.hpp"

namespace fenra::engine::capsules {
namespace {

namespace json = base::json;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Completion callback with C linkage, as the table's function pointer is called from across a C
// interface. `context` is the promise that `build` was given, and the bytes are copied into a
// string here, so the caller's buffer need not outlive the call. A promise takes one value: a
// second call would throw.
extern "C" void keep_answer(void* context, const std::uint8_t* bytes, std::size_t length) {
  static_cast<std::promise<std::string>*>(context)->set_value(
      std::string(reinterpret_cast<const char*>(bytes), length));
}

// A classical signer that refuses to sign, as an unplugged device does.
class UnpluggedSigner final : public keyring::HardwareSigner {
 public:
  explicit UnpluggedSigner(std::shared_ptr<const keyring::HardwareSigner> inner)
      : inner_(std::move(inner)) {}
  keyring::ClassicalAlgorithm algorithm() const override { return inner_->algorithm(); }
  keyring::HardwareType hardware_type() const override { return inner_->hardware_type(); }
  keyring::Bytes public_key() const override { return inner_->public_key(); }
  // The other members forward to `inner_`, so key and algorithm still look healthy and the failure
  // appears at the moment of signing.
  keyring::Bytes sign(std::span<const std::uint8_t>) const override {
    throw keyring::KeyringError::signing_failed("token removed");
  }
  keyring::PlatformAttestation attestation() const override { return inner_->attestation(); }
  void generate_key(const keyring::KeyGenOptions& options) const override {
    inner_->generate_key(options);
  }
  bool has_key(std::string_view alias) const override { return inner_->has_key(alias); }
  void delete_key(std::string_view alias) const override { inner_->delete_key(alias); }
  std::string_view key_id() const noexcept override { return inner_->key_id(); }
  keyring::StorageDescriptor storage_descriptor() const override {
    return inner_->storage_descriptor();
  }

 private:
  std::shared_ptr<const keyring::HardwareSigner> inner_;
};

// Each test calls `use` to make its signer handle, then `run` for a whole round trip, or `build`
// and `finish` separately when something must happen between making the task and spawning it. The
// executor handle is there from set-up to tear-down, because `finish` spawns through it.
class SignerCapsule : public ::testing::Test {
 protected:
  void SetUp() override {
    executor_ =
        new_executor_handle(RuntimeHold::adopt(std::make_unique<Runtime>(RuntimeOptions{2})));
  }
  void TearDown() override {
    // A test that releases the signer handle itself must set `signer_` to null, or this would free
    // it a second time.
    free_capsule_handle(signer_);
    free_capsule_handle(executor_);
  }

  // Makes the signer handle for a test. A `classical` argument replaces the identity's own
  // classical signer, which is how a failing device is put in. The handle reports `node-signer`
  // rather than the identity's name `capsule-node`, so a KeyId answer shows which of the two is
  // used.
  void use(bool with_pqc, std::shared_ptr<const keyring::HardwareSigner> classical = nullptr) {
    const test::Identity id = test::make_identity("capsule-node", 0x21, with_pqc);
    keyring::KeyringSignerHandle parts;
    parts.key_id = "node-signer";
    parts.hardware = classical ? classical : id.classical;
    parts.pqc = id.local->pqc_signer();
    // Checks that the identity really has, or lacks, a post-quantum signer, since the null answers
    // would mean nothing otherwise. A failed ASSERT leaves this helper before a handle is made.
    ASSERT_EQ(static_cast<bool>(parts.pqc), with_pqc);
    signer_ = new_signer_handle(std::move(parts));
  }

  // Makes the task without spawning it. The text goes over as pointer and length, so no terminator
  // is needed, and `answer` must stay alive until the callback has filled it.
  FenraTaskOpaque* build(FenraCapsuleHandle* handle, std::string_view text,
                         std::promise<std::string>* answer) const {
    const auto& table = *static_cast<const FenraOpsTable*>(handle->vtable);
    return table.build_op(handle->data, reinterpret_cast<const std::uint8_t*>(text.data()),
                          text.size(), &keep_answer, answer);
  }
  std::string finish(FenraTaskOpaque* task, std::promise<std::string>& answer) const {
    // A promise hands out its future once, so each promise can go through `finish` a single time.
    std::future<std::string> text = answer.get_future();
    static_cast<const FenraExecutorTable*>(executor_->vtable)->spawn(executor_->data, task);
    // The answer may come from another thread, so the wait has a limit of 20 seconds, after which
    // the test is marked as failed.
    EXPECT_EQ(text.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    return text.get();
  }
  std::string run(std::string_view text) const {
    // The promise lives in this frame, and `finish` returns only once the future has its value, so
    // the callback never writes to a promise that is gone.
    std::promise<std::string> answer;
    return finish(build(signer_, text, &answer), answer);
  }
  // The byte array under the answer's one member `word`.
  std::vector<std::uint8_t> bytes_of(std::string_view text, std::string_view word) const {
    const json::Value answer = json::parse(text);
    const json::Value* payload = answer.find(word);
    EXPECT_NE(payload, nullptr) << text;
    std::vector<std::uint8_t> out;
    // An empty result lets the caller's size check fail as well, instead of a null pointer being
    // read.
    if (payload == nullptr) return out;
    for (const json::Value& b : payload->as_array()) {
      // Numbers are kept as their text, so each element is converted from there:
      // `{"Signature":[7,255]}` gives the two bytes 7 and 255.
      out.push_back(static_cast<std::uint8_t>(std::stoi(b.as_number().text)));
    }
    return out;
  }

  FenraCapsuleHandle* signer_ = nullptr;
  FenraCapsuleHandle* executor_ = nullptr;
};

TEST_F(SignerCapsule, TheTableCarriesItsAbiVersion) {
  use(false);
  EXPECT_EQ(signer_table().abi_version, 1u);
  // Compares addresses, not contents: the handle must point at the one shared table.
  EXPECT_EQ(signer_->vtable, &signer_table());
}

TEST_F(SignerCapsule, HybridIdentityAnswersEveryOperationWithVerifiableBytes) {
  use(true);
  EXPECT_EQ(run(R"("KeyId")"), R"({"KeyId":"node-signer"})");
  // An operation without fields can be written as a bare name or as an object whose member is
  // null, and both must give the same answer.
  EXPECT_EQ(run(R"({"KeyId":null})"), R"({"KeyId":"node-signer"})");

  // The spaces and the newline around the name are part of the check: surrounding whitespace is
  // accepted, while other trailing characters are refused in the malformed cases.
  const std::vector<std::uint8_t> key = bytes_of(run(" \"PublicKey\"\n"), "PublicKey");
  ASSERT_EQ(key.size(), 32u);
  const std::vector<std::uint8_t> message = {1, 2, 3};
  const std::vector<std::uint8_t> signature =
      bytes_of(run(R"({"Sign":{"data":[1,2,3]}})"), "Signature");
  ASSERT_EQ(signature.size(), 64u);
  EXPECT_TRUE(crypto::ed25519_verify(key, message, signature));
  // A shorter message under the same signature must fail, which shows that the check above depends
  // on the message.
  EXPECT_FALSE(crypto::ed25519_verify(key, std::vector<std::uint8_t>{1, 2}, signature));
  // The one-element array form names the same field; Ed25519 is deterministic.
  EXPECT_EQ(bytes_of(run(R"({"Sign":[[1,2,3]]})"), "Signature"), signature);

  const std::vector<std::uint8_t> pqc_key = bytes_of(run(R"("PqcPublicKey")"), "MaybePublicKey");
  ASSERT_EQ(pqc_key.size(), crypto::kMlDsa65VerifyingKeyBytes);
  const std::vector<std::uint8_t> pqc_signature =
      bytes_of(run(R"({"PqcSign":{"data":[1,2,3]}})"), "MaybeSignature");
  ASSERT_EQ(pqc_signature.size(), crypto::kMlDsa65SignatureBytes);
  // The span has a fixed extent, so its length must match exactly; the size assertion on the key
  // has to come first.
  const std::span<const std::uint8_t, crypto::kMlDsa65VerifyingKeyBytes> pqc_span(pqc_key.data(),
                                                                                  pqc_key.size());
  // Over exactly `data`: no classical signature is bound in.
  EXPECT_TRUE(crypto::mldsa65_verify(pqc_span, message, pqc_signature));
  // Builds the 67 bytes of message plus classical signature, the form a bound signature would
  // cover, to show that the answer does not verify over it.
  std::vector<std::uint8_t> bound = message;
  bound.insert(bound.end(), signature.begin(), signature.end());
  EXPECT_FALSE(crypto::mldsa65_verify(pqc_span, bound, pqc_signature));

  // An empty message is a message.
  const std::vector<std::uint8_t> empty_sig = bytes_of(run(R"({"Sign":{"data":[]}})"), "Signature");
  EXPECT_TRUE(crypto::ed25519_verify(key, std::vector<std::uint8_t>{}, empty_sig));
}

TEST_F(SignerCapsule, WithoutAPostQuantumSignerItsAnswersAreNull) {
  use(false);
  // A missing key is an answer with a null member, not an Err, so a consumer can tell it from a
  // failure.
  EXPECT_EQ(run(R"("PqcPublicKey")"), R"({"MaybePublicKey":null})");
  EXPECT_EQ(run(R"({"PqcSign":{"data":[1]}})"), R"({"MaybeSignature":null})");
  // The classical half is unaffected.
  EXPECT_EQ(bytes_of(run(R"({"Sign":{"data":[9]}})"), "Signature").size(), 64u);
}

TEST_F(SignerCapsule, MalformedOperationsAnswerParseFailureWithThePosition) {
  // A full hybrid identity, so `PqcSign` is refused for its text and not for want of a key.
  use(true);
  for (const char* text : {
           R"("Sign")",                              // a struct variant as a bare name
           R"("PqcSign")",                           //
           R"("Nope")",                              // unknown variant
           R"({"Nope":{}})",                         //
           R"({"Sign":{}})",                         // missing data
           R"({"Sign":{"data":[1],"data":[2]}})",    // duplicate data
           R"({"Sign":{"data":"AQID"}})",            // wrong type: a text form
           R"({"Sign":{"data":[256]}})",             // not a byte value
           R"({"Sign":{"data":[-1]}})",              //
           R"({"Sign":{"data":[1]},"KeyId":null})",  // two members
           R"("KeyId" x)",                           // trailing characters
           R"({"Sign":{"data":[1]}}})",              //
           R"(7)",                                   // neither a name nor an object
           "",                                       //
       }) {
    SCOPED_TRACE(text);
    const std::string answer = run(text);
    EXPECT_THAT(answer, StartsWith(R"({"Err":"signer op parse failure: )"));
    // The pattern has to match the whole answer, so the position must be the last thing in the
    // text and Err the last member of the object.
    EXPECT_THAT(answer, MatchesRegex(R"(.* at line [0-9]+ column [0-9]+"\})"));
  }
}

TEST_F(SignerCapsule, ASignerFailureAnswersErrWithItsText) {
  const test::Identity id = test::make_identity("capsule-unplugged", 0x31, false);
  use(false, std::make_shared<UnpluggedSigner>(id.classical));
  // Taken from the error itself, so the test fixes that the text passes through unchanged without
  // repeating its wording. Parsing the answer undoes the JSON escapes before the comparison.
  const std::string expected = keyring::KeyringError::signing_failed("token removed").what();
  EXPECT_EQ(json::parse(run(R"({"Sign":{"data":[1]}})")).find("Err")->as_string(),
            expected);
}

TEST_F(SignerCapsule, ATaskHoldsItsSignersPastTheHandle) {
  use(false);
  std::promise<std::string> answer;
  FenraTaskOpaque* task = build(signer_, R"({"Sign":{"data":[4,5]}})", &answer);
  // Released after the task is built and before it is spawned, so signing can succeed only if the
  // task keeps its own hold on the signers. The executor handle stays, as it is needed for the
  // spawn.
  free_capsule_handle(signer_);
  signer_ = nullptr;
  EXPECT_EQ(bytes_of(finish(task, answer), "Signature").size(), 64u);
}

}  // namespace
}  // namespace fenra::engine::capsules
