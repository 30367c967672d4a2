// A stored co-signature list that no longer reads, on the relational stores: the signed family
// feed fails as a backend fault carrying the codec's own reason (PostgreSQL under the column's
// name, SQLite as its column conversion error), and nothing of the page is answered. The column is
// changed past the store after an ordinary write.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <type_traits>

#include "fenra/base/error.hpp"
#include "fenra/codecs/roster.hpp"
#include "fenra/records/served_record.hpp"
#include "store/tests/directory_backends_fixture.hpp"

namespace fenra::store::test {
namespace {

using ::testing::EndsWith;
using ::testing::StartsWith;

template <typename Store>
class CosignatureColumn : public DirectoryOnBackends<Store> {
 protected:
  // The family row made a signed one whose co-signatures column holds `text`.
  void store_cosignatures(const std::string& family_key_id, const std::string& text) {
    if constexpr (std::is_same_v<Store, SqliteStore>) {
      this->store_.backend->run_writer_task([&](sqlite::Connection& connection) {
        sqlite::Statement update = connection.prepare_uncached(
            "UPDATE federation_families SET authority_key_id = 'alice', "
            "scrub_signature_classical = 'sig', cosignatures = ?1 WHERE family_key_id = ?2");
        update.bind(1, text);
        update.bind(2, family_key_id);
        update.step();
      });
    } else {
      this->store_.scratch->connect().exec(
          "UPDATE fenralens.federation_families SET authority_key_id = 'alice', "
          "scrub_signature_classical = 'sig', cosignatures = $1::jsonb WHERE family_key_id = $2",
          {text, family_key_id});
    }
  }
};

using Relational = ::testing::Types<SqliteStore, PostgresStore>;
TYPED_TEST_SUITE(CosignatureColumn, Relational);

TYPED_TEST(CosignatureColumn, AnUnreadableListFailsTheFeedWithTheCodecsReason) {
  const auto& dir = this->dir();
  put(dir, admissible("alice"));
  dir.put_family_local(family("fam", {member("alice", "founder")}));
  this->store_cosignatures("fam", "[]");
  ASSERT_EQ(dir.list_signed_families_since(std::nullopt, 10).size(), 1u);

  for (const char* text : {R"({"not":"a list"})", R"([{"authority_key_id":7}])", "[1]"}) {
    SCOPED_TRACE(text);
    // The codec's reason as each store reads the column: SQLite decodes the stored text (its
    // reason names a position in it), PostgreSQL the JSON value the server hands back.
    std::string reason;
    try {
      if constexpr (std::is_same_v<TypeParam, SqliteStore>) {
        (void)codecs::read_cosignatures_text(text);
      } else {
        (void)codecs::read_cosignatures(base::json::parse(text));
      }
      ADD_FAILURE() << "the codec reads it";
    } catch (const base::Error& error) {
      reason = error.what();
    }
    this->store_cosignatures("fam", text);
    const records::FederationError fault =
        refusal_of([&] { (void)dir.list_signed_families_since(std::nullopt, 10); });
    EXPECT_EQ(fault.kind_token(), "federation_backend");
    if constexpr (std::is_same_v<TypeParam, SqliteStore>) {
      EXPECT_THAT(fault.what(), StartsWith("backend: list_signed_families_since: Conversion "
                                           "error from type Text at index: "));
      EXPECT_THAT(fault.what(), EndsWith(", " + reason));
    } else {
      EXPECT_EQ(std::string(fault.what()), "backend: cosignatures deserialize: " + reason);
    }
  }
}

}  // namespace
}  // namespace fenra::store::test
