// fuzz-links: fenra::edge
// fuzz-includes: edge/src
// Feeds arbitrary bytes as the DER certificate a TLS client presents to the HTTPS listener's
// mutual-TLS check, against a directory holding one key ("fk-a", the Ed25519 key of seed
// 01..01). The check refuses with a text or accepts, and it accepts only a certificate whose
// subject names fk-a and whose key is fk-a's. Any exception, or a crash, is a finding.
#include <openssl/x509.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "fenra/crypto/ed25519.hpp"
#include "fenra/edge/directory_verifier.hpp"
#include "transport/http/tls.hpp"

namespace {

class OneKeyDirectory final : public fenra::edge::DirectoryVerifier {
 public:
  OneKeyDirectory() {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(1);
    key_ = fenra::crypto::ed25519_keypair_from_seed(seed).public_key();
  }
  fenra::records::VerifyOutcome verify_hybrid_via_directory(
      std::span<const std::uint8_t>, std::string_view, std::string_view,
      std::optional<std::string_view>, fenra::records::HybridPolicy,
      std::optional<std::chrono::nanoseconds>) const override {
    std::abort();  // the certificate check never verifies envelopes
  }
  std::vector<fenra::edge::AccordHolderKey> list_accord_holders() const override { return {}; }
  std::optional<std::array<std::uint8_t, 32>> lookup_public_key(
      std::string_view key_id) const override {
    if (key_id == "fk-a") return key_;
    return std::nullopt;
  }

 private:
  std::array<std::uint8_t, 32> key_{};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::shared_ptr<const fenra::edge::DirectoryVerifier> directory =
      std::make_shared<OneKeyDirectory>();
  const std::span<const std::uint8_t> der(data, size);
  const std::optional<std::string> refusal =
      fenra::edge::http::verify_client_certificate(directory, der);
  if (refusal && refusal->empty()) std::abort();
  if (!refusal) {
    // Accepted: the subject's name is fk-a, read the same way on its own.
    const unsigned char* p = data;
    X509* cert = d2i_X509(nullptr, &p, long(size));
    if (cert == nullptr) std::abort();
    if (fenra::edge::http::client_cert_identity_name(X509_get_subject_name(cert)) != "fk-a") {
      std::abort();
    }
    X509_free(cert);
  }
  return 0;
}
