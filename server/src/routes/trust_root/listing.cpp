/*
 * Works out how the node stands towards trust roots, once for the log and again for each listing
 * request. announce_trust_root_posture checks the genesis seed and picks the log line.
 * list_trust_roots checks it afresh, gathers candidate roots from the fixed family key, the
 * built-in bundle and the node's own delegates_to edges, and has root_entry judge them one by one.
 * A root whose verdict can't be read becomes an entry with an error, so it doesn't hide the
 * others. The router built from the node's parts fills the listing state and hands it to the one
 * that adds the route and the loopback guard.
 */
#include "routes/trust_root/listing.hpp"

#include "routes/trust_root/routes.hpp"

#include <algorithm>
#include <vector>

#include "routes/accord/accord_object.hpp"
#include "node/signer.hpp"
#include "node/context.hpp"
#include "node/trust_root/trust_root_boot.hpp"
#include "node/config_plane/config_plane.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/codecs/trust_root_verdict.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/genesis/seeds.hpp"
#include "fenra/federation/lineage/community_resolution.hpp"
#include "fenra/federation/lineage/lineage_head.hpp"
#include "fenra/federation/trust_root/trust_root_verdict.hpp"
#include "fenra/records/genesis_bundle.hpp"
#include "node/trust_root/genesis_charter.hpp"

namespace fenra::server::routes::trust_root {

namespace json = base::json;
namespace genesis = fenra::federation::genesis;

namespace {

constexpr std::string_view kTarget = "fenra_server::trust_root_api";

std::optional<std::string> text_member(const json::Value& value, std::string_view name) {
  if (!value.is_object()) return std::nullopt;
  const json::Value* member = value.find(name);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return member->as_string();
}

bool bool_member(const json::Value& value, std::string_view name) {
  if (!value.is_object()) return false;
  const json::Value* member = value.find(name);
  return member != nullptr && member->is_bool() && member->as_bool();
}

json::Value optional_instant(const std::optional<base::Instant>& at) {
  return at ? json::Value(base::format_rfc3339(*at)) : json::Value(nullptr);
}

// Has three outcomes: an object with `error` when the read throws, null when there is no lineage
// view, and otherwise the view's members. They are set here in ascending order of name, because
// the sort in root_entry reaches the verdict's own members but not those nested below.
json::Value lineage_member(const fenra::federation::FederationDirectory& directory,
                           const std::string& root) {
  std::optional<fenra::federation::lineage::LineageHeadView> view;
  try {
    view = fenra::federation::lineage::lineage_head(directory, root, base::Instant::now());
  } catch (const std::exception& error) {
    return json::Value(json::Object{{"error", json::Value(error.what())}});
  }
  if (!view) return json::Value(nullptr);
  json::Object out;
  const auto& head = view->witnessed_head;
  out.set("at", head ? json::Value(base::format_rfc3339(head->at)) : json::Value(nullptr));
  out.set("digest", head ? json::Value(head->digest) : json::Value(nullptr));
  // Null stands both for a community that wasn't resolved and for one without a judged value.
  out.set("judged", view->community && view->community->judged
                        ? json::Value(static_cast<std::uint64_t>(*view->community->judged))
                        : json::Value(nullptr));
  out.set("latest_cosign_at", optional_instant(view->latest_cosign_at));
  out.set("quorum", json::Value(static_cast<std::uint64_t>(view->quorum)));
  return json::Value(std::move(out));
}

// Each failure costs only its own part of the entry. A verdict that can't be computed ends the
// entry early as "unreadable", one that can't be encoded becomes null, and a community that can't
// be resolved leaves `live` null.
json::Value root_entry(const TrustRootListingState& state, const std::string& root) {
  json::Object entry;
  records::TrustRootVerdict verdict;
  try {
    verdict = fenra::federation::trust_root::trust_root_valid(*state.directory, state.node_key_id, root);
  } catch (const std::exception& error) {
    entry.push_back("root_key_id", json::Value(root));
    entry.push_back("root_kind", json::Value("unreadable"));
    entry.push_back("accepted", json::Value(false));
    entry.push_back("verdict", json::Value(json::Object{{"error", json::Value(error.what())}}));
    return json::Value(std::move(entry));
  }
  json::Value value;
  try {
    value = codecs::trust_root_verdict_value(verdict);
  } catch (const std::exception&) {
    // A null value skips the block below, and the entry then reads root_kind "unknown" and
    // accepted false.
    value = json::Value(nullptr);
  }
  if (value.is_object()) {
    std::optional<bool> live;
    try {
      if (const auto community = fenra::federation::lineage::resolve_community(*state.directory, root)) {
        live = community->live;
      }
    } catch (const std::exception&) {
      // Undetermined: shown as null.
    }
    // "rooted" needs a valid verdict whose halt_latched equals false. Only a known live of false
    // turns that into "stalled": with live undetermined, `live == false` doesn't hold, so the
    // entry says "rooted" beside a null `live`.
    std::string standing = "not_rooted";
    if (verdict.valid && verdict.halt_latched == false) {
      standing = live == false ? "stalled" : "rooted";
    }
    json::Object& object = value.as_object();
    object.set("lineage_head", lineage_member(*state.directory, root));
    object.set("standing", json::Value(standing));
    object.set("live", live ? json::Value(*live) : json::Value(nullptr));
    // The verdict object is a JSON value: members in ascending order of their names.
    std::sort(object.begin(), object.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  entry.push_back("root_key_id", json::Value(root));
  entry.push_back("root_kind", json::Value(text_member(value, "root_kind").value_or("unknown")));
  // The verdict's own acceptance flag: this node's delegates_to edge to the root.
  entry.push_back("accepted", json::Value(bool_member(value, "edge_exists")));
  // Moved last, because root_kind and accepted above are read out of value.
  entry.push_back("verdict", std::move(value));
  return json::Value(std::move(entry));
}

}  // namespace

std::optional<genesis::GenesisPosture> announce_trust_root_posture(
    const fenra::federation::FederationDirectory& directory) {
  constexpr std::string_view kBootTarget = "fenra_server::compose";
  std::optional<genesis::GenesisPosture> posture;
  try {
    posture = genesis::check_genesis_seed(directory, base::Instant::now());
  } catch (const std::exception&) {
    // A directory that fails in a way the check does not fold into a posture: still unrooted.
  }
  if (posture && std::holds_alternative<genesis::Entrenched>(*posture)) {
    base::log::info(kBootTarget, "trust root entrenched \u2014 this node is rooted and serves normally");
    return posture;
  }
  const std::optional<std::string> banner =
      posture ? trust_root_posture_banner(*posture) : std::nullopt;
  if (const auto* pre = posture ? std::get_if<genesis::PreGenesis>(&*posture) : nullptr) {
    const auto* bake = std::get_if<genesis::BakeNotAdopted>(&pre->reason);
    // Only a bake whose held root is in force returns early. The other pre-genesis reasons fall
    // through to the notice for a node without a root.
    if (bake != nullptr && bake->held_root_in_force) {
      // The previous root stays in force: the node is rooted, only the newer root waits.
      base::log::warn(kBootTarget,
                      banner.value_or("ROOT NOT ADOPTED \u2014 the previous root stays in force"),
                      {{"posture", records::debug_text(node::trust_root::trust_root_boot_state(*posture))}});
      return posture;
    }
  }
  // The fallback covers a failed check and also a posture that has no banner.
  const std::string detail = banner.value_or("posture unavailable");
  base::log::warn(kBootTarget,
                  "NO TRUST ROOT CONFIGURED \u2014 import one or create one (run a genesis "
                  "ceremony). The node runs and reports; every root-requiring gate refuses and "
                  "trace:* rows are withheld until it is rooted. Detail: " +
                      detail);
  no_trust_root_notice(detail);
  return posture;
}

http::Response list_trust_roots(const TrustRootListingState& state) {
  const genesis::GenesisPosture posture =
      genesis::check_genesis_seed(*state.directory, base::Instant::now());

  std::vector<std::string> candidates;
  // Keeps the first place of a repeated key, so a node that also delegates to the family key lists
  // it once, at the top. A linear search is enough for a short list and preserves the order.
  const auto add = [&](const std::string& key_id) {
    if (std::find(candidates.begin(), candidates.end(), key_id) == candidates.end()) {
      candidates.push_back(key_id);
    }
  };
  // Added before any directory read, so the list has at least this entry when the edges can't be
  // read.
  add(std::string(routes::accord::kAccordFamilyKeyId));
  if (state.canonical) {
    for (const auto& row : state.canonical->attestations) {
      if (row.attestation.attestation_id == "genesis-charter" &&
          row.attestation.attestation_type == "delegates_to") {
        // The charter names one root; the search stops at its first delegates_to row.
        add(row.attestation.attested_key_id);
        break;
      }
    }
  }
  // A failed read keeps the candidates gathered so far, and the listing goes on with a warning.
  try {
    for (const auto& row : state.directory->list_attestations_by(state.node_key_id)) {
      if (row.attestation_type == "delegates_to" && !row.attested_key_id.empty()) {
        add(row.attested_key_id);
      }
    }
  } catch (const std::exception& error) {
    base::log::warn(kTarget,
                    "trust-root listing: could not read this node's acceptance edges — an "
                    "IMPORTED root may be missing from the list. The named defaults are still "
                    "shown",
                    {{"error", error.what()}});
  }

  json::Array roots;
  for (const std::string& root : candidates) roots.push_back(root_entry(state, root));

  json::Object out;
  out.push_back("posture", posture_value(posture));
  const auto banner = trust_root_posture_banner(posture);
  out.push_back("banner", banner ? json::Value(*banner) : json::Value(nullptr));
  // Taken from the same posture as `posture` and `banner`, so the three members agree even if the
  // directory changes during the request.
  out.push_back("entrenched", json::Value(std::holds_alternative<genesis::Entrenched>(posture)));
  out.push_back("roots", json::Value(std::move(roots)));
  return http::Response::json(200, json::write_compact(json::Value(std::move(out))));
}

// state.directory must be set, as the listing dereferences it. The state is shared as const, so
// requests on several blocking threads read it without a lock.
http::Router trust_root_router(TrustRootListingState state) {
  http::Router router;
  auto shared = std::make_shared<const TrustRootListingState>(std::move(state));
  router.route(
      "/v1/trust-root", "GET", [shared](const http::Request&) { return list_trust_roots(*shared); },
      http::Run::kBlocking);
  return http::with_loopback_guard(std::move(router));
}

// Without an engine, a signer or a directory there is nothing to judge roots with, so the router
// stays empty and the route isn't served. A null canonical is accepted: the listing then skips the
// charter's root.
http::Router trust_root_router(const node::NodeRouterParts& parts) {
  if (!parts.node.engine || !parts.node.signer) return {};
  TrustRootListingState state;
  state.node_key_id = parts.node.signer->key_id;
  state.directory = node::config_plane::config_plane_of(*parts.node.engine, parts.node.signer->ed25519)
                        .services.directory;
  if (!state.directory) return {};
  state.canonical = genesis::canonical_seed();
  return trust_root_router(std::move(state));
}

}  // namespace fenra::server::routes::trust_root
