#pragma once

// What every owner-facing commons route shares: the owner gate in front of it, the checks of the
// four request members each commons row carries, and the pipeline that turns a commons envelope
// into an attestation row authored and hybrid-signed by this node (never by the owner's own
// identity: the gate makes sure the owner asks, the row says so through the node). Nothing here
// writes: a route stores the row it is handed. Blocking (session, directory and signer); no state
// between calls; any thread.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "node/sign_in/verify.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/rostered_cohort.hpp"
#include "node/identity/attest.hpp"
#include "fenra/server/http/message.hpp"

namespace fenra::engine {
struct EngineServices;
}
namespace fenra::federation {
class FederationDirectory;
}
namespace fenra::server::node::sign_in {
class WaCertStore;
}  // namespace fenra::server::node::sign_in

namespace fenra::server::routes::commons {

// What the commons pieces read of the node, all alive for the run.
struct CommonsNode {
  std::string node_key_id;  // whose owner binding the gate resolves
  std::shared_ptr<const fenra::federation::FederationDirectory> directory;
  std::shared_ptr<const node::sign_in::WaCertStore> certs;
  std::shared_ptr<const engine::EngineServices> services;  // the signer the rows are signed by
};

// {"refused": code, "source_locale": "en", "message": {"id", "text"}}.
http::Response commons_refusal(int status, std::string_view code, std::string_view reason_id,
                               std::string_view text);

// The cohort word of `text` (trimmed), or its 400 refusal: not a cohort word, or `self`.
std::variant<http::Response, records::RosteredCohort> resolve_commons_cohort(std::string_view text);

// Owner binding, bearer, session, owner role with full access, then the delegation check of
// `verb`; the caller, or the first failing step's refusal.
std::variant<http::Response, node::sign_in::AuthenticatedCaller> commons_owner_gate(
    const http::Request& request, const CommonsNode& node, std::string_view verb);

// The members every commons body carries, as read.
struct CommonsRequest {
  std::string cohort;
  std::string cohort_key_id;
  std::string action_id;
  std::string grounds;
};

struct CommonsTarget {
  records::Attestation action;  // its attesting_key_id is the actor the row is filed against
  records::RosteredCohort cohort = records::RosteredCohort::family;
};

// The action row `action_id` names; none when this node holds none. Throws
// records::FederationError when the directory cannot say.
std::optional<records::Attestation> lookup_commons_action(
    const fenra::federation::FederationDirectory& directory, std::string_view action_id);

// Cohort, cohort_key_id, action_id, grounds (each trimmed for its test), then the action lookup;
// the action and cohort, or the first failing check's refusal.
std::variant<http::Response, CommonsTarget> validate_commons_request(const CommonsNode& node,
                                                                     const CommonsRequest& request);

// A fresh unsigned commons row under this node's federation key id: a new attestation id and
// `now` as its instant. The failure text begins "derive acting key_id: " or "stamp commons row: ".
std::variant<routes::self::identity::PreparedAttestationRow, std::string> stamp_commons_row(
    const engine::EngineServices& services, const base::json::Value& envelope,
    const std::string& actor_key_id, base::Instant now);

struct CommonsRowInput {
  base::json::Value envelope;
  std::string actor_key_id;
  base::Instant now;
  std::vector<records::ScrubSig> cosigners;
};

// Stamps, hybrid-signs and binds the row, then attaches the co-signers' scrubs. The failure text
// begins with the failing step's name ("stamp commons row: ", "derive acting key_id: ",
// "hybrid-sign commons row: ", "adopt commons row: ", "assemble commons row: ").
std::variant<records::Attestation, std::string> sign_commons_row(
    const engine::EngineServices& services, const CommonsRowInput& input);

// The refusal of a pipeline failure: 503 sign_failed with the failure text.
http::Response sign_failed_refusal(std::string_view failure);

}  // namespace fenra::server::routes::commons
