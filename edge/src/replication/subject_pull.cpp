// Serving a peer's pull about one subject key: who may ask, the limiter in front of answers given
// by name, and the rows of each plane that may go to the requester. Every failure shortens the
// answer; none reaches the session. An empty answer never means "the subject has no rows": the
// requester pulls again next round.
//
// Threads: any session task. The lookup limiter's lock is held only for its check; the sweep
// permit is the only thing held across the directory reads.

#include <chrono>
#include <set>
#include <unordered_set>

#include "fenra/base/instant.hpp"
#include "fenra/base/log.hpp"
#include "fenra/edge/intake_guards.hpp"
#include "fenra/edge/replication/attestation_class.hpp"
#include "fenra/edge/replication/bridge.hpp"
#include "fenra/edge/replication/bridge_codecs.hpp"
#include "fenra/edge/replication/holdings.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/namespaces/dimension_matcher.hpp"
#include "fenra/federation/trust_root/trusted_roots.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/envelope_signed.hpp"
#include "replication/generated/envelope_kind_facts.hpp"

namespace fenra::edge::replication {

namespace {

constexpr std::string_view kTarget = "fenra_edge::replication::bridge";

std::string peer_or_unattributed(const std::optional<std::string>& peer) {
  return peer ? *peer : std::string("<unattributed>");
}

// The planes a third party may pull about a subject other than itself; every other plane goes
// to the subject alone.
bool publicly_pullable(EnvelopeKind kind) { return kinds::facts(kind).publicly_pullable; }

// A family prefix up to, not including, its first placeholder.
std::string_view stem_of(std::string_view prefix) {
  return prefix.substr(0, std::min(prefix.find_first_of("{*"), prefix.size()));
}

// Whether a scores row's dimension resolves to a namespace whose scores anyone may read about
// the subject. Compared by family stem, so a family spelled with placeholders matches.
bool is_public_scores_dimension(std::string_view dimension) {
  static const std::set<std::string_view> kPublicStems = {
      "trace:",
      "trace_manifest:",
      "transport:",
      "audit_chain:hash_continuity",
      "corpus_health:n_eff_measurable",
      "federation_directory:replication_lag",
      "identity_continuity:relational_anchor",
  };
  try {
    const auto match = federation::namespaces::canonicalize_dimension(dimension);
    return match.family && kPublicStems.contains(stem_of(*match.family));
  } catch (const std::exception&) {
    return false;
  }
}

std::uint64_t wall_clock_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return since.count() < 0 ? 0
                           : static_cast<std::uint64_t>(
                                 std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// Process-wide: the warnings of pulls by name, per requester.
LogThrottle& subject_pull_throttle() {
  static LogThrottle throttle(std::chrono::seconds(60), 3, 1024);
  return throttle;
}

}  // namespace

// The limiter of answers by name: per requester, 60 in a minute's quiet-reset quota, 600 an
// hour, 2000 a day, over at most 16384 requesters; no backoff.
LookupLimiterConfig subject_lookup_limits() {
  return LookupLimiterConfig{.window1_enabled = true,
                             .window1_secs = 3600,
                             .window1_limit = 600,
                             .window2_enabled = true,
                             .window2_secs = 86400,
                             .window2_limit = 2000,
                             .backoff_enabled = false,
                             .quiet_secs = 60,
                             .quota = 60,
                             .pinned_quiet_secs = 60,
                             .pinned_quota = 60,
                             .max_keys = 16384};
}

bool ReplicationBridge::identifier_lookup_allowed(EnvelopeKind kind, const std::string& subject,
                                                  const std::string& requester) const {
  // Two nodes with no root in common compose nothing by name.
  bool mutual = false;
  if (config_.local_key_id) {
    const base::Instant now = base::Instant::now();
    try {
      const auto mine =
          federation::trust_root::trusted_roots_of(*config_.directory, *config_.local_key_id, now);
      const auto theirs =
          federation::trust_root::trusted_roots_of(*config_.directory, requester, now);
      const std::set<std::string> mine_set(mine.begin(), mine.end());
      for (const auto& root : theirs)
        if (mine_set.contains(root)) {
          mutual = true;
          break;
        }
    } catch (const std::exception&) {
      mutual = false;
    }
  }
  if (!mutual) {
    base::log::debug(kTarget,
                     "identifier lookup refused: no mutual trust root — two nodes with no shared "
                     "root compose nothing (VR 4)",
                     {{"requester", requester}, {"subject", subject}});
    return false;
  }
  LimitVerdict verdict;
  {
    std::lock_guard lock(lookup_mutex_);
    verdict = lookup_limiter_.check(requester, requester, wall_clock_secs());
  }
  if (const auto* limited = std::get_if<LimitReason>(&verdict)) {
    const auto answer = subject_pull_throttle().allow(requester);
    if (!answer.suppress)
      base::log::warn(kTarget,
                      "identifier lookup RATE LIMITED — a conferred server answering by name is "
                      "where bulk harvesting is possible, one named subject at a time "
                      "(RUZ_RATE_LIMIT §5.4)",
                      {{"requester", requester},
                       {"subject", subject},
                       {"kind", envelope_kind_name(kind)},
                       {"reason", limit_reason_word(*limited)},
                       {"suppressed_prev", answer.suppressed_prev}});
    return false;
  }
  return true;
}

bool ReplicationBridge::pull_ref_is_serveable(const records::Attestation& row,
                                              const std::string& requester) const {
  // The advertise path's gates in its order; the first refusal ends the test.
  if (is_trace_attestation(row)) {
    if (trace_paused(row, requester, "config-paused-subject-pull")) return false;
    if (!trace_serve_gate(requester)) return false;
  }
  OfferGateCaches caches;  // private to this row's test
  if (quarantine_consult(row, requester, caches)) return false;
  if (relay_withheld(row, requester, "subject-pull")) return false;
  if (row.attestation_type.size() >= 10 && row.attestation_type.starts_with("key_grant:")) {
    RowMemo memo;
    if (row_may_receive(requester, row, memo).withheld) {
      withhold(WithholdReason::recipient_not_in_send_set, requester,
               "subject-pull: key_grant set outside the requester's cohort audience (persist "
               "may_receive; FenraEdge#761)");
      return false;
    }
  }
  return true;
}

std::vector<EnvelopeRef> ReplicationBridge::subject_holdings(
    EnvelopeKind kind, const std::string& subject,
    const std::optional<std::string>& requester) const {
  auto refuse = [&] {
    base::log::warn(kTarget,
                    "subject Pull refused: requester is not the subject and this kind is not "
                    "publicly pullable — serving nothing (#462 fail-closed; #552 widened only the "
                    "unconditionally-public planes)",
                    {{"subject", subject},
                     {"requester", peer_or_unattributed(requester)},
                     {"kind", envelope_kind_name(kind)}});
    return std::vector<EnvelopeRef>{};
  };
  if (!requester) return refuse();
  if (*requester != subject) {
    if (!publicly_pullable(kind)) return refuse();
    const bool about_this_node = config_.local_key_id && subject == *config_.local_key_id;
    if (!about_this_node) {
      if (!identifier_lookup_allowed(kind, subject, *requester)) return {};
      refresh_serve_tier();
    }
  }

  const SweepLimiter::Permit permit = sweeps_.acquire();
  std::vector<EnvelopeRef> refs;
  std::unordered_set<std::string> seen;
  auto add = [&](const ReplicatedDocument& doc, base::Instant at, std::string_view hash_text) {
    const auto hashed = content_hash_of(doc);
    if (!hashed) {
      withhold(WithholdReason::row_not_serializable, requester, std::string(hash_text));
      return;
    }
    const std::string key(hashed->content_hash.begin(), hashed->content_hash.end());
    if (seen.insert(key).second) refs.push_back({hashed->content_hash, unix_millis(at)});
  };
  // One axis read; a failure serves the axis empty this round and the next axis is still read.
  auto axis = [&](std::string_view failed_line, auto&& read) {
    try {
      read();
    } catch (const std::exception& e) {
      base::log::warn(kTarget, failed_line, {{"error", e.what()}, {"subject", subject}});
    }
  };
  // The identity rows of one node, judged once per node for this pull.
  std::map<std::string, std::optional<WithholdReason>> identity_verdicts;
  auto identity_gate = [&](const std::string& node) {
    auto it = identity_verdicts.find(node);
    if (it == identity_verdicts.end()) {
      const auto verdict = identity_row_verdict(identity_row_audience(node), node, requester);
      if (verdict)
        withhold(*verdict, requester,
                 "identity rows about " + node + ": subject Pull (FenraEdge#682)");
      it = identity_verdicts.emplace(node, verdict).first;
    }
    return !it->second;
  };
  constexpr std::string_view kTransient =
      " read FAILED — serving an EMPTY axis this round (a transient read error, NOT a statement "
      "the subject has no testimony; the requester re-pulls next round) (FenraEdge#462/#429)";
  const auto& dir = *config_.directory;
  switch (kind) {
    case EnvelopeKind::key:
      axis(
          "subject-Pull key lookup FAILED — serving an EMPTY axis this round (transient, NOT "
          "'no testimony') (FenraEdge#462/#429)",
          [&] {
            if (const auto record = dir.lookup_public_key(subject))
              add(records::SignedKeyRecord{*record}, record->valid_from,
                  "subject_holdings/key: content_hash_of failed");
          });
      break;
    case EnvelopeKind::attestation: {
      const std::string& peer = *requester;  // only the subject itself reaches this plane
      axis(std::string("subject-Pull attestation (data-subject axis)") + std::string(kTransient),
           [&] {
             for (const auto& row : dir.list_attestations_for(subject)) {
               if (row.attestation_type == "scores") {
                 const base::json::Value* dimension = row.attestation_envelope.find("dimension");
                 if (!dimension || !dimension->is_string() ||
                     !is_public_scores_dimension(dimension->as_string()))
                   continue;
               }
               if (!pull_ref_is_serveable(row, peer)) continue;
               add(row, row.asserted_at, "subject_holdings/att-for: content_hash_of failed");
             }
           });
      axis(std::string("subject-Pull attestation (sender axis)") + std::string(kTransient), [&] {
        for (const auto& row : dir.list_attestations_by(subject)) {
          if (!pull_ref_is_serveable(row, peer)) continue;
          add(row, row.asserted_at, "subject_holdings/att-by: content_hash_of failed");
        }
      });
      break;
    }
    case EnvelopeKind::identity_occurrence:
      axis(std::string("subject-Pull identity-occurrence") + std::string(kTransient), [&] {
        for (const auto& row : dir.list_signed_identity_occurrences_for(subject)) {
          if (!identity_gate(row.identity_occurrence.occurrence_key_id)) continue;
          add(row, row.identity_occurrence.asserted_at,
              "subject_holdings/idocc: content_hash_of failed");
        }
      });
      break;
    case EnvelopeKind::identity_occurrence_revocation:
      axis(std::string("subject-Pull identity-occurrence-revocation") + std::string(kTransient),
           [&] {
             for (const auto& row : dir.list_signed_identity_occurrence_revocations_for(subject))
               add(row, row.identity_occurrence_revocation.revoked_at,
                   "subject_holdings/idocc-rev: content_hash_of failed");
           });
      break;
    case EnvelopeKind::transport_destination:
      axis(std::string("subject-Pull transport-destination") + std::string(kTransient), [&] {
        for (const auto& row : dir.list_signed_transport_destinations_for(subject)) {
          if (!identity_gate(row.transport_destination.occurrence_key_id)) continue;
          add(row, row.transport_destination.asserted_at,
              "subject_holdings/transport: content_hash_of failed");
        }
      });
      break;
    default:
      break;
  }
  return refs;
}

}  // namespace fenra::edge::replication
