// The federation-tier attestations about a key whose type is one of those asked, on every
// backend: exactly the rows of those types that the full listing about the key gives, newest
// first and whole. Rows of other types, rows about another key (one that merely begins with the
// asked one included) and local-tier rows are not listed; no type asked lists nothing.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fenra/records/attestation.hpp"
#include "store/tests/directory_backends_fixture.hpp"
#include "store/tests/laid_attestation_rows.hpp"

namespace fenra::store::test {
namespace {

template <typename Store>
class AttestationsForOfTypes : public DirectoryOnBackends<Store> {
 protected:
  void SetUp() override {
    DirectoryOnBackends<Store>::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    put(this->dir(), admissible("author-a"));
  }

  // A row by author-a of `type` about `attested`, asserted `second` seconds after a fixed origin.
  records::Attestation lay_row(std::string id, std::string type, std::int64_t second,
                               std::string attested = "node-n",
                               std::string tier = "federation") {
    records::Attestation a;
    a.attestation_id = std::move(id);
    a.attesting_key_id = "author-a";
    a.attested_key_id = std::move(attested);
    a.attestation_type = std::move(type);
    a.asserted_at = at("2026-03-01T00:00:00Z");
    a.asserted_at.seconds += second;
    a.attestation_envelope = base::json::parse(R"({"references_attestation_id":"d-old"})");
    a.original_content_hash = "00ff";
    a.scrub_signature_classical = "sig";
    a.scrub_key_id = "author-a";
    a.scrub_timestamp = a.asserted_at;
    a.persist_row_hash = "h-" + a.attestation_id;
    a.cohort_scope = "federation";
    a.tier = std::move(tier);
    lay(this->store_, a);
    return a;
  }
};

TYPED_TEST_SUITE(AttestationsForOfTypes, AllBackends);

TYPED_TEST(AttestationsForOfTypes, ListsTheRowsOfTheAskedTypesAboutTheKey) {
  const records::Attestation oldest = this->lay_row("d-old", "delegates_to", 1);
  for (int i = 0; i < 6; ++i) this->lay_row("cfg-" + std::to_string(i), "configures", 2 + i);
  this->lay_row("w-1", "withdraws", 10);
  this->lay_row("r-1", "recants", 11);
  this->lay_row("d-new", "delegates_to", 12);
  this->lay_row("d-other", "delegates_to", 13, "node-m");
  this->lay_row("d-longer", "delegates_to", 14, "node-n2");
  this->lay_row("d-local", "delegates_to", 15, "node-n", "local");
  const federation::FederationDirectory& dir = this->dir();

  struct Case {
    std::string key;
    std::vector<std::string> types;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {"node-n", {"delegates_to"}, {"d-new", "d-old"}},
      {"node-n", {"withdraws", "delegates_to", "recants"}, {"d-new", "r-1", "w-1", "d-old"}},
      {"node-n", {"recants", "recants"}, {"r-1"}},
      {"node-n", {"supersedes"}, {}},
      {"node-n", {"delegates"}, {}},
      {"node-n", {}, {}},
      {"node-m", {"delegates_to", "withdraws"}, {"d-other"}},
      {"node", {"delegates_to"}, {}},
      {"", {"delegates_to"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " " + ::testing::PrintToString(c.types));
    EXPECT_EQ(ids_of(dir.list_attestations_for_of_types(c.key, c.types)), c.ids);
  }

  // The same rows, in the same order, as the full listing less the other types; whole.
  const std::vector<std::string> types = {"delegates_to", "withdraws", "configures"};
  std::vector<records::Attestation> full = dir.list_attestations_for("node-n");
  std::erase_if(full, [&](const records::Attestation& row) {
    return std::find(types.begin(), types.end(), row.attestation_type) == types.end();
  });
  EXPECT_EQ(ids_of(dir.list_attestations_for_of_types("node-n", types)), ids_of(full));
  const std::vector<records::Attestation> edges =
      dir.list_attestations_for_of_types("node-n", {"delegates_to"});
  ASSERT_EQ(edges.size(), 2u);
  EXPECT_EQ(edges.back(), oldest);
}

}  // namespace
}  // namespace fenra::store::test
