// The filter fields of the scores listing that turn into range or expression conditions, on
// every backend: a dimension prefix matches the dimensions that begin with its bytes, including
// prefixes whose byte successor is no text (a trailing U+007F or U+FFFF) and the empty prefix;
// several prefixes are alternatives; the completed-PQC flag both ways; validity at an instant
// with its inclusive start and exclusive expiry.
//
// Rows are laid into each store's tables as its write path stores them, subject rows included.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/records/scores.hpp"
#include "store/tests/directory_backends_fixture.hpp"
#include "store/tests/laid_attestation_rows.hpp"

namespace fenra::store::test {
namespace {

using records::Attestation;
using records::AttestationFilter;

template <typename Store>
class ScoreFilters : public DirectoryOnBackends<Store> {
 protected:
  void SetUp() override {
    DirectoryOnBackends<Store>::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    put(this->dir(), admissible("author"));
  }

  // A federation-tier scores row about "subj" on `dimension`, asserted `second` seconds after a
  // fixed origin.
  static Attestation row(std::string id, const std::string& dimension, std::int64_t second) {
    Attestation a;
    a.attestation_id = std::move(id);
    a.attesting_key_id = "author";
    a.attested_key_id = "subj";
    a.attestation_type = "scores";
    a.asserted_at = at("2026-03-01T00:00:00Z");
    a.asserted_at.seconds += second;
    base::json::Object envelope;
    envelope.push_back("dimension", base::json::Value(dimension));
    envelope.push_back("score", base::json::Value(1));
    a.attestation_envelope = base::json::Value(std::move(envelope));
    a.original_content_hash = "00ff";
    a.scrub_signature_classical = "sig";
    a.scrub_key_id = "author";
    a.scrub_timestamp = a.asserted_at;
    a.persist_row_hash = "h-" + a.attestation_id;
    return a;
  }

  std::vector<std::string> listed(const AttestationFilter& filter) {
    std::vector<std::string> ids;
    for (const Attestation& a : this->dir().list_scores(filter, std::nullopt, 100, "").items)
      ids.push_back(a.attestation_id);
    return ids;
  }
};
TYPED_TEST_SUITE(ScoreFilters, AllBackends);

TYPED_TEST(ScoreFilters, DimensionPrefixesMatchByLeadingBytesWhateverTheirSuccessor) {
  const std::string del = "ab\x7f";            // its byte successor 0x80 is no text
  const std::string max_bmp = "\xEF\xBF\xBF";  // U+FFFF: its last byte's successor is no text
  const std::vector<Attestation> rows = {
      this->row("del", del, 1),
      this->row("del-z", del + "z", 2),
      this->row("tilde", "ab~", 3),
      this->row("max", max_bmp + "x", 4),
      this->row("max-less", "\xEF\xBF\xBE", 5),  // U+FFFE
      this->row("e-acute", "\xC3\xA9:1", 6),     // "é:1"
      this->row("e-circ", "\xC3\xAA", 7),        // "ê", the successor of "é"
      this->row("abc", "abc", 8),
      this->row("abcd", "abcd", 9),
      this->row("abd", "abd", 10),
  };
  for (const Attestation& r : rows) lay(this->store_, r);

  struct Case {
    const char* what;
    std::vector<std::string> prefixes;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"a prefix ending in U+007F", {del}, {"del-z", "del"}},
      {"a prefix ending in U+FFFF", {max_bmp}, {"max"}},
      {"a two-byte prefix stops short of its successor", {"\xC3\xA9"}, {"e-acute"}},
      {"a plain prefix", {"abc"}, {"abcd", "abc"}},
      {"alternatives", {"abd", del, "\xC3\xAA"}, {"abd", "e-circ", "del-z", "del"}},
      {"a prefix no dimension begins with", {"abe"}, {}},
      {"the empty prefix",
       {""},
       {"abd", "abcd", "abc", "e-circ", "e-acute", "max-less", "max", "tilde", "del-z", "del"}},
  };
  for (const Case& c : cases) {
    AttestationFilter filter;
    filter.dimension_prefixes = c.prefixes;
    EXPECT_EQ(this->listed(filter), c.expected) << c.what;
  }
}

TYPED_TEST(ScoreFilters, CompletedPqcAndValidityAtAnInstant) {
  Attestation completed = this->row("completed", "trust:x:v1", 10);
  completed.pqc_completed_at = at("2026-03-01T00:01:00Z");
  Attestation expiring = this->row("expiring", "trust:x:v1", 20);
  expiring.expires_at = at("2026-03-01T00:00:30Z");
  const std::vector<Attestation> rows = {completed, expiring, this->row("open", "trust:x:v1", 40)};
  for (const Attestation& r : rows) lay(this->store_, r);

  struct Case {
    const char* what;
    std::optional<bool> pqc_completed;
    std::optional<base::Instant> valid_at;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"completed", true, std::nullopt, {"completed"}},
      {"not completed", false, std::nullopt, {"open", "expiring"}},
      {"before any assertion", std::nullopt, at("2026-03-01T00:00:09Z"), {}},
      {"at an assertion instant",
       std::nullopt,
       at("2026-03-01T00:00:20Z"),
       {"expiring", "completed"}},
      {"at the expiry instant", std::nullopt, at("2026-03-01T00:00:30Z"), {"completed"}},
      {"a microsecond before expiry",
       std::nullopt,
       at("2026-03-01T00:00:29.999999Z"),
       {"expiring", "completed"}},
      {"after everything", std::nullopt, at("2026-03-02T00:00:00Z"), {"open", "completed"}},
      {"both", false, at("2026-03-01T00:00:25Z"), {"expiring"}},
  };
  for (const Case& c : cases) {
    AttestationFilter filter;
    filter.pqc_completed = c.pqc_completed;
    filter.valid_at = c.valid_at;
    EXPECT_EQ(this->listed(filter), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace fenra::store::test
