#include "eviction/eviction_sweep.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "eviction/store_of.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/log.hpp"
#include "fenra/engine/attestation_assembly.hpp"
#include "fenra/engine/emit.hpp"
#include "fenra/engine/envelope_reading.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/federation/blob/withdraws.hpp"
#include "fenra/federation/blob_storage.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/store/common/blob/holds_claims.hpp"
#include "fenra/store/common/store_error.hpp"

namespace fenra::federation::admission {
// The ids a withdrawal, recantation or supersession among `rows` sets aside (the admission
// library's own rule, so that eviction and admission agree on which claims still stand).
std::set<std::string> withdrawn_attestation_ids(std::span<const records::Attestation> rows);
}  // namespace fenra::federation::admission

namespace fenra::engine {

EvictionSweeperConfig eviction_sweeper_config(const ReplicationConfig& config) {
  EvictionSweeperConfig out;
  out.budget_bytes = config.storage_budget_bytes;
  out.steady_state_utilization = config.steady_state_utilization;
  out.half_life_days = config.half_life_days;
  // Whole seconds; a value beyond what nanoseconds hold stays the largest interval there is.
  constexpr std::uint64_t kMaxSeconds =
      static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count() / 1'000'000'000);
  out.interval =
      config.sweep_interval_seconds >= kMaxSeconds
          ? std::chrono::nanoseconds::max()
          : std::chrono::nanoseconds(std::chrono::seconds(config.sweep_interval_seconds));
  return out;
}

std::chrono::nanoseconds effective_sweep_interval(std::chrono::nanoseconds interval) {
  return std::max<std::chrono::nanoseconds>(interval, std::chrono::seconds(1));
}

std::uint64_t sweep_target_bytes(std::uint64_t budget_bytes, double steady_state_utilization) {
  const double product = static_cast<double>(budget_bytes) * steady_state_utilization;
  if (!(product > 0.0)) return 0;  // NaN included
  if (product >= static_cast<double>(budget_bytes)) return budget_bytes;
  return static_cast<std::uint64_t>(product);
}

}  // namespace fenra::engine

namespace fenra::engine::eviction {

namespace {

namespace json = base::json;
using federation::BlobError;

constexpr std::string_view kTarget = "fenra_persist::engine";
constexpr std::string_view kEvictNeedsSignerText =
    "evict_blob requires a LocalSigner to hybrid-sign federation-tier withdraws (VR 5.3.2.4.3.1); "
    "this Engine has none (constructed via from_shared)";
constexpr std::string_view kEvictActorNeedsSignerText =
    "evict_actor requires a LocalSigner to hybrid-sign federation-tier withdraws (VR 5.3.2.4.3.1); "
    "this Engine has none (constructed via from_shared)";
constexpr std::string_view kClaimPrefix = "holds_bytes:sha256:";
constexpr std::string_view kEvictActorWithdrawsFailedText =
    "fenra-persist v3.5.0 evict_actor: withdraws emission failed";
constexpr std::string_view kNoSignerText =
    "withdraws emit: Engine has no LocalSigner \u2014 a conformant federation-tier withdraws "
    "requires a hybrid (Ed25519 + ML-DSA-65) signer (VR 5.3.2.4.3.1)";

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

bool is_lower_hex_digest(const std::string& text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The digest a claim names first in "evidence_refs", when it names one so.
std::optional<std::string> claimed_digest(const records::Attestation& claim) {
  if (!claim.attestation_type.starts_with(kClaimPrefix)) return std::nullopt;
  if (!claim.attestation_envelope.is_object()) return std::nullopt;
  const json::Value* refs = claim.attestation_envelope.find("evidence_refs");
  if (refs == nullptr || !refs->is_array() || refs->as_array().empty()) return std::nullopt;
  const json::Value& first = refs->as_array().front();
  if (!first.is_string() || !is_lower_hex_digest(first.as_string())) return std::nullopt;
  return first.as_string();
}

struct Claim {
  std::string attestation_id;
  std::string attestation_type;
  base::Instant asserted_at;
};

// This node's claims by the digest they name; the latest asserted one per digest.
std::map<std::string, Claim> index_claims(const std::vector<records::Attestation>& claims) {
  std::map<std::string, Claim> out;
  for (const records::Attestation& claim : claims) {
    const std::optional<std::string> digest = claimed_digest(claim);
    if (!digest) continue;
    const auto found = out.find(*digest);
    if (found != out.end() && !(found->second.asserted_at < claim.asserted_at)) continue;
    out.insert_or_assign(*digest,
                         Claim{claim.attestation_id, claim.attestation_type, claim.asserted_at});
  }
  return out;
}

// The retraction of one claim; the failure's text, or nothing when it was admitted.
std::optional<std::string> emit_withdraws(const EngineServices& services, const Claim& claim) {
  if (!services.local_signer) return std::string(kNoSignerText);
  try {
    engine::emit_withdraws(services, *services.local_signer, claim.attestation_id,
                           claim.attestation_type);
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string("withdraws emit_attestation: ") + e.what();
  }
}

// The retraction of one of this node's own rows through the withdrawal emitter (the caller
// holds a LocalSigner); the emitter's displayed failure, or nothing when it was admitted.
std::optional<std::string> withdraw_row(const EngineServices& services,
                                        const records::Attestation& row, base::Instant now) {
  try {
    federation::blob::emit_withdraws(*services.directory, row, *services.local_signer, now);
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

struct Ranked {
  SweepCandidate candidate;
  bool pinned = false;
  double score = 0.0;
};

}  // namespace

SweepReport run_eviction_sweep(const std::optional<EvictionSweeperConfig>& config,
                               const SweepParts& parts) {
  // 1. Inactive: nothing is read.
  if (!config || config->budget_bytes == kUnboundedStorageBudget) return {};
  const EvictionStore& store = *parts.store;
  const EngineServices& services = parts.services;

  // 2. Usage against the watermark.
  const std::uint64_t usage = store.federation_blob_bytes();
  const std::uint64_t target =
      sweep_target_bytes(config->budget_bytes, config->steady_state_utilization);
  if (usage <= target) return SweepReport{usage, usage, 0, 0, 0};
  const std::uint64_t to_free = usage - target;
  const double half_life_days =
      config->half_life_days > 0.0 ? config->half_life_days : DBL_EPSILON;  // NaN too
  const double half_life_seconds = half_life_days * 86400.0;
  const base::Instant now = services.clock();

  // 3. Whose claims. Every holds_bytes claim is signed by the LocalSigner as its own attester,
  // and only that key can retract it, so its derived key id names the claims to withdraw; the
  // classical signer may hold another key (a key-store alias beside a local seed). Without a
  // LocalSigner: the classical signer's derived key id, else its own label.
  const std::string key_id = services.local_signer ? derive_key_id(*services.local_signer)
                                                   : ingest_writer_key_id(services);

  // 4. to 7. The candidates, this node's claims, the pins and their reserve.
  const std::vector<SweepCandidate> candidates =
      store.sweep_candidates(kSweepCandidateLimit, half_life_seconds);
  std::map<std::string, Claim> claims;
  try {
    claims = index_claims(services.directory->list_attestations_by(key_id));
  } catch (const std::exception& e) {
    throw BlobError::backend(std::string("sweeper: list_attestations_by failed: ") + e.what());
  }
  std::vector<InstalledBudget> budgets;
  try {
    budgets = store.list_installed_storage_budgets();
  } catch (const store::StoreError& e) {
    throw BlobError::backend("sweeper: list_installed_storage_budgets failed: " + e.detail());
  }
  std::set<std::string> pinned_types;
  std::uint64_t pin_reserve = 0;
  for (const InstalledBudget& budget : budgets) {
    pinned_types.insert(budget.pinned_class.begin(), budget.pinned_class.end());
    for (const ScopeBudget& scope : budget.scopes) {
      pin_reserve = saturating_add(pin_reserve, scope.pin_reserve_bytes);
    }
  }
  std::uint64_t pinned_bytes = pinned_types.empty()
                                   ? 0
                                   : store.pinned_blob_bytes(std::vector<std::string>(
                                         pinned_types.begin(), pinned_types.end()));

  // 8. Cache before pinned, then ascending decayed score; equal scores keep the query's order.
  std::vector<Ranked> ranked;
  ranked.reserve(candidates.size());
  for (const SweepCandidate& candidate : candidates) {
    Ranked r{candidate, candidate.media_type && pinned_types.contains(*candidate.media_type), 0.0};
    const __int128 age_nanos = now.unix_nanos() - candidate.last_accessed_at.unix_nanos();
    const double age_seconds = static_cast<double>(age_nanos / 1'000'000'000);
    const double decay = age_seconds < 1.0 ? 1.0 : std::exp2(-age_seconds / half_life_seconds);
    r.score = (static_cast<double>(candidate.access_count) + 1.0) * decay;
    ranked.push_back(std::move(r));
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    if (a.pinned != b.pinned) return !a.pinned;
    return a.score < b.score;
  });

  // 9. Evict until enough is freed.
  SweepReport report;
  report.bytes_before = usage;
  std::uint64_t freed = 0;
  for (const Ranked& r : ranked) {
    if (freed >= to_free) break;
    const SweepCandidate& c = r.candidate;
    // A pinned blob goes only while the pinned bytes left stay at or above the reserve.
    if (r.pinned && saturating_sub(pinned_bytes, c.size_bytes) < pin_reserve) continue;
    const std::string digest = base::hex_encode(c.sha256);
    std::optional<std::optional<std::string>> withdraws;  // outer: a claim was found
    if (const auto claim = claims.find(digest); claim != claims.end()) {
      withdraws = emit_withdraws(services, claim->second);
    }
    const bool deleted = store.delete_blob(c.sha256);  // its error ends the sweep unchanged
    if (deleted) {
      ++report.rows_evicted;
      freed = saturating_add(freed, c.size_bytes);
      if (r.pinned) pinned_bytes = saturating_sub(pinned_bytes, c.size_bytes);
    }
    if (withdraws) {
      if (!*withdraws) {
        ++report.withdraws_emitted;
      } else {
        ++report.withdraws_failed;
        base::log::warn(kTarget, "fenra-persist v3.4.0 sweeper: withdraws emission failed",
                        {{"error", **withdraws}, {"sha256_prefix", digest.substr(0, 16)}});
      }
    }
  }

  // 10. Usage again: other writers may have grown it meanwhile.
  report.bytes_after = store.federation_blob_bytes();
  return report;
}

BlobEviction evict_blob(const EvictionStore& store, const EngineServices& services,
                        const BlobAddress& sha256, base::Instant now) {
  // 1. Without the hybrid signer no retraction can be signed: nothing is read or deleted.
  if (!services.local_signer) throw BlobError::backend(std::string(kEvictNeedsSignerText));
  // 2. Whose claims: the LocalSigner's own key, which signed every holds_bytes claim of this
  // node and alone can retract them (as in the sweep). The classical signer may be another key
  // (a key-store alias beside a local seed); listing its rows would find no claim and delete
  // bytes the federation still sees this node hold.
  const std::string key_id = derive_key_id(*services.local_signer);
  // 3. to 6. This node's live claims naming the blob, in the order listed.
  const std::string digest = base::hex_encode(sha256);
  std::vector<records::Attestation> claims;
  try {
    claims = services.directory->list_attestations_by(key_id);
  } catch (const std::exception& e) {
    throw BlobError::backend(std::string("evict_blob: list claims: ") + e.what());
  }
  const std::set<std::string> withdrawn = federation::admission::withdrawn_attestation_ids(claims);
  // 7. Every retraction before the delete: a node must never stand as the holder of bytes it
  // has deleted, so the first refused retraction keeps the bytes.
  BlobEviction eviction;
  for (const records::Attestation& claim : claims) {
    if (claim.attesting_key_id != key_id || claimed_digest(claim) != digest ||
        withdrawn.contains(claim.attestation_id)) {
      continue;
    }
    if (const std::optional<std::string> failure = withdraw_row(services, claim, now)) {
      throw BlobError::backend(
          "evict_blob: the withdraws for " + claim.attestation_id +
          " was not admitted \u2014 eviction ABORTED, the bytes stay (I18): " + *failure);
    }
    ++eviction.withdraws_emitted;
  }
  // 8. The delete's own error is the answer unchanged.
  eviction.deleted = store.delete_blob(sha256);
  return eviction;
}

EvictActorReport evict_actor(const EvictionStore& store, const EngineServices& services,
                             std::string_view attesting_key_id, base::Instant now) {
  if (!services.local_signer) throw BlobError::backend(std::string(kEvictActorNeedsSignerText));
  // This node's claims are the LocalSigner's (as in evict_blob); the actor's are its own rows.
  const std::string node_key = derive_key_id(*services.local_signer);
  const std::string actor(attesting_key_id);
  std::vector<records::Attestation> rows;
  std::size_t actor_rows = 0;  // rows[0, actor_rows) are the actor's, in the directory's order
  try {
    rows = services.directory->list_attestations_by(actor);
    actor_rows = rows.size();
    if (actor != node_key) {
      std::vector<records::Attestation> own = services.directory->list_attestations_by(node_key);
      rows.insert(rows.end(), std::make_move_iterator(own.begin()),
                  std::make_move_iterator(own.end()));
    }
  } catch (const std::exception& e) {
    throw BlobError::backend(std::string("evict_actor: list_attestations_by failed: ") + e.what());
  }
  // One set over both listings: a retraction of the actor's claim is this node's row. A claim
  // this node already met with a withdraws is not met again, whether or not readers fold it.
  std::set<std::string> withdrawn = federation::admission::withdrawn_attestation_ids(rows);
  for (const records::Attestation& row : rows) {
    if (row.attesting_key_id != node_key || row.attestation_type != "withdraws") continue;
    const json::Value* reference = row.attestation_envelope.is_object()
                                       ? row.attestation_envelope.find("references_attestation_id")
                                       : nullptr;
    if (reference != nullptr && reference->is_string()) withdrawn.insert(reference->as_string());
  }
  std::map<std::string, std::vector<const records::Attestation*>> own_claims;  // by digest
  for (const records::Attestation& row : rows) {
    if (row.attesting_key_id != node_key || withdrawn.contains(row.attestation_id)) continue;
    if (const std::optional<std::string> digest = claimed_digest(row)) {
      own_claims[*digest].push_back(&row);
    }
  }

  EvictActorReport report;
  // Each claim is tried at most once per call (a claim of this node may name a blob of both
  // passes); whether its withdraws was admitted, by claim id.
  std::map<std::string, bool> admitted;
  // The outcomes tried for the blob at hand, counted (and a refusal logged) only once its
  // deletion is through: a failed deletion ends the call with neither.
  std::vector<std::optional<std::string>> pending;
  // Whether `claim` stands retracted after this; one not met before is tried now.
  const auto retract = [&](const records::Attestation& claim) {
    if (withdrawn.contains(claim.attestation_id)) return true;
    if (const auto tried = admitted.find(claim.attestation_id); tried != admitted.end()) {
      return tried->second;
    }
    std::optional<std::string> failure = withdraw_row(services, claim, now);
    admitted.emplace(claim.attestation_id, !failure);
    pending.push_back(std::move(failure));
    return !pending.back();
  };
  // This node's own live claims on the blob are retracted first and its bytes go only when all
  // of them stand retracted: a node never stands as the holder of bytes it deleted.
  const auto shed = [&](const BlobAddress& sha256) {
    const std::string digest = base::hex_encode(sha256);
    bool retracted = true;
    if (const auto claims = own_claims.find(digest); claims != own_claims.end()) {
      for (const records::Attestation* claim : claims->second) {
        retracted = retract(*claim) && retracted;
      }
    }
    if (retracted && store.delete_blob(sha256)) ++report.blobs_evicted;  // its error unchanged
    for (const std::optional<std::string>& failure : pending) {
      if (!failure) {
        ++report.withdraws_emitted;
        continue;
      }
      ++report.withdraws_failed;
      base::log::warn(
          store.log_target(), kEvictActorWithdrawsFailedText,
          {{"error", *failure}, {"actor", actor}, {"sha256_prefix", digest.substr(0, 16)}});
    }
    pending.clear();
  };

  // 1. The blob rows the actor authored, ascending by address.
  for (const BlobAddress& sha256 : store.blobs_authored_by(actor)) shed(sha256);
  // 2. The actor's holds_bytes claims in the directory's order: each is met by a withdraws and
  // the blob it names first in "evidence_refs" goes, held or not (then no row is removed); a
  // refused withdraws of the actor's claim does not keep the bytes. A claim naming no blob so
  // is passed over untouched.
  for (std::size_t i = 0; i < actor_rows; ++i) {
    const records::Attestation& claim = rows[i];
    if (!claim.attestation_type.starts_with(kClaimPrefix)) continue;
    const std::optional<BlobAddress> sha256 =
        store::blob::first_evidence_digest(claim.attestation_envelope);
    if (!sha256) continue;
    (void)retract(claim);
    shed(*sha256);
  }
  return report;
}

}  // namespace fenra::engine::eviction
