/*
 * Judges a chain of community versions by its cosigns: it finds the newest version that reaches
 * the witness quorum, then looks for rival heads with a quorum of their own that branch off below
 * it. Cosigns are verified once against the held chain, and that one list feeds the witness
 * counts, the prior links and the search for rivals. Versions must come oldest first, because
 * their index is used as their place in the chain. Judging is not read-only: each fork found is
 * also recorded in the directory's hard-case log. The small value functions only render results.
 */
#include "fenra/federation/lineage/lineage_judgement.hpp"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "fenra/federation/founders/community_versions.hpp"
#include "fenra/federation/founders/record_flattening.hpp"
#include "fenra/federation/lineage/witness_config.hpp"
#include "fenra/federation/lineage/witness_cosigns.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/hard_case_event.hpp"

namespace fenra::federation::lineage {

using base::json::Array;
using base::json::Object;
using base::json::Value;

namespace {

Value strings_value(const std::vector<std::string>& texts) {
  Array out;
  for (const std::string& text : texts) out.emplace_back(text);
  return Value(std::move(out));
}

// The distinct witnesses of `digest`, ascending.
std::vector<std::string> witnesses_of(const std::vector<VerifiedCosign>& cosigns,
                                      std::string_view digest,
                                      const std::set<std::string>& founders) {
  std::vector<std::string> out = witnesses_on_digest(cosigns, digest, founders);
  std::sort(out.begin(), out.end());
  // Callers compare the size of this list with the quorum, so a repeated witness would otherwise
  // count twice.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The message text is the sole sign of an absent log, so rewording it where it is raised would
// make judge_lineage rethrow.
bool is_missing_hard_case_log(const records::FederationError& error) {
  const auto* backend = error.get<records::federation_error::Backend>();
  return backend != nullptr && backend->text.find("not implemented") != std::string::npos;
}

}  // namespace

Value equivocation_value(const LineageEquivocation& e) {
  Object out;
  out.push_back("held_head_digest", Value(e.held_head_digest));
  out.push_back("competing_head_digest", Value(e.competing_head_digest));
  out.push_back("fork_digest", Value(e.fork_digest));
  out.push_back("held_witnesses", strings_value(e.held_witnesses));
  out.push_back("competing_witnesses", strings_value(e.competing_witnesses));
  return Value(std::move(out));
}

Value judgement_value(const LineageJudgement& j) {
  Object out;
  out.push_back("judged", j.judged ? Value(static_cast<std::uint64_t>(*j.judged)) : Value());
  out.push_back("unwitnessed_tail", Value(j.unwitnessed_tail));
  out.push_back("equivocation", j.equivocation ? equivocation_value(*j.equivocation) : Value());
  out.push_back("latest_cosign_at",
                j.latest_cosign_at ? Value(base::format_rfc3339(*j.latest_cosign_at)) : Value());
  return Value(std::move(out));
}

std::string lineage_equivocation_event_id(std::string_view lineage_key_id,
                                          std::string_view held_digest,
                                          std::string_view competing_digest) {
  // Ordering the digests makes the id independent of which side is held: held b... against
  // competing a... gives the same id as the reverse. Only the first 16 characters of each digest
  // enter it.
  const std::string_view low = std::min(held_digest, competing_digest);
  const std::string_view high = std::max(held_digest, competing_digest);
  std::string id(kLineageEquivocationKind);
  id += ':';
  id += lineage_key_id;
  id += ':';
  id += low.substr(0, 16);
  id += ':';
  id += high.substr(0, 16);
  return id;
}

// `judged` stays empty for an empty chain, for a quorum of zero and when no version reaches the
// quorum. In the last two cases latest_cosign_at is still filled in, because it is computed before
// those returns.
LineageJudgement judge_lineage(const FederationDirectory& directory,
                               const std::vector<records::SignedCommunity>& versions,
                               base::Instant at) {
  LineageJudgement judgement;
  if (versions.empty()) return judgement;
  const std::string& lineage_key = versions.back().community.community_key_id;

  const std::vector<records::LineageHeadCosign> rows =
      lineage_cosigns_or_none(directory, lineage_key);
  // Kept parallel to `versions`, so an index found here is valid in both.
  std::vector<HeldHead> held;
  held.reserve(versions.size());
  for (const records::SignedCommunity& version : versions) {
    held.emplace_back(founders::community_persist_row_hash(version.community),
                      founders::version_effective_at(version));
  }
  const std::vector<VerifiedCosign> cosigns = verified_cosigns(directory, rows, held);
  for (const VerifiedCosign& cosign : cosigns) {
    if (!judgement.latest_cosign_at || *judgement.latest_cosign_at < cosign.signed_at)
      judgement.latest_cosign_at = cosign.signed_at;
  }

  // Founders of all the versions are excluded, not just those of the newest one.
  const std::set<std::string> founders =
      principals_of(directory, founders::founder_key_ids_of_versions(versions));

  const std::optional<WitnessConfig> config = resolve_witness_config(directory, lineage_key);
  const std::uint32_t quorum = config && config->witness_quorum ? *config->witness_quorum : 0;
  // Without this return a head with no witnesses would satisfy a quorum of 0.
  if (quorum == 0) return judgement;

  std::optional<std::size_t> witnessed;
  // Walks from newest to oldest; the test runs before the decrement, so the unsigned index ends
  // cleanly after 0. With a quorum of 2 and witness counts 2, 3, 1 from oldest to newest, index 2
  // fails and index 1 is chosen.
  for (std::size_t i = held.size(); i-- > 0;) {
    if (witnesses_of(cosigns, held[i].first, founders).size() >= quorum) {
      witnessed = i;
      break;
    }
  }
  if (!witnessed) return judgement;
  const std::size_t w = *witnessed;

  // Maps a head to the priors claimed for it. Different cosigns may claim different priors for one
  // head, and links from cosigns that do not count towards the quorum are used as well.
  std::unordered_map<std::string, std::vector<std::string>> priors;
  for (const VerifiedCosign& cosign : cosigns) {
    if (cosign.prior_head_digest_sha256_hex)
      priors[cosign.head_digest_sha256_hex].push_back(*cosign.prior_head_digest_sha256_hex);
  }
  auto held_index = [&](const std::string& digest) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < held.size(); ++i) {
      if (held[i].first == digest) return i;
    }
    return std::nullopt;
  };
  // Verified heads that the held chain lacks. The ordered set removes repeats and fixes the order
  // in which rivals are examined.
  std::set<std::string> competing;
  for (const VerifiedCosign& cosign : cosigns) {
    if (!held_index(cosign.head_digest_sha256_hex)) competing.insert(cosign.head_digest_sha256_hex);
  }

  for (const std::string& head : competing) {
    std::vector<std::string> competing_witnesses = witnesses_of(cosigns, head, founders);
    if (competing_witnesses.size() < quorum) continue;
    // Walk the priors back from the competing head to the held chain; the walk expands each
    // digest once and at most one digest more than there are cosigns.
    std::vector<std::string> stack{head};
    std::unordered_set<std::string> visited;
    std::optional<std::size_t> fork;
    while (!stack.empty()) {
      std::string digest = std::move(stack.back());
      stack.pop_back();
      // Skipping visited digests also ends the walk when the claimed priors form a loop.
      if (!visited.insert(digest).second || visited.size() > cosigns.size() + 1) continue;
      const auto listed = priors.find(digest);
      if (listed == priors.end()) continue;
      for (const std::string& prior : listed->second) {
        if (const std::optional<std::size_t> index = held_index(prior)) {
          // The walk stops at held digests and keeps the smallest index, so of several meeting
          // points the oldest is taken as the fork.
          if (!fork || *index < *fork) fork = index;
        } else {
          stack.push_back(prior);
        }
      }
    }
    // A rival that branches at or above the witnessed head does not contradict it. With held A, B,
    // C and B witnessed (w = 1), a rival on B has fork 1 and is skipped, while a rival on A has
    // fork 0 and is an equivocation. A rival whose priors never reach the held chain is skipped
    // too.
    if (!fork || *fork >= w) continue;

    LineageEquivocation equivocation{held[w].first, head, held[*fork].first,
                                     witnesses_of(cosigns, held[w].first, founders),
                                     std::move(competing_witnesses)};
    records::HardCaseEvent event;
    // Built from the lineage key and the two digests alone, so judging the same fork again yields
    // the same id.
    event.event_id = lineage_equivocation_event_id(lineage_key, held[w].first, head);
    event.kind = std::string(kLineageEquivocationKind);
    event.target_key_id = lineage_key;
    event.subject_key_id = lineage_key;
    // The evidence is the record's value form (members in name order), as the log stores it.
    event.detail = founders::lineage_fork_evidence_value(equivocation);
    // Carries the instant the caller asked about, not the clock at the time of writing.
    event.emitted_at = at;
    try {
      directory.record_hard_case(event);
    } catch (const records::FederationError& error) {
      // A directory without a hard-case log still gets its judgement; other failures to record
      // abort it.
      if (!is_missing_hard_case_log(error)) throw;
    }
    // Each fork is logged, but the judgement holds one: with several rivals the last in digest
    // order replaces the earlier ones.
    judgement.equivocation = std::move(equivocation);
  }

  judgement.judged = w;
  // Counts the held versions newer than the witnessed one: five versions with w = 3 leave a tail
  // of 1. It cannot go below zero because w is an index into `held`.
  judgement.unwitnessed_tail = static_cast<std::uint64_t>(held.size() - 1 - w);
  return judgement;
}

// Returns the index of the newest witnessed version, so an empty result means that no version
// reached the quorum. A fork itself is not returned here; it reaches the hard-case log through
// judge_lineage.
std::optional<std::size_t> find_lineage_equivocation(
    const FederationDirectory& directory, const std::vector<records::SignedCommunity>& versions,
    base::Instant at) {
  return judge_lineage(directory, versions, at).judged;
}

}  // namespace fenra::federation::lineage
