// The federation-tier attestations that name a key among their subject keys, on every backend:
// newest first with ties by id descending, each row once however often it names the key, in any
// position of its subject list. A row that names the key only as its attested key, a local-tier
// row, and a row naming a key that merely begins with the asked one are not listed.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fenra/records/attestation.hpp"
#include "store/tests/directory_backends_fixture.hpp"
#include "store/tests/laid_attestation_rows.hpp"

namespace fenra::store::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

template <typename Store>
class AttestationsBySubject : public DirectoryOnBackends<Store> {
 protected:
  void SetUp() override {
    DirectoryOnBackends<Store>::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    put(this->dir(), admissible("author-a"));
  }

  // A federation-tier row by author-a about `attested`, asserted `second` seconds after a fixed
  // origin, naming `subjects`.
  records::Attestation lay_row(std::string id, std::int64_t second,
                               std::vector<std::string> subjects,
                               std::string attested = "group-g", std::string tier = "federation") {
    records::Attestation a;
    a.attestation_id = std::move(id);
    a.attesting_key_id = "author-a";
    a.attested_key_id = std::move(attested);
    a.attestation_type = "scores";
    a.asserted_at = at("2026-03-01T00:00:00Z");
    a.asserted_at.seconds += second;
    a.attestation_envelope = base::json::parse(R"({"dimension":"membership:proposal:v1"})");
    a.original_content_hash = "00ff";
    a.scrub_signature_classical = "sig";
    a.scrub_key_id = "author-a";
    a.scrub_timestamp = a.asserted_at;
    a.persist_row_hash = "h-" + a.attestation_id;
    a.subject_key_ids = std::move(subjects);
    a.cohort_scope = "family";
    a.tier = std::move(tier);
    lay(this->store_, a);
    return a;
  }
};

TYPED_TEST_SUITE(AttestationsBySubject, AllBackends);

TYPED_TEST(AttestationsBySubject, ListsTheRowsNamingTheKeyAmongTheirSubjects) {
  const records::Attestation first = this->lay_row("p-old", 1, {"inv", "k-y"});
  this->lay_row("p-tie-a", 2, {"inv"});
  this->lay_row("p-tie-b", 2, {"inv"});
  this->lay_row("p-second", 3, {"k-y", "inv"});
  this->lay_row("p-twice", 4, {"inv", "inv"});
  this->lay_row("attested-only", 5, {}, "inv");
  this->lay_row("attested-and-other", 6, {"k-y"}, "inv");
  this->lay_row("local", 7, {"inv"}, "group-g", "local");
  this->lay_row("longer-key", 8, {"inv-2"});
  const federation::FederationDirectory& dir = this->dir();

  struct Case {
    std::string subject;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {"inv", {"p-twice", "p-second", "p-tie-b", "p-tie-a", "p-old"}},
      {"k-y", {"attested-and-other", "p-second", "p-old"}},
      {"inv-2", {"longer-key"}},
      {"in", {}},
      {"group-g", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subject);
    EXPECT_EQ(ids_of(dir.list_attestations_by_subject(c.subject)), c.ids);
  }

  // The rows come back whole.
  const std::vector<records::Attestation> rows = dir.list_attestations_by_subject("inv");
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back(), first);
}

TYPED_TEST(AttestationsBySubject, LocalWritesNamingTheKeyStayOut) {
  records::LocalAttestationInput in;
  in.attestation_id = "local-1";
  in.attesting_key_id = "author-a";
  in.attestation_type = "self_report";
  in.attestation_envelope.dimension = "mood";
  in.attestation_envelope.asserted_at = "2026-05-06T07:08:09Z";
  in.subject_key_ids = {"inv"};
  this->dir().attestation_insert_local(in);
  ASSERT_TRUE(this->dir().get_attestation("local-1").has_value());
  EXPECT_THAT(ids_of(this->dir().list_attestations_by_subject("inv")), IsEmpty());

  this->lay_row("fed-1", 1, {"inv"});
  EXPECT_THAT(ids_of(this->dir().list_attestations_by_subject("inv")), ElementsAre("fed-1"));
}

}  // namespace
}  // namespace fenra::store::test
