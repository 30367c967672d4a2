// The consent revocation listing on the three directory backends: a `withdraws` row admitted
// under rule 2, 3 or 4, or any row whose envelope dimension begins with "consent:state:revoked"
// (case counts), newest first, the lower bound inclusive and compared as instants.
//
// Rows are laid into each store's tables as its write path stores them; admission is not under
// test here.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "store/tests/directory_backends_fixture.hpp"
#include "store/tests/laid_attestation_rows.hpp"

namespace fenra::store::test {
namespace {

// Typed fixture whose cases run once per backend. SetUp registers the one key, "author", that
// signs the rows, and `row` fills every field a case does not care about with a fixed value, so
// that two rows differ just in id, type, time, envelope and admission rule.
template <typename Store>
class ConsentRevocations : public DirectoryOnBackends<Store> {
 protected:
  void SetUp() override {
    DirectoryOnBackends<Store>::SetUp();
    // A skip or fatal failure in the base SetUp returns from that call alone, so it has to be
    // checked here before the directory is touched.
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    put(this->dir(), admissible("author"));
  }

  // A row by "author", asserted `micros` microseconds after a fixed origin.
  Attestation row(std::string id, std::string type, std::int64_t micros, std::string envelope,
                  std::optional<std::uint8_t> rule = std::nullopt) {
    Attestation a;
    a.attestation_id = std::move(id);
    a.attesting_key_id = "author";
    a.attested_key_id = "subj";
    a.attestation_type = std::move(type);
    a.asserted_at = at("2026-03-01T00:00:00Z");
    a.asserted_at.seconds += micros / 1000000;
    // The remainder below a whole second becomes nanoseconds: 20'000001 gives 20 seconds and 1000
    // nanos. `micros` must not be negative, as the cast would wrap a negative remainder.
    a.asserted_at.nanos = static_cast<std::uint32_t>(micros % 1000000) * 1000;
    a.attestation_envelope = base::json::parse(envelope);
    a.original_content_hash = "00ff";
    a.scrub_signature_classical = "sig";
    a.scrub_key_id = "author";
    a.scrub_timestamp = a.asserted_at;
    // Built from the row's own id because the `id` parameter has already been moved from.
    a.persist_row_hash = "h-" + a.attestation_id;
    a.withdraws_admission_rule = rule;
    return a;
  }
};
TYPED_TEST_SUITE(ConsentRevocations, AllBackends);

TYPED_TEST(ConsentRevocations, TheListingTakesBothShapesNewestFirstFromAnInclusiveBound) {
  constexpr const char* kOther = R"({"dimension":"trust:x:v1"})";
  // The rows are not in time order (10, 40, 30, 11 seconds and so on), so a listing in insertion
  // order would fail. "w-rule1-revoked" has a rule that does not count and gets in by its
  // dimension alone.
  const std::vector<Attestation> rows = {
      this->row("w-rule2", "withdraws", 10'000000, kOther, 2),
      this->row("w-rule3", "withdraws", 40'000000, R"({"note":"no dimension"})", 3),
      this->row("w-rule4", "withdraws", 30'000000, kOther, 4),
      this->row("w-rule1", "withdraws", 11'000000, kOther, 1),
      this->row("w-rule5", "withdraws", 12'000000, kOther, 5),
      this->row("w-none", "withdraws", 13'000000, kOther),
      this->row("w-rule1-revoked", "withdraws", 14'000000,
                R"({"dimension":"consent:state:revoked"})", 1),
      this->row("s-revoked-longer", "scores", 20'000001,
                R"({"dimension":"consent:state:revoked:v2"})"),
      this->row("s-capitals", "scores", 21'000000, R"({"dimension":"CONSENT:STATE:REVOKED"})"),
      this->row("s-short", "scores", 22'000000, R"({"dimension":"consent:state:revoke"})"),
      this->row("s-not-text", "scores", 23'000000, R"({"dimension":7})"),
      this->row("s-granted", "scores", 24'000000, R"({"dimension":"consent:state:granted"})"),
  };
  for (const Attestation& r : rows) lay(this->store_, r);
  const auto& dir = this->dir();

  struct Case {
    const char* what;
    std::optional<base::Instant> since;
    std::vector<std::string> expected;
  };
  base::Instant bound = at("2026-03-01T00:00:20.000001Z");
  base::Instant just_after = bound;
  // One microsecond past the bound, the smallest step `row` can express; nanos go from 1000 to
  // 2000, so no carry into the seconds is needed.
  just_after.nanos += 1000;
  const std::vector<Case> cases = {
      {"every revocation",
       std::nullopt,
       {"w-rule3", "w-rule4", "s-revoked-longer", "w-rule1-revoked", "w-rule2"}},
      {"asserted exactly at the bound", bound, {"w-rule3", "w-rule4", "s-revoked-longer"}},
      {"a microsecond after it", just_after, {"w-rule3", "w-rule4"}},
      {"after every row", at("2026-03-02T00:00:00Z"), {}},
  };
  for (const Case& c : cases) {
    // Comparing whole vectors checks the order as well as the membership: without a bound the
    // times run 40, 30, 20.000001, 14 and 10 seconds.
    EXPECT_EQ(ids_of(dir.list_consent_revocations(c.since)), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace fenra::store::test
