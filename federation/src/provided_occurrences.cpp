// The interface's own bodies over the identity-occurrence plane: which occurrences of an
// identity are live now, and which identities a key currently stands for. Every backend and the
// capsule proxy run them through their required listings.
//
// Reads are awaited one at a time with no lock and no snapshot across them; a failing read ends
// the call with its error unchanged and nothing partial is returned. Nothing is cached.

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/roster/node_bearing.hpp"
#include "fenra/records/envelope_signed.hpp"
#include "fenra/records/identity_occurrence.hpp"
#include "fenra/records/identity_occurrence_history.hpp"
#include "fenra/records/identity_occurrence_revocation.hpp"

namespace fenra::federation {

std::vector<records::IdentityOccurrence> FederationDirectory::active_identity_occurrences_for(
    std::string_view identity_key_id) const {
  // Revocations first, then the clock, then the occurrences: a revocation stored between the
  // two reads is not applied, an occurrence asserted between them is judged against the
  // revocations already read.
  const std::vector<records::IdentityOccurrenceRevocation> revocations =
      list_identity_occurrence_revocations_for(identity_key_id);
  const base::Instant now = base::Instant::now();
  std::vector<records::IdentityOccurrence> occurrences =
      list_identity_occurrences_for(identity_key_id);
  // Both bounds inclusive: a revocation effective before the (re-)assertion does not withdraw
  // it, and a future-dated one does not withdraw it yet.
  const auto withdrawn = [&](const records::IdentityOccurrence& occurrence) {
    return std::any_of(revocations.begin(), revocations.end(),
                       [&](const records::IdentityOccurrenceRevocation& r) {
                         return r.occurrence_key_id == occurrence.occurrence_key_id &&
                                r.effective_at <= now && r.effective_at >= occurrence.asserted_at;
                       });
  };
  occurrences.erase(std::remove_if(occurrences.begin(), occurrences.end(), withdrawn),
                    occurrences.end());
  return occurrences;
}

std::vector<std::string> FederationDirectory::principals_of(std::string_view key_id) const {
  struct Accepted {
    std::string identity_key_id;
    base::Instant latest;
  };
  std::vector<Accepted> accepted;
  const std::vector<records::IdentityOccurrence> bindings =
      list_identity_occurrences_by_occurrence_key(key_id);
  for (const records::IdentityOccurrence& binding : bindings) {
    const std::string& identity = binding.identity_key_id;
    if (identity == key_id) continue;  // a key bound to itself is no identity behind it
    if (std::any_of(accepted.begin(), accepted.end(),
                    [&](const Accepted& a) { return a.identity_key_id == identity; })) {
      continue;
    }
    // A binding held as a signed row counts only when the occurrence key itself vouched for
    // it; a trusted-local row needs no such evidence.
    const std::vector<records::SignedIdentityOccurrence> signed_rows =
        list_signed_identity_occurrences_for(identity);
    const bool held_signed =
        std::any_of(signed_rows.begin(), signed_rows.end(),
                    [&](const records::SignedIdentityOccurrence& s) {
                      return s.identity_occurrence.occurrence_key_id == key_id;
                    });
    if (held_signed) {
      const std::vector<records::IdentityOccurrenceHistoryRow> history =
          list_identity_occurrence_history_by_occurrence(key_id);
      if (!roster::first_self_attested_at(history, identity, key_id)) continue;
    }
    std::optional<base::Instant> latest;
    for (const records::IdentityOccurrence& live : active_identity_occurrences_for(identity)) {
      if (live.occurrence_key_id != key_id) continue;
      if (!latest || *latest < live.asserted_at) latest = live.asserted_at;
    }
    if (!latest) continue;  // revoked, or gone since the first read
    accepted.push_back(Accepted{identity, *latest});
  }
  // Newest binding first; equal instants by identity key id, byte order. The order is total
  // over distinct identities, so no store's row order shows through.
  std::stable_sort(accepted.begin(), accepted.end(), [](const Accepted& a, const Accepted& b) {
    if (a.latest != b.latest) return b.latest < a.latest;
    return a.identity_key_id < b.identity_key_id;
  });
  std::vector<std::string> out;
  out.reserve(accepted.size());
  for (Accepted& a : accepted) out.push_back(std::move(a.identity_key_id));
  return out;
}

std::string FederationDirectory::principal_of(std::string_view key_id) const {
  std::vector<std::string> principals = principals_of(key_id);
  if (principals.empty()) return std::string(key_id);
  return std::move(principals.front());
}

}  // namespace fenra::federation
