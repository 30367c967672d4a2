#pragma once

// The edge's HTTP transports. `HttpsTransport` serves POST /edge/inbound over TLS and can
// demand that a peer prove its federation identity (a bearer token signed with its federation
// Ed25519 key, or a client certificate naming a directory key); `HttpTransport` is its plain
// twin without TLS and without peer checks. Both send by POSTing the envelope to the peer's
// inbound URL from a fixed map of destination key id to URL.
//
// The listening half only queues: it hands the body to the edge's inbound channel and answers
// 202; verification and dispatch happen in the edge's receive loop.
//
// Threads: `listen` blocks its calling thread and serves requests on a small pool of its own;
// `send` may run from any number of threads at once (the client and the URL map are shared and
// read-only after construction).

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "fenra/edge/directory_verifier.hpp"
#include "fenra/edge/transport.hpp"

namespace fenra::edge::http {

// Bodies above this are answered 413 by the listener and refused before any network work by
// the sender.
inline constexpr std::size_t MAX_HTTP_BODY_BYTES = 8'388'608;
inline constexpr std::string_view EDGE_INBOUND_PATH = "/edge/inbound";
inline constexpr std::string_view kHttpTransportId = "http";

// How a token's signing key is found: the federation key directory, shared and only read.
struct BearerSettings {
  std::optional<std::string> audience;  // none: audiences are not checked
  std::shared_ptr<const DirectoryVerifier> directory;
};

struct HttpServerConfig {
  std::string listen_addr;  // "host:port", IPv6 hosts in brackets
  std::string tls_cert_path;
  std::string tls_key_path;
  std::optional<std::string> client_ca_path{};
  std::optional<BearerSettings> bearer{};
  std::shared_ptr<const DirectoryVerifier> directory{};  // resolves client-certificate names
  bool mtls_required = false;
  bool dev_self_signed = false;
  // A connection whose TLS handshake is not done by then is dropped, and only that one.
  std::chrono::milliseconds handshake_timeout{10'000};
};

struct HttpsClientSettings {
  std::optional<std::string> ca_pool_path{};  // extra trusted roots beside the system's
  std::optional<std::string> client_cert_path{};
  std::optional<std::string> client_key_path{};
  std::chrono::milliseconds request_timeout{0};  // zero: 30 seconds
};

using UrlMap = std::map<std::string, std::string, std::less<>>;

struct DevCertPaths {
  std::string cert_path;
  std::string key_path;
};

// The HTTPS options are validated by the edge's option checks (assembly::HttpsParams).

// Writes an Ed25519 self-signed certificate for one subject alternative name (an IP address
// when it reads as one, else a DNS name) and its key (mode 0600) into `out_dir` as
// dev-self-signed-{name}-cert.pem / -key.pem. Throws TransportError (Config).
DevCertPaths generate_dev_self_signed(const std::string& out_dir, std::string_view name,
                                      std::string_view subject_alt_name,
                                      std::span<const std::uint8_t, 32> key_seed);

// The check of an `Authorization` header: the caller's federation key id, or the refusal text.
struct BearerOutcome {
  std::optional<std::string> key_id;
  std::string refusal;
};
// `authorization` is the raw header value, none when the header is absent. Expiry is judged
// against the system clock, or against `now_unix_seconds` (whole seconds since the epoch).
BearerOutcome authorize_bearer(std::optional<std::string_view> authorization,
                               const BearerSettings& settings);
BearerOutcome authorize_bearer(std::optional<std::string_view> authorization,
                               const BearerSettings& settings, std::int64_t now_unix_seconds);

class HttpClient;  // the shared libcurl client (one per transport)

class HttpsTransport final : public EdgeTransport {
 public:
  // Throws TransportError (Config).
  HttpsTransport(std::optional<HttpServerConfig> server, HttpsClientSettings client,
                 UrlMap urls);
  ~HttpsTransport() override;

  std::string transport_id() const override { return std::string(kHttpTransportId); }
  // Client-only (no server settings): parks until `stop`. Throws TransportError.
  void listen(InboundSender sender, std::stop_token stop) override;
  SendOutcome send(std::string_view destination_key_id,
                   std::span<const std::uint8_t> envelope_bytes) override;

  std::chrono::milliseconds request_timeout() const noexcept { return timeout_; }

 private:
  std::optional<HttpServerConfig> server_;
  HttpsClientSettings settings_;
  UrlMap urls_;
  std::chrono::milliseconds timeout_;
  std::unique_ptr<HttpClient> client_;
};

class HttpTransport final : public EdgeTransport {
 public:
  // Throws TransportError (Config).
  HttpTransport(std::string listen_addr, UrlMap urls, std::chrono::milliseconds request_timeout);
  ~HttpTransport() override;

  std::string transport_id() const override { return std::string(kHttpTransportId); }
  void listen(InboundSender sender, std::stop_token stop) override;
  SendOutcome send(std::string_view destination_key_id,
                   std::span<const std::uint8_t> envelope_bytes) override;

 private:
  std::string listen_addr_;
  UrlMap urls_;
  std::chrono::milliseconds timeout_;
  std::unique_ptr<HttpClient> client_;
};

}  // namespace fenra::edge::http
