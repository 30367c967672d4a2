/*
 * Answers two read-only questions from the federation directory: which device handles each
 * exchange of an owner, and who owns this node. The view first gathers the exchanges that the
 * owner's devices have claimed, then asks live_claim about each, so it agrees with what
 * session_claim_tick acts on. The owner lookup walks the node's possible key ids in a fixed order
 * and stops at the first that has an owner. The two handle failure differently: a failing read
 * ends the view with its text, while a failing owner lookup only moves on.
 */
#include "node/session_claims/claims_view.hpp"

#include <exception>
#include <set>

#include "node/identity_pins.hpp"
#include "node/consent/consent_stance.hpp"
#include "fenra/codecs/session_claim.hpp"
#include "fenra/federation/admission/steward_readers.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/key_id.hpp"
#include "node/serve_marker/process_instance.hpp"

namespace fenra::server::loops::session_claims {

namespace json = base::json;

// Returns either the finished view or an error text, never a partial list. Each text starts with
// the name of the read that failed.
std::variant<json::Value, std::string> session_claims_view(
    const ClaimsNode& node, const SessionClaimsState& state, const std::string& owner_key_id,
    const std::string& this_device, const DeviceLabels& labels, base::Instant now) {
  const federation::FederationDirectory& directory = node.directory();
  std::vector<std::string> devices;
  try {
    devices = federation::admission::nodes_stewarded_by(directory, owner_key_id);
  } catch (const std::exception& e) {
    return "nodes_stewarded_by(" + owner_key_id + "): " + e.what();
  }
  // Every exchange some device claimed, live or not; liveness is the read's below.
  std::set<ExchangeKey> exchanges;
  // An owner with no devices gives an empty sessions array, not an error.
  for (const std::string& device : devices) {
    std::vector<records::Attestation> rows;
    try {
      rows = directory.list_attestations_for(device);
    } catch (const std::exception& e) {
      return "list_attestations_for(" + device + "): " + e.what();
    }
    for (const records::Attestation& row : rows) {
      // A claim is a device's report about itself, so attester and subject must both be this
      // device; a row that another key wrote about it is passed over.
      if (row.attesting_key_id != device || row.attested_key_id != device) continue;
      const json::Value& envelope = row.attestation_envelope;
      const json::Value* dimension = envelope.is_object() ? envelope.find("dimension") : nullptr;
      if (!dimension || !dimension->is_string() ||
          dimension->as_string() != records::kSessionClaimDimension) {
        continue;
      }
      if (const auto claim = codecs::parse_session_claim(envelope, device)) {
        // The set merges claims on the same exchange: two devices claiming one session give one
        // entry, and its order is the order of the output.
        exchanges.insert({claim->community_id, claim->session_id});
      }
    }
  }
  json::Array sessions;
  for (const ExchangeKey& key : exchanges) {
    std::optional<records::SessionClaim> live;
    try {
      // Asked by owner and exchange, not by the device whose row was found, so the handler may be
      // another device than the one that led here.
      live = live_claim(node, owner_key_id, key, now);
    } catch (const std::exception& e) {
      return std::string("handler_for: ") + e.what();
    }
    if (!live) continue;
    const bool here = live->claimant_key_id == this_device;
    const auto label = labels.find(live->claimant_key_id);
    // Members are appended in name order, here and in the view object below; keep it when adding
    // one.
    json::Object session;
    session.push_back("claimed_at", node::serve_marker::rfc3339_millis(live->claimed_at));
    session.push_back("community_id", key.community_id);
    // A device without a label gets null, so the member is present in each session.
    session.push_back("handler_label",
                      label == labels.end() ? json::Value() : json::Value(label->second));
    session.push_back("handler_occurrence_key_id", live->claimant_key_id);
    session.push_back("live_until",
                      node::serve_marker::rfc3339_millis(base::Instant{
                          live->claimed_at.seconds + kTtl.count(), live->claimed_at.nanos}));
    session.push_back("session_id", key.session_id);
    session.push_back("state", here ? "This device is answering for you in this exchange."
                                    : "Another of your devices is answering for you in this "
                                      "exchange.");
    session.push_back("state_id",
                      here ? "session.state.handled_here" : "session.state.handled_elsewhere");
    session.push_back("this_device", here);
    sessions.push_back(json::Value(std::move(session)));
  }
  json::Object view;
  // Measured on the monotonic clock at this moment, not at the `now` the claims are judged by.
  view.push_back("attended", state.is_attended());
  view.push_back("owner_key_id", owner_key_id);
  view.push_back("sessions", json::Value(std::move(sessions)));
  view.push_back("this_device", this_device);
  view.push_back("ttl_seconds", static_cast<std::uint64_t>(kTtl.count()));
  return json::Value(std::move(view));
}

// For candidates a, a, b where only b has an owner, a is looked up once and the result names b
// with its owner.
std::optional<SelfOwner> find_owner_among(const federation::FederationDirectory& directory,
                                          const std::vector<std::string>& candidates) {
  std::set<std::string> asked;
  for (const std::string& candidate : candidates) {
    if (!asked.insert(candidate).second) continue;
    try {
      if (auto owner = federation::admission::owner_of(directory, candidate)) {
        return SelfOwner{candidate, std::move(*owner)};
      }
    } catch (const std::exception&) {
      // An unresolvable owner for this key id: the next candidate may still have one.
    }
  }
  return std::nullopt;
}

// The order of the list decides when several key ids have owners: the wire identity comes before
// the pinned signer, and both before the key ids of `key_id`. An id that appears twice is dropped
// in find_owner_among.
std::optional<SelfOwner> find_self_owner(const federation::FederationDirectory& directory,
                                         const std::string& key_id) {
  std::vector<std::string> candidates;
  if (auto wire = node::pinned_wire_identity()) candidates.push_back(std::move(*wire));
  if (const auto pin = node::pinned_node_signer()) {
    candidates.push_back(records::format_key_id(pin->label, pin->ed25519_public_key));
  }
  for (std::string& own : node::consent::self_key_ids(key_id)) candidates.push_back(std::move(own));
  return find_owner_among(directory, candidates);
}

}  // namespace fenra::server::loops::session_claims
