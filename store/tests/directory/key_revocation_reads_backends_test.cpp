// The revocations of a key read by its name on every backend: the name is turned into the
// SHA-256 of the key's stored Ed25519 public key, so every key id carrying that material sees
// the same revocations, a name the directory holds no record for has none, and a stored key
// whose material does not decode to 32 bytes is a backend fault naming the key.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "federation/tests/crossing/crossing_test_support.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/federation/standing/key_statement_standing.hpp"
#include "fenra/records/key_registration.hpp"
#include "fenra/records/revocation.hpp"
#include "fenra/records/storage_stable_envelope.hpp"
#include "store/tests/directory_backends_fixture.hpp"

namespace fenra::store::test {
namespace {

using federation::crossing::testing::Signer;
using records::Revocation;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

std::string digest_of(const Signer& key) {
  return base::hex_encode(records::ed25519_pubkey_sha256(key.record().pubkey_ed25519_base64));
}

// A self-revocation of `key`'s material, its envelope binding every typed column, signed by the
// key itself.
Revocation self_revocation(const std::string& id, const Signer& key) {
  const std::string subject = digest_of(key);
  Revocation r;
  r.revocation_id = id;
  r.revoked_key_sha256_ed25519_raw = subject;
  r.revoking_key_id = key.key_id();
  r.reason = "key compromised";
  r.revoked_at = at("2026-04-30T00:00:00Z");
  r.effective_at = at("2026-04-30T12:00:00Z");
  r.scrub_key_id = key.key_id();
  r.scrub_timestamp = at("2026-05-01T00:00:00Z");
  r.revocation_envelope = base::json::parse(
      R"({"revocation_id":")" + id +
      R"(","revoked_key_id":null,"revoked_key_sha256_ed25519_raw":")" + subject +
      R"(","revoking_key_id":")" + key.key_id() +
      R"(","reason":"key compromised","revoked_at":"2026-04-30T00:00:00+00:00",)"
      R"("effective_at":"2026-04-30T12:00:00+00:00","scrub_timestamp":"2026-05-01T00:00:00+00:00"})");
  r.original_content_hash = records::envelope_content_hash(r.revocation_envelope);
  r.persist_row_hash = "whatever the sender claimed";
  const auto signature = key.sign(r.revocation_envelope);
  r.scrub_signature_classical = signature.classical;
  r.scrub_signature_pqc = signature.pqc;
  return r;
}

std::vector<std::string> revocation_ids(const std::vector<Revocation>& rows) {
  std::vector<std::string> ids;
  for (const Revocation& row : rows) ids.push_back(row.revocation_id);
  return ids;
}

template <typename Store>
class KeyRevocationReads : public DirectoryOnBackends<Store> {
 protected:
  void SetUp() override {
    DirectoryOnBackends<Store>::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    put(this->dir(), subject_.record());
    put(this->dir(), other_.record());
    this->store_.backend->set_node_key_id(std::string("node-self"));
  }

  // Another name for `key`'s material: admitted with `pubkey`, then its stored text changed
  // past the store to `stored` (the stores admit no material that does not decode).
  void alias(const std::string& key_id, const std::string& pubkey, const std::string& stored) {
    records::KeyRecord record = admissible(key_id);
    record.pubkey_ed25519_base64 = pubkey;
    put(this->dir(), record);
    if constexpr (std::is_same_v<Store, MemoryStore>) {
      this->store_.backend->with_state([&](memory::MemoryState& state) {
        state.key_records.find(key_id)->second.pubkey_ed25519_base64 = stored;
      });
    } else if constexpr (std::is_same_v<Store, SqliteStore>) {
      this->store_.backend->run_writer_task([&](sqlite::Connection& connection) {
        sqlite::Statement update = connection.prepare_uncached(
            "UPDATE federation_keys SET pubkey_ed25519_base64 = ?1 WHERE key_id = ?2");
        update.bind(1, stored);
        update.bind(2, key_id);
        update.step();
      });
    } else {
      this->store_.scratch->connect().exec(
          "UPDATE fenralens.federation_keys SET pubkey_ed25519_base64 = $1 WHERE key_id = $2",
          {stored, key_id});
    }
  }

  Signer subject_{"kr-subject", 51};
  Signer other_{"kr-other", 52};
};

TYPED_TEST_SUITE(KeyRevocationReads, AllBackends);

TYPED_TEST(KeyRevocationReads, EveryNameOfTheMaterialSeesItsRevocations) {
  const auto& dir = this->dir();
  const std::string pubkey = this->subject_.record().pubkey_ed25519_base64;
  this->alias("kr-alias", pubkey, pubkey);
  // Surrounding white space is no part of the material.
  this->alias("kr-alias-nl", pubkey, " " + pubkey + "\n");

  EXPECT_THAT(dir.revocations_for("kr-subject"), IsEmpty());
  dir.put_revocation(records::SignedRevocation{self_revocation("rev-1", this->subject_)});

  const std::vector<Revocation> held = dir.revocations_for_subject(digest_of(this->subject_));
  ASSERT_THAT(revocation_ids(held), ElementsAre("rev-1"));
  for (const char* name : {"kr-subject", "kr-alias", "kr-alias-nl"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(dir.revocations_for(name), held);
  }
  // Another key's material, and names the directory does not hold (compared exactly).
  for (const char* name : {"kr-other", "kr-nobody", "KR-SUBJECT", "kr-subject "}) {
    SCOPED_TRACE(name);
    EXPECT_THAT(dir.revocations_for(name), IsEmpty());
  }
}

TYPED_TEST(KeyRevocationReads, StoredMaterialThatDoesNotDecodeIsABackendFault) {
  struct Case {
    const char* key_id;
    std::string pubkey;
    std::string reason;
  };
  const Case cases[] = {
      {"kr-short", base::base64_encode(std::vector<std::uint8_t>(31, 0x11)),
       "ed25519 pubkey is 31 bytes, not 32"},
      {"kr-long", base::base64_encode(std::vector<std::uint8_t>(33, 0x12)),
       "ed25519 pubkey is 33 bytes, not 32"},
      {"kr-text", "not base64!", "ed25519 pubkey is not base64: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key_id);
    this->alias(c.key_id, pubkey_of(c.key_id), c.pubkey);
    const records::FederationError fault =
        refusal_of([&] { (void)this->dir().revocations_for(c.key_id); });
    EXPECT_EQ(fault.kind_token(), "federation_backend");
    const std::string expected =
        refusal_text<TypeParam>("backend: revocations_for: stored pubkey of " +
                                std::string(c.key_id) + " is malformed: " + c.reason);
    // The decoder's own message follows a reason that ends in a colon.
    if (c.reason.back() == ' ') {
      EXPECT_THAT(fault.what(), StartsWith(expected));
    } else {
      EXPECT_EQ(std::string(fault.what()), expected);
    }
  }
}

// A statement's standing against the revocations held here, folded over what each backend
// answers: every name of the revoked material is suspect once the revocation is in force, and
// stands before it; another key and a key the directory does not hold stand.
TYPED_TEST(KeyRevocationReads, AStatementsStandingFollowsTheRevocationsOfItsMaterial) {
  const auto& dir = this->dir();
  const std::string pubkey = this->subject_.record().pubkey_ed25519_base64;
  this->alias("kr-alias", pubkey, pubkey);
  dir.put_revocation(records::SignedRevocation{self_revocation("rev-1", this->subject_)});
  const base::Instant statement = at("2026-01-01T00:00:00Z");
  struct Case {
    const char* key_id;
    const char* now;
    std::uint8_t standing;  // 0 stands, 2 suspect (the revocation names no bound)
    std::vector<std::string> covered_by;
  };
  const Case cases[] = {
      {"kr-subject", "2026-06-01T00:00:00Z", 2, {"rev-1"}},
      {"kr-alias", "2026-06-01T00:00:00Z", 2, {"rev-1"}},
      {"kr-subject", "2026-04-30T11:59:59Z", 0, {}},  // not yet in force
      {"kr-other", "2026-06-01T00:00:00Z", 0, {}},
      {"kr-nobody", "2026-06-01T00:00:00Z", 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key_id) + " at " + c.now);
    const auto fold =
        federation::standing::resolve_key_statement_standing(dir, c.key_id, statement, at(c.now));
    EXPECT_EQ(fold.standing, c.standing);
    EXPECT_EQ(fold.covered_by, c.covered_by);
    EXPECT_EQ(fold.considered, c.covered_by.size());
  }
  this->alias("kr-text", pubkey_of("kr-text"), "not base64!");
  const records::FederationError fault = refusal_of([&] {
    (void)federation::standing::resolve_key_statement_standing(dir, "kr-text", statement,
                                                              at("2026-06-01T00:00:00Z"));
  });
  EXPECT_EQ(fault.kind_token(), "federation_backend");
  EXPECT_THAT(fault.what(), ::testing::HasSubstr("kr-text"));
}

}  // namespace
}  // namespace fenra::store::test
