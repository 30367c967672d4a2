// Statement standing of a key against the revocations held here: the fold's boundaries (bound
// instant, effective instant, bounded against unbounded), and the directory walk's answers for
// an absent key, a proxy that lacks the reads and a malformed stored key.

#include "fenra/federation/standing/key_statement_standing.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fenra/testing/null_accessors_directory.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/key_record.hpp"

namespace fenra::federation::standing {
namespace {

using records::FederationError;
using records::Revocation;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

base::Instant at(std::string_view text) { return base::parse_rfc3339(text); }
// Goes through 64-bit nanoseconds, which reach to the year 2262, far beyond the dates used here.
// It lets a case step a single nanosecond past a boundary.
base::Instant plus_nanos(base::Instant t, std::int64_t ns) {
  return base::Instant::from_unix_nanos(static_cast<std::int64_t>(t.unix_nanos()) + ns);
}

const std::string kKeyB64 = base::base64_encode(std::vector<std::uint8_t>(32, 7));
// The subject is the hash of the 32 raw key bytes, not of their base64 text. It must be made from
// the same bytes as kKeyB64, or the directory walk would find no revocations for the key.
const std::string kSubject = base::hex_encode(crypto::sha256(std::vector<std::uint8_t>(32, 7)));
const base::Instant kNow = at("2026-06-01T00:00:00Z");
// The three default instants are ordered: the bound in March, the revocation taking effect in
// April, the present in June. A revocation built with defaults is therefore in force at kNow.
const base::Instant kBound = at("2026-03-01T12:00:00Z");

// Passing nullopt as the bound makes the revocation unbounded, so it covers statements of any age.
// With a bound, it covers those made after that instant.
Revocation revocation(std::string id, std::optional<base::Instant> bound,
                      base::Instant effective = at("2026-04-01T00:00:00Z"),
                      std::string subject = kSubject) {
  Revocation r;
  r.revocation_id = std::move(id);
  r.revoked_key_sha256_ed25519_raw = std::move(subject);
  r.effective_at = effective;
  r.revoked_after = bound;
  return r;
}

TEST(KeyStatementFold, StandingsAtTheirBoundaries) {
  struct Case {
    const char* name;
    std::vector<Revocation> held;
    base::Instant statement_at;
    base::Instant now;
    // 0 means the statement stands, 1 that every revocation covering it is bounded, and 2 that at
    // least one unbounded revocation covers it.
    std::uint8_t standing;
    std::vector<std::string> covered_by;
    // Counts the revocations of this key that are in force, whether or not they cover the
    // statement. That is how a statement exactly at the bound can have a count of 1 and an empty
    // covered_by.
    std::uint64_t considered;
  };
  // The two boundaries differ. A statement at 12:00:00 with its bound at 12:00:00 stands, and one
  // nanosecond later it has standing 1. A revocation effective exactly at the present is already
  // in force, while one effective a second later is not even considered. When covers are mixed the
  // unbounded one decides, so zz and aa together give 2. The ids come out sorted with repeats
  // kept, so d twice is listed twice.
  const Case cases[] = {
      {"nothing held", {}, kBound, kNow, 0, {}, 0},
      {"statement exactly at the bound stands", {revocation("r1", kBound)}, kBound, kNow, 0, {}, 1},
      {"one nanosecond after the bound",
       {revocation("r1", kBound)},
       plus_nanos(kBound, 1),
       kNow,
       1,
       {"r1"},
       1},
      {"unbounded covers an old statement",
       {revocation("r1", std::nullopt)},
       at("2001-01-01T00:00:00Z"),
       kNow,
       2,
       {"r1"},
       1},
      {"not yet in force",
       {revocation("r1", std::nullopt, plus_nanos(kNow, 1'000'000'000))},
       kBound,
       kNow,
       0,
       {},
       0},
      {"in force once now passes it",
       {revocation("r1", std::nullopt, plus_nanos(kNow, 1'000'000'000))},
       kBound,
       plus_nanos(kNow, 2'000'000'000),
       2,
       {"r1"},
       1},
      {"effective exactly now is in force",
       {revocation("r1", std::nullopt, kNow)},
       kBound,
       kNow,
       2,
       {"r1"},
       1},
      {"bounded and unbounded, ids sorted",
       {revocation("zz", kBound), revocation("aa", std::nullopt)},
       at("2026-05-01T00:00:00Z"),
       kNow,
       2,
       {"aa", "zz"},
       2},
      {"every cover bounded",
       {revocation("b", kBound), revocation("a", kBound)},
       at("2026-05-01T00:00:00Z"),
       kNow,
       1,
       {"a", "b"},
       2},
      {"duplicate ids kept",
       {revocation("d", kBound), revocation("d", kBound)},
       at("2026-05-01T00:00:00Z"),
       kNow,
       1,
       {"d", "d"},
       2},
      {"another key's revocation ignored",
       {revocation("r1", std::nullopt, kBound, std::string(64, 'a'))},
       kBound,
       kNow,
       0,
       {},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The subject is passed in ready-made, so these cases test the fold without a key lookup. The
    // fold itself drops revocations of other subjects.
    const KeyStatementFold fold =
        fold_key_statement_standing("k1", kSubject, c.held, c.statement_at, c.now);
    EXPECT_EQ(fold.author_key_id, "k1");
    EXPECT_EQ(fold.claimed_at, c.statement_at);
    EXPECT_EQ(fold.standing, c.standing);
    EXPECT_EQ(fold.covered_by, c.covered_by);
    EXPECT_EQ(fold.considered, c.considered);
  }
}

TEST(KeyStatementFold, JsonCarriesTheWords) {
  // The revocations go in as r2, r1 and are written as r1, r2. The statement is one nanosecond
  // past the second, to show that the JSON text keeps all nine digits.
  const KeyStatementFold fold = fold_key_statement_standing(
      "k1", kSubject, {revocation("r2", kBound), revocation("r1", kBound)},
      at("2026-05-01T00:00:00.000000001Z"), kNow);
  EXPECT_EQ(key_statement_fold_json(fold),
            R"({"key_id":"k1","statement_at":"2026-05-01T00:00:00.000000001Z",)"
            R"("standing":"suspect_after_bound","covered_by":["r1","r2"],"considered":2})");
  // Nothing covers: no covered_by member at all, the in-force revocation still considered.
  const KeyStatementFold stands = fold_key_statement_standing(
      "k1", kSubject, {revocation("r1", kBound)}, kBound, kNow);
  EXPECT_EQ(key_statement_fold_json(stands),
            R"({"key_id":"k1","statement_at":")" + base::format_rfc3339(kBound) +
                R"(","standing":"stands","considered":1})");
}

// Keys and revocations in maps; either read can be made to fail with a given error.
class RevocationDirectory final : public fenra::testing::NullAccessorsDirectory {
 public:
  RevocationDirectory() : NullAccessorsDirectory(5) {}
  std::map<std::string, records::KeyRecord, std::less<>> keys;
  std::vector<Revocation> revocations;
  // When set, the error is thrown on each lookup, before the map is consulted, so a stored key
  // does not prevent it.
  std::optional<FederationError> lookup_failure;
  std::optional<FederationError> revocations_failure;
  // Mutable because the const read records the subjects it was asked for.
  mutable std::vector<std::string> subjects_asked;

  std::optional<records::KeyRecord> lookup_public_key(std::string_view key_id) const override {
    if (lookup_failure) throw *lookup_failure;
    const auto found = keys.find(key_id);
    if (found == keys.end()) return std::nullopt;
    return found->second;
  }
  std::vector<Revocation> revocations_for_subject(std::string_view subject) const override {
    // Recorded ahead of the failure check, so the subject is known even when the read then throws.
    subjects_asked.emplace_back(subject);
    if (revocations_failure) throw *revocations_failure;
    std::vector<Revocation> out;
    for (const Revocation& r : revocations) {
      if (r.revoked_key_sha256_ed25519_raw == subject) out.push_back(r);
    }
    return out;
  }

  void add_key(const std::string& id, const std::string& pubkey_b64) {
    records::KeyRecord record;
    record.key_id = id;
    record.pubkey_ed25519_base64 = pubkey_b64;
    // Adding an id again replaces its earlier record.
    keys[id] = record;
  }
};

// Turns the outcome of a call into text, so that refusals can be compared in a table. A call that
// returns gives no error, which matches none of the expected texts. An exception of another type
// is not caught and fails the test.
std::string failure(const std::function<void()>& call) {
  try {
    call();
  } catch (const FederationError& error) {
    return std::string(error.kind_token()) + " | " + error.what();
  }
  return "no error";
}

TEST(ResolveKeyStatementStanding, ReadsTheKeyThenItsMaterialsRevocations) {
  RevocationDirectory dir;
  dir.add_key("k1", kKeyB64);
  // r2 belongs to another key and is unbounded, so it would raise the count to 2 if the walk did
  // not ask by subject.
  dir.revocations = {revocation("r1", std::nullopt),
                     revocation("r2", std::nullopt, kBound, std::string(64, 'b'))};
  const KeyStatementFold fold = resolve_key_statement_standing(dir, "k1", kBound, kNow);
  // Exactly one listing was made, and for the hash of the decoded key material rather than for the
  // key id.
  EXPECT_THAT(dir.subjects_asked, ElementsAre(kSubject));
  EXPECT_EQ(fold.standing, 2);
  EXPECT_THAT(fold.covered_by, ElementsAre("r1"));
  EXPECT_EQ(fold.considered, 1u);
}

TEST(ResolveKeyStatementStanding, AbsentKeyOrMissingReadsStand) {
  // Unsupported marks a directory that does not offer a read at all. It is kept apart from a
  // backend failure, which the next test shows being passed on to the caller.
  const FederationError unsupported(records::federation_error::Unsupported{"x"});
  struct Case {
    const char* name;
    bool key_held;
    std::optional<FederationError> lookup_failure;
    std::optional<FederationError> revocations_failure;
  };
  const Case cases[] = {
      {"no record", false, std::nullopt, std::nullopt},
      {"proxy lacks the key lookup", true, unsupported, std::nullopt},
      {"proxy lacks the revocation listing", true, std::nullopt, unsupported},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RevocationDirectory dir;
    if (c.key_held) dir.add_key("k1", kKeyB64);
    // This revocation is unbounded and in force, so reading it would give standing 2. A standing
    // of 0 with nothing considered shows that each case ended before it was weighed.
    dir.revocations = {revocation("r1", std::nullopt)};
    dir.lookup_failure = c.lookup_failure;
    dir.revocations_failure = c.revocations_failure;
    const KeyStatementFold fold = resolve_key_statement_standing(dir, "k1", kBound, kNow);
    EXPECT_EQ(fold.standing, 0);
    EXPECT_THAT(fold.covered_by, IsEmpty());
    EXPECT_EQ(fold.considered, 0u);
  }
}

TEST(ResolveKeyStatementStanding, RefusalsNameTheirCause) {
  struct Case {
    const char* name;
    std::string pubkey;
    std::optional<FederationError> lookup_failure;
    std::optional<FederationError> revocations_failure;
    std::string text;
  };
  // A key of 31 bytes decodes well but has the wrong length, so it is reported as malformed, with
  // its id and size. The other two rows show that a backend error from either read reaches the
  // caller with its text unchanged. In none of them is the statement reported as standing.
  const Case cases[] = {
      {"31-byte stored key", base::base64_encode(std::vector<std::uint8_t>(31, 1)), std::nullopt,
       std::nullopt,
       "federation_backend | backend: stored pubkey of \"k1\" is malformed: ed25519 pubkey is 31 "
       "bytes, not 32"},
      {"lookup fails", kKeyB64, FederationError::backend("down"), std::nullopt,
       "federation_backend | backend: down"},
      {"listing fails", kKeyB64, std::nullopt, FederationError::backend("gone"),
       "federation_backend | backend: gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RevocationDirectory dir;
    dir.add_key("k1", c.pubkey);
    dir.lookup_failure = c.lookup_failure;
    dir.revocations_failure = c.revocations_failure;
    EXPECT_EQ(failure([&] { resolve_key_statement_standing(dir, "k1", kBound, kNow); }), c.text);
  }
  RevocationDirectory dir;
  // This text fails one step earlier, in the base64 decoding. The message ends with the decoder's
  // own words, so just the part before them is fixed.
  dir.add_key("k1", "not base64!");
  EXPECT_THAT(failure([&] { resolve_key_statement_standing(dir, "k1", kBound, kNow); }),
              ::testing::StartsWith("federation_backend | backend: stored pubkey of \"k1\" is "
                                    "malformed: ed25519 pubkey is not base64: "));
}

}  // namespace
}  // namespace fenra::federation::standing
