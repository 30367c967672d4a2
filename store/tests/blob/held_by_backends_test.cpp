// The two directions of the holds_bytes claim index on SQLite and PostgreSQL alike. The blobs one
// attester claims to hold: its fresh claims that it has not withdrawn or recanted itself, each
// naming its blob by the first entry of "evidence_refs", listed once each in the order first met,
// whether or not the bytes are here. The holders of one blob: every live claim citing it when the
// bytes are here (list_local_holders only then), only the fresh ones when they are not.

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/federation/blob/holds_bytes.hpp"
#include "fenra/store/common/blob/holds_claims.hpp"
#include "fenra/store/postgres/blob/local_holders.hpp"
#include "fenra/store/postgres/blob/postgres_blob_storage.hpp"
#include "fenra/store/sqlite/blob/local_holders.hpp"
#include "fenra/store/sqlite/blob/sqlite_blob_storage.hpp"
#include "store/tests/directory_backends_fixture.hpp"
#include "store/tests/laid_attestation_rows.hpp"

namespace fenra::store::test {
namespace {

using federation::BlobHash;

BlobHash digest_of(std::uint8_t fill, std::uint8_t last) {
  BlobHash d;
  d.fill(fill);
  d[31] = last;
  return d;
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::unique_ptr<federation::BlobStorage> blobs_over(SqliteStore& store) {
  return std::make_unique<sqlite::SqliteBlobStorage>(store.backend);
}
std::unique_ptr<federation::BlobStorage> blobs_over(PostgresStore& store) {
  return std::make_unique<postgres::PostgresBlobStorage>(store.backend);
}
std::vector<std::string> local_holders_of(SqliteStore& store, const BlobHash& blob) {
  return sqlite::list_local_holders(sqlite::SqliteBlobStorage(store.backend), blob);
}
std::vector<std::string> local_holders_of(PostgresStore& store, const BlobHash& blob) {
  return postgres::list_local_holders(*store.backend, blob);
}

template <typename Store>
class HeldBy : public DirectoryOnBackends<Store> {
 protected:
  void SetUp() override {
    DirectoryOnBackends<Store>::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    for (const char* key : {"h-a", "h-b"}) put(this->dir(), admissible(key));
    blobs_ = blobs_over(this->store_);
  }
  void TearDown() override {
    blobs_.reset();
    DirectoryOnBackends<Store>::TearDown();
  }
  // A row by `attester`, asserted `age_seconds` before now. Rows are laid oldest first, so the
  // serve order and the insertion order agree.
  void lay_row(std::string id, std::string attester, std::string type, const std::string& envelope,
               std::int64_t age_seconds) {
    Attestation a;
    a.attestation_id = std::move(id);
    a.attesting_key_id = attester;
    a.attested_key_id = attester;
    a.attestation_type = std::move(type);
    a.asserted_at = base::Instant::now();
    a.asserted_at.seconds -= age_seconds;
    a.attestation_envelope = base::json::parse(envelope);
    a.original_content_hash = "ab01";
    a.scrub_signature_classical = "sig";
    a.scrub_key_id = attester;
    a.scrub_timestamp = a.asserted_at;
    a.persist_row_hash = "hash-" + a.attestation_id;
    a.cohort_scope = "federation";
    a.tier = "federation";
    lay(this->store_, a);
  }
  void claim(std::string id, std::string attester, const BlobHash& blob, const std::string& refs,
             std::int64_t age_seconds = 600) {
    lay_row(std::move(id), std::move(attester), federation::blob::holds_bytes_tag(blob),
            R"({"kind":"holds_bytes","evidence_refs":)" + refs + "}", age_seconds);
  }
  static std::string refs(const BlobHash& blob) { return "[\"" + base::hex_encode(blob) + "\"]"; }

  std::unique_ptr<federation::BlobStorage> blobs_;
};

using RelationalStores = ::testing::Types<SqliteStore, PostgresStore>;
TYPED_TEST_SUITE(HeldBy, RelationalStores);

TYPED_TEST(HeldBy, FreshLiveClaimsNameTheirFirstEvidenceOnceEach) {
  const BlobHash b1 = digest_of(0x11, 1), b2 = digest_of(0x22, 2), b3 = digest_of(0x33, 3);
  const BlobHash stale = digest_of(0x44, 4), withdrawn = digest_of(0x55, 5);
  const BlobHash recanted = digest_of(0x66, 6), second_only = digest_of(0x77, 7);
  const std::int64_t day = 86400;
  // Oldest first. Just past the window: not listed; just inside it: listed.
  this->claim("s-1", "h-a", stale, TestFixture::refs(stale), day + 60);
  this->claim("a-1", "h-a", b1, TestFixture::refs(b1), day - 60);
  // Upper-case hex in the envelope is the same blob.
  this->claim("a-2", "h-a", b2, "[\"" + upper(base::hex_encode(b2)) + "\"]", 3000);
  this->claim("a-3", "h-a", b1, TestFixture::refs(b1), 2000);  // the same blob again
  this->claim("w-1", "h-a", withdrawn, TestFixture::refs(withdrawn), 1900);
  this->claim("r-1", "h-a", recanted, TestFixture::refs(recanted), 1800);
  // The blob named second is not looked at; nor are a short digest or a non-string entry.
  this->claim("n-1", "h-a", second_only,
              "[\"" + base::hex_encode(b3) + "00\", \"" + base::hex_encode(second_only) + "\"]",
              1700);
  this->claim("n-2", "h-a", second_only, "[7, \"" + base::hex_encode(second_only) + "\"]", 1600);
  this->claim("n-3", "h-a", second_only, "[\"" + base::hex_encode(second_only).substr(1) + "g\"]",
              1500);
  // Not a claim of this form: the bare type, a type that only LIKE's wildcard matches.
  this->lay_row("t-1", "h-a", "holds_bytes", R"({"evidence_refs":)" + TestFixture::refs(b3) + "}",
                1400);
  this->lay_row("t-2", "h-a", "holdsXbytes:sha256:" + base::hex_encode(b3).substr(0, 8),
                R"({"evidence_refs":)" + TestFixture::refs(b3) + "}", 1300);
  // Another attester's claim, and its retraction of h-a's claim b2: neither counts for h-a.
  this->claim("b-1", "h-b", b3, TestFixture::refs(b3), 1200);
  this->lay_row("b-w", "h-b", "withdraws", R"({"references_attestation_id":"a-2"})", 1100);
  // h-a's own retractions.
  this->lay_row("a-w", "h-a", "withdraws", R"({"references_attestation_id":"w-1"})", 1000);
  this->lay_row("a-r", "h-a", "recants", R"({"references_attestation_id":"r-1"})", 900);

  EXPECT_EQ(this->blobs_->list_held_by("h-a"), (std::vector<BlobHash>{b1, b2}));
  EXPECT_EQ(this->blobs_->list_held_by("h-b"), std::vector<BlobHash>{b3});
  EXPECT_TRUE(this->blobs_->list_held_by("nobody").empty());
}

// A claim is fresh while asserted_at plus 24 hours lies after the instant asked about: at exactly
// 24 hours it is stale.
TEST(HoldsClaimFreshness, EndsExactlyTwentyFourHoursAfterTheAssertion) {
  const base::Instant now{1'780'000'000, 500};
  const struct {
    std::int64_t age_seconds;
    std::int64_t extra_nanos;  // added to the assertion instant
    bool fresh;
  } cases[] = {
      {86400, 0, false}, {86400, 1, true}, {86399, 0, true},       {86401, 0, false},
      {0, 0, true},      {-60, 0, true},   {30 * 86400, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.age_seconds) + " s, +" + std::to_string(c.extra_nanos) + " ns");
    const base::Instant asserted_at = base::Instant::from_unix_nanos(static_cast<std::int64_t>(
        now.unix_nanos() - static_cast<__int128>(c.age_seconds) * 1'000'000'000 + c.extra_nanos));
    EXPECT_EQ(store::blob::claim_fresh_at(asserted_at, now), c.fresh);
  }
}

// The holders of one blob by the age of their claims and whether the bytes are here:
// list_holders keeps every age when they are and only fresh claims when they are not;
// list_local_holders never reads age and answers nothing without the bytes.
TYPED_TEST(HeldBy, HoldersOfABlobByClaimAgeAndWhetherItsBytesAreHere) {
  const std::int64_t day = 86400;
  struct Claim {
    std::string attester;
    std::int64_t age_seconds;
  };
  struct Case {
    std::string name;
    std::vector<Claim> claims;  // laid oldest first
    bool held;
    std::vector<std::string> holders;
    std::vector<std::string> local_holders;
  };
  const std::vector<Case> cases = {
      {"fresh, bytes elsewhere", {{"h-a", 600}}, false, {"h-a"}, {}},
      {"just inside the window, bytes elsewhere", {{"h-a", day - 60}}, false, {"h-a"}, {}},
      {"just past the window, bytes elsewhere", {{"h-a", day + 60}}, false, {}, {}},
      {"just past the window, bytes here", {{"h-a", day + 60}}, true, {"h-a"}, {"h-a"}},
      {"a month old, bytes here", {{"h-a", 30 * day}}, true, {"h-a"}, {"h-a"}},
      {"a stale and a fresh holder, bytes elsewhere",
       {{"h-a", 2 * day}, {"h-b", 60}},
       false,
       {"h-b"},
       {}},
      {"a stale and a fresh holder, bytes here",
       {{"h-a", 2 * day}, {"h-b", 60}},
       true,
       {"h-a", "h-b"},
       {"h-a", "h-b"}},
      // One holder with a stale and a fresh claim is still a holder, once.
      {"one holder, a stale and a fresh claim, bytes elsewhere",
       {{"h-a", 2 * day}, {"h-a", 60}},
       false,
       {"h-a"},
       {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A blob of its own per case, so that no case sees another's claims.
    const std::string text = "holder bytes " + std::to_string(n);
    const federation::BlobBytes bytes(text.begin(), text.end());
    const BlobHash blob = crypto::sha256(bytes);
    if (c.held) {
      this->blobs_->store_blob_local(blob, federation::blob_body::Inline{bytes}, std::nullopt,
                                     "federation", federation::CryptoTier::Plaintext, std::nullopt);
    }
    for (const Claim& claim : c.claims) {
      this->claim("c-" + std::to_string(n++), claim.attester, blob, TestFixture::refs(blob),
                  claim.age_seconds);
    }
    EXPECT_EQ(this->blobs_->list_holders(blob), c.holders);
    EXPECT_EQ(local_holders_of(this->store_, blob), c.local_holders);
  }
}

}  // namespace
}  // namespace fenra::store::test
