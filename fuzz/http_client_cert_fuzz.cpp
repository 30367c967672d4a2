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

#include "transport/http/tls.hpp"
#include "one_key_directory.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::shared_ptr<const fenra::edge::DirectoryVerifier> directory =
      std::make_shared<OneKeyDirectory>("fk-a");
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
