// The widening candidates on every backend: the narrow federation rows (self or family) that name
// no party but their producer, that their own attester has not superseded and that, for a
// delegation, have no wider twin of the same attester, subject and dimension; paged by id.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "store/tests/directory_backends_fixture.hpp"
#include "store/tests/laid_attestation_rows.hpp"

namespace fenra::store::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The defaults describe a federation-tier row from k-a about k-b at federation scope, which is too
// wide to be a candidate. A test row therefore states only what sets it apart, usually a narrower
// cohort.
struct Shape {
  std::string id;
  std::string attester = "k-a";
  std::string attested = "k-b";
  std::string type = "scores";
  std::string envelope = R"({"dimension":"d"})";
  std::string cohort = "federation";
  std::string tier = "federation";
};

// Rows are laid straight into the store and then listed through the directory, so a test can set
// up combinations without signing each row.
template <typename Store>
class WideningCandidates : public DirectoryOnBackends<Store> {
 protected:
  void SetUp() override {
    DirectoryOnBackends<Store>::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    // These are the three keys the shapes use as attester or subject.
    for (const char* key : {"k-a", "k-b", "k-c"}) put(this->dir(), admissible(key));
  }
  // The signature and content hash are fixed strings, not computed from the envelope, so these
  // rows suit only the listing query and not code that verifies them. The persist hash is built
  // from the id, which keeps it distinct for each row.
  void lay_all(const std::vector<Shape>& shapes) {
    for (const Shape& s : shapes) {
      Attestation a;
      a.attestation_id = s.id;
      a.attesting_key_id = s.attester;
      a.attested_key_id = s.attested;
      a.attestation_type = s.type;
      a.asserted_at = at("2026-01-01T00:00:00Z");
      a.attestation_envelope = base::json::parse(s.envelope);
      a.original_content_hash = "ab01";
      a.scrub_signature_classical = "sig";
      a.scrub_key_id = s.attester;
      a.scrub_timestamp = a.asserted_at;
      a.persist_row_hash = "hash-" + s.id;
      a.cohort_scope = s.cohort;
      a.tier = s.tier;
      lay(this->store_, a);
    }
  }
  // Keeps the order in which the directory lists the rows, so the ElementsAre checks below test
  // the sorting as well as the selection.
  std::vector<std::string> page(std::optional<std::string> after, std::uint32_t limit) {
    return ids_of(this->dir().list_widening_candidates(after, limit));
  }
};
TYPED_TEST_SUITE(WideningCandidates, AllBackends);

// Ids starting with "c-" are expected in the listing and those starting with "n-" are not; the
// "z-" rows exist to act on the others. When adding a row, add its id to the expected list too if
// it qualifies.
TYPED_TEST(WideningCandidates, KeepsUnboundNarrowRowsNotYetWidened) {
  // A SHA-256 digest is 32 bytes, hence 64 hexadecimal digits. The near misses below use 63
  // digits, or 63 digits followed by a "g".
  const std::string pointer_hex(64, 'a');
  // Who supersedes matters: z-sup-1 comes from k-a, the attester of n-superseded, and removes it,
  // while z-sup-2 comes from k-b and leaves its target listed. A withdrawal by the same attester,
  // z-wd, does not remove its target either. For delegations, z-twin matches n-twin on attester,
  // subject and the dimension "read", so n-twin is dropped; c-twin-lacks-dimension has "write",
  // which neither z-twin nor z-twin-no-dimension carries, so it stays.
  this->lay_all({
      // Candidates.
      {.id = "c-self", .cohort = "self"},
      {.id = "c-family", .cohort = "family"},
      {.id = "c-empty-family-key", .envelope = R"({"family_key_id":""})", .cohort = "self"},
      {.id = "c-numeric-community", .envelope = R"({"community_id":7})", .cohort = "self"},
      {.id = "c-pointer-no-community",
       .envelope = R"({"p":{"content_sha256":")" + pointer_hex + R"(","community_key_id":""}})",
       .cohort = "self"},
      // A pointer one level deeper, a digest one digit short or with a non-hexadecimal
      // character binds nothing.
      {.id = "c-pointer-nested",
       .envelope = R"({"p":{"q":{"content_sha256":")" + pointer_hex +
                   R"(","community_key_id":"ck"}}})",
       .cohort = "self"},
      {.id = "c-pointer-63-digits",
       .envelope = R"({"p":{"content_sha256":")" + std::string(63, 'a') +
                   R"(","community_key_id":"ck"}})",
       .cohort = "self"},
      {.id = "c-pointer-not-hex",
       .envelope = R"({"p":{"content_sha256":")" + std::string(63, 'a') +
                   R"(g","community_key_id":"ck"}})",
       .cohort = "self"},
      {.id = "c-superseded-by-other", .cohort = "self"},
      {.id = "c-withdrawn-by-self", .cohort = "self"},
      // Its twin has no dimension, it has one.
      {.id = "c-twin-lacks-dimension",
       .attested = "k-c",
       .type = "delegates_to",
       .envelope = R"({"dimension":"write"})",
       .cohort = "self"},
      // A family-scope twin is no wider audience.
      {.id = "c-twin-family",
       .attested = "k-b",
       .type = "delegates_to",
       .envelope = R"({"dimension":"fam"})",
       .cohort = "self"},
      // Not candidates.
      {.id = "n-community-scope", .cohort = "community"},
      {.id = "n-local", .cohort = "self", .tier = "local"},
      {.id = "n-family-key", .envelope = R"({"family_key_id":"fk"})", .cohort = "self"},
      {.id = "n-cohort-key", .envelope = R"({"cohort_key_id":"ck"})", .cohort = "family"},
      {.id = "n-pointer",
       .envelope = R"({"p":{"content_sha256":")" + pointer_hex + R"(","community_key_id":"ck"}})",
       .cohort = "self"},
      {.id = "n-pointer-in-array",
       .envelope =
           R"({"media":[1,{"content_sha256":")" + pointer_hex + R"(","community_key_id":"ck"}]})",
       .cohort = "self"},
      {.id = "n-pointer-upper-hex",
       .envelope = R"({"p":{"content_sha256":")" + std::string(64, 'F') +
                   R"(","community_key_id":"ck"}})",
       .cohort = "self"},
      {.id = "n-superseded", .cohort = "self"},
      {.id = "n-twin",
       .attested = "k-c",
       .type = "delegates_to",
       .envelope = R"({"dimension":"read"})",
       .cohort = "self"},
      // Two absent dimensions are one dimension: the wide twin already carries it.
      {.id = "n-twin-no-dimension",
       .attested = "k-c",
       .type = "delegates_to",
       .envelope = "{}",
       .cohort = "self"},
      // The retractions and the wide twins (federation scope, so never candidates).
      {.id = "z-sup-1",
       .type = "supersedes",
       .envelope = R"({"references_attestation_id":"n-superseded"})"},
      {.id = "z-sup-2",
       .attester = "k-b",
       .type = "supersedes",
       .envelope = R"({"references_attestation_id":"c-superseded-by-other"})"},
      {.id = "z-wd",
       .type = "withdraws",
       .envelope = R"({"references_attestation_id":"c-withdrawn-by-self"})"},
      {.id = "z-twin",
       .attested = "k-c",
       .type = "delegates_to",
       .envelope = R"({"dimension":"read"})"},
      {.id = "z-twin-no-dimension", .attested = "k-c", .type = "delegates_to", .envelope = "{}"},
      {.id = "z-twin-family",
       .attested = "k-b",
       .type = "delegates_to",
       .envelope = R"({"dimension":"fam"})",
       .cohort = "family"},
  });
  // The limit of 100 exceeds the number of rows laid, so nothing is cut off. The order is by id
  // and not by insertion: c-self is laid first but comes eighth, and "63" sorts before "nested"
  // because digits precede letters. z-twin-family is listed as well, since it is itself a
  // family-scope delegation with no wider twin.
  EXPECT_THAT(
      this->page(std::nullopt, 100),
      ElementsAre("c-empty-family-key", "c-family", "c-numeric-community", "c-pointer-63-digits",
                  "c-pointer-nested", "c-pointer-no-community", "c-pointer-not-hex", "c-self",
                  "c-superseded-by-other", "c-twin-family", "c-twin-lacks-dimension",
                  "c-withdrawn-by-self", "z-twin-family"));
}

// The rows are laid out of order, so sorted pages cannot come from insertion order. The cursor is
// the last id already seen and is excluded: after "b" the page starts at "c".
TYPED_TEST(WideningCandidates, PagesStrictlyAfterTheCursor) {
  std::vector<Shape> rows;
  for (const char* id : {"c", "a", "d", "b", "e"}) rows.push_back({.id = id, .cohort = "self"});
  this->lay_all(rows);
  EXPECT_THAT(this->page(std::nullopt, 2), ElementsAre("a", "b"));
  EXPECT_THAT(this->page("b", 2), ElementsAre("c", "d"));
  // Only "e" is left after "d", so the page is shorter than its limit; continuing from "e" then
  // gives an empty page, not an error.
  EXPECT_THAT(this->page("d", 2), ElementsAre("e"));
  EXPECT_THAT(this->page("e", 2), IsEmpty());
  // A limit of zero means no rows, not an unlimited page.
  EXPECT_THAT(this->page(std::nullopt, 0), IsEmpty());
}

}  // namespace
}  // namespace fenra::store::test
