// The page reads on every backend: for every key of a page, what the one-key operation answers
// for that key, in its order and whole. Rows referencing several page rows (each kind of
// retraction, a row of another kind, a local-tier one), rows citing content (with some of
// the rows already held by the caller), keys nothing answers, a key asked twice and an empty page.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "fenra/records/attestation.hpp"
#include "fenra/store/page_reads.hpp"
#include "fenra/store/postgres/page_reads.hpp"
#include "fenra/store/sqlite/page_reads.hpp"
#include "store/tests/directory_backends_fixture.hpp"
#include "store/tests/laid_attestation_rows.hpp"

namespace fenra::store::test {
namespace {

std::unique_ptr<PageReads> page_reads_of(MemoryStore& store) {
  return one_by_one_page_reads(*store.backend);
}
std::unique_ptr<PageReads> page_reads_of(SqliteStore& store) {
  return sqlite::make_page_reads(store.backend);
}
std::unique_ptr<PageReads> page_reads_of(PostgresStore& store) {
  return postgres::make_page_reads(store.backend);
}

const std::string kHashA(64, 'a');
const std::string kHashB(64, 'b');

template <typename Store>
class PageReadsOnBackends : public DirectoryOnBackends<Store> {
 protected:
  void SetUp() override {
    DirectoryOnBackends<Store>::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    put(this->dir(), admissible("author-a"));
  }

  void lay_row(std::string id, std::string type, std::int64_t second, base::json::Value envelope,
               std::string tier = "federation") {
    records::Attestation a;
    a.attestation_id = std::move(id);
    a.attesting_key_id = "author-a";
    a.attested_key_id = "author-a";
    a.attestation_type = std::move(type);
    a.asserted_at = at("2026-03-01T00:00:00Z");
    a.asserted_at.seconds += second;
    a.attestation_envelope = std::move(envelope);
    a.original_content_hash = "00ff";
    a.scrub_signature_classical = "sig";
    a.scrub_key_id = "author-a";
    a.scrub_timestamp = a.asserted_at;
    a.persist_row_hash = "h-" + a.attestation_id;
    a.cohort_scope = "self";
    a.tier = std::move(tier);
    lay(this->store_, a);
  }
};

TYPED_TEST_SUITE(PageReadsOnBackends, AllBackends);

TYPED_TEST(PageReadsOnBackends, EachKeyGetsWhatItsOneKeyReadGives) {
  const auto refers = [](const std::string& id) {
    return base::json::parse(R"({"references_attestation_id":")" + id + R"("})");
  };
  const auto cites = [](const std::string& hash) {
    return base::json::parse(R"({"dimension":"file:v1","evidence_refs":[")" + hash + R"("]})");
  };
  this->lay_row("file-1", "scores", 1, cites(kHashA));
  this->lay_row("file-2", "scores", 2, cites(kHashB));
  this->lay_row("file-3", "scores", 3, cites(kHashA));
  this->lay_row("w-1", "withdraws", 4, refers("file-1"));
  this->lay_row("s-1", "supersedes", 5, refers("file-1"));
  this->lay_row("r-2", "recants", 6, refers("file-2"));
  this->lay_row("c-2", "configures", 7, refers("file-2"));
  this->lay_row("w-local", "withdraws", 8, refers("file-3"), "local");
  const federation::FederationDirectory& dir = this->dir();
  const std::unique_ptr<PageReads> reads = page_reads_of(this->store_);

  struct Case {
    const char* name;
    std::vector<std::string> ids;
    std::vector<std::string> hashes;
  };
  const std::vector<Case> cases = {
      {"a page of rows", {"file-1", "file-2", "file-3"}, {kHashA, kHashB}},
      {"keys nothing answers", {"file-9", "w-1"}, {std::string(64, 'c')}},
      {"a key asked twice", {"file-1", "file-1"}, {kHashA, kHashA}},
      {"an empty page", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PageReads::Rows referencing = reads->attestations_referencing(c.ids);
    const auto rows = reads->attestations(c.ids);
    for (const std::string& id : c.ids) {
      ASSERT_TRUE(referencing.contains(id)) << id;
      EXPECT_EQ(referencing.at(id), dir.list_attestations_referencing(id)) << id;
      const std::optional<records::Attestation> one = dir.get_attestation(id);
      EXPECT_EQ(rows.contains(id), one.has_value()) << id;
      if (one) EXPECT_EQ(rows.at(id), *one) << id;
    }
    const PageReads::Rows binding = reads->attestations_binding_content(c.hashes);
    for (const std::string& hash : c.hashes) {
      ASSERT_TRUE(binding.contains(hash));
      EXPECT_EQ(binding.at(hash), dir.attestations_binding_content(hash));
    }
  }
  // With some of the stored rows already held: the same answers, whichever rows are held (a
  // held row that cites nothing asked stays out).
  const auto held = [&](std::vector<std::string> ids) {
    PageReads::KnownRows known;
    for (const std::string& id : ids) known.emplace(id, *dir.get_attestation(id));
    return known;
  };
  const std::vector<std::pair<const char*, PageReads::KnownRows>> holdings = {
      {"none held", {}},
      {"some held", held({"file-1"})},
      {"all held, and one more", held({"file-1", "file-2", "file-3", "w-1"})},
  };
  for (const auto& [name, known] : holdings) {
    SCOPED_TRACE(name);
    const PageReads::Rows binding =
        reads->attestations_binding_content_given({kHashA, kHashB, kHashA}, known);
    for (const std::string& hash : {kHashA, kHashB}) {
      ASSERT_TRUE(binding.contains(hash));
      EXPECT_EQ(binding.at(hash), dir.attestations_binding_content(hash));
    }
  }
  EXPECT_TRUE(reads->attestations_binding_content_given({}, held({"file-1"})).empty());

  // Not vacuous: the page's rows are read, and on the relational stores (whose reads these
  // laid rows reach) referenced.
  EXPECT_EQ(reads->attestations({"file-2"}).size(), 1u);
  if constexpr (!std::is_same_v<TypeParam, MemoryStore>) {
    EXPECT_EQ(ids_of(reads->attestations_referencing({"file-1"}).at("file-1")),
              (std::vector<std::string>{"s-1", "w-1"}));
  }
}

}  // namespace
}  // namespace fenra::store::test
