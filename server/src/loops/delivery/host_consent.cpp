/*
 * Authors this node's replication consent toward one peer on behalf of the embedding host,
 * optionally with a second grant that lets the peer score it. The engine and the edge are taken
 * from their process-wide slots, and the edge's signing key becomes the consenting side.
 * Preconditions come first and throw NodeError before anything is written. After the grants,
 * delivery is kicked so the new consent need not wait for a scheduled round, and the id of the
 * replication grant is returned.
 */
#include "loops/delivery/host_consent.hpp"

#include <cstdlib>
#include <cstring>

#include "node/sign_in/store.hpp"
#include "node/config_plane/config_plane.hpp"
#include "loops/delivery/embedded_services.hpp"
#include "node/consent/consent_coverage.hpp"
#include "node/consent/consent_stance.hpp"
#include "loops/delivery/controller.hpp"
#include "fenra/edge/edge_slot.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/edge/edge.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/lens/wa_cert.hpp"
#include "fenra/server/error.hpp"

namespace fenra::server::loops::delivery {

namespace {

constexpr std::string_view kTarget = kDeliveryTarget;

std::string list_text(const std::vector<std::string>& items) {
  base::json::Array out;
  for (const std::string& item : items) out.emplace_back(item);
  return base::json::write_compact(base::json::Value(std::move(out)));
}

void require_started() {
  if (!is_started()) throw NodeError("author_federation_consent: federation delivery not started");
}

}  // namespace

// Only the exact text "true" turns it on; "1", "TRUE" or an unset variable leave it off. The
// environment is read on each call.
bool testing_mode() {
  const char* value = std::getenv("FENRA_TESTING_MODE");
  return value != nullptr && std::strcmp(value, "true") == 0;
}

std::string author_federation_consent(const std::string& peer_key_id,
                                      const std::optional<std::vector<std::string>>& prefixes,
                                      bool analyze) {
  std::optional<engine::EngineHandle> engine = engine::EngineHandle::current();
  if (!engine) throw NodeError("author_federation_consent: no in-process persist Engine");
  const bool testing = testing_mode();
  bool owner_claimed = false;
  // Testing mode skips the ownership check only; the started check further down still applies, and
  // owner_claimed stays false in the log.
  if (!testing) {
    require_started();
    bool claimed = false;
    try {
      // One row is enough to prove an owner, hence the limit of 1. The store is built and read
      // inside engine->run, like the other engine work here.
      claimed = engine->run([&] {
        const node::sign_in::WaCertStore store = node::sign_in::WaCertStore::of(engine->parts());
        return !store.list_by_role(engine::lens::WaRole::root, 1).empty();
      });
    } catch (const std::exception&) {
      claimed = false;  // an unreadable listing refuses like an empty one
    }
    if (!claimed) {
      throw NodeError(
          "author_federation_consent refused: this node has no ROOT owner \u2014 it has not "
          "been claimed, so there is no owner on whose behalf to consent. Claim the node first "
          "(POST /v1/setup/root), or set FENRA_TESTING_MODE for the harness.");
    }
    owner_claimed = true;
  }
  std::optional<edge::Edge> edge;
  // Failures while fetching the edge are rethrown as NodeError with this function's prefix, so the
  // host sees one error type for an unmet precondition.
  try {
    edge.emplace(*edge::current_edge());
  } catch (const std::exception& error) {
    throw NodeError("author_federation_consent: no embedded Edge: " + std::string(error.what()));
  }
  const std::string consenting = signer_key_id(*edge);
  // In testing mode this is the first such check; otherwise it repeats the earlier one after the
  // claim lookup and the edge fetch, just before the first write.
  require_started();

  // Only an absent list selects the defaults; a given but empty list is passed on as it is.
  const std::vector<std::string> used = prefixes ? *prefixes : node::consent::default_attestation_prefixes();
  const engine::EngineServices services = embedded_services(*engine);
  // Not wrapped in a try: if this grant fails, the error reaches the caller and neither the
  // analyze grant nor the kick happens.
  const node::consent::GrantOutcome outcome = engine->run(
      [&] { return node::consent::ensure_peer_replication_consent(services, consenting, peer_key_id, used); });

  std::optional<std::string> analyze_grant;
  if (analyze) {
    // The replication grant already stands at this point, so a failure is logged and not thrown.
    // The caller still gets its attestation id, and the closing log line leaves out the
    // analyze_grant field.
    try {
      analyze_grant =
          engine->run([&] { return node::consent::ensure_analyze_consent(services, consenting, peer_key_id); });
    } catch (const std::exception& error) {
      base::log::error(kTarget,
                       "replication consent authored but the VR#46 `analyze` grant FAILED \u2014 "
                       "this                      peer can receive our traces and may NOT score "
                       "them; capacity scoring stays                      dead for this node "
                       "until it is re-authored",
                       {{"peer_key_id", peer_key_id}, {"error", failure_text(error)}});
    }
  } else {
    base::log::warn(
        kTarget,
        "consent:replication authored WITHOUT the VR#46 `analyze` grant. This is ALLOWED \u2014 "
        "traces will flow. What it costs: (1) you build NO reputation, because every capacity:* "
        "claim about you is refused, so none can ever exist; (2) you cannot use streams or "
        "services that require third-party capability attestations, since you will have none; "
        "(3) some peers may refuse to interact with you at all. Pass analyze=True if being "
        "scored is why the traces are being sent.",
        {{"peer_key_id", peer_key_id}});
  }

  // Placed after both grants were attempted, so the requested round starts with whatever was
  // authored. The kick never fails, so it can't turn an authored consent into an error.
  kick_delivery_replication("fold author door");
  if (analyze_grant) {
    base::log::info(kTarget,
                    "consent:replication authored from the embedded host (the fold's consent "
                    "path)",
                    {{"peer_key_id", peer_key_id},
                     {"attestation_id", outcome.attestation_id},
                     {"freshly_emitted", outcome.freshly_created},
                     {"prefixes", list_text(used)},
                     {"owner_claimed", owner_claimed},
                     {"analyze_grant", *analyze_grant}});
  } else {
    base::log::info(kTarget,
                    "consent:replication authored from the embedded host (the fold's consent "
                    "path)",
                    {{"peer_key_id", peer_key_id},
                     {"attestation_id", outcome.attestation_id},
                     {"freshly_emitted", outcome.freshly_created},
                     {"prefixes", list_text(used)},
                     {"owner_claimed", owner_claimed}});
  }
  return outcome.attestation_id;
}

}  // namespace fenra::server::loops::delivery
