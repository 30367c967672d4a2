/*
 * Works out where a subject's consent stands from attestation rows already read about a target.
 * The rows are narrowed to those that speak for the subject, then to those still live and in
 * scope. Two selections follow, one purely by recency and one that leaves out withdrawn and
 * superseded rows, and the stricter answer is returned with the row that governs it. For a scoped
 * query, the governing row's retain window can then turn a grant into an expiry. Results point
 * into the caller's rows, which must outlive them.
 */
#include "fenra/federation/consent/scoped_consent.hpp"

#include <algorithm>
#include <set>
#include <tuple>

#include "admission/steward_binding.hpp"
#include "fenra/federation/consent/scope_tokens.hpp"

namespace fenra::federation::consent {

namespace {

namespace json = base::json;
using records::Attestation;
using records::consent_pointer_dangles;
using records::consent_supersedes_target;
using records::ConsentSupersedes;

constexpr std::string_view kConsentStatePrefix = "consent:state:";
constexpr std::string_view kGranted = "consent:state:granted";
constexpr std::string_view kRevoked = "consent:state:revoked";
constexpr std::string_view kExpired = "consent:state:expired";

// Null means the row is not a consent row at all: the envelope is not an object, or its dimension
// is missing, not text, or outside the prefix.
const std::string* consent_dimension(const Attestation& row) {
  const json::Value& envelope = row.attestation_envelope;
  if (!envelope.is_object()) return nullptr;
  const json::Value* dimension = envelope.find("dimension");
  if (dimension == nullptr || !dimension->is_string() ||
      !dimension->as_string().starts_with(kConsentStatePrefix)) {
    return nullptr;
  }
  return &dimension->as_string();
}

// The state is read from the first 21 characters only, so "consent:state:granted:v1" is a
// grant. Codes order the rows for the latest-wins tie-break: grant 0, unrecognised 1, expiry 2,
// revocation 3.
int row_code(const Attestation& row) {
  const std::string* dimension = consent_dimension(row);
  if (dimension == nullptr) return 1;
  if (dimension->starts_with(kGranted)) return 0;
  if (dimension->starts_with(kRevoked)) return 3;
  if (dimension->starts_with(kExpired)) return 2;
  return 1;
}

// No governing row and an unrecognised state both read as unspecified, so absence of evidence
// never becomes a grant.
ConsentStance stance_of(const Attestation* row) {
  if (row == nullptr) return ConsentStance::Unspecified;
  switch (row_code(*row)) {
    case 0:
      return ConsentStance::Granted;
    case 2:
      return ConsentStance::Expired;
    case 3:
      return ConsentStance::Revoked;
    default:
      return ConsentStance::Unspecified;
  }
}

// Which of two answers is stricter: granted < unspecified < expired < revoked.
int severity(ConsentStance stance) {
  switch (stance) {
    case ConsentStance::Granted:
      return 0;
    case ConsentStance::Unspecified:
      return 1;
    case ConsentStance::Expired:
      return 2;
    case ConsentStance::Revoked:
      return 3;
  }
  return 1;
}

// The row with the greatest key; on equal keys the later row wins.
template <typename Key>
const Attestation* latest(const std::vector<const Attestation*>& rows, Key&& key) {
  const Attestation* best = nullptr;
  for (const Attestation* row : rows) {
    if (best == nullptr || key(*row) >= key(*best)) best = row;
  }
  return best;
}

}  // namespace

// Returns one qualifying row per call and leaves the position just past it, so the caller can
// resume with the same walk object. Rows asserted by the key itself qualify in any consent state;
// rows by others only as a supported expiry.
const Attestation* next_consent_state_row(ConsentStateRows& walk) {
  // An expiry row by another party (this node's expiry sweep, normally) counts only over a
  // grant of the key that had lapsed when the expiry was asserted.
  const auto lapsed_grant_of_key = [&](std::string_view id, const base::Instant& at) {
    // Searches all rows, not just those before the current position or within walk.end, so the
    // order in which a grant and its expiry appear does not matter.
    for (const Attestation& grant : walk.rows) {
      if (grant.attestation_id != id || grant.attesting_key_id != walk.key_id) continue;
      const std::string* dimension = consent_dimension(grant);
      if (dimension == nullptr || !dimension->starts_with(kGranted)) continue;
      const std::optional<base::Instant> lapse = consent_lapse_instant(grant);
      // The lapse instant itself is enough. A grant asserted at 1,000 s with "retain:1h" lapses at
      // 4,600 s, so an expiry asserted at 4,600 s counts and one at 4,599 s does not.
      if (lapse && *lapse <= at) return true;
    }
    return false;
  };
  // Clamps the caller's end, so a range longer than the rows cannot index past them.
  const std::size_t end = std::min(walk.end, walk.rows.size());
  while (walk.position < end) {
    const Attestation& row = walk.rows[walk.position++];
    const std::string* dimension = consent_dimension(row);
    if (dimension == nullptr) continue;
    if (row.attesting_key_id == walk.key_id) return &row;
    if (!dimension->starts_with(kExpired)) continue;
    const ConsentSupersedes claim = consent_supersedes_target(row);
    if (claim.kind == ConsentSupersedes::Kind::names &&
        lapsed_grant_of_key(claim.attestation_id, row.asserted_at)) {
      return &row;
    }
  }
  // Leaves an exhausted walk at its end, so calling again returns null without rescanning.
  walk.position = walk.end;
  return nullptr;
}

std::vector<const Attestation*> subject_consent_rows(std::span<const Attestation> rows,
                                                     std::string_view subject_key_id) {
  ConsentStateRows walk{rows, 0, rows.size(), subject_key_id};
  std::vector<const Attestation*> out;
  while (const Attestation* row = next_consent_state_row(walk)) out.push_back(row);
  return out;
}

ConsentFold fold_scoped_consent(std::span<const Attestation> rows, std::string_view subject_key_id,
                                const base::Instant& now, std::optional<std::string_view> scope,
                                std::optional<std::string_view> qualifier) {
  const std::vector<const Attestation*> subject_rows = subject_consent_rows(rows, subject_key_id);
  std::set<std::string, std::less<>> known;
  // Collected before the filters below, so a claim naming an expired or out-of-scope row of the
  // subject still refers to a known row.
  for (const Attestation* row : subject_rows) known.insert(row->attestation_id);

  std::vector<const Attestation*> live;
  for (const Attestation* row : subject_rows) {
    // A row expires at the instant itself: expires_at equal to now is no longer live. An unscoped
    // query skips the next test and keeps every unexpired row.
    if (row->expires_at && !(*row->expires_at > now)) continue;
    if (scope && !matching_scope_token(*row, *scope, qualifier)) continue;
    live.push_back(row);
  }
  if (live.empty()) return {};

  // Ordered by assertion time, then state code, then id. If a grant and a revocation share an
  // instant, code 3 beats code 0 and the revocation is chosen; the id makes the result independent
  // of row order.
  const Attestation* first = latest(live, [](const Attestation& row) {
    return std::make_tuple(row.asserted_at, row_code(row), std::string_view(row.attestation_id));
  });

  // Withdrawals are read over every row handed in, not only the consent rows.
  std::set<std::string> excluded = admission::withdrawn_attestation_ids(rows);
  // Only live rows can displace others; a supersession claim on an expired or out-of-scope row
  // excludes nothing.
  for (const Attestation* row : live) {
    ConsentSupersedes claim = consent_supersedes_target(*row);
    if (claim.kind == ConsentSupersedes::Kind::names)
      excluded.insert(std::move(claim.attestation_id));
  }
  std::vector<const Attestation*> eligible;
  for (const Attestation* row : live) {
    if (!excluded.contains(row->attestation_id)) eligible.push_back(row);
  }
  // A row whose claim reaches outside the subject's known rows outranks every other.
  const Attestation* second = latest(eligible, [&](const Attestation& row) {
    return std::make_tuple(consent_pointer_dangles(row, known) ? 1 : 0, row.asserted_at,
                           row_code(row), std::string_view(row.attestation_id));
  });

  const ConsentFold first_pass{stance_of(first), first};
  const ConsentFold second_pass{stance_of(second), second};
  // Ties keep the first pass. If the only live row is a grant that has been withdrawn, the first
  // pass says granted (0) and the second finds no row, hence unspecified (1), which wins with a
  // null governing row. In the other direction, excluding the latest revocation does not soften
  // the answer, because the first pass still sees it.
  return severity(second_pass.stance) > severity(first_pass.stance) ? second_pass : first_pass;
}

records::ScopedStance stance_with_bound(std::span<const Attestation> rows,
                                        std::string_view subject_key_id, const base::Instant& now,
                                        std::string_view scope,
                                        std::optional<std::string_view> qualifier) {
  const ConsentFold fold = fold_scoped_consent(rows, subject_key_id, now, scope, qualifier);
  records::ScopedStance out{fold.stance, std::nullopt};
  // Without a governing row there is no window to read, so the stance goes back with no bound.
  if (fold.governing == nullptr) return out;
  // The fold returns the row but not the token that matched, so the match is repeated with the
  // same scope and qualifier to recover the window.
  if (const std::optional<ScopeToken> token =
          matching_scope_token(*fold.governing, scope, qualifier)) {
    out.retain_until = retain_bound_of(*fold.governing, *token);
  }
  // Only a grant is changed; a revocation keeps its state whatever the bound says. A grant
  // asserted at 1,000 s with "retain:1h" reads as expired from 4,600 s on. retain_until stays set,
  // and the deletion window pass relies on it to tell that the bound has gone by.
  if (out.retain_until && out.state == ConsentStance::Granted && now >= *out.retain_until) {
    out.state = ConsentStance::Expired;
  }
  return out;
}

}  // namespace fenra::federation::consent
