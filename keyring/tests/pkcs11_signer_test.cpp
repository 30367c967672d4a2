/*
 * Tests a signer whose private key stays on a PKCS#11 token, here a SoftHSM one, and the
 * unwrapping of the EC points such tokens return. The unwrapping test works on plain bytes and
 * needs no token; the others first obtain one, build a configuration that names a key by label or
 * id, and create a signer from it. Signatures are checked outside the token, Ed25519 with the
 * project's own verifier and P-256 with OpenSSL. The module can be initialized only once at a
 * time, so a signer must be destroyed before the next can be created.
 */
#include "fenra/keyring/pkcs11_signer.hpp"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>
#include <string>
#include <variant>

#include "fenra/crypto/ed25519.hpp"
#include "fenra/keyring/error.hpp"
#include "pkcs11_ec_point.hpp"
#include "softhsm_token.hpp"
#include "temp_dir.hpp"

namespace fenra::keyring {
namespace {

using test::expect_throws;
using test::SoftHsmToken;

// Leaves the slot index at its default and fills in the correct PIN. Tests of failures start from
// this working configuration and spoil one field, so the error can come only from that field.
Pkcs11SignerConfig config_for(const SoftHsmToken& token, std::optional<std::string> label,
                              std::optional<Bytes> id = std::nullopt) {
  Pkcs11SignerConfig config;
  config.module_path = token.module();
  config.user_pin = SoftHsmToken::kPin;
  config.object_label = std::move(label);
  config.object_id = std::move(id);
  return config;
}

// Verifies a raw r || s P-256 signature over SHA-256 of the message with OpenSSL.
bool p256_verify(const Bytes& point, std::span<const std::uint8_t> message, const Bytes& raw) {
  // The two halves are read below at fixed offsets, 32 bytes each, so any other length has to be
  // turned away first.
  if (raw.size() != 64) return false;
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  // The builder keeps only a pointer to the point's bytes until the parameters are built, so
  // `point` must stay alive and unchanged up to that call.
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* pkey = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params);
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // Passes ownership of both numbers to `sig`, so freeing `sig` releases them and they must not be
  // freed separately.
  ECDSA_SIG_set0(sig, BN_bin2bn(raw.data(), 32, nullptr), BN_bin2bn(raw.data() + 32, 32, nullptr));
  unsigned char* der = nullptr;
  // OpenSSL verifies ECDSA signatures in DER form, so the raw pair is encoded first. With a null
  // `der` the call allocates the buffer itself, which is why it is released with OPENSSL_free.
  const int der_len = i2d_ECDSA_SIG(sig, &der);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // A point that OpenSSL rejects leaves `pkey` null and ends the chain before it is used. The
  // result is stored instead of returned so that the cleanup below runs in every case; these free
  // functions accept null.
  const bool ok = pkey != nullptr &&
                  EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, pkey) == 1 &&
                  EVP_DigestVerify(md, der, der_len, message.data(), message.size()) == 1;
  EVP_MD_CTX_free(md);
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  EVP_PKEY_free(pkey);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  return ok;
}

// Borrows the text without copying, so the string behind the view must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(Pkcs11Signer, EcPointLengthForms) {
  // Appends n + tail counting bytes (0, 1, 2 and so on) to a DER head. The tail stands for bytes
  // beyond the length the head declares.
  auto with = [](Bytes head, std::size_t n, std::size_t tail = 0) {
    for (std::size_t i = 0; i < n + tail; ++i) head.push_back(static_cast<std::uint8_t>(i));
    return head;
  };
  // Tag 0x04 marks an OCTET STRING and 0x41 is a short-form length of 65. The next line gives the
  // same length in the long form, where 0x81 announces one length byte.
  EXPECT_EQ(detail::unwrap_ec_point(with({0x04, 0x41}, 65), 65).size(), 65u);
  EXPECT_EQ(detail::unwrap_ec_point(with({0x04, 0x81, 0x41}, 65), 65), with({}, 65));
  EXPECT_EQ(detail::unwrap_ec_point(with({0x04, 0x20}, 32, 3), 32), with({}, 32));  // tail ignored
  struct Case {
    Bytes value;
    std::size_t expected;
    const char* message;
  };
  // Walks through the refusals in turn: no length byte, a wrong tag, a two-byte length (refused
  // even though 0x0041 is the right 65), the indefinite form, 0x81 without its length byte, 65
  // declared but only 64 present, and finally a well-formed value of 0x61 = 97 bytes where 65 were
  // expected.
  const std::vector<Case> cases = {
      {{0x04}, 32, "CKA_EC_POINT is not a DER OCTET STRING"},
      {with({0x03, 0x20}, 32), 32, "CKA_EC_POINT is not a DER OCTET STRING"},
      {with({0x04, 0x82, 0x00, 0x41}, 65), 65, "CKA_EC_POINT has an unsupported DER length form"},
      {with({0x04, 0x80}, 32), 32, "CKA_EC_POINT has an unsupported DER length form"},
      {{0x04, 0x81}, 32, "CKA_EC_POINT has an unsupported DER length form"},
      {with({0x04, 0x41}, 64), 65, "CKA_EC_POINT length exceeds the attribute value"},
      {with({0x04, 0x61}, 97), 65, "Ec_POINT decoded to 97 bytes, expected 65"},
  };
  for (const auto& c : cases) {
    const auto e =
        expect_throws<KeyringError>([&] { detail::unwrap_ec_point(c.value, c.expected); });
    EXPECT_EQ(e.kind(), KeyringError::Kind::HardwareError);
    EXPECT_EQ(std::string(e.what()), std::string("Hardware security error: ") + c.message);
  }
}

TEST(Pkcs11Signer, SignsWithEd25519AndP256KeysFoundByLabelOrId) {
  FENRA_REQUIRE_SOFTHSM(token);
  const std::string message = "fenra pkcs11 message";
  {
    // The inner block matters: it destroys this signer at its end, which frees the module for the
    // P-256 signer further down.
    auto signer = Pkcs11Signer::create("user-ed", config_for(*token, "fenra-ed"));
    EXPECT_EQ(signer->algorithm(), ClassicalAlgorithm::Ed25519);
    EXPECT_EQ(signer->hardware_type(), HardwareType::ExternalSecureElement);
    const Bytes pub = signer->public_key();
    ASSERT_EQ(pub.size(), 32u);
    const Bytes sig = signer->sign(bytes_of(message));
    EXPECT_EQ(sig.size(), 64u);
    EXPECT_TRUE(crypto::ed25519_verify(pub, bytes_of(message), sig));
    EXPECT_FALSE(crypto::ed25519_verify(pub, bytes_of("another message"), sig));
    // Pure Ed25519 is deterministic: the wrap key of the USB seed relies on it.
    EXPECT_EQ(signer->sign(bytes_of(message)), sig);
    EXPECT_EQ(signer->key_id(), "user-ed");
    EXPECT_TRUE(signer->has_key("user-ed"));
    EXPECT_FALSE(signer->has_key("user-ed2"));
    EXPECT_EQ(signer->storage_descriptor().serialize(),
              R"({"kind":"hardware","hardware_type":"ExternalSecureElement","blob_path":null})");
    // The token signer reports the software form of attestation, although its hardware type above
    // is an external secure element.
    EXPECT_EQ(std::get<SoftwareAttestation>(signer->attestation()),
              (SoftwareAttestation{"pkcs11-external-token", "external-secure-element",
                                   "PKCS#11 attestation cert (PIV slot f9) not yet read"}));
    // Keys are managed outside the signer. Generation is refused even for its own alias and
    // without a demand for hardware, and so is deletion below.
    const auto gen = expect_throws<KeyringError>([&] { signer->generate_key({"user-ed", false}); });
    EXPECT_EQ(gen.kind(), KeyringError::Kind::NotSupported);
    EXPECT_NE(std::string(gen.what())
                  .find("PKCS#11 in-band keygen — provision the key on the "
                        "token (ykman)"),
              std::string::npos);
    const auto del = expect_throws<KeyringError>([&] { signer->delete_key("user-ed"); });
    EXPECT_NE(
        std::string(del.what()).find("PKCS#11 key deletion — manage token objects with ykman"),
        std::string::npos);
  }
  {
    // By CKA_ID alone.
    auto signer = Pkcs11Signer::create("user-p256", config_for(*token, std::nullopt, Bytes{0x02}));
    // The configuration names no algorithm, so the signer has to learn it from the key object on
    // the token.
    EXPECT_EQ(signer->algorithm(), ClassicalAlgorithm::EcdsaP256);
    const Bytes pub = signer->public_key();
    ASSERT_EQ(pub.size(), 65u);
    EXPECT_EQ(pub[0], 0x04);
    const Bytes sig = signer->sign(bytes_of(message));
    // The verifier takes only the raw 64-byte form, so this also checks the signature's length.
    // Repeated signatures are not compared here as they are for Ed25519, since ECDSA does not
    // promise equal ones.
    EXPECT_TRUE(p256_verify(pub, bytes_of(message), sig));
    EXPECT_FALSE(p256_verify(pub, bytes_of("another message"), sig));
  }
}

TEST(Pkcs11Signer, ConstructionFailuresNameTheirCause) {
  FENRA_REQUIRE_SOFTHSM(token);
  test::TempDir dir;
  // An existing file that is no shared library, to be told apart from a path where nothing exists.
  test::write_bytes(dir / "not-a-module.so", test::pattern(64, 1));
  struct Case {
    const char* name;
    Pkcs11SignerConfig config;
    KeyringError::Kind kind;
    std::string text;
  };
  auto wrong_pin = config_for(*token, "fenra-ed");
  wrong_pin.user_pin = "9999";
  auto no_module = config_for(*token, "fenra-ed");
  no_module.module_path = dir / "missing.so";
  auto bad_module = config_for(*token, "fenra-ed");
  bad_module.module_path = dir / "not-a-module.so";
  auto far_slot = config_for(*token, "fenra-ed");
  far_slot.slot_index = 7;
  // The cases fail at successive stages: loading the module, choosing the slot, logging in,
  // finding the private key, and reading its type and public half. The P-384 key passes the type
  // check as an EC key and is stopped by its point, 1 + 48 + 48 = 97 bytes. For the orphan the
  // private key is found, but no public object (class 2) with the same id 05.
  const std::vector<Case> cases = {
      {"wrong PIN", wrong_pin, KeyringError::Kind::HardwareError, "C_Login: CKR_PIN_INCORRECT"},
      {"missing label", config_for(*token, "no-such-key"), KeyringError::Kind::KeyNotFound,
       "no-such-key"},
      {"missing id", config_for(*token, std::nullopt, Bytes{0x77}), KeyringError::Kind::KeyNotFound,
       "<by id>"},
      {"module not found", no_module, KeyringError::Kind::HardwareError, "load PKCS#11 module: "},
      {"not a module", bad_module, KeyringError::Kind::HardwareError, "load PKCS#11 module: "},
      {"slot past the end", far_slot, KeyringError::Kind::HardwareError,
       "no token in slot index 7"},
      {"RSA key", config_for(*token, "fenra-rsa"), KeyringError::Kind::NotSupported,
       "PKCS#11 key type KeyType { val: 0 } (federation user identity is Ed25519 or P-256)"},
      {"P-384 key", config_for(*token, "fenra-p384"), KeyringError::Kind::HardwareError,
       "Ec_POINT decoded to 97 bytes, expected 65"},
      {"public key missing", config_for(*token, "fenra-orphan"), KeyringError::Kind::KeyNotFound,
       "class=ObjectClass { val: 2 } id=05"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one process, so a failed creation must also undo its initialization.
    // Otherwise a later case would stop at C_Initialize and report the wrong text.
    const auto e = expect_throws<KeyringError>([&] { Pkcs11Signer::create("user", c.config); });
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
  }
}

TEST(Pkcs11Signer, ASecondSignerOnTheLoadedModuleFailsAtInitialize) {
  FENRA_REQUIRE_SOFTHSM(token);
  auto first = Pkcs11Signer::create("user-ed", config_for(*token, "fenra-ed"));
  // `first` is still alive here and holds the module, so the second creation has to fail although
  // its key and PIN are valid.
  const auto e = expect_throws<KeyringError>(
      [&] { Pkcs11Signer::create("user-p256", config_for(*token, "fenra-p256")); });
  EXPECT_EQ(e.kind(), KeyringError::Kind::HardwareError);
  EXPECT_NE(std::string(e.what()).find("C_Initialize: CKR_CRYPTOKI_ALREADY_INITIALIZED"),
            std::string::npos)
      << e.what();
  // The first signer is untouched.
  const Bytes sig = first->sign(bytes_of("still signing"));
  // The failed attempt must not finalize a module it did not initialize; that would end the first
  // signer's session and make this signature fail.
  EXPECT_TRUE(crypto::ed25519_verify(first->public_key(), bytes_of("still signing"), sig));
}

TEST(Pkcs11Signer, WithoutAPinNoLoginIsDoneAndThePrivateKeyStaysHidden) {
  FENRA_REQUIRE_SOFTHSM(token);
  auto config = config_for(*token, "fenra-ed");
  config.user_pin.reset();
  // Private objects are invisible without a login, so the key is not found.
  const auto e = expect_throws<KeyringError>([&] { Pkcs11Signer::create("user", config); });
  // The missing PIN shows up as a missing key and not as a login error, so a caller who sees this
  // kind should also consider the PIN.
  EXPECT_EQ(e.kind(), KeyringError::Kind::KeyNotFound);
}

}  // namespace
}  // namespace fenra::keyring
