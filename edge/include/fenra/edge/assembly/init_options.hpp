#pragma once

// The options a host hands to the edge's initialisation, after the binding layer converted
// them, and the checks they pass before and after the engine's capsules are taken. Every check
// is pure: it reads the options and nothing else, so a refusal leaves no trace anywhere.
//
// A refusal throws InitRefusal with the exception class the host raises and the exact text.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/edge/edge.hpp"
#include "fenra/edge/transport/bundle_verification.hpp"
#include "fenra/edge/transport/peer_bindings.hpp"
#include "fenra/records/hybrid_verify.hpp"

namespace fenra::edge::assembly {

class InitRefusal : public std::runtime_error {
 public:
  enum class Kind : std::uint8_t { Value, Runtime, Type };
  InitRefusal(Kind kind, std::string text) : std::runtime_error(std::move(text)), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

enum class LocalInstanceRole : std::uint8_t { Auto, Server, Client };
using TransportBindingEnforcement = transport::TransportBindingEnforcement;

// One operator-supplied canonical peer, its fields as read (presence and text checked by the
// host's reader, which knows where a field came from).
struct CanonicalBootstrapPeer {
  std::string key_id;
  std::optional<std::string> alias;
  std::string pubkey_ed25519_base64;
  std::optional<std::string> transport_hint;
  std::optional<std::string> description;
};

// An IPv4 or IPv6 socket address in its numeric text form.
struct SocketAddressText {
  std::string host;  // without brackets; an IPv6 address in its canonical text
  std::uint16_t port = 0;
  bool v6 = false;

  bool operator==(const SocketAddressText&) const = default;
};

// What a text that is no socket address is told.
inline constexpr std::string_view kSocketAddressSyntax = "invalid socket address syntax";

// "a.b.c.d:port" or "[v6]:port"; none for anything else (a host name included).
std::optional<SocketAddressText> read_socket_address(std::string_view text);

// The same, refusing anything else with InitRefusal(Value) "{what} parse: invalid socket address
// syntax".
SocketAddressText parse_socket_address(std::string_view text, std::string_view what);

struct HttpsParams {
  SocketAddressText listen;
  std::optional<std::string> cert_path;
  std::optional<std::string> key_path;
  bool mtls_required = false;
  std::optional<std::vector<std::uint8_t>> bearer_secret;
  bool dev_self_signed = false;
};

struct InitOptions {
  std::string identity_path;
  std::string listen_addr = "0.0.0.0:4242";
  std::vector<std::string> bootstrap_peers;
  std::uint64_t announce_interval_seconds = 300;
  std::uint64_t local_epoch = 0;
  std::string hybrid_policy = "strict";
  std::uint64_t soft_freshness_window_seconds = 60;
  std::string agent_mode = "proxy";
  std::optional<std::string> https_listen_addr;
  std::optional<std::string> https_tls_cert_path;
  std::optional<std::string> https_tls_key_path;
  bool https_mtls_required = false;
  std::optional<std::vector<std::uint8_t>> https_bearer_secret;
  bool https_dev_self_signed = false;
  bool disable_reticulum = false;
  std::optional<std::uint64_t> disk_budget_bytes;
  std::optional<std::uint8_t> trust_recursion_depth;
  std::optional<std::string> local_instance_name;
  std::string local_instance_role = "auto";
  std::optional<std::string> agent_occurrence_key_id;
  std::optional<std::string> transport_identity_keyring_dir;
  bool enable_transport = false;
  std::string transport_binding_enforcement = "advisory";
  bool require_local_signer = false;
  std::string bundle_save_gate = "off";
  std::optional<bool> transit;
  std::optional<std::string> ifac_netname;
  std::optional<std::string> ifac_passphrase;
  std::optional<std::uint64_t> ifac_size;
  bool use_node_identity = false;
  std::optional<std::string> node_identity_dir;
  std::optional<std::string> node_keystore_alias;
  std::optional<bool> baked_canonical_dials;
  std::string cohort_scope_enforcement = "strict";
};

// What the checks before the capsules settle.
struct EarlyChecks {
  std::optional<HttpsParams> https;
  LocalInstanceRole role = LocalInstanceRole::Auto;
  AgentMode agent_mode = AgentMode::Proxy;
  records::HybridPolicy hybrid_policy = records::HybridPolicy::strict();
  TransportBindingEnforcement binding_enforcement = TransportBindingEnforcement::Advisory;
  transport::BundleSaveGate bundle_save_gate = transport::BundleSaveGate::Off;
  CohortScopeEnforcement cohort_scope_enforcement = CohortScopeEnforcement::Strict;
};

// The first checks: the HTTPS parameters, transport presence, the shared-instance role and its
// Reticulum dependency, and the agent mode, in that order. The canonical peers are
// read by the host between this and early_checks_tail.
EarlyChecks early_checks_head(const InitOptions& options);
// The last checks before the capsules: the hybrid policy, the binding enforcement, the cohort
// scope enforcement and the bundle save gate, into `checks`.
void early_checks_tail(const InitOptions& options, EarlyChecks& checks);

// The words of each option; none outside them.
records::HybridPolicy parse_hybrid_policy(std::string_view word, std::uint64_t window_seconds);

// After the capsules: the listen address, then each bootstrap peer in order.
struct Addresses {
  SocketAddressText listen;
  std::vector<SocketAddressText> dials;
};
Addresses address_checks(const InitOptions& options);

// After the canonical dials are seeded: IFAC completeness and the
// shared-instance exclusions (also when Reticulum is disabled). True when IFAC is complete.
bool posture_checks(const InitOptions& options);

// "{text}" in double quotes with quotes, backslashes and control characters escaped.
std::string quoted_value(std::string_view text);

}  // namespace fenra::edge::assembly
