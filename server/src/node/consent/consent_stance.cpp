/*
 * Answers four independent questions about consent: which prefixes a grant covers by default, what
 * a user is told before agreeing, what the directory says about one scoring consent, and which key
 * ids count as this node's own. The prefix list and the disclosure come from constants here, while
 * the stance and the key ids are looked up on each call from the directory and the process-wide
 * pins. The disclosure takes its covered prefixes from the same function callers use, so the two
 * agree. The functions keep no mutable state between calls and can run in any order.
 */
#include "node/consent/consent_stance.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "node/identity_pins.hpp"
#include "node/consent/consent_grants.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/key_id.hpp"
#include "fenra/server/error.hpp"

namespace fenra::server::node::consent {

namespace {

namespace json = base::json;

// The array size is part of the type: a sixth entry without raising the 5 does not compile, and
// removing an entry without lowering it leaves an empty prefix at the end. The order here is not
// the order callers see, since "trace:" comes first here but last after normalization.
constexpr std::array<std::string_view, 5> kBuiltInPrefixes = {
    "trace:", "capacity:", "chat:", "ownership:", "self:delegates_to:"};

// Pairs a stable message id with its English wording, the language the document names as
// source_locale. Both views are copied into owned strings, so the returned value does not depend
// on the arguments' lifetime.
json::Value text(std::string_view id, std::string_view copy) {
  json::Object out;
  out.push_back("id", std::string(id));
  out.push_back("text", std::string(copy));
  return json::Value(std::move(out));
}

// Keeps the order of the items and does not remove duplicates; an empty list gives an empty array,
// not null.
json::Value string_array(const std::vector<std::string>& items) {
  json::Array out;
  for (const std::string& item : items) out.emplace_back(item);
  return json::Value(std::move(out));
}

}  // namespace

std::vector<std::string> default_attestation_prefixes() {
  std::vector<std::string> items(kBuiltInPrefixes.begin(), kBuiltInPrefixes.end());
  return normalize_string_set(items);
}

// Assembles the document from the inside out: each nested object is completed, then moved into its
// parent. Add members to a nested object before the line that moves it, because later additions
// would not reach the document.
std::string consent_disclosure() {
  json::Object replication;
  replication.push_back("id", "replication");
  replication.push_back("required", true);
  replication.push_back("title", text("consent.grant.replication.title", "Send traces"));
  replication.push_back("permits", text("consent.grant.replication.permits",
                                        "The peer may HOLD your traces."));
  replication.push_back("dimension", "consent:replication:v1");
  // Derived from the default set instead of being spelled out again, so a prefix added to the
  // built-in list also appears in what the user is shown.
  replication.push_back("covers", string_array(default_attestation_prefixes()));

  json::Object analyze;
  analyze.push_back("id", "analyze");
  analyze.push_back("required", false);
  analyze.push_back("title", text("consent.grant.analyze.title", "Be scored"));
  analyze.push_back("permits",
                    text("consent.grant.analyze.permits",
                         "The peer may SCORE your traces \u2014 this is what builds reputation."));
  // Yields "consent:state:granted:v1". The scope on the next line is the same "analyze" string
  // that the stance lookup passes to the directory, so the two must change together.
  analyze.push_back("dimension", std::string("consent:state:granted") + ":v1");
  analyze.push_back("scope", "analyze");
  analyze.push_back("parameter", "analyze=True");

  // Unlike object members, which the writer sorts, array entries appear in the order added:
  // replication first, then analyze.
  json::Array grants;
  grants.emplace_back(json::Value(std::move(replication)));
  grants.emplace_back(json::Value(std::move(analyze)));

  json::Array analyze_costs;
  analyze_costs.emplace_back(text("consent.decline_analyze.cost.no_reputation",
                                  "You build NO reputation \u2014 every capacity:* claim about "
                                  "you is refused, so none can ever exist."));
  analyze_costs.emplace_back(text("consent.decline_analyze.cost.no_capability_services",
                                  "You cannot use streams or services that require third-party "
                                  "capability attestations, because you will not have any."));
  analyze_costs.emplace_back(text("consent.decline_analyze.cost.peers_may_refuse",
                                  "Some peers may refuse to interact with you at all."));
  // Says that analyze may be declined, matching its required value of false above. The costs array
  // has to be filled before it is moved in here.
  json::Object declining_analyze;
  declining_analyze.push_back("allowed", true);
  declining_analyze.push_back("summary",
                              text("consent.decline_analyze.summary",
                                   "You may send traces without consenting to be analyzed. "
                                   "Traces will still flow."));
  declining_analyze.push_back("costs", json::Value(std::move(analyze_costs)));

  json::Array location_costs;
  location_costs.emplace_back(text("location.cost.no_regional_reporting",
                                   "Your activity cannot contribute to regional pattern "
                                   "reporting."));
  location_costs.emplace_back(text(
      "location.cost.no_regional_community",
      "You cannot take part in any regional community. Membership is decided by whether your "
      "cell falls inside the community's own region, so without a cell there is nothing to "
      "compare."));
  // Location carries its own declining object inside it, whereas the one for analyze is a
  // top-level member of the document.
  json::Object location_declining;
  location_declining.push_back("allowed", true);
  location_declining.push_back("costs", json::Value(std::move(location_costs)));
  json::Object location;
  location.push_back("kind", "envelope_field");
  location.push_back("required", false);
  location.push_back("title", text("location.title", "Share your approximate region"));
  location.push_back(
      "permits",
      text("location.permits",
           "Attaches a coarse H3 cell to your envelope so patterns can be reported across "
           "regions. The substrate refuses anything finer than resolution 7, so it identifies a "
           "rough region \u2014 never your specific locality or address."));
  location.push_back(
      "purpose",
      text("location.purpose",
           "Regional pattern reporting, and taking part in regional communities. A community may "
           "also use it as an OPTIONAL visibility gate, restricting items destined for that "
           "community to members whose region falls inside it. It is not a general restriction "
           "on your traces \u2014 that is decided by the consents above."));
  location.push_back("carrier", "location_proof");
  location.push_back("cell_format", "h3");
  // H3 cells get smaller as the resolution number rises, so 7 is the finest allowed and 8 would be
  // too precise. The permits text above states the same limit in words; keep both equal.
  location.push_back("max_resolution", static_cast<std::int64_t>(7));
  location.push_back("declining", json::Value(std::move(location_declining)));

  json::Object document;
  document.push_back("source_locale", "en");
  document.push_back("primary_action", text("consent.mesh_participation.action",
                                            "Consent to Fenra Mesh Participation"));
  document.push_back("details_expandable", true);
  document.push_back("grants", json::Value(std::move(grants)));
  document.push_back(
      "independent",
      text("consent.grants.independent",
           "These are separate consents on opposite edges. Granting one does not grant the "
           "other, and either can be withdrawn without the other."));
  document.push_back("declining_analyze", json::Value(std::move(declining_analyze)));
  document.push_back("location", json::Value(std::move(location)));
  document.push_back(
      "announce_requirement",
      text("mesh.announce_requirement",
           "A node that does not announce gets no service access on the mesh and no agent "
           "services. The accord's kill switch is only meaningful against a node it can reach, "
           "so an unreachable node is never served in the first place."));
  return json::write_compact_sorted(json::Value(std::move(document)));
}

// Only an absent subject selects this node's own key; a present but empty string is passed on as
// it is. Failures derived from std::exception, from either the key derivation or the lookup, are
// rethrown as NodeError naming the step that failed.
std::string analyze_consent_stance(const engine::EngineServices& services,
                                   const std::string& attester_key_id,
                                   const std::optional<std::string>& subject_key_id) {
  std::string subject;
  if (subject_key_id) {
    subject = *subject_key_id;
  } else {
    try {
      subject = engine::federation_key_id_of(services);
    } catch (const std::exception& error) {
      throw NodeError::context("federation_key_id_of", error);
    }
  }
  records::ConsentStance stance;
  try {
    // The current time is read on every call, so the same pair of keys can give a different answer
    // once a consent has run out.
    stance = services.directory->resolve_scoped_consent(attester_key_id, subject, "analyze",
                                                        std::nullopt, base::Instant::now());
  } catch (const std::exception& error) {
    // The context repeats the arguments: attester "a" and subject "b" give
    // "resolve_scoped_consent(a, b, analyze)".
    throw NodeError::context(
        "resolve_scoped_consent(" + attester_key_id + ", " + subject + ", analyze)", error);
  }
  // Indexed by the enumerator's numeric value, so 0 reads as "granted" and 3 as "unspecified". The
  // names must stay in the order of ConsentStance, and a new enumerator needs an entry here too.
  static constexpr const char* kNames[] = {"granted", "revoked", "expired", "unspecified"};
  return kNames[static_cast<int>(stance)];
}

std::vector<std::string> self_key_ids(const std::string& key_id) {
  std::vector<std::string> ids{key_id};
  // Keeps the first occurrence of an id: with key_id "a", actor "a" and wire "b" the result is
  // "a", "b". A linear search is enough, as the list never exceeds four entries.
  const auto add = [&ids](const std::string& id) {
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  };
  if (auto actor = node::pinned_actor_identity()) add(*actor);
  // This pin holds a label and a public key instead of a finished id, so the id is formatted from
  // them before the duplicate check.
  if (auto signer = node::pinned_node_signer()) {
    add(records::format_key_id(signer->label, signer->ed25519_public_key));
  }
  if (auto wire = node::pinned_wire_identity()) add(*wire);
  return ids;
}

}  // namespace fenra::server::node::consent
