// The consent surface a host and a setup wizard read without authoring anything: the
// disclosure document (every human-readable string a {id, text} pair a wizard may translate by
// id), the default attestation prefixes, and the analyze stance of one pair.

#include <algorithm>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/engine/runtime.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/server/error.hpp"
#include "fenra/server/node_functions.hpp"

namespace fenra::server::node_functions {

namespace {

namespace json = base::json;

// These reach the disclosure's covers list through default_attestation_prefix_set, so an edit here
// also changes what a person is told the replication consent covers. Their order does not matter,
// as that function sorts them.
constexpr std::string_view kBuiltInPrefixes[] = {"trace:", "capacity:", "ownership:", "chat:",
                                                 "self:delegates_to:"};

json::Value localized(std::string_view id, std::string_view text) {
  return json::Value(json::Object{{"id", json::Value(id)}, {"text", json::Value(text)}});
}

json::Value text_array(const std::vector<std::string>& texts) {
  json::Array out;
  for (const std::string& text : texts) out.emplace_back(text);
  return json::Value(std::move(out));
}

// The result is a view into the argument's characters, so it must not outlive them. For " chat: "
// the first kept index is 1 and the last is 5, which gives a length of 5 - 1 + 1 = 5 and the
// result "chat:".
std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n\f\v";
  const std::size_t first = text.find_first_not_of(kBlank);
  // Text that is empty or all blank has no first index, and passing npos on to substr as a
  // position would throw.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

}  // namespace

// Gives the prefixes trimmed, without empty ones, in byte order and without duplicates. The
// present table yields "capacity:", "chat:", "ownership:", "self:delegates_to:", "trace:".
std::vector<std::string> default_attestation_prefix_set() {
  std::vector<std::string> out;
  for (std::string_view prefix : kBuiltInPrefixes) {
    if (const std::string_view t = trimmed(prefix); !t.empty()) out.emplace_back(t);
  }
  std::sort(out.begin(), out.end());
  // std::unique drops only neighbours that are equal, so the sort has to come first.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Builds the document from the inside out: each nested object or array is completed, then moved
// into its parent, and must not be used after that move. The result depends on no node state, so
// it can be produced before an engine exists.
std::string consent_disclosure_document() {
  json::Object replication;
  replication.push_back("id", "replication");
  replication.push_back("required", true);
  replication.push_back("title", localized("consent.grant.replication.title", "Send traces"));
  replication.push_back("permits", localized("consent.grant.replication.permits",
                                             "The peer may HOLD your traces."));
  replication.push_back("dimension", "consent:replication:v1");
  // Taken from the same function that supplies the defaults, so the disclosed list cannot drift
  // from them.
  replication.push_back("covers", text_array(default_attestation_prefix_set()));

  json::Object analyze;
  analyze.push_back("id", "analyze");
  analyze.push_back("required", false);
  analyze.push_back("title", localized("consent.grant.analyze.title", "Be scored"));
  analyze.push_back("permits", localized("consent.grant.analyze.permits",
                                         "The peer may SCORE your traces \u2014 this is what "
                                         "builds reputation."));
  // Joined, this reads "consent:state:granted:v1".
  analyze.push_back("dimension", std::string("consent:state:granted") + ":v1");
  // The same word is the scope that analyze_consent_stance passes to the directory. If one changes
  // without the other, the document describes a different consent from the one looked up.
  analyze.push_back("scope", "analyze");
  analyze.push_back("parameter", "analyze=True");

  json::Array grants;
  grants.emplace_back(std::move(replication));
  grants.emplace_back(std::move(analyze));

  json::Array analyze_costs;
  analyze_costs.push_back(localized("consent.decline_analyze.cost.no_reputation",
                                    "You build NO reputation \u2014 every capacity:* claim about "
                                    "you is refused, so none can ever exist."));
  analyze_costs.push_back(localized("consent.decline_analyze.cost.no_capability_services",
                                    "You cannot use streams or services that require third-party "
                                    "capability attestations, because you will not have any."));
  analyze_costs.push_back(localized("consent.decline_analyze.cost.peers_may_refuse",
                                    "Some peers may refuse to interact with you at all."));
  json::Object declining_analyze;
  declining_analyze.push_back("allowed", true);
  declining_analyze.push_back(
      "summary", localized("consent.decline_analyze.summary",
                           "You may send traces without consenting to be analyzed. Traces will "
                           "still flow."));
  declining_analyze.push_back("costs", json::Value(std::move(analyze_costs)));

  json::Array location_costs;
  location_costs.push_back(localized("location.cost.no_regional_reporting",
                                     "Your activity cannot contribute to regional pattern "
                                     "reporting."));
  location_costs.push_back(localized(
      "location.cost.no_regional_community",
      "You cannot take part in any regional community. Membership is decided by whether your "
      "cell falls inside the community's own region, so without a cell there is nothing to "
      "compare."));
  json::Object location_declining;
  location_declining.push_back("allowed", true);
  location_declining.push_back("costs", json::Value(std::move(location_costs)));
  // Location is an envelope field and not a grant, so it stays out of the grants array and carries
  // its own declining object, whereas the one for analyze sits at the top level of the document.
  json::Object location;
  location.push_back("kind", "envelope_field");
  location.push_back("required", false);
  location.push_back("title", localized("location.title", "Share your approximate region"));
  location.push_back(
      "permits",
      localized("location.permits",
                "Attaches a coarse H3 cell to your envelope so patterns can be reported across "
                "regions. The substrate refuses anything finer than resolution 7, so it "
                "identifies a rough region \u2014 never your specific locality or address."));
  // The last sentence of this text points to "the consents above", so it reads correctly only
  // where the grants are shown before the location part.
  location.push_back(
      "purpose",
      localized("location.purpose",
                "Regional pattern reporting, and taking part in regional communities. A "
                "community may also use it as an OPTIONAL visibility gate, restricting items "
                "destined for that community to members whose region falls inside it. It is not "
                "a general restriction on your traces \u2014 that is decided by the consents "
                "above."));
  location.push_back("carrier", "location_proof");
  location.push_back("cell_format", "h3");
  // States as a number the limit the permits text gives in words, so the two must change together.
  // In H3 a higher resolution means smaller cells, so 8 would already be finer than allowed.
  location.push_back("max_resolution", 7);
  location.push_back("declining", json::Value(std::move(location_declining)));

  json::Object document;
  document.push_back("source_locale", "en");
  document.push_back("primary_action", localized("consent.mesh_participation.action",
                                                 "Consent to Fenra Mesh Participation"));
  document.push_back("details_expandable", true);
  document.push_back("grants", json::Value(std::move(grants)));
  document.push_back(
      "independent",
      localized("consent.grants.independent",
                "These are separate consents on opposite edges. Granting one does not grant the "
                "other, and either can be withdrawn without the other."));
  document.push_back("declining_analyze", json::Value(std::move(declining_analyze)));
  document.push_back("location", json::Value(std::move(location)));
  document.push_back(
      "announce_requirement",
      localized("mesh.announce_requirement",
                "A node that does not announce gets no service access on the mesh and no agent "
                "services. The accord's kill switch is only meaningful against a node it can "
                "reach, so an unreachable node is never served in the first place."));
  return json::write_compact_sorted(json::Value(std::move(document)));
}

// Needs a current engine, a started delivery runtime and a federation directory, and throws
// NodeError when one is absent. A caller can thus tell a node that cannot answer from a subject
// whose stance is "unspecified". The calling thread waits in block_on until the lookup ends.
std::string analyze_consent_stance(const std::string& attester_key_id,
                                   const std::optional<std::string>& subject_key_id) {
  // This local has to stay in place until the lookup is over, because parts is a reference
  // obtained through it and the lambda captures by reference.
  std::optional<engine::EngineHandle> engine = engine::EngineHandle::current();
  if (!engine) throw NodeError("analyze_consent_stance: no in-process persist Engine");
  engine::Runtime* runtime = delivery_runtime();
  if (runtime == nullptr) throw NodeError("analyze_consent_stance: federation delivery not started");
  const engine::EngineParts& parts = engine->parts();
  const records::ConsentStance stance = runtime->block_on([&] {
    // Without a subject the question is about this node's own federation key. An empty string
    // still counts as a given subject and is passed on unchanged.
    const std::string subject =
        subject_key_id ? *subject_key_id : engine::federation_key_id_of(parts.services);
    const auto& directory = parts.services.directory;
    if (!directory) throw NodeError("analyze_consent_stance: no federation directory on this node");
    // The reverse edge decides: the subject's consent to the attester.
    return directory->resolve_scoped_consent(attester_key_id, subject, "analyze", std::nullopt,
                                             base::Instant::now());
  });
  switch (stance) {
    case records::ConsentStance::Granted:
      return "granted";
    case records::ConsentStance::Revoked:
      return "revoked";
    case records::ConsentStance::Expired:
      return "expired";
    // Unspecified leaves the switch and shares the final return with a value outside the
    // enumerators, so no unknown stance is ever reported as granted.
    case records::ConsentStance::Unspecified:
      break;
  }
  return "unspecified";
}

}  // namespace fenra::server::node_functions
