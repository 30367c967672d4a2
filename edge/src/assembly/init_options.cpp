// The option checks of the edge's initialisation, in the order the host runs them.

#include "fenra/edge/assembly/init_options.hpp"

#include <arpa/inet.h>

#include <charconv>

#include "fenra/base/text.hpp"

namespace fenra::edge::assembly {

namespace {

// Every refusal of the option checks is of kind Value, whereas a failed build is of kind Runtime.
// Being noreturn, it lets parse_hybrid_policy end without a return statement.
[[noreturn]] void refuse(std::string text) {
  throw InitRefusal(InitRefusal::Kind::Value, std::move(text));
}

// The length cap comes first, so the largest number read is 99999, which fits in unsigned, and the
// range test then suffices. "65536" is refused, "0" is accepted, and "00080" reads as 80.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops quietly at the first character that is no digit, so the end test is what
  // refuses "80a".
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

// Reads a numeric address with a port; names are not resolved. A leading bracket selects IPv6:
// "[0:0::1]:4242" gives v6 true, host "::1" and port 4242. Bad text gives none rather than an
// exception, so each caller decides whether to skip the entry or refuse the start.
std::optional<SocketAddressText> read_socket_address(std::string_view text) {
  SocketAddressText out;
  std::string_view host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    // The size test must precede the index: in "[::1]" the bracket is the last character and there
    // is nothing after it to read.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    // A scope id ("%eth0") is not part of the numeric address inet_pton reads.
    std::string_view numeric = host.substr(0, host.find('%'));
    in6_addr v6{};
    // inet_pton wants a NUL-terminated string, which a string_view does not promise, hence the
    // copy.
    if (inet_pton(AF_INET6, std::string(numeric).c_str(), &v6) != 1) return std::nullopt;
    out.v6 = true;
    // The canonical text of the address, so that one IP has one spelling ("::1", not
    // "0:0::1"); a scope id stays as written.
    char canonical[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, &v6, canonical, sizeof canonical);
    // What follows the numeric part is the scope id with its percent sign, or nothing:
    // "fe80:0::1%eth0" becomes "fe80::1%eth0".
    out.host = std::string(canonical) + std::string(host.substr(numeric.size()));
  } else {
    // Splitting at the last colon leaves "::1" as the host of an unbracketed "::1:80", which the
    // IPv4 parse below then refuses, so IPv6 needs its brackets.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    in_addr v4{};
    // inet_pton takes only the dotted-quad form: no shorthand, no leading zeros.
    if (inet_pton(AF_INET, std::string(host).c_str(), &v4) != 1) return std::nullopt;
  }
  const auto number = parse_port(port);
  if (!number) return std::nullopt;
  if (!out.v6) out.host = std::string(host);
  out.port = *number;
  return out;
}

std::string quoted_value(std::string_view text) {
  return base::quoted_debug(text, base::DebugEscapes::kUnicodeControls);
}

// The throwing form of read_socket_address. The option's name leads the message, as in
// "listen_addr parse: ", and the rejected text is not repeated.
SocketAddressText parse_socket_address(std::string_view text, std::string_view what) {
  auto parsed = read_socket_address(text);
  if (!parsed) refuse(std::string(what) + " parse: " + std::string(kSocketAddressSyntax));
  return std::move(*parsed);
}

// Words are matched exactly, so "STRICT" is refused although "Strict" passes. The window counts
// only for the soft policy and is ignored by the other two.
records::HybridPolicy parse_hybrid_policy(std::string_view word, std::uint64_t window_seconds) {
  if (word == "strict" || word == "Strict") return records::HybridPolicy::strict();
  if (word == "soft" || word == "SoftFreshness" || word == "soft_freshness") {
    // Seconds beyond what nanoseconds hold saturate rather than wrap.
    constexpr std::uint64_t kMaxSeconds = 9'223'372'036ULL;
    // The limit is the whole seconds in 2^63 - 1 nanoseconds; a window of 10'000'000'000 is cut to
    // 9'223'372'036. The cut also keeps the cast to a signed 64-bit value in range.
    const std::uint64_t seconds = window_seconds > kMaxSeconds ? kMaxSeconds : window_seconds;
    return records::HybridPolicy::soft_freshness(
        std::chrono::seconds(static_cast<std::int64_t>(seconds)));
  }
  if (word == "fallback" || word == "Ed25519Fallback" || word == "ed25519_fallback") {
    return records::HybridPolicy::ed25519_fallback();
  }
  refuse("unknown hybrid_policy " + quoted_value(word) +
         "; expected one of \"strict\" / \"soft\" / \"ed25519_fallback\"");
}

// The first fault found ends the checks, so their order decides which message a host with several
// faults sees. The result is only half filled: early_checks_tail adds the hybrid policy, both
// enforcement levels and the save gate.
EarlyChecks early_checks_head(const InitOptions& o) {
  EarlyChecks checks;
  // The HTTPS listener, only when one is asked for; the address first.
  if (o.https_listen_addr) {
    HttpsParams https;
    https.listen = parse_socket_address(*o.https_listen_addr, "https_listen_addr");
    const bool cert = o.https_tls_cert_path.has_value();
    const bool key = o.https_tls_key_path.has_value();
    if (o.https_dev_self_signed) {
      // One path alone is already a conflict here; the pair need not be complete.
      if (cert || key) {
        refuse("conflicting TLS config: dev_self_signed and cert paths cannot both be set");
      }
    } else if (!cert && !key) {
      refuse(
          "https_listen_addr is set in non-dev mode but https_tls_cert_path and "
          "https_tls_key_path are both unset \u2014 a production HTTPS listener needs a cert+key "
          "pair (or enable https_dev_self_signed)");
    } else if (cert != key) {
      // Neither and both are handled by the other branches, so exactly one path is set here.
      refuse("https_tls_cert_path and https_tls_key_path must both be set (got only one)");
    } else {
      https.cert_path = o.https_tls_cert_path;
      https.key_path = o.https_tls_key_path;
    }
    https.mtls_required = o.https_mtls_required;
    https.bearer_secret = o.https_bearer_secret;
    https.dev_self_signed = o.https_dev_self_signed;
    checks.https = std::move(https);
  }
  // An edge needs at least one transport.
  if (o.disable_reticulum && !o.https_listen_addr) {
    refuse(
        "disable_reticulum=True requires https_listen_addr to be set (an edge with no transports "
        "cannot send or receive)");
  }
  // The shared-instance role.
  if (o.local_instance_role == "auto") {
    checks.role = LocalInstanceRole::Auto;
  } else if (o.local_instance_role == "server") {
    checks.role = LocalInstanceRole::Server;
  } else if (o.local_instance_role == "client") {
    checks.role = LocalInstanceRole::Client;
  } else {
    refuse("local_instance_role must be one of 'auto'/'server'/'client', got " +
           quoted_value(o.local_instance_role));
  }
  // Shared-instance mode is a Reticulum configuration.
  if (o.disable_reticulum && o.local_instance_name) {
    refuse(
        "local_instance_name is set but disable_reticulum=True \u2014 shared-instance mode is a "
        "Reticulum-transport configuration and has no effect without Reticulum");
  }
  // The agent mode.
  if (o.agent_mode == "client") {
    checks.agent_mode = AgentMode::Client;
  } else if (o.agent_mode == "proxy") {
    checks.agent_mode = AgentMode::Proxy;
  } else if (o.agent_mode == "server") {
    checks.agent_mode = AgentMode::Server;
  } else {
    refuse("agent_mode must be one of 'client'/'proxy'/'server', got " +
           quoted_value(o.agent_mode));
  }
  return checks;
}

// Fills the remaining fields in place and assigns each as soon as its word is accepted, so after a
// refusal the checks may be partly updated and should not be used.
void early_checks_tail(const InitOptions& o, EarlyChecks& checks) {
  // The hybrid policy.
  checks.hybrid_policy = parse_hybrid_policy(o.hybrid_policy, o.soft_freshness_window_seconds);
  // The binding enforcement.
  const std::string& word = o.transport_binding_enforcement;
  // Unlike the hybrid policy, each level here has a single accepted spelling.
  if (word == "advisory") {
    checks.binding_enforcement = TransportBindingEnforcement::Advisory;
  } else if (word == "warn_only") {
    checks.binding_enforcement = TransportBindingEnforcement::WarnOnly;
  } else if (word == "require_transport_binding") {
    checks.binding_enforcement = TransportBindingEnforcement::RequireTransportBinding;
  } else {
    refuse(
        "init_edge_runtime: transport_binding_enforcement must be one of \"advisory\" | "
        "\"warn_only\" | \"require_transport_binding\", got " +
        quoted_value(word));
  }
  // How a scope the recipient or sender does not hold is enforced.
  const std::string& enforcement = o.cohort_scope_enforcement;
  if (enforcement == "strict") {
    checks.cohort_scope_enforcement = CohortScopeEnforcement::Strict;
  } else if (enforcement == "warn_only") {
    checks.cohort_scope_enforcement = CohortScopeEnforcement::WarnOnly;
  } else if (enforcement == "off") {
    checks.cohort_scope_enforcement = CohortScopeEnforcement::Off;
  } else {
    refuse(
        "init_edge_runtime: cohort_scope_enforcement must be one of \"strict\" | \"warn_only\" "
        "| \"off\", got " +
        quoted_value(enforcement));
  }
  // The bundle save gate.
  if (const auto gate = transport::bundle_save_gate_of(o.bundle_save_gate)) {
    checks.bundle_save_gate = *gate;
  } else {
    refuse(
        "init_edge_runtime: bundle_save_gate must be one of \"off\" | "
        "\"require_bundle_for_rooted_save\", got " +
        quoted_value(o.bundle_save_gate));
  }
}

// The first malformed bootstrap peer refuses the whole start, unlike a malformed baked hint, which
// is skipped with a warning. The dials keep the order given, and duplicates stay.
Addresses address_checks(const InitOptions& o) {
  Addresses out;
  out.listen = parse_socket_address(o.listen_addr, "listen_addr");
  for (const std::string& peer : o.bootstrap_peers) {
    auto parsed = read_socket_address(peer);
    if (!parsed) {
      refuse("bootstrap_peers entry " + quoted_value(peer) +
             " parse: " + std::string(kSocketAddressSyntax));
    }
    out.dials.push_back(std::move(*parsed));
  }
  return out;
}

// Returns whether a complete IFAC setting was given, after refusing the combinations that would
// have no effect.
bool posture_checks(const InitOptions& o) {
  // IFAC needs its passphrase and size together; a bare network name scopes nothing.
  const bool passphrase = o.ifac_passphrase.has_value();
  const bool size = o.ifac_size.has_value();
  // Both flags record presence only, so an empty passphrase counts as given. Unequal flags mean
  // exactly one of the pair was supplied.
  if (passphrase != size) {
    refuse(
        "init_edge_runtime: ifac_passphrase and ifac_size must be provided together (IFAC needs "
        "both; ifac_netname is optional)");
  }
  // After the pair test a missing passphrase means the size is missing too, so the network name
  // stands alone here.
  if (!passphrase && o.ifac_netname) {
    refuse(
        "init_edge_runtime: ifac_netname is set without ifac_passphrase/ifac_size \u2014 naming a "
        "network does not scope it. Supply the passphrase + size to gate the port to members, or "
        "drop ifac_netname.");
  }
  // The network name plays no part: passphrase and size alone make the setting complete.
  const bool ifac_complete = passphrase && size;
  // The shared instance owns the interfaces, so a node-wide posture would be ignored.
  if (o.local_instance_name && (o.transit.has_value() || ifac_complete)) {
    // Transit is tested for presence, so even an explicit false is refused together with a shared
    // instance name.
    refuse(
        "init_edge_runtime: node-wide transit/IFAC (scoped transit) cannot be combined with "
        "local_instance_name (shared-instance mode) \u2014 the shared rnsd owns the interfaces, "
        "so the posture would be silently ignored. Configure IFAC on the shared instance "
        "instead.");
  }
  return ifac_complete;
}

}  // namespace fenra::edge::assembly
