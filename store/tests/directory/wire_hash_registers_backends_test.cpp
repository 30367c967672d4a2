// The two registers beside the signed records, on every backend: the known wire hashes peers
// advertised (canonical hashes only, moving only forward in time, aged out by a cutoff and
// measured against a bound) kept apart from the signed wire index of what this node holds, and
// the announced peers, bookmarks that count their refreshes, refuse another key under a recorded
// id and hide while their key id has a key record.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fenra/base/text.hpp"
#include "store/tests/directory_backends_fixture.hpp"

namespace fenra::store::test {
namespace {

using records::AnnouncedPeer;
using records::FederationError;
using records::KnownHashEviction;
using records::KnownWireHash;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

template <typename Store>
class WireHashRegisters : public DirectoryOnBackends<Store> {};

TYPED_TEST_SUITE(WireHashRegisters, AllBackends);

// A canonical hash whose first character is `c` and the rest `fill`.
std::string hash_of(char c, char fill = '0') { return std::string(1, c) + std::string(63, fill); }

std::vector<std::string> hashes_of(const std::vector<KnownWireHash>& page) {
  std::vector<std::string> out;
  for (const KnownWireHash& entry : page) out.push_back(entry.content_hash);
  return out;
}

TYPED_TEST(WireHashRegisters, AKnownHashMovesOnlyForwardAndTakesItsAdvertiserWithIt) {
  const federation::FederationDirectory& dir = this->dir();
  const std::string h = hash_of('a');
  const base::Instant t1 = at("2026-03-01T10:00:00.000001Z");
  const base::Instant t2 = at("2026-03-01T10:00:05Z");
  const base::Instant t3 = at("2026-03-01T11:00:00.5Z");
  dir.insert_known_wire_hash("Key", h, "peer-1", t2);
  struct Step {
    base::Instant when;
    std::optional<std::string> by;
    base::Instant expect_at;
    std::optional<std::string> expect_by;
  };
  const std::vector<Step> steps = {
      {t1, "peer-2", t2, "peer-1"},       // older: nothing changes
      {t2, "peer-3", t2, "peer-1"},       // equal: nothing changes
      {t3, std::nullopt, t3, std::nullopt},  // later: both replaced, the advertiser by none
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(base::format_rfc3339(step.when));
    dir.insert_known_wire_hash("Key", h,
                               step.by ? std::optional<std::string_view>(*step.by) : std::nullopt,
                               step.when);
    EXPECT_THAT(dir.list_known_wire_hashes_since("Key", std::nullopt, 10),
                ElementsAre(KnownWireHash{"Key", h, step.expect_at, step.expect_by}));
  }
  // The same hash under another kind is another entry.
  dir.insert_known_wire_hash("Attestation", h, std::nullopt, t1);
  EXPECT_TRUE(dir.known_wire_hash_contains("Attestation", h));
  EXPECT_THAT(hashes_of(dir.list_known_wire_hashes_since("Key", std::nullopt, 10)), ElementsAre(h));
}

TYPED_TEST(WireHashRegisters, OnlyCanonicalHashesAreKnownAndNoneIsNormalised) {
  const federation::FederationDirectory& dir = this->dir();
  const std::string upper = "A" + std::string(63, 'b');
  const std::vector<std::string> refused = {upper, std::string(63, 'a'), std::string(65, 'a'),
                                            std::string(63, 'a') + "g", "", std::string(63, 'a') + "\n"};
  for (const std::string& hash : refused) {
    SCOPED_TRACE(hash);
    const FederationError error = refusal_of(
        [&] { dir.insert_known_wire_hash("Key", hash, std::nullopt, at("2026-03-01T10:00:00Z")); });
    EXPECT_EQ(error.kind_token(), "federation_invalid_argument");
    EXPECT_EQ(std::string(error.what()),
              "invalid argument: insert_known_wire_hash: " +
                  base::quoted_debug(hash, base::DebugEscapes::kUnicodeControls) +
                  " is not a canonical content hash (lowercase 64-hex sha256). Uppercase and "
                  "short values are refused rather than normalised: an empty hash stores but can "
                  "never be paged (`content_hash > ''` skips it), and a case variant becomes a "
                  "SECOND entry for one digest with its own ageing clock");
  }
  EXPECT_EQ(std::string(refusal_of([&] {
              dir.insert_known_wire_hash("Key", "\x01", std::nullopt, at("2026-03-01T10:00:00Z"));
            }).what())
                .find("insert_known_wire_hash: \"\\u{1}\" is not"),
            std::string("invalid argument: ").size());
  EXPECT_THAT(dir.list_known_wire_hashes_since("Key", std::nullopt, 100), IsEmpty());
  EXPECT_EQ(dir.evict_known_wire_hashes(at("2000-01-01T00:00:00Z"), 0),
            (KnownHashEviction{0, 0, 0}));

  // The lower-case form stores; its upper-case form is simply not found.
  const std::string lower = "a" + std::string(63, 'b');
  dir.insert_known_wire_hash("Key", lower, std::nullopt, at("2026-03-01T10:00:00Z"));
  EXPECT_TRUE(dir.known_wire_hash_contains("Key", lower));
  EXPECT_FALSE(dir.known_wire_hash_contains("Key", upper));
  EXPECT_FALSE(dir.known_wire_hash_contains("Family", lower));
}

TYPED_TEST(WireHashRegisters, KnownHashesPageByHashAndNeverCountAsHeld) {
  const federation::FederationDirectory& dir = this->dir();
  // Inserted out of order.
  for (char c : {'c', '0', 'f', '9', 'a'}) {
    dir.insert_known_wire_hash("Key", hash_of(c), std::nullopt, at("2026-03-01T10:00:00Z"));
  }
  EXPECT_THAT(hashes_of(dir.list_known_wire_hashes_since("Key", std::nullopt, 2)),
              ElementsAre(hash_of('0'), hash_of('9')));
  EXPECT_THAT(hashes_of(dir.list_known_wire_hashes_since("Key", hash_of('9'), 2)),
              ElementsAre(hash_of('a'), hash_of('c')));
  EXPECT_THAT(hashes_of(dir.list_known_wire_hashes_since("Key", hash_of('c'), 2)),
              ElementsAre(hash_of('f')));
  EXPECT_THAT(dir.list_known_wire_hashes_since("Key", hash_of('f'), 2), IsEmpty());
  EXPECT_THAT(dir.list_known_wire_hashes_since("Key", std::nullopt, 0), IsEmpty());
  EXPECT_THAT(dir.list_known_wire_hashes_since("Attestation", std::nullopt, 10), IsEmpty());

  // What this node holds is the signed wire index alone: two stored key records, none of the
  // five hashes merely heard of.
  EXPECT_THAT(dir.list_wire_hashes_since("Key", std::nullopt, 100), IsEmpty());
  put(dir, admissible("held-1"));
  put(dir, admissible("held-2"));
  const std::vector<std::string> held = dir.list_wire_hashes_since("Key", std::nullopt, 100);
  ASSERT_EQ(held.size(), 2u);
  EXPECT_LT(held[0], held[1]);
  for (const std::string& hash : held) {
    EXPECT_FALSE(dir.known_wire_hash_contains("Key", hash));
  }
  EXPECT_THAT(dir.list_wire_hashes_since("Key", held[0], 100), ElementsAre(held[1]));
  EXPECT_THAT(dir.list_wire_hashes_since("Key", std::nullopt, 1), ElementsAre(held[0]));
  EXPECT_THAT(dir.list_wire_hashes_since("Key", held[1], 100), IsEmpty());
  EXPECT_EQ(dir.list_known_wire_hashes_since("Key", std::nullopt, 100).size(), 5u);
}

TYPED_TEST(WireHashRegisters, EvictionAgesOutByCutoffAndOnlyMeasuresTheBound) {
  const federation::FederationDirectory& dir = this->dir();
  const base::Instant cutoff = at("2026-03-01T10:00:00.000500Z");
  // Four stale (one a microsecond before the cutoff), one exactly at it, five after.
  const std::vector<std::string> stale = {"2026-02-01T00:00:00Z", "2026-03-01T09:59:59.9Z",
                                          "2026-03-01T10:00:00Z", "2026-03-01T10:00:00.000499Z"};
  int n = 0;
  for (const std::string& when : stale) {
    dir.insert_known_wire_hash("Key", hash_of('0', "123456789"[n++]), std::nullopt, at(when));
  }
  dir.insert_known_wire_hash("Key", hash_of('1'), "peer-at-cutoff", cutoff);
  for (char c : {'2', '3', '4', '5', '6'}) {
    dir.insert_known_wire_hash("Attestation", hash_of(c), std::nullopt,
                               at("2026-03-02T00:00:00Z"));
  }
  struct Case {
    std::uint64_t bound;
    KnownHashEviction expect;
  };
  // The first eviction removes the four; the later ones find nothing more to age out.
  const std::vector<Case> cases = {{4, {4, 6, 2}}, {0, {0, 6, 6}}, {6, {0, 6, 0}}, {12, {0, 6, 0}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bound);
    EXPECT_EQ(dir.evict_known_wire_hashes(cutoff, c.bound), c.expect);
  }
  // The entry advertised exactly at the cutoff stays, its advertiser with it.
  EXPECT_THAT(dir.list_known_wire_hashes_since("Key", std::nullopt, 10),
              ElementsAre(KnownWireHash{"Key", hash_of('1'), cutoff, "peer-at-cutoff"}));
  EXPECT_EQ(dir.list_known_wire_hashes_since("Attestation", std::nullopt, 10).size(), 5u);
  EXPECT_EQ(dir.evict_known_wire_hashes(at("2026-03-03T00:00:00Z"), 1),
            (KnownHashEviction{6, 0, 0}));
}

TYPED_TEST(WireHashRegisters, AnAnnouncedPeerRefreshesCountsAndKeepsItsFirstKey) {
  const federation::FederationDirectory& dir = this->dir();
  const base::Instant first = at("2026-04-01T08:00:00.25Z");
  const base::Instant later = at("2026-04-01T09:00:00Z");
  const base::Instant earlier = at("2026-03-31T00:00:00Z");
  dir.record_announced_peer("bm-1", "ed-1", "pq-1", "agent", first);
  EXPECT_THAT(dir.list_announced_peers(),
              ElementsAre(AnnouncedPeer{"bm-1", "ed-1", "pq-1", "agent", first, first, 1}));
  // A refresh without the post-quantum half or a claim keeps the recorded ones.
  dir.record_announced_peer("bm-1", "ed-1", std::nullopt, std::nullopt, later);
  EXPECT_THAT(dir.list_announced_peers(),
              ElementsAre(AnnouncedPeer{"bm-1", "ed-1", "pq-1", "agent", first, later, 2}));
  // An older announce still sets last_seen_at; given ones replace.
  dir.record_announced_peer("bm-1", "ed-1", "pq-2", "user", earlier);
  EXPECT_THAT(dir.list_announced_peers(),
              ElementsAre(AnnouncedPeer{"bm-1", "ed-1", "pq-2", "user", first, earlier, 3}));

  struct Refusal {
    const char* key_id;
    const char* pubkey;
    const char* kind;
    std::string text;
  };
  const std::vector<Refusal> refusals = {
      {"bm-1", "ed-other", "federation_conflict",
       "conflicts with existing row: announced peer bm-1: pubkey differs from the recorded "
       "announce (identity conflict, not a refresh)"},
      {"", "ed-1", "federation_invalid_argument",
       "invalid argument: record_announced_peer: key_id and pubkey_ed25519_base64 must be "
       "non-empty"},
      {"bm-2", "", "federation_invalid_argument",
       "invalid argument: record_announced_peer: key_id and pubkey_ed25519_base64 must be "
       "non-empty"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.key_id);
    const FederationError error =
        refusal_of([&] { dir.record_announced_peer(r.key_id, r.pubkey, "pq-x", "x", later); });
    EXPECT_EQ(error.kind_token(), r.kind);
    EXPECT_EQ(std::string(error.what()), r.text);
  }
  // Nothing the refusals offered was stored.
  EXPECT_THAT(dir.list_announced_peers(),
              ElementsAre(AnnouncedPeer{"bm-1", "ed-1", "pq-2", "user", first, earlier, 3}));
}

TYPED_TEST(WireHashRegisters, BookmarksListNewestFirstAndHideOnceTheirKeyIsRecorded) {
  const federation::FederationDirectory& dir = this->dir();
  dir.record_announced_peer("old", "ed-old", std::nullopt, std::nullopt,
                            at("2026-04-01T00:00:00Z"));
  dir.record_announced_peer("new", "ed-new", std::nullopt, "agent", at("2026-04-03T00:00:00Z"));
  dir.record_announced_peer("rooted", "ed-r", std::nullopt, std::nullopt,
                            at("2026-04-02T00:00:00Z"));
  auto ids = [&] {
    std::vector<std::string> out;
    for (const AnnouncedPeer& peer : dir.list_announced_peers()) out.push_back(peer.key_id);
    return out;
  };
  EXPECT_THAT(ids(), ElementsAre("new", "rooted", "old"));
  // A key record of the same id hides the bookmark; the bookmark stays stored and still
  // refreshes.
  put(dir, admissible("rooted"));
  EXPECT_THAT(ids(), ElementsAre("new", "old"));
  dir.record_announced_peer("rooted", "ed-r", std::nullopt, std::nullopt,
                            at("2026-04-09T00:00:00Z"));
  EXPECT_THAT(ids(), ElementsAre("new", "old"));
  EXPECT_EQ(refusal_of([&] {
              dir.record_announced_peer("rooted", "ed-else", std::nullopt, std::nullopt,
                                        at("2026-04-09T00:00:00Z"));
            }).kind_token(),
            "federation_conflict");
}

}  // namespace
}  // namespace fenra::store::test
