/*
 * Pins down the texts, kinds and numbers that CryptoError and the algorithm enums expose. A table
 * builds one error per kind through its factory function, and one test walks it by index, so the
 * order of the rows must equal the order of the enum. The remaining tests cover the field
 * accessors, catching through the base class, escaping in the debug form, and the algorithm names
 * with their numeric values.
 */
#include "fenra/crypto/error.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace fenra::crypto {
namespace {

using Kind = CryptoError::Kind;

// One row of the table: an error as its factory built it, and the kind, what() text and
// debug_string() text it must give. The display text also labels the row in a failure trace.
struct Case {
  CryptoError error;
  Kind kind;
  const char* display;
  const char* debug;
};

// One row per variant, in declaration order: the index is the variant's position.
std::vector<Case> all_variants() {
  // The debug texts have three shapes: the bare name when the error carries nothing, braces with
  // field names for named fields, and parentheses for a single unnamed value. The XChaCha row
  // needs the raw-string delimiter x because its text contains a closing parenthesis directly
  // followed by a quote, which would end a plain raw string early.
  return {
      {CryptoError::invalid_signature("bad r"), Kind::InvalidSignature, "Invalid signature: bad r",
       R"(InvalidSignature { reason: "bad r" })"},
      {CryptoError::verification_failed(), Kind::VerificationFailed,
       "Signature verification failed", "VerificationFailed"},
      {CryptoError::classical_verification_failed(ClassicalAlgorithm::Ed25519),
       Kind::ClassicalVerificationFailed, "Classical signature verification failed: Ed25519",
       "ClassicalVerificationFailed { algorithm: Ed25519 }"},
      {CryptoError::pqc_verification_failed(PqcAlgorithm::MlDsa65), Kind::PqcVerificationFailed,
       "PQC signature verification failed: MlDsa65",
       "PqcVerificationFailed { algorithm: MlDsa65 }"},
      {CryptoError::invalid_public_key("short"), Kind::InvalidPublicKey,
       "Invalid public key: short", R"(InvalidPublicKey { reason: "short" })"},
      {CryptoError::invalid_private_key("ML-DSA-65 seed must be 32 bytes, got 31"),
       Kind::InvalidPrivateKey, "Invalid private key: ML-DSA-65 seed must be 32 bytes, got 31",
       R"(InvalidPrivateKey { reason: "ML-DSA-65 seed must be 32 bytes, got 31" })"},
      {CryptoError::key_generation_failed("x"), Kind::KeyGenerationFailed,
       "Key generation failed: x", R"(KeyGenerationFailed { reason: "x" })"},
      {CryptoError::signing_failed("y"), Kind::SigningFailed, "Signing failed: y",
       R"(SigningFailed { reason: "y" })"},
      {CryptoError::unsupported_algorithm("Rsa"), Kind::UnsupportedAlgorithm,
       "Algorithm not supported: Rsa", R"(UnsupportedAlgorithm { algorithm: "Rsa" })"},
      {CryptoError::insufficient_pqc_security(PqcAlgorithm::MlDsa44), Kind::InsufficientPqcSecurity,
       "PQC algorithm MlDsa44 does not meet minimum requirement (ML-DSA-65+)",
       "InsufficientPqcSecurity { algorithm: MlDsa44 }"},
      {CryptoError::crypto_kind_mismatch({1, 2, 3, 4}, {2, 0, 0, 255}), Kind::CryptoKindMismatch,
       "Crypto kind mismatch: expected [1, 2, 3, 4], got [2, 0, 0, 255]",
       "CryptoKindMismatch { expected: [1, 2, 3, 4], actual: [2, 0, 0, 255] }"},
      {CryptoError::missing_signature_component("classical"), Kind::MissingSignatureComponent,
       "Missing classical signature in hybrid mode",
       R"(MissingSignatureComponent { component: "classical" })"},
      {CryptoError::serialization_error("OsRng fill: e"), Kind::SerializationError,
       "Serialization error: OsRng fill: e", R"(SerializationError("OsRng fill: e"))"},
      {CryptoError::aes_gcm("encrypt", "AES-256-GCM seal (with AAD) failed"), Kind::AesGcm,
       "AES-256-GCM encrypt failed: AES-256-GCM seal (with AAD) failed",
       R"(AesGcm { operation: "encrypt", reason: "AES-256-GCM seal (with AAD) failed" })"},
      {CryptoError::kdf_parameter("hkdf_sha256: invalid number of blocks, too large output"),
       Kind::KdfParameter,
       "KDF parameter error: hkdf_sha256: invalid number of blocks, too large output",
       R"(KdfParameter("hkdf_sha256: invalid number of blocks, too large output"))"},
      {CryptoError::xchacha(
           "open", "XChaCha20-Poly1305 open failed (tag mismatch or malformed ciphertext)"),
       Kind::Xchacha,
       "XChaCha20-Poly1305 open failed: XChaCha20-Poly1305 open failed (tag mismatch or malformed "
       "ciphertext)",
       R"x(Xchacha { operation: "open", reason: "XChaCha20-Poly1305 open failed (tag mismatch or malformed ciphertext)" })x"},
      {CryptoError::hpke("seal", "r"), Kind::Hpke, "HPKE seal failed: r",
       R"(Hpke { operation: "seal", reason: "r" })"},
      {CryptoError::rng_health_check_failed("t"), Kind::RngHealthCheckFailed,
       "RNG health-check failed: t", R"(RngHealthCheckFailed("t"))"},
  };
}

TEST(CryptoError, EveryVariantInOrderWithItsDisplayAndDebugForms) {
  const auto cases = all_variants();
  // Adding a kind means adding its row to the table and raising this number.
  ASSERT_EQ(cases.size(), 18u);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.error.kind(), c.kind);
    // The enum value must equal the row index: InvalidSignature is 0 and RngHealthCheckFailed is
    // 17. A kind inserted in the middle of the enum shifts the ones after it, and the rows fail
    // from that point on.
    EXPECT_EQ(static_cast<std::size_t>(c.kind), i);
    // Both sides are C strings, so the characters must be compared; EXPECT_EQ on two char pointers
    // would compare addresses.
    EXPECT_STREQ(c.error.what(), c.display);
    EXPECT_EQ(c.error.debug_string(), c.debug);
  }
}

TEST(CryptoError, CarriesItsFieldsAndIsABaseError) {
  // The two tags differ in all four bytes, so an expected and actual tag that were swapped would
  // show. The 255 checks that a byte prints as an unsigned number and not as a character or as -1.
  const auto mismatch = CryptoError::crypto_kind_mismatch({1, 2, 3, 4}, {5, 6, 7, 255});
  EXPECT_EQ(mismatch.expected(), (CryptoKindTag{1, 2, 3, 4}));
  EXPECT_EQ(mismatch.actual(), (CryptoKindTag{5, 6, 7, 255}));
  EXPECT_STREQ(mismatch.what(), "Crypto kind mismatch: expected [1, 2, 3, 4], got [5, 6, 7, 255]");

  // The operation and the reason are stored apart: text() gives the reason alone, without the
  // prefix that the display form puts before it.
  const auto gcm = CryptoError::aes_gcm("decrypt", "AES-256-GCM key initialization failed");
  EXPECT_EQ(gcm.operation(), "decrypt");
  EXPECT_EQ(gcm.text(), "AES-256-GCM key initialization failed");

  EXPECT_EQ(CryptoError::pqc_verification_failed(PqcAlgorithm::MlDsa87).pqc_algorithm(),
            PqcAlgorithm::MlDsa87);
  EXPECT_EQ(CryptoError::classical_verification_failed(ClassicalAlgorithm::EcdsaP384)
                .classical_algorithm(),
            ClassicalAlgorithm::EcdsaP384);
  // Asking for a field that this kind does not carry gives an empty optional, not an exception.
  EXPECT_FALSE(CryptoError::verification_failed().pqc_algorithm().has_value());

  try {
    // The handler matches because CryptoError derives from base::Error; otherwise the exception
    // would leave the try block and fail the test. Catching by reference keeps the whole object,
    // so what() still gives the full display text.
    throw CryptoError::kdf_parameter("pbkdf2_hmac_sha256: iters must be > 0");
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "KDF parameter error: pbkdf2_hmac_sha256: iters must be > 0");
  }
}

TEST(CryptoError, DebugFormEscapesQuotesAndControlCharacters) {
  EXPECT_EQ(CryptoError::signing_failed("a\"b\\c\nd\x01").debug_string(),
            R"(SigningFailed { reason: "a\"b\\c\nd\u{1}" })");
}

TEST(Algorithm, NamesAreTheVariantNames) {
  // The error texts above use the same spellings, for example MlDsa65 in both the display and the
  // debug form of a failed PQC verification.
  EXPECT_EQ(name(ClassicalAlgorithm::EcdsaP256), "EcdsaP256");
  EXPECT_EQ(name(ClassicalAlgorithm::Ed25519), "Ed25519");
  EXPECT_EQ(name(ClassicalAlgorithm::EcdsaP384), "EcdsaP384");
  EXPECT_EQ(name(PqcAlgorithm::MlDsa44), "MlDsa44");
  EXPECT_EQ(name(PqcAlgorithm::MlDsa65), "MlDsa65");
  EXPECT_EQ(name(PqcAlgorithm::MlDsa87), "MlDsa87");
  EXPECT_EQ(name(PqcAlgorithm::SlhDsaSha2_128s), "SlhDsaSha2_128s");
  EXPECT_EQ(name(PqcAlgorithm::SlhDsaSha2_256s), "SlhDsaSha2_256s");
  // The wire identifiers; 4 to 9 are not assigned.
  const std::pair<PqcAlgorithm, int> pqc[] = {{PqcAlgorithm::MlDsa44, 1},
                                              {PqcAlgorithm::MlDsa65, 2},
                                              {PqcAlgorithm::MlDsa87, 3},
                                              {PqcAlgorithm::SlhDsaSha2_128s, 10},
                                              {PqcAlgorithm::SlhDsaSha2_256s, 11}};
  for (const auto& [algorithm, value] : pqc) EXPECT_EQ(static_cast<int>(algorithm), value);
  const std::pair<ClassicalAlgorithm, int> classical[] = {{ClassicalAlgorithm::EcdsaP256, 1},
                                                          {ClassicalAlgorithm::Ed25519, 2},
                                                          {ClassicalAlgorithm::EcdsaP384, 3}};
  // The two enums number their algorithms independently: 1 is EcdsaP256 here and MlDsa44 above. A
  // number therefore identifies an algorithm only together with its family.
  for (const auto& [algorithm, value] : classical) EXPECT_EQ(static_cast<int>(algorithm), value);
}

}  // namespace
}  // namespace fenra::crypto
