/*
 * Turns score rows into listing pages or into one composed verdict, and writes an audit line for a
 * read. For listings, hiding_types picks the retraction types that matter, retracts tests one
 * statement against one row, and scores_page adds the cursor. For verdicts, resolve_scores ranks
 * retractions through a RetractionIndex, gives each score row a lifecycle state, keeps one live
 * row per attester and folds those into an aggregate and a band. Rows, retractions and the current
 * time arrive as arguments, so a verdict depends on its inputs alone.
 */
#include "fenra/federation/scores/score_reads.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "admission/steward_binding.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/log.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::scores {

namespace {

namespace json = base::json;

constexpr std::string_view kAuditTarget = "fenra_persist_scores_read";
constexpr std::string_view kSignedMean = "vr-4.4.2-signed-mean";
// Reported as the applied policy and also accepted as a requested one. The signed mean needs no
// such match, because any policy text not recognised as boolean-min falls through to it.
constexpr std::string_view kBooleanMin = "vr-4.4.2-boolean-min";
constexpr std::string_view kWitnessPrefix = "witness_diversity:";

// RFC 3339 with the offset written "+00:00" and 0, 3, 6 or 9 fractional digits.
std::string offset_text(base::Instant at) {
  std::string text = base::format_rfc3339(at);
  // A text such as "03:04:05Z" ends as "03:04:05+00:00"; one that does not end in 'Z' is returned
  // unchanged.
  if (!text.empty() && text.back() == 'Z') {
    text.pop_back();
    text += "+00:00";
  }
  return text;
}

// Gives one text for one set of items, whatever their order or repeats: {b, a, b} becomes "a,b"
// and an empty list becomes "-". unique removes only neighbouring repeats, so the sort has to come
// first.
std::string joined_sorted(std::vector<std::string> items) {
  if (items.empty()) return "-";
  std::sort(items.begin(), items.end());
  items.erase(std::unique(items.begin(), items.end()), items.end());
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += ',';
    out += item;
  }
  return out;
}

// Empty text counts as blank, because all_of is true for an empty range.
bool blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  });
}

// A JSON number member of an object envelope as a finite double; none otherwise.
std::optional<double> finite_member(const json::Value& envelope, std::string_view name) {
  if (!envelope.is_object()) return std::nullopt;
  const json::Value* member = envelope.find(name);
  if (member == nullptr || !member->is_number()) return std::nullopt;
  const std::string& text = member->as_number().text;
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole number text must be consumed and must fit a double. A value like 1e999 is out of
  // range and reads as absent instead of becoming infinity.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

// The pointer refers to the string inside the envelope, so it is valid only while the row lives
// and is not moved from.
const std::string* string_member(const json::Value& envelope, std::string_view name) {
  if (!envelope.is_object()) return nullptr;
  const json::Value* member = envelope.find(name);
  return member != nullptr && member->is_string() ? &member->as_string() : nullptr;
}

// A missing or unusable score reads as 0.0. Such a row adds nothing to the sum but still counts as
// a contributor, so it pulls the mean towards zero.
double score_of(const records::Attestation& row) {
  return finite_member(row.attestation_envelope, "score").value_or(0.0);
}

// The row's own weight wins, then the envelope's `confidence`, then 1.0, so a row that states
// neither counts in full.
double weight_of(const records::Attestation& row) {
  if (row.weight) return *row.weight;
  return finite_member(row.attestation_envelope, "confidence").value_or(1.0);
}

// Newer first: the later asserted_at, then the smaller id. The fold's order for heads.
bool newer(const records::Attestation& a, const records::Attestation& b) {
  if (a.asserted_at != b.asserted_at) return a.asserted_at > b.asserted_at;
  return a.attestation_id < b.attestation_id;
}

struct PairHash {
  // The standard library has no hash for pairs. Multiplying the first part by 31 makes the order
  // of the two strings matter; collisions are settled by the map's equality test.
  std::size_t operator()(const std::pair<std::string, std::string>& p) const noexcept {
    return std::hash<std::string>()(p.first) * 31 + std::hash<std::string>()(p.second);
  }
};

}  // namespace

// The single key and the key list are merged before sorting, so a key supplied both ways shows
// once: list {b, a} with single key a gives "attested=a,b".
std::string subject_filter_text(const records::AttestationFilter& filter) {
  std::vector<std::string> attested = filter.attested_key_ids;
  if (filter.attested_key_id) attested.push_back(*filter.attested_key_id);
  return "subject=" + filter.subject_key_id.value_or("-") + ";attested=" +
         joined_sorted(std::move(attested));
}

std::string dimension_filter_text(const records::AttestationFilter& filter) {
  return "exact=" + filter.dimension_exact.value_or("-") +
         ";prefixes=" + joined_sorted(filter.dimension_prefixes);
}

// Returns before building any text when info logging is off. A blank caller is logged as
// "unauthenticated", and the confidence floor is logged only as supplied or not, never by value.
void audit_scores_read(ReadSite site, std::string_view caller_occurrence_key_id,
                       const records::AttestationFilter& filter) {
  if (!base::log::enabled(base::log::Level::kInfo)) return;
  const std::string subject = subject_filter_text(filter);
  const std::string dimension = dimension_filter_text(filter);
  const std::string at = offset_text(base::Instant::now());
  const std::string_view caller =
      blank(caller_occurrence_key_id) ? std::string_view("unauthenticated")
                                      : caller_occurrence_key_id;
  base::log::info(kAuditTarget, "scores-plane read",
                  {{"site", site == ReadSite::list ? "list_scores" : "resolve_scores"},
                   {"caller_key_id", caller},
                   {"subject_filter", subject},
                   {"dimension_filter", dimension},
                   {"confidence_floor_supplied", filter.confidence_floor.has_value()},
                   {"at", at}});
}

// Rejects a limit outside the range and a cursor of another version. No cursor at all is valid.
void check_list_arguments(std::int64_t limit,
                          const std::optional<records::AttestationCursor>& cursor) {
  if (limit < 1 || limit > kMaxListLimit) {
    throw records::FederationError::invalid_argument("limit must be in [1, 10000], got " +
                                                     std::to_string(limit));
  }
  if (cursor && cursor->version != records::kAttestationCursorVersion) {
    throw records::FederationError::invalid_argument("AttestationCursor version " +
                                                     cursor->version + " unsupported; v1 only");
  }
}

// Lists the statement types that still hide a row. Each Include mode leaves out its own type:
// under IncludeSuperseded a superseded row shows, but a withdrawn one stays hidden. All yields an
// empty list, with which retracts is always false. The views point at string literals, so they
// remain valid after the return.
std::vector<std::string_view> hiding_types(records::LifecycleFilter lifecycle) {
  using L = records::LifecycleFilter;
  switch (lifecycle) {
    case L::Live:
      return {"supersedes", "withdraws", "recants"};
    case L::IncludeSuperseded:
      return {"withdraws", "recants"};
    case L::IncludeWithdrawn:
      return {"supersedes", "recants"};
    case L::IncludeRecanted:
      return {"supersedes", "withdraws"};
    case L::All:
      break;
  }
  return {};
}

// True when the statement has one of the given types, references this row by id, and has standing
// to retract it.
bool retracts(const records::Attestation& retraction, const records::Attestation& row,
              const std::vector<std::string_view>& types) {
  if (std::find(types.begin(), types.end(), retraction.attestation_type) == types.end()) {
    return false;
  }
  const std::string* referenced =
      string_member(retraction.attestation_envelope, "references_attestation_id");
  if (referenced == nullptr || *referenced != row.attestation_id) return false;
  // The author may retract their own row. A statement by another key counts only when it carries a
  // `withdraws_admission_rule`.
  return retraction.attesting_key_id == row.attesting_key_id ||
         retraction.withdraws_admission_rule.has_value();
}

records::ScoresPage scores_page(std::vector<records::Attestation> rows, std::int64_t limit) {
  records::ScoresPage page;
  // A full page is taken as a sign that more may follow. With 7 rows and limit 3 the pages hold 3,
  // 3 and 1, and the last has no cursor; with 6 rows the second page still gets one and leads to
  // an empty page. The cursor must be built before the rows are moved into the page, since `last`
  // refers into them.
  if (!rows.empty() && static_cast<std::int64_t>(rows.size()) == limit) {
    const records::Attestation& last = rows.back();
    page.next_cursor = records::AttestationCursor{std::string(records::kAttestationCursorVersion),
                                                  last.asserted_at, last.attestation_id};
  }
  page.items = std::move(rows);
  return page;
}

// The set removes repeats and leaves the keys in ascending order, so the result does not depend on
// the order of the candidates.
std::vector<std::string> candidate_attesters(const std::vector<records::Attestation>& candidates) {
  std::set<std::string> keys;
  for (const records::Attestation& row : candidates) keys.insert(row.attesting_key_id);
  return {keys.begin(), keys.end()};
}

// Reduces all statements by one attester about one row to a single rank. Rows of other types, or
// without a string reference, are skipped.
RetractionIndex retraction_index(std::vector<records::Attestation> retractions) {
  // (attester, referenced id) -> the statements of that pair; the governing one gives the rank.
  std::unordered_map<std::pair<std::string, std::string>, std::vector<records::Attestation>,
                     PairHash>
      groups;
  for (records::Attestation& row : retractions) {
    if (row.attestation_type != "recants" && row.attestation_type != "withdraws" &&
        row.attestation_type != "supersedes") {
      continue;
    }
    const std::string* referenced =
        string_member(row.attestation_envelope, "references_attestation_id");
    if (referenced == nullptr) continue;
    // The key copies both strings before push_back moves the row, so `referenced` is still
    // readable when it is used.
    groups[{row.attesting_key_id, *referenced}].push_back(std::move(row));
  }
  RetractionIndex index;
  for (const auto& [pair, rows] : groups) {
    const records::Attestation* governing =
        admission::governing_attestation(std::span<const records::Attestation>(rows));
    // A pair with no governing statement stays out of the index, so the row it refers to reads as
    // live.
    if (governing == nullptr) continue;
    const std::string& type = governing->attestation_type;
    // Ranks are 3 for recants, 2 for withdraws and 1 for supersedes; retraction_rank_of returns 0
    // for a pair that is not in the index.
    index.emplace(pair, type == "recants" ? 3 : type == "withdraws" ? 2 : 1);
  }
  return index;
}

// The lookup uses the row's own attester, so a statement by another key does not affect the rank,
// even one that retracts would accept through its admission rule.
int retraction_rank_of(const RetractionIndex& index, const records::Attestation& row) {
  const auto found = index.find({row.attesting_key_id, row.attestation_id});
  return found == index.end() ? 0 : found->second;
}

// Folds the candidates into one verdict: filter and label the rows, choose one per attester,
// aggregate, count contradictions, then pick the band. Trace output is built only on request and
// does not alter the result.
records::ComposedVerdict resolve_scores(std::vector<records::Attestation> candidates,
                                        std::vector<records::Attestation> retractions,
                                        std::string_view policy, bool trace, base::Instant now) {
  const bool boolean_min =
      policy == "boolean-min" || policy == "boolean-via-score" || policy == kBooleanMin;
  // Measured before other types are erased, because the limit applies to the rows as fetched;
  // afterwards a cut-off set could look complete.
  const bool truncated = candidates.size() >= kCandidateLimit;
  std::erase_if(candidates,
                [](const records::Attestation& row) { return row.attestation_type != "scores"; });

  const RetractionIndex index = retraction_index(std::move(retractions));
  std::vector<std::string_view> states;
  // states[i] belongs to candidates[i] for the rest of the function, and contributors holds
  // indexes into both, so the candidates must not be reordered or erased from here on.
  states.reserve(candidates.size());
  for (const records::Attestation& row : candidates) {
    switch (retraction_rank_of(index, row)) {
      case 0:
        states.push_back("live");
        break;
      case 3:
        states.push_back("recanted");
        break;
      case 2:
        states.push_back("withdrawn");
        break;
      default:
        states.push_back("superseded");
        break;
    }
  }

  // One standing statement per attester among the live rows.
  std::unordered_map<std::string, std::size_t> standing;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (states[i] != "live") continue;
    const auto [it, inserted] = standing.emplace(candidates[i].attesting_key_id, i);
    // A later live row replaces an earlier one by the same attester: of rows at 10:00 and 12:00
    // the second stands. Equal instants go to the smaller id, so input order does not matter.
    if (!inserted && newer(candidates[i], candidates[it->second])) it->second = i;
  }
  std::vector<std::size_t> contributors;
  contributors.reserve(standing.size());
  for (const auto& [attester, index] : standing) contributors.push_back(index);
  // Iteration order of an unordered map is unspecified. Sorting the indexes fixes the order of the
  // floating-point additions, so equal input gives an equal sum.
  std::sort(contributors.begin(), contributors.end());
  const std::size_t n = contributors.size();

  // Infinity is the neutral start for a minimum. With no contributors it remains, and the band is
  // then chosen from n == 0 before the aggregate is looked at.
  double aggregate = boolean_min ? std::numeric_limits<double>::infinity() : 0.0;
  if (boolean_min) {
    for (std::size_t i : contributors) aggregate = std::min(aggregate, score_of(candidates[i]));
  } else if (n > 0) {
    double sum = 0;
    // The sum is divided by the number of attesters, not by the total weight, so low weights lower
    // the result: score 1.0 at weight 0.5 and score 0.8 at weight 1.0 give (0.5 + 0.8) / 2 = 0.65.
    for (std::size_t i : contributors) sum += score_of(candidates[i]) * weight_of(candidates[i]);
    aggregate = sum / static_cast<double>(n);
  }

  // The newest contributor overall. It stays null exactly when there are no contributors, so the
  // loops below may dereference it for each contributor.
  const records::Attestation* head = nullptr;
  for (std::size_t i : contributors) {
    if (head == nullptr || newer(candidates[i], *head)) head = &candidates[i];
  }

  std::uint32_t contradictions = 0;
  for (std::size_t i : contributors) {
    if (boolean_min) {
      // Disagreement is measured against the newest statement: with scores 1, 1 and a newest of
      // -1, two rows contradict it. A score of 0 falls on the negative side.
      if ((score_of(candidates[i]) > 0) != (score_of(*head) > 0)) ++contradictions;
    } else {
      const double product = score_of(candidates[i]) * weight_of(candidates[i]);
      // Here disagreement means a sign opposite to the aggregate. A zero product is neutral, and a
      // zero aggregate counts as positive: products 0.5 and -0.5 give aggregate 0 and one
      // contradiction.
      if (product != 0 && ((aggregate >= 0 && product < 0) || (aggregate < 0 && product > 0))) {
        ++contradictions;
      }
    }
  }

  std::optional<double> witness_min;
  // Looks at all live rows and not just the contributors, so an attester's older live witness row
  // still counts. The lowest score decides, and one at or below zero is enough to prevent
  // diversity.
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (states[i] != "live") continue;
    const std::string* dimension = string_member(candidates[i].attestation_envelope, "dimension");
    if (dimension == nullptr || !dimension->starts_with(kWitnessPrefix)) continue;
    const double score = score_of(candidates[i]);
    witness_min = witness_min ? std::min(*witness_min, score) : score;
  }
  const bool diverse = witness_min && *witness_min > 0;

  records::ComposedVerdict verdict;
  verdict.contributor_count = static_cast<std::uint32_t>(n);
  verdict.open_contradictions = contradictions;
  verdict.policy_applied = std::string(boolean_min ? kBooleanMin : kSignedMean);
  // Without any live witness row the field keeps its default, which separates "no evidence" from
  // "not established". In both cases `diverse` is false and the top band is out of reach.
  if (witness_min) {
    verdict.witness_diversity =
        diverse ? records::WitnessDiversity::established : records::WitnessDiversity::not_established;
  }
  using B = records::VerdictBand;
  if (n == 0) {
    verdict.band = B::InsufficientWitnesses;
  } else if (boolean_min) {
    // The minimum reaches 1.0 only if every contributor scores at least that. Below it, scores 1,
    // 1 and 0 with a newest of 1 give Contested, while three zeros agree and give Refuted.
    if (aggregate >= 1.0) {
      verdict.band = diverse && n >= 3 ? B::WellEstablished : B::Supported;
    } else {
      verdict.band = contradictions > 0 ? B::Contested : B::Refuted;
    }
  } else if (aggregate < 0) {
    verdict.band = B::Refuted;
  } else if (contradictions > 0) {
    verdict.band = B::Contested;
  } else if (aggregate >= 0.66 && n >= 3 && diverse) {
    verdict.band = B::WellEstablished;
  } else if (aggregate >= 0.33) {
    verdict.band = B::Supported;
  } else {
    verdict.band = B::Weak;
  }
  if (head != nullptr) {
    const __int128 age = now.unix_nanos() - head->asserted_at.unix_nanos();
    records::Duration duration;
    // A head dated now or later leaves the duration at its default, which avoids casting a
    // negative age to unsigned. An age of 2,500,000,000 ns splits into 2 s and 500,000,000 ns.
    if (age > 0) {
      duration.secs = static_cast<std::uint64_t>(age / 1'000'000'000);
      duration.nanos = static_cast<std::uint32_t>(age % 1'000'000'000);
    }
    verdict.age_of_head = duration;
  }

  if (trace) {
    std::unordered_set<std::string> head_ids;
    // Holds the standing row of every attester, so `is_head` can be true for several inputs,
    // unlike the single `head` used for the age.
    for (std::size_t i : contributors) head_ids.insert(candidates[i].attestation_id);
    json::Array inputs;
    inputs.reserve(candidates.size());
    // Retracted and outvoted rows are listed too, with their lifecycle state, so a reader can see
    // why a row did not contribute.
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      const records::Attestation& row = candidates[i];
      const json::Value* mode = row.attestation_envelope.is_object()
                                    ? row.attestation_envelope.find("epistemic_mode")
                                    : nullptr;
      // Members in ascending byte order of their names.
      json::Object input;
      input.push_back("asserted_at", json::Value(offset_text(row.asserted_at)));
      input.push_back("attestation_id", json::Value(row.attestation_id));
      input.push_back("attester", json::Value(row.attesting_key_id));
      // Shows the weight used in the fold, which is the row's own weight when it has one and not
      // necessarily the envelope's `confidence`.
      input.push_back("confidence", json::Value(weight_of(row)));
      input.push_back("epistemic_mode", mode != nullptr ? *mode : json::Value());
      input.push_back("is_head", json::Value(head_ids.contains(row.attestation_id)));
      input.push_back("lifecycle_state", json::Value(states[i]));
      input.push_back("score", json::Value(score_of(row)));
      inputs.emplace_back(std::move(input));
    }
    json::Object object;
    object.push_back("aggregate", json::Value(aggregate));  // null when not finite
    object.push_back("candidates_truncated", json::Value(truncated));
    object.push_back("contributor_count", json::Value(static_cast<std::uint64_t>(n)));
    object.push_back("inputs", json::Value(std::move(inputs)));
    object.push_back("polarity", json::Value(boolean_min ? "boolean_min" : "signed_mean"));
    object.push_back("policy", json::Value(verdict.policy_applied));
    verdict.trace = json::Value(std::move(object));
  }
  return verdict;
}

}  // namespace fenra::federation::scores
