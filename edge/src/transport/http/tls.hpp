#pragma once

// The TLS side of the HTTPS transport, kept out of the public header so OpenSSL stays private.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/edge/assembly/init_options.hpp"
#include "fenra/edge/transport/http/http_transport.hpp"

struct ssl_ctx_st;
struct X509_name_st;

namespace fenra::edge::http {

using SocketAddr = assembly::SocketAddressText;
// "host:port", "[v6]:port".
std::string socket_addr_text(const SocketAddr& addr);

// The DER of every certificate of a PEM file, in file order. Throws TransportError (Config).
std::vector<std::vector<std::uint8_t>> read_cert_chain(const std::string& path);

// The federation key id a client certificate names: the first UTF8String commonName, else the
// first UTF8String emailAddress, else none.
std::optional<std::string> client_cert_identity_name(const X509_name_st* subject);

// One directory lookup on a thread of its own, waited for here (the verifier runs inside the
// handshake, on a listener thread). Throws what the directory throws; an empty optional when
// the lookup produced nothing.
std::optional<std::array<std::uint8_t, 32>> run_blocking_key_lookup(
    std::shared_ptr<const DirectoryVerifier> directory, const std::string& key_id);

// The lookup's own thread could not be started: the handshake is abandoned, not refused by
// the directory.
struct LookupThreadFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The end-entity check of mTLS over the certificate's DER: none when the certificate is
// accepted, else the refusal text. No authority is consulted: the certificate's Ed25519 key
// must be the one the directory holds for the name it carries.
std::optional<std::string> verify_client_certificate(
    const std::shared_ptr<const DirectoryVerifier>& directory,
    std::span<const std::uint8_t> certificate_der);

// The client-certificate verifier the mTLS listener installs, shared by all its connections.
// A client must present a certificate; it is accepted by `verify_client_certificate` alone. The
// CA pool read at set-up is kept with it and not consulted: no authority vouches for a peer,
// the directory does. The TLS library checks the handshake signatures against the same key.
class FederationCnVerifier {
 public:
  FederationCnVerifier(std::shared_ptr<const DirectoryVerifier> directory,
                       std::optional<std::vector<std::vector<std::uint8_t>>> ca_pool_certs)
      : directory_(std::move(directory)), ca_pool_certs_(std::move(ca_pool_certs)) {}
  // Throws LookupThreadFailure.
  std::optional<std::string> verify(std::span<const std::uint8_t> certificate_der) const {
    return verify_client_certificate(directory_, certificate_der);
  }

 private:
  std::shared_ptr<const DirectoryVerifier> directory_;
  std::optional<std::vector<std::vector<std::uint8_t>>> ca_pool_certs_;
};

// The server's TLS settings; owns the context and the verifier state it points to.
struct TlsServerSettings {
  struct State;
  std::shared_ptr<State> state;
  ssl_ctx_st* native() const;
};
// Throws TransportError (Config).
TlsServerSettings build_tls_server_config(const HttpServerConfig& config);

}  // namespace fenra::edge::http
