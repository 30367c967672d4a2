/*
 * Turns received announces into peer bindings in two stages. announce_stage1 checks an announce's
 * own signature, records an unknown peer as Advisory and queues the announce without waiting. The
 * worker from spawn_cold_start_worker serves first-seen peers before others and runs
 * announce_stage2, which asks the rooting directory about the key, settles conflicts with the
 * stored binding through supersede and then writes the durable record. Both stages change the
 * shared peer table under its mutex. Stage 2 repeats Stage 1's checks because announces that Stage
 * 1 skipped reach it too.
 */
#include "fenra/edge/transport/announce_stages.hpp"

#include "fenra/base/encoding.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/log.hpp"
#include "fenra/edge/transport/announce_attestation.hpp"
#include "fenra/records/key_id.hpp"
#include "fenra/records/provenance.hpp"

namespace fenra::edge::transport {
namespace {

namespace log = base::log;
namespace bi = bravindle::interfaces;
using Clock = std::chrono::steady_clock;

std::string hex(std::span<const std::uint8_t> bytes) { return base::hex_encode(bytes); }

std::string_view carrier_name(CarrierKind kind) {
  return kind == CarrierKind::Rns ? "Rns" : "OnLink";
}

std::string carrier_text(const Carrier& carrier) {
  if (carrier.kind == CarrierKind::Rns || !carrier.link) return "Rns";
  return "OnLink(" + hex(*carrier.link) + ")";
}

Stage1Outcome skipped(std::string reason) {
  return {Stage1Outcome::Kind::Skipped, std::move(reason)};
}

// Step 9 of Stage 1: the job goes on its lane without waiting; a lane that cannot take it
// sheds the announce with its log line.
void queue_for_stage2(const AnnounceView& announce, const Carrier& carrier, bool first_seen,
                      const std::optional<std::string>& key_id, const Stage1Context& context) {
  // First-seen peers get their own lane so that a flood of re-announces cannot crowd them out.
  // Other announces share the ordinary queue, including those Stage 1 skipped.
  ColdStartSender* lane = first_seen ? context.priority_lane : context.queue;
  // A missing or empty lane means no Stage 2 for this announce, and nothing is logged about it.
  if (lane == nullptr || !*lane) return;
  ColdStartJob job{announce, carrier.kind};
  switch (lane->try_send(job)) {
    case bi::SendStatus::Sent:
      return;
    case bi::SendStatus::Closed:
      log::error(kAnnounceLogTarget,
                 "announce Stage 2 DROPPED \u2014 cold-start worker is GONE (channel closed: the "
                 "worker task exited); rooting is no longer being processed (FenraEdge#482 item "
                 "3)");
      return;
    case bi::SendStatus::Full:
      if (first_seen) {
        log::error(kAnnounceLogTarget,
                   "announce Stage 2 DROPPED for a FIRST-SEEN peer \u2014 priority lane full. The "
                   "peer is attributable (Stage 1 bound it) but will not root until its next "
                   "announce (FenraEdge#627)",
                   {{"key_id", key_id.value_or("")}, {"carrier", carrier_text(carrier)}});
      } else {
        log::warn(kAnnounceLogTarget,
                  "announce Stage 2 shed \u2014 re-announce of a bound peer, worker queue full "
                  "(backpressure); RNS re-announce will retry (FenraEdge#482 item 3)",
                  {{"key_id", key_id.value_or("")}});
      }
      return;
  }
}

}  // namespace

std::string stage1_outcome_text(const Stage1Outcome& outcome) {
  switch (outcome.kind) {
    case Stage1Outcome::Kind::InstalledNew:
      return "InstalledNew";
    case Stage1Outcome::Kind::Refreshed:
      return "Refreshed";
    case Stage1Outcome::Kind::Skipped:
      break;
  }
  return "Skipped(" + outcome.reason + ")";
}

Stage1Outcome announce_stage1(const AnnounceView& announce, const Carrier& carrier,
                              const Stage1Context& context) {
  const auto started = Clock::now();
  std::optional<AnnounceAttestation> attestation;
  Stage1Outcome outcome;
  // A parse failure becomes a Skipped outcome rather than an early return, so the log line and the
  // hand-off to Stage 2 below still happen.
  try {
    attestation = parse_attestation(announce.app_data);
  } catch (const AttestationError&) {
    outcome = skipped("not a Fenra attestation");
  }
  std::optional<std::string> key_id;
  if (attestation) key_id = attestation->key_id;
  if (attestation) {
    // The ready-made hash flag is tested before the costlier signature check. Under other policies
    // a mismatch passes here, and Stage 2 decides whether to warn about it.
    if (context.enforcement == TransportBindingEnforcement::RequireTransportBinding &&
        !announce.dest_hash_ok) {
      outcome = skipped("destination_hash mismatch");
    } else if (!verify_self_signature(*attestation, announce.transport_public_key)) {
      outcome = skipped("self-signature");
    } else {
      // Ownership is recorded, not demanded: a peer whose key id does not match its federation key
      // is still bound, with owns_key false, and supersede weighs that later.
      const bool owns =
          records::key_id_matches_pubkey(attestation->key_id, attestation->federation_pubkey);
      const auto identity = identity_hash_of(announce.transport_public_key);
      // The lock covers lookup and insertion together, so two announces of the same new key id
      // cannot both count as first seen. Signature and hash work is done before it to keep it
      // short.
      std::lock_guard lock(context.peers->mutex);
      auto& peers = context.peers->peers;
      const auto it = peers.find(attestation->key_id);
      if (it == peers.end()) {
        PeerBinding binding;
        binding.destination = announce.dest_hash;
        binding.tier = BindingTier::Advisory;
        binding.owns_key = owns;
        binding.transport_public_key = announce.transport_public_key;
        binding.identity_hash = identity;
        binding.epoch = attestation->epoch;
        binding.manifest_commitment = attestation->manifest_commitment;
        binding.confirmed_at = Clock::now();
        peers.emplace(attestation->key_id, std::move(binding));
        outcome = {Stage1Outcome::Kind::InstalledNew, {}};
      } else if (it->second.transport_public_key == announce.transport_public_key) {
        // With epoch 7 stored, an announce at 7 or 8 updates the destination, while one at 6
        // leaves the route alone and still renews confirmed_at below.
        if (attestation->epoch >= it->second.epoch) {
          it->second.destination = announce.dest_hash;
          it->second.epoch = attestation->epoch;
        }
        it->second.confirmed_at = Clock::now();
        outcome = {Stage1Outcome::Kind::Refreshed, {}};
      } else {
        // A self-signature cannot settle which of two transport keys is right, so the stored
        // binding stays as it is until Stage 2 has asked the directory.
        outcome = skipped("key bound to a different transport key \u2014 Stage 2 decides");
      }
    }
  }
  const bool first_seen = outcome.kind == Stage1Outcome::Kind::InstalledNew;
  // The lock has been released by now, so the callback can use the peer table without deadlocking.
  // The key id is present whenever the outcome is not Skipped.
  if (outcome.kind != Stage1Outcome::Kind::Skipped && context.peer_bound)
    context.peer_bound(*key_id, false);

  if (first_seen) {
    std::uint64_t bound = 0;
    const auto identity = identity_hash_of(announce.transport_public_key);
    if (identity && context.links.live_links && context.links.remote_identity &&
        context.links.bind_link) {
      // Links that were already up before the peer was bound get the key id now, if their remote
      // identity equals the hash of the announced transport key. Without that hash or one of the
      // callbacks the pass is left out and links_bound stays 0.
      for (const LinkBytes& link : context.links.live_links()) {
        if (context.links.remote_identity(link) == identity) {
          context.links.bind_link(link, *key_id);
          ++bound;
        }
      }
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    log::info(kAnnounceLogTarget,
              "announce Stage 1: first-seen peer bound (Advisory) before any directory read \u2014 "
              "attributable now; Stage 2 (rooting) queued (FenraEdge#627)",
              {{"key_id", *key_id},
               {"carrier", std::string(carrier_name(carrier.kind))},
               {"link", carrier.link ? hex(*carrier.link) : std::string()},
               {"links_bound", bound},
               {"stage1_ms", static_cast<std::uint64_t>(std::max<std::int64_t>(0, ms.count()))}});
  } else if (key_id) {
    log::debug(kAnnounceLogTarget, "announce Stage 1",
               {{"key_id", *key_id},
                {"carrier", carrier_text(carrier)},
                {"outcome", stage1_outcome_text(outcome)}});
  } else {
    log::debug(kAnnounceLogTarget, "announce Stage 1",
               {{"carrier", carrier_text(carrier)}, {"outcome", stage1_outcome_text(outcome)}});
  }
  // Handed over last, once the table holds the Advisory entry, so that Stage 2 can find and
  // promote it. Skipped announces go as well: Stage 2 reports foreign app data and rules on
  // contested keys.
  queue_for_stage2(announce, carrier, first_seen, key_id, context);
  return outcome;
}

AnnounceThrottles& process_announce_throttles() {
  // Built on first use, with thread-safe initialisation by the language, and shared by callers
  // whose context brings no throttles, so their suppression counts run together.
  static AnnounceThrottles throttles;
  return throttles;
}

namespace {

bool hybrid_pending(const records::ProvenanceChain& chain) {
  // One link that lacks either post-quantum field makes the whole chain pending. An empty chain
  // gives false, but verify_against_directory_key has already rejected that when Stage 2 asks.
  for (const auto& link : chain.chain)
    if (!link.pubkey_ml_dsa_65_base64 || !link.scrub_signature_pqc) return true;
  return false;
}

// The directory-confirmed key of the chain's leaf must verify the attestation.
bool verify_against_directory_key(const AnnounceAttestation& attestation,
                                  const records::ProvenanceChain& chain,
                                  const std::array<std::uint8_t, 64>& transport_public_key) {
  const auto reject = [&](std::string_view message, std::optional<std::string> error) {
    if (error) {
      log::warn(kAnnounceLogTarget, message,
                {{"av", "AV-42"}, {"key_id", attestation.key_id}, {"error", *error}});
    } else {
      log::warn(kAnnounceLogTarget, message, {{"av", "AV-42"}, {"key_id", attestation.key_id}});
    }
    return false;
  };
  if (chain.chain.empty()) return reject("announce rejected: rooted chain has no leaf", {});
  std::vector<std::uint8_t> key;
  // A decoding failure is folded into the length check below: the cleared key has size 0 and gets
  // the same rejection as a key of the wrong length.
  try {
    key = base::base64_decode(chain.chain.front().pubkey_ed25519_base64);
  } catch (const std::exception&) {
    key.clear();
  }
  if (key.size() != 32)
    return reject("announce rejected: directory-confirmed pubkey is not 32-byte base64", {});
  try {
    // The key comes from the directory, not from the announce, so a sender who merely claims a key
    // id cannot pass by signing with a key of its own.
    verify_attestation(attestation, std::span<const std::uint8_t, 32>(key.data(), 32),
                       transport_public_key);
  } catch (const AttestationError& e) {
    return reject(
        "announce rejected: attestation signature did not verify against the "
        "directory-confirmed federation key",
        std::string(e.what()));
  }
  return true;
}

// Admit replaces the whole binding, Heal updates the route and keeps the rooted standing, Stale
// renews the confirmation time and perhaps the commitment, and Refuse leaves the entry untouched.
// Admit and Heal lead to a durable write; the other two end Stage 2.
enum class Decision : std::uint8_t { Admit, Heal, Stale, Refuse };

// The supersession table: what a candidate does to an existing binding of its key id.
Decision supersede(const PeerBinding& existing, const PeerBinding& candidate, bool& reroute) {
  const bool newer = candidate.epoch > existing.epoch;
  const bool same = candidate.epoch == existing.epoch;
  const bool moved = candidate.destination != existing.destination;
  // Becomes true just for an admitted Rooted candidate that moved, and steers logging alone. An
  // Advisory binding that moves is admitted with it still false.
  reroute = false;
  const bool rooted_e = existing.tier == BindingTier::Rooted;
  const bool rooted_a = candidate.tier == BindingTier::Rooted;
  if (rooted_e && !rooted_a) {
    // An Advisory candidate cannot take over a Rooted binding: without ownership of the key id it
    // is refused, and with it the most it can get is Heal, which keeps the tier.
    if (!candidate.owns_key) return Decision::Refuse;
    return newer || moved ? Decision::Heal : Decision::Stale;
  }
  if (rooted_e && rooted_a) {
    // With a Rooted binding at epoch 5, a Rooted candidate at 6 is admitted, one at 5 only if its
    // destination differs, and one at 4 is stale.
    if (newer || (same && moved)) {
      reroute = moved;
      return Decision::Admit;
    }
    return Decision::Stale;
  }
  if (rooted_a) {  // Advisory existing, Rooted candidate
    // A tie has to be enough, because Stage 1 may have stored this same announce as Advisory
    // moments earlier. With 5 against 5, a strict comparison would leave the peer unrooted.
    if (newer || same) {
      reroute = moved;
      return Decision::Admit;
    }
    return Decision::Stale;
  }
  // Between Advisory bindings a newer epoch wins whatever owns_key says. At equal epochs the
  // candidate must both have moved and own the key id, so a non-owner cannot redirect the route by
  // repeating the epoch.
  if (newer || (same && moved && candidate.owns_key)) return Decision::Admit;
  return Decision::Stale;
}

}  // namespace

void announce_stage2(const ColdStartJob& job, const Stage2Context& context) {
  AnnounceThrottles& throttles = context.throttles ? *context.throttles : process_announce_throttles();
  const AnnounceView& view = job.view;
  // 1. Nothing can root without a directory.
  if (!context.rooting_directory) {
    const auto allowed = throttles.directory_and_advisory.allow("announce-no-rooting-directory");
    if (!allowed.suppress)
      log::warn(kAnnounceLogTarget,
                "announce DROPPED \u2014 no rooting directory configured on this transport, so NO "
                "peer can ever root (the mesh cannot form). Wire a RootingDirectory on the Edge "
                "builder (FenraEdge#425)",
                {{"suppressed_prev", allowed.suppressed_prev}});
    return;
  }
  // An announce's fate on the bus: its destination, its app data and the announcing identity.
  const auto announced = [&](NetworkEvent event) {
    // Publishing is optional. The destination hash is filled in here, so the events passed in need
    // not carry it.
    if (!context.network_events) return;
    event.destination_hash =
        std::vector<std::uint8_t>(view.dest_hash.begin(), view.dest_hash.end());
    context.network_events->publish(std::move(event));
  };
  const auto identity = identity_hash_of(view.transport_public_key);
  // An empty span stands for an identity that could not be hashed. Otherwise it points into the
  // local above, which must therefore outlive the calls to announced.
  const std::span<const std::uint8_t> identity_bytes =
      identity ? std::span<const std::uint8_t>(*identity) : std::span<const std::uint8_t>();
  // 2. Foreign app data.
  AnnounceAttestation attestation;
  try {
    attestation = parse_attestation(view.app_data);
  } catch (const AttestationError& e) {
    // Every time, though the log line below is throttled.
    announced(announce_event(
        std::nullopt, identity_bytes, view.app_data,
        std::string("announce ignored: app-data is not a Fenra attestation: ") + e.what()));
    const auto allowed = throttles.foreign_app_data.allow("non-fenra");
    if (!allowed.suppress)
      log::debug(kAnnounceLogTarget,
                 "announce ignored: app-data is not a Fenra attestation (ambient non-Fenra "
                 "traffic on the shared RNS network, FenraEdge#357)",
                 {{"error", e.what()}, {"suppressed_prev", allowed.suppressed_prev}});
    return;
  }
  const std::string& key_id = attestation.key_id;
  // 3. The destination must recompute from the announcing identity where the policy says so.
  if (!view.dest_hash_ok) {
    const std::string policy(enforcement_name(context.enforcement));
    // RequireTransportBinding is the one policy that stops here and also publishes the drop.
    // WarnOnly logs and goes on, and a remaining policy value goes on without a log line.
    if (context.enforcement == TransportBindingEnforcement::RequireTransportBinding) {
      log::warn(kAnnounceLogTarget,
                "announce dropped: destination_hash does not recompute from the announce identity "
                "pubkeys (RNS \u00a75.6.8.8.1.1 mismatch \u2014 spoofed transport-identity binding)",
                {{"av", "AV-42"}, {"key_id", key_id}, {"policy", policy}});
      announced(announce_recompute_dropped_event(key_id, identity_bytes, view.app_data));
      return;
    }
    if (context.enforcement == TransportBindingEnforcement::WarnOnly)
      log::warn(kAnnounceLogTarget,
                "transport-binding destination_hash mismatch (WarnOnly: admitting \u2014 fleet "
                "floor not yet enforced)",
                {{"av", "AV-42"}, {"key_id", key_id}, {"policy", policy}});
  }
  // 4. Root.
  const std::string claimed = base::base64_encode(attestation.federation_pubkey);
  // Asked before the peer lock is taken, so a slow directory holds up this worker but not Stage
  // 1's access to the table.
  const RootingAnswer answer = context.rooting_directory->root_binding(key_id, claimed);

  PeerBinding candidate;
  if (const auto* chain = std::get_if<std::shared_ptr<const records::ProvenanceChain>>(&answer)) {
    // 5. Rooted candidate.
    if (!*chain || !verify_against_directory_key(attestation, **chain, view.transport_public_key))
      return;
    // Under Strict one link without its post-quantum fields ends the announce here. The peer is
    // not downgraded to an Advisory candidate, though an entry made by Stage 1 stays in the table.
    if (context.hybrid_policy.kind == records::HybridPolicy::Kind::Strict &&
        hybrid_pending(**chain)) {
      log::warn(kAnnounceLogTarget,
                "announce rejected: rooted provenance chain is hybrid-pending under Strict policy",
                {{"key_id", key_id}, {"policy", "Strict"}});
      return;
    }
    candidate.tier = BindingTier::Rooted;
    // The attestation verified against the directory's key for this key id, which settles
    // ownership. The Advisory branch has to derive it from the rejection kind instead.
    candidate.owns_key = true;
    candidate.rooted_chain = *chain;
  } else {
    // 6. Advisory candidate.
    const auto kind = std::get<RootingRejectionKind>(answer);
    // Needed although Stage 1 makes the same check: announces it skipped for a bad self-signature
    // are queued too, and without a rooted chain this signature is what authenticates the
    // candidate.
    if (!verify_self_signature(attestation, view.transport_public_key)) return;
    candidate.tier = BindingTier::Advisory;
    candidate.owns_key = rejection_owns_key(kind);
    const std::string reason(rejection_text(kind));
    log::debug(kAnnounceLogTarget,
               "announce ADMITTED as advisory (authenticated binding per VR 3.3.6.2; not "
               "conferred \u2014 recorded + KEX'd, not dropped)",
               {{"av", "AV-42"}, {"key_id", key_id}, {"reason", reason},
                {"owns_key", candidate.owns_key}});
    // The key id is part of the throttle key, so one noisy peer does not silence the warning about
    // another.
    const auto allowed = throttles.directory_and_advisory.allow("advisory:" + key_id);
    if (!allowed.suppress)
      log::warn(kAnnounceLogTarget,
                "peer admitted ADVISORY \u2014 not conferred at this node. owns_key=true means it "
                "is still ATTRIBUTABLE (FenraEdge#659: attribution is not trust); whether it is "
                "SERVED is decided by a valid root in common (RUZ \u00a75.3). owns_key=false means "
                "its frames are dropped",
                {{"av", "AV-42"}, {"key_id", key_id}, {"rooting_rejection", reason},
                 {"owns_key", candidate.owns_key}, {"suppressed_prev", allowed.suppressed_prev}});
  }
  // 7. The candidate binding.
  candidate.destination = view.dest_hash;
  candidate.transport_public_key = view.transport_public_key;
  candidate.identity_hash = identity_hash_of(view.transport_public_key);
  candidate.epoch = attestation.epoch;
  candidate.manifest_commitment = attestation.manifest_commitment;
  candidate.confirmed_at = Clock::now();

  // 8. Admission, under the table's lock only.
  bool durable = false;
  // These copies serve the write after the lock is released, when another thread may already have
  // changed or evicted the table entry.
  BindingTier durable_tier = candidate.tier;
  MeshDestination durable_dest = candidate.destination;
  {
    std::lock_guard lock(context.peers->mutex);
    auto& peers = context.peers->peers;
    const auto it = peers.find(key_id);
    // An unknown key id is admitted without a comparison, for example when the entry from Stage 1
    // has been evicted in the meantime.
    Decision decision = Decision::Admit;
    bool reroute = false;
    if (it != peers.end()) decision = supersede(it->second, candidate, reroute);
    switch (decision) {
      case Decision::Refuse: {
        const auto allowed = throttles.route_changes.allow("hijack_refused");
        if (!allowed.suppress)
          log::warn(kAnnounceLogTarget,
                    "route supersession REFUSED \u2014 an advisory (self-signed, not "
                    "directory-rooted) announce cannot override a rooted route (FenraEdge#337 "
                    "verified-only supersession)",
                    {{"av", "AV-42"}, {"key_id", key_id}, {"existing_epoch", it->second.epoch},
                     {"announce_epoch", candidate.epoch},
                     {"suppressed_prev", allowed.suppressed_prev}});
        return;
      }
      case Decision::Heal: {
        // Updated field by field because tier, owns_key and rooted_chain must survive. Assigning
        // the candidate whole would turn the Rooted binding into an Advisory one.
        PeerBinding& e = it->second;
        e.destination = candidate.destination;
        e.transport_public_key = candidate.transport_public_key;
        e.identity_hash = candidate.identity_hash;
        e.epoch = candidate.epoch;
        e.manifest_commitment = candidate.manifest_commitment;
        e.confirmed_at = Clock::now();
        const auto allowed = throttles.route_changes.allow("reroute_healed_keep_trust");
        if (!allowed.suppress)
          log::info(kAnnounceLogTarget,
                    "route HEALED, trust PRESERVED \u2014 an owner's Advisory re-announce updated a "
                    "Rooted binding's route without downgrading it (FenraEdge#404); inbound "
                    "frames stay attributed under churn",
                    {{"key_id", key_id}, {"new_dest", hex(candidate.destination)},
                     {"epoch", candidate.epoch}, {"suppressed_prev", allowed.suppressed_prev}});
        durable = true;
        // The tier must come from the entry: the candidate's is Advisory, and saving that would
        // lose the rooted standing in the durable record.
        durable_tier = e.tier;
        durable_dest = e.destination;
        break;
      }
      case Decision::Stale: {
        PeerBinding& e = it->second;
        // A stale announce still counts as a sign of life. Without the renewed time an active peer
        // could look like the least recently confirmed one when an entry has to be evicted.
        e.confirmed_at = Clock::now();
        // An owner's announce can also clear the commitment: a version 1 attestation carries none,
        // which differs from a stored value and overwrites it.
        if (candidate.owns_key && candidate.manifest_commitment != e.manifest_commitment) {
          e.manifest_commitment = candidate.manifest_commitment;
          log::debug(kAnnounceLogTarget,
                     "manifest commitment refreshed from an owner's stale re-announce "
                     "(FenraEdge#436)",
                     {{"key_id", key_id}});
        }
        log::trace(kAnnounceLogTarget,
                   "stale re-announce ignored (epoch not newer, no provenance upgrade, no "
                   "verified reroute)",
                   {{"key_id", key_id}, {"announce_epoch", candidate.epoch}});
        return;
      }
      case Decision::Admit: {
        // The flag is set only after a comparison with a stored entry, so the iterator can be
        // dereferenced inside this block.
        if (reroute) {
          const auto allowed = throttles.route_changes.allow("reroute_healed");
          if (!allowed.suppress)
            log::info(kAnnounceLogTarget,
                      "route HEALED from a verified announce \u2014 repointed to the announced "
                      "(routable) destination (FenraEdge#336)",
                      {{"key_id", key_id}, {"old_dest", hex(it->second.destination)},
                       {"new_dest", hex(candidate.destination)}, {"epoch", candidate.epoch},
                       {"suppressed_prev", allowed.suppressed_prev}});
        }
        const std::string provenance(provenance_name(candidate.tier));
        log::debug(kAnnounceLogTarget,
                   "peer ADMITTED via authenticated cold-start path (FenraEdge#301: rooted = "
                   "authoritative, advisory = routing hint)",
                   {{"key_id", key_id}, {"dest", hex(candidate.destination)},
                    {"epoch", candidate.epoch}, {"provenance", provenance}});
        announced(announce_event(key_id, identity_bytes, view.app_data,
                                 "peer rooted via authenticated cold-start path (epoch " +
                                     std::to_string(attestation.epoch) + ")"));
        // Throttled by provenance name, so a run of Advisory admissions does not use up the
        // allowance for Rooted ones.
        const auto allowed = throttles.admissions.allow(provenance);
        if (!allowed.suppress)
          log::info(kAnnounceLogTarget,
                    "peer_admitted \u2014 transport identity taken from the announce's own "
                    "public_key (FenraEdge#333)",
                    {{"key_id", key_id}, {"provenance", provenance}, {"epoch", candidate.epoch},
                     {"dest_hash", hex(candidate.destination)},
                     {"transport_identity_hash",
                      candidate.identity_hash ? hex(*candidate.identity_hash) : std::string()},
                     {"suppressed_prev", allowed.suppressed_prev}});
        // Room is made before the insert and just for a new key id, since replacing an entry does
        // not grow the table. If pick_eviction_candidate finds nothing to remove, the insert goes
        // ahead and the table passes the cap.
        if (it == peers.end() && peers.size() >= kAnnounceBindingCap) {
          if (const auto evicted = pick_eviction_candidate(peers)) {
            peers.erase(*evicted);
            const auto cap = throttles.capacity.allow("cap");
            if (!cap.suppress)
              log::warn(kAnnounceLogTarget,
                        "announce intake at CAPACITY \u2014 evicted the least-recently-confirmed "
                        "ADVISORY binding (FenraEdge#530; Rooted bindings are pinned)",
                        {{"evicted", *evicted},
                         {"cap", static_cast<std::uint64_t>(kAnnounceBindingCap)},
                         {"suppressed_prev", cap.suppressed_prev}});
          }
        }
        // Replaces the entry whole, so the candidate's tier, chain and ownership displace the old
        // ones. This is how an Advisory entry from Stage 1 becomes Rooted.
        peers.insert_or_assign(key_id, candidate);
        durable = true;
        break;
      }
    }
  }
  if (!durable) return;
  // 9. The durable record, off the lock. The bundle gate may record a Rooted binding as
  // advisory; the live binding keeps its tier.
  const bool rooted = gate_rooted_save(context.bundle_store.get(), *context.rooting_directory,
                                       context.viewing_key_id, key_id, context.bundle_save_gate,
                                       durable_tier == BindingTier::Rooted);
  context.rooting_directory->persist_transport_binding(
      key_id, durable_dest, candidate.transport_public_key, rooted, candidate.epoch);
  context.rooting_directory->record_announced_peer(key_id, claimed, std::nullopt, std::nullopt,
                                                   base::Instant::now());
}

// Close a lane before the returned thread is destroyed: the jthread destructor joins, and the body
// takes no stop token, so a stop request alone does not end the loop. Closing either lane is
// enough.
std::jthread spawn_cold_start_worker(ColdStartReceiver priority, ColdStartReceiver queue,
                                     Stage2Context context) {
  return std::jthread([priority = std::move(priority), queue = std::move(queue),
                       context = std::move(context)]() mutable {
    while (true) {
      std::optional<ColdStartJob> job;
      // The priority lane is polled before each ordinary job is taken, so a first-seen peer waits
      // behind at most one ordinary job.
      const auto polled = priority.try_recv(job);
      if (polled == ColdStartReceiver::Poll::Closed) break;
      if (!job) {
        std::optional<ColdStartJob> queued;
        const auto from_queue = queue.try_recv(queued);
        if (from_queue == ColdStartReceiver::Poll::Closed) break;
        if (!queued) {
          // Nothing ready: wait briefly on the priority lane, which answers first next round.
          job = priority.recv_for(std::chrono::milliseconds(5));
          // A timeout is not the end: the next round polls both lanes again and notices a closed
          // one. An ordinary job that arrives during the wait is picked up after it, about 5 ms
          // later at worst.
          if (!job) continue;
        } else {
          job = std::move(queued);
        }
      }
      // A job that throws is logged and dropped, and the worker goes on with the next. An
      // exception that left the thread function would terminate the process.
      try {
        announce_stage2(*job, context);
      } catch (const std::exception& e) {
        log::error(kAnnounceLogTarget, "announce Stage 2 failed", {{"error", e.what()}});
      }
    }
    log::debug(kAnnounceLogTarget, "announce cold-start worker exiting (channel closed)");
  });
}

}  // namespace fenra::edge::transport
