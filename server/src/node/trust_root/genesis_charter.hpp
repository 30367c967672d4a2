#pragma once

// Whether a genesis bundle roots itself before a node installs it: holders, serve nodes blessed
// with infra:serve and scrubbed by a holder, a charter from a holder to the root with the root
// minimum scope and a pre-rotation commitment, a grant from the charter signer to every serve
// node, and distinct verified holder authorizations reaching the quorum. Also the errors mesh
// genesis reports, the store-conflict test the installers share, and the start-up banner of a
// node without a trust root. Pure except for the one warning of a bundle without a heartbeat;
// any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/error.hpp"

namespace fenra::records {
struct Attestation;
struct GenesisBundle;
struct SignedAttestation;
}  // namespace fenra::records

namespace fenra::server::routes::trust_root {

class GenesisBundleError : public base::Error {
 public:
  enum class Kind : std::uint8_t {
    NoServeNode,
    ServeNodeLacksRole,
    ServeNodeNotRooted,
    NoHolders,
    Directory,
    NoCharter,
    CharterInvalid,
    ServeNodeNotGranted,
    QuorumNotMet,
    HolderAuthorizationInvalid
  };
  static GenesisBundleError no_serve_node();
  static GenesisBundleError serve_node_lacks_role(std::string_view key_id);
  static GenesisBundleError serve_node_not_rooted(std::string_view key_id);
  static GenesisBundleError no_holders();
  static GenesisBundleError directory(std::string_view detail);
  static GenesisBundleError no_charter();
  static GenesisBundleError charter_invalid(std::string_view detail);
  static GenesisBundleError serve_node_not_granted(std::string_view key_id);
  static GenesisBundleError quorum_not_met(std::uint64_t have, std::uint64_t need);
  static GenesisBundleError holder_authorization_invalid(std::string_view detail);

  Kind kind() const noexcept { return kind_; }

 private:
  GenesisBundleError(Kind kind, std::string text) : base::Error(std::move(text)), kind_(kind) {}
  Kind kind_;
};

// A store refusal that means "a row of that key is already held with other content".
bool is_conflict_refusal(std::string_view refusal_text);

// Throws GenesisBundleError with the first refusal, in the check's fixed order.
void check_genesis_charter(const records::GenesisBundle& bundle);

const records::Attestation* find_accord_heartbeat(
    const std::vector<records::SignedAttestation>& attestations, std::string_view key_id);
std::optional<std::string> charter_root_key_id(
    const std::vector<records::SignedAttestation>& attestations);
std::optional<std::string> charter_gap(const records::GenesisBundle& bundle);
bool is_quorum_protocol(std::string_view text);
bool contains_str(std::string_view text, const std::vector<std::string>& list);

// Logs the banner as a warning and returns the one line for the caller to print.
std::string no_trust_root_banner(std::string_view posture);
// The banner itself: a line feed, the thirteen lines, a line feed and "posture: {posture}".
std::string no_trust_root_banner_text(std::string_view posture);
// The operator notice on standard error: the banner with `detail`, then the one line.
void no_trust_root_notice(std::string_view detail);

}  // namespace fenra::server::routes::trust_root
