// The principals of a key over a directory of plain lists: a binding held as a signed row counts
// only when the occurrence key itself attested it; a trusted-local one needs no such evidence;
// the reads run in their order and a failing read ends the call with its error.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "fenra/testing/directory_doubles.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/records/envelope_signed.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/identity_occurrence.hpp"
#include "fenra/records/identity_occurrence_history.hpp"
#include "fenra/records/identity_occurrence_revocation.hpp"

namespace fenra::federation {
namespace {

using records::FederationError;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

base::Instant at(std::string_view text) { return base::parse_rfc3339(text); }

// Plain lists behind the five reads that principal and occurrence lookups use. Each read logs its
// name and argument before it answers or throws, so the tests can check the order of reads as well
// as the result.
class ListDirectory final : public fenra::testing::UnscriptedDirectory {
 public:
  std::vector<records::IdentityOccurrence> occurrences;
  // Names a subset of occurrences: a pair listed here is also answered by the signed listing,
  // while an occurrence without one appears in the plain listings alone and so stands for a
  // trusted-local row.
  std::vector<std::string> signed_pairs;  // "identity/occurrence" held as signed rows
  std::vector<records::IdentityOccurrenceHistoryRow> history;
  std::vector<records::IdentityOccurrenceRevocation> revocations;
  // When set, the history read throws it after logging the call; the other reads are unaffected.
  std::optional<FederationError> history_failure;
  mutable std::vector<std::string> calls;

  std::vector<records::IdentityOccurrence> list_identity_occurrences_for(
      std::string_view identity) const override {
    calls.push_back("occurrences " + std::string(identity));
    std::vector<records::IdentityOccurrence> out;
    for (const auto& o : occurrences) {
      if (o.identity_key_id == identity) out.push_back(o);
    }
    return out;
  }
  std::vector<records::IdentityOccurrence> list_identity_occurrences_by_occurrence_key(
      std::string_view key) const override {
    calls.push_back("bindings " + std::string(key));
    std::vector<records::IdentityOccurrence> out;
    for (const auto& o : occurrences) {
      if (o.occurrence_key_id == key) out.push_back(o);
    }
    return out;
  }
  std::vector<records::SignedIdentityOccurrence> list_signed_identity_occurrences_for(
      std::string_view identity) const override {
    calls.push_back("signed " + std::string(identity));
    std::vector<records::SignedIdentityOccurrence> out;
    for (const auto& o : occurrences) {
      const std::string pair = o.identity_key_id + "/" + o.occurrence_key_id;
      if (o.identity_key_id == identity &&
          std::find(signed_pairs.begin(), signed_pairs.end(), pair) != signed_pairs.end()) {
        records::SignedIdentityOccurrence s;
        // Only the occurrence is filled in and the attesting key stays at its default, so the
        // evidence of who signed has to come from the history rows.
        s.identity_occurrence = o;
        out.push_back(s);
      }
    }
    return out;
  }
  std::vector<records::IdentityOccurrenceHistoryRow> list_identity_occurrence_history_by_occurrence(
      std::string_view key) const override {
    calls.push_back("history " + std::string(key));
    if (history_failure) throw *history_failure;
    // Answers every history row whatever key is asked, so a test must put in only rows that suit
    // its key.
    return history;
  }
  std::vector<records::IdentityOccurrenceRevocation> list_identity_occurrence_revocations_for(
      std::string_view identity) const override {
    calls.push_back("revocations " + std::string(identity));
    std::vector<records::IdentityOccurrenceRevocation> out;
    for (const auto& r : revocations) {
      if (r.identity_key_id == identity) out.push_back(r);
    }
    return out;
  }
};

records::IdentityOccurrence bound(std::string identity, std::string key, const char* asserted) {
  records::IdentityOccurrence o;
  o.identity_key_id = std::move(identity);
  o.occurrence_key_id = std::move(key);
  o.device_class = "phone";
  o.asserted_at = at(asserted);
  return o;
}

// The last argument is the key that attested the row; comparing it with the occurrence key is what
// decides whether a signed binding counts.
records::IdentityOccurrenceHistoryRow assertion(std::string identity, std::string key,
                                                const char* asserted,
                                                std::optional<std::string> attesting) {
  return {std::move(identity), std::move(key), at(asserted), std::nullopt, std::move(attesting)};
}

// Three identities bind the same key k. alice's signed row has history attested by k, so she
// counts. bob's was attested by bob, so he is dropped. carol has no signed row, so no history is
// needed for her.
TEST(PrincipalsOf, ASignedBindingCountsOnlyWhenTheKeyItselfAttestedIt) {
  ListDirectory dir;
  dir.occurrences = {bound("alice", "k", "2025-01-01T10:00:00Z"),
                     bound("bob", "k", "2025-01-01T11:00:00Z"),
                     bound("carol", "k", "2025-01-01T09:00:00Z")};
  dir.signed_pairs = {"alice/k", "bob/k"};
  // bob's binding was signed by bob, never by k; carol's is a trusted-local row.
  dir.history = {assertion("alice", "k", "2025-01-01T10:00:00Z", "k"),
                 assertion("bob", "k", "2025-01-01T11:00:00Z", "bob")};
  // carol asserted at 09:00 and alice at 10:00, yet alice comes first: the answer is not ordered
  // from the earliest assertion.
  EXPECT_THAT(dir.principals_of("k"), ElementsAre("alice", "carol"));
  // The sequence shows where each binding stops. bob's ends after the history read, with no
  // revocations or occurrences read for him; carol's skips history altogether. History is read
  // afresh for each signed binding, hence twice here.
  EXPECT_THAT(dir.calls,
              ElementsAre("bindings k", "signed alice", "history k", "revocations alice",
                          "occurrences alice", "signed bob", "history k", "signed carol",
                          "revocations carol", "occurrences carol"));
}

TEST(PrincipalsOf, AFailingReadEndsTheCallWithItsError) {
  ListDirectory dir;
  dir.occurrences = {bound("alice", "k", "2025-01-01T10:00:00Z"),
                     bound("bob", "k", "2025-01-01T11:00:00Z")};
  // Only bob's binding is signed, so only his needs the history that fails. alice's unsigned one
  // could stand by itself, but the call must still throw rather than answer with her.
  dir.signed_pairs = {"bob/k"};
  dir.history_failure = FederationError::backend("history down");
  try {
    (void)dir.principal_of("k");
    FAIL() << "not refused";
  } catch (const FederationError& error) {
    EXPECT_EQ(std::string(error.what()), "backend: history down");
  }
}

TEST(ActiveIdentityOccurrences, RevocationsAreReadBeforeTheOccurrences) {
  ListDirectory dir;
  dir.occurrences = {bound("alice", "k", "2025-01-01T10:00:00Z")};
  // One nanosecond before the assertion: the re-asserted binding is not withdrawn.
  records::IdentityOccurrenceRevocation early;
  early.identity_key_id = "alice";
  early.occurrence_key_id = "k";
  early.effective_at = at("2025-01-01T09:59:59.999999999Z");
  // The revocation takes effect at 09:59:59.999999999 and the binding was asserted at 10:00:00, so
  // the assertion is the later of the two and the occurrence stays active.
  dir.revocations = {early};
  EXPECT_EQ(dir.active_identity_occurrences_for("alice").size(), 1u);
  // Checked before the next call, whose own two reads would be added to the same log.
  EXPECT_THAT(dir.calls, ElementsAre("revocations alice", "occurrences alice"));
  EXPECT_THAT(dir.active_identity_occurrences_for("nobody"), IsEmpty());
}

}  // namespace
}  // namespace fenra::federation
