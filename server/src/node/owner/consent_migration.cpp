#include "node/owner/consent_migration.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <set>
#include <utility>

#include "node/owner/owner_repairs.hpp"
#include "node/consent/consent_grants.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/federation/audience/replication_grants.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/consent_policy.hpp"
#include "fenra/server/error.hpp"

namespace fenra::server::boot {

namespace {

namespace json = base::json;
constexpr std::string_view kTarget = "fenra_server::node_key";

[[noreturn]] void fail(std::string text) { throw NodeError(std::move(text)); }

std::vector<records::Attestation> live_grants_by(const engine::EngineServices& services,
                                                 const std::string& key_id) {
  try {
    return services.directory->list_live_consent_grants_by(key_id);
  } catch (const std::exception& e) {
    fail("list live consent grants by " + key_id + ": " + e.what());
  }
}

std::optional<std::string> subject_of(const records::Attestation& grant) {
  if (!grant.subject_key_ids.empty() && !grant.subject_key_ids.front().empty()) {
    return grant.subject_key_ids.front();
  }
  if (!grant.attested_key_id.empty()) return grant.attested_key_id;
  return std::nullopt;
}

// The text elements of an array member, in order; none when absent or not an array.
std::optional<std::vector<std::string>> payload_string_list(const json::Value& payload,
                                                            std::string_view member) {
  const json::Value* value = payload.find(member);
  if (value == nullptr || !value->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const json::Value& element : value->as_array()) {
    if (element.is_string()) out.push_back(element.as_string());
  }
  return out;
}

std::optional<std::string> payload_text(const json::Value& payload, std::string_view member) {
  const json::Value* value = payload.find(member);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->as_string();
}

// The restrictions decoded by the grant grammar's own reader, on a probe that carries nothing
// else the grammar could refuse.
std::vector<records::RestrictionOp> read_restrictions(const json::Value& restrictions,
                                                      const std::string& grant) {
  json::Object payload;
  payload.push_back("grants", json::Value("transfer"));
  payload.push_back("attestation_prefixes", json::Value(json::Array{json::Value("x:")}));
  payload.push_back("restrictions", restrictions);
  json::Object probe;
  probe.push_back("payload", json::Value(std::move(payload)));
  auto parsed = records::parse_consent_transfer_policy(json::Value(std::move(probe)));
  if (auto* refusal = std::get_if<records::ConsentPolicyRefusal>(&parsed)) {
    fail("consent grant " + grant + " has restrictions this build cannot parse (" +
         refusal->reason + ") \u2014 refusing rather than re-authoring without them");
  }
  return std::move(std::get<records::ConsentTransferPolicy>(parsed).restrictions);
}

// The machine grant's policy as the owner's new grant carries it; refuses what it cannot carry.
std::pair<std::vector<std::string>, node::consent::ReplicationGrantOptions> policy_of(
    const records::Attestation& grant, const std::string& engine_key_id) {
  const std::string& id = grant.attestation_id;
  const json::Value* payload = grant.attestation_envelope.is_object()
                                   ? grant.attestation_envelope.find("payload")
                                   : nullptr;
  if (payload == nullptr || !payload->is_object()) {
    fail("consent grant " + id +
         " carries no payload object \u2014 refusing to re-author a grant whose policy cannot be "
         "read");
  }
  std::vector<std::string> unknown;
  for (const auto& [name, value] : payload->as_object()) {
    if (std::find(kReproduciblePayloadMembers.begin(), kReproduciblePayloadMembers.end(), name) ==
        kReproduciblePayloadMembers.end()) {
      unknown.push_back(name);
    }
  }
  if (!unknown.empty()) {
    json::Array listed;
    for (const std::string& name : unknown) listed.push_back(json::Value(name));
    fail("consent grant " + id + " carries payload member(s) " +
         json::write_compact(json::Value(std::move(listed))) +
         " this build cannot reproduce. Refusing to re-author it: migrating with those dropped "
         "would author a grant the owner never made, and a widened consent is worse than an "
         "unmigrated one. Extend REPRODUCIBLE_PAYLOAD_MEMBERS (and the options it maps to) "
         "rather than relaxing this check.");
  }
  std::vector<std::string> prefixes =
      payload_string_list(*payload, "attestation_prefixes").value_or(std::vector<std::string>{});
  if (prefixes.empty()) {
    fail("consent grant " + id +
         " declares no attestation prefixes \u2014 refusing rather than substituting the "
         "defaults, which is exactly how a narrowed grant becomes a broad one");
  }
  node::consent::ReplicationGrantOptions options;
  options.kinds = payload_string_list(*payload, "kinds");
  options.direction = payload_text(*payload, "direction");
  options.principle = payload_text(*payload, "principle");
  options.purpose = payload_text(*payload, "purpose");
  options.audience = payload_text(*payload, "audience");
  if (const json::Value* until = payload->find("valid_until"); until != nullptr && !until->is_null()) {
    try {
      if (!until->is_string()) throw std::invalid_argument("not a text");
      options.valid_until = base::parse_rfc3339(until->as_string());
    } catch (const std::exception&) {
      fail("consent grant " + id +
           " has an unparseable valid_until \u2014 refusing rather than re-authoring WITHOUT an "
           "expiry the owner set");
    }
  }
  if (const json::Value* restrictions = payload->find("restrictions")) {
    options.restrictions = read_restrictions(*restrictions, id);
  }
  options.for_key_id = engine_key_id;
  return {std::move(prefixes), std::move(options)};
}

}  // namespace

std::vector<std::string> migrate_consent_grants(const engine::EngineServices& services) {
  const OwnerPenResolution resolved = resolve_owner_pen(services);
  if (!resolved.owner_key_id || !resolved.pen) return {};
  const std::string& owner = *resolved.owner_key_id;
  const std::string& engine_key = resolved.engine_key_id;

  std::set<std::pair<std::string, std::string>> covered;  // (for_key_id, peer)
  for (const records::Attestation& grant : live_grants_by(services, owner)) {
    const auto peer = subject_of(grant);
    const auto for_key = federation::audience::grant_for_key_id(grant.attestation_envelope);
    if (peer && for_key) covered.emplace(*for_key, *peer);
  }
  std::vector<std::string> from_keys{engine_key};
  if (resolved.node_key_id != engine_key) from_keys.push_back(resolved.node_key_id);

  std::vector<std::string> peers;
  for (const std::string& key : from_keys) {
    for (const records::Attestation& grant : live_grants_by(services, key)) {
      const auto peer = subject_of(grant);
      if (!peer) continue;
      if (covered.contains({engine_key, *peer})) continue;
      if (std::find(peers.begin(), peers.end(), *peer) != peers.end()) continue;
      auto [prefixes, options] = policy_of(grant, engine_key);
      options.signer = resolved.pen;
      try {
        (void)node::consent::ensure_replication_consent(services, owner, *peer, prefixes, options);
      } catch (const std::exception& e) {
        fail("re-sign consent " + key + " -> " + *peer + " as owner " + owner + ": " + e.what());
      }
      peers.push_back(*peer);
    }
  }
  if (!peers.empty()) {
    json::Array keys;
    for (const std::string& key : from_keys) keys.push_back(json::Value(key));
    json::Array handled;
    for (const std::string& peer : peers) handled.push_back(json::Value(peer));
    base::log::info(kTarget,
                    "consent re-signed by the node's OWNER, policy preserved \u2014 the human's act "
                    "now carries the human's signature; the machine-authored rows stay as legacy "
                    "grantors (FENRAServer#599)",
                    {{"owner_key_id", owner},
                     {"from_keys", json::write_compact(json::Value(std::move(keys)))},
                     {"peers", json::write_compact(json::Value(std::move(handled)))}});
  }
  return peers;
}

}  // namespace fenra::server::boot
