// The configuration plane: key validity, the live-row choice, the snapshot cache, the value and
// row JSON forms, and writes and reads over every store kind with the node's own signer.

#include "node/config_plane/config_plane.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/tests/auth_backends.hpp"
#include "fenra/testing/eventually.hpp"
#include "base/tests/refusal_of.hpp"
#include "engine/tests/test_signers.hpp"
#include "fenra/testing/null_accessors_directory.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/engine/emit.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/engine/self_registration.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/keyring/p256_software_signer.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/scores.hpp"
#include "fenra/server/error.hpp"

namespace fenra::server::node::config_plane {
namespace {

using base::test::refusal_of;

// A key is accepted when it starts with a lower-case ASCII letter or digit and goes on with those,
// `_`, `.` or `-`. A leading `_`, `.` or `-` is refused though the same characters are fine
// further in.
TEST(ConfigKey, OnlyOneLowerCaseLeafSegmentIsAKey) {
  struct Case {
    std::string key;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"net.listen_addr", true},
      {"auth.admin_key_ids", true},
      {"9lives", true},
      {"a-b_c.d", true},
      {"Net.listen", false},
      {"_hidden", false},
      {".dot", false},
      {"-dash", false},
      {"a:b", false},
      {"", false},
      {"a b", false},
      {"caf\xc3\xa9", false},
  };
  for (const Case& c : cases) {
    const std::string refusal = refusal_of([&] { validate_config_key(c.key); });
    EXPECT_EQ(refusal.empty(), c.valid) << c.key;
  }
  EXPECT_EQ(refusal_of([] { validate_config_key("a:b"); }),
            "config key \"a:b\" cannot name a leaf: a key is one `vocab` segment of "
            "`config:{key}:v1` (VR 3.1.7 R3 \u2014 lowercase ASCII letters, digits, `_`, `.`, `-`, "
            "starting with a letter or digit; no `:`), because persist v42 keys the config live "
            "set by the leaf (FenraPersist#814 part 3)");
}

// Fills the fields the live choice compares, which are key, version and signing time; the id just
// tells the test which row won.
ConfigRow row(std::string id, std::string key, std::uint64_t version, std::string signed_at) {
  ConfigRow out;
  out.attestation_id = std::move(id);
  out.entry.key = std::move(key);
  out.entry.version = version;
  out.asserted_at = base::parse_rfc3339(signed_at);
  return out;
}

TEST(LiveConfigRow, HighestVersionThenLatestSigningThenLaterScan) {
  struct Case {
    const char* name;
    std::vector<ConfigRow> rows;
    const char* live;  // attestation id, or empty for none
  };
  // In the first two cases version 3 signed at 09:00 beats version 2 signed at 10:00 in either
  // scan order, so time counts just between equal versions. Keys match whole and by case: "k.x"
  // and "K" at version 9 do not displace "k" at version 1.
  const std::vector<Case> cases = {
      {"version beats an earlier signature",
       {row("v3", "k", 3, "2026-01-01T09:00:00Z"), row("v2", "k", 2, "2026-01-01T10:00:00Z")},
       "v3"},
      {"version beats a later signature in any scan position",
       {row("v2", "k", 2, "2026-01-01T10:00:00Z"), row("v3", "k", 3, "2026-01-01T09:00:00Z")},
       "v3"},
      {"same version: later signature, down to the nanosecond",
       {row("late", "k", 3, "2026-01-01T09:00:00.000000002Z"),
        row("early", "k", 3, "2026-01-01T09:00:00.000000001Z")},
       "late"},
      {"full tie: the row scanned later",
       {row("first", "k", 3, "2026-01-01T09:00:00Z"),
        row("second", "k", 3, "2026-01-01T09:00:00Z")},
       "second"},
      {"other keys never compete, prefixes included",
       {row("mine", "k", 1, "2026-01-01T09:00:00Z"),
        row("longer", "k.x", 9, "2026-01-01T11:00:00Z"),
        row("shorter", "K", 9, "2026-01-01T11:00:00Z")},
       "mine"},
      {"no row names the key", {row("other", "j", 1, "2026-01-01T09:00:00Z")}, ""},
  };
  for (const Case& c : cases) {
    const ConfigRow* live = live_config_row(c.rows, "k");
    EXPECT_EQ(live ? live->attestation_id : std::string(), c.live) << c.name;
  }
}

// The cache is shared by the whole process, so each test starts and ends with it empty; otherwise
// a snapshot from an earlier test could serve a later one.
class SnapshotCache : public ::testing::Test {
 protected:
  void SetUp() override { clear_config_snapshots(); }
  void TearDown() override { clear_config_snapshots(); }

  // A scan that counts itself and names the engine it ran for.
  std::function<std::shared_ptr<ConfigSnapshot>()> scan_for(const std::string& name) {
    return [this, name] {
      ++scans_;
      // A new object per scan, so comparing pointers tells a kept snapshot from a rebuilt one.
      auto snapshot = std::make_shared<ConfigSnapshot>();
      snapshot->author_key_id = name;
      return snapshot;
    };
  }

  // Just the addresses matter: each element stands for one engine, and the values are not read.
  // Ten are enough for eight cached engines, a ninth, and one whose scan fails.
  int engines_[10] = {};
  int scans_ = 0;
};

TEST_F(SnapshotCache, InvalidationDropsOnlyThatEngineAndClearingDropsAll) {
  const EngineIdentity a = &engines_[0];
  const EngineIdentity b = &engines_[1];
  const auto first_a = cached_config_snapshot(a, scan_for("a"));
  const auto first_b = cached_config_snapshot(b, scan_for("b"));
  EXPECT_EQ(scans_, 2);
  EXPECT_EQ(cached_config_snapshot(a, scan_for("a")), first_a);  // within the TTL: no scan
  EXPECT_EQ(scans_, 2);

  // The first two reads made two scans; dropping A costs one more while B's entry is untouched, so
  // the count below is 3.
  invalidate_config_snapshot(a);
  // `first_a` is still held, so the new snapshot cannot take over its address and the pointer
  // comparison is sound.
  EXPECT_NE(cached_config_snapshot(a, scan_for("a")), first_a);
  EXPECT_EQ(cached_config_snapshot(b, scan_for("b")), first_b);  // B's snapshot still serves
  EXPECT_EQ(scans_, 3);

  clear_config_snapshots();
  EXPECT_EQ(cached_config_engines(), 0u);
  EXPECT_NE(cached_config_snapshot(b, scan_for("b")), first_b);
  EXPECT_EQ(scans_, 4);
}

TEST_F(SnapshotCache, AScanOvertakenByAnInvalidationIsNotKept) {
  const EngineIdentity a = &engines_[0];
  // A write lands and invalidates while this scan runs: what it read may lack the new row, so
  // its caller gets it but the next reader scans again and sees the write.
  const auto overtaken = cached_config_snapshot(a, [&] {
    // The scan finishes reading first, and the invalidation follows before the result is handed
    // back: the moment at which keeping that result would hide a write.
    auto snapshot = scan_for("a")();
    invalidate_config_snapshot(a);
    return snapshot;
  });
  EXPECT_EQ(overtaken->author_key_id, "a");
  EXPECT_EQ(cached_config_engines(), 0u);
  const auto next = cached_config_snapshot(a, scan_for("a"));
  EXPECT_NE(next, overtaken);
  EXPECT_EQ(scans_, 2);
  EXPECT_EQ(cached_config_snapshot(a, scan_for("a")), next);  // an undisturbed scan is kept
  EXPECT_EQ(scans_, 2);
}

TEST_F(SnapshotCache, ANinthEngineEvictsTheOldestAndAFailedScanCachesNothing) {
  // Fills the cache to its limit of eight, with engine 0 the oldest.
  for (int i = 0; i < 8; ++i) cached_config_snapshot(&engines_[i], scan_for(std::to_string(i)));
  EXPECT_EQ(cached_config_engines(), 8u);
  cached_config_snapshot(&engines_[8], scan_for("8"));
  EXPECT_EQ(cached_config_engines(), 8u);
  const int before = scans_;
  cached_config_snapshot(&engines_[1], scan_for("1"));  // still cached
  EXPECT_EQ(scans_, before);
  cached_config_snapshot(&engines_[0], scan_for("0"));  // evicted: scans again
  EXPECT_EQ(scans_, before + 1);

  // The exception reaches the reader. The count below is still eight: had an entry been evicted
  // ahead of the failing scan, it would be seven.
  EXPECT_THROW(
      cached_config_snapshot(
          &engines_[9], []() -> std::shared_ptr<ConfigSnapshot> { throw NodeError("store down"); }),
      NodeError);
  EXPECT_EQ(cached_config_engines(), 8u);
}

TEST_F(SnapshotCache, ASnapshotServesForTwoWholeSeconds) {
  using namespace std::chrono_literals;
  // Starts 100 s above the clock's zero, so the step to one second before the start is still a
  // positive time.
  const auto start = std::chrono::steady_clock::time_point{} + 100s;
  auto now = start;
  // Reads `now` by reference, so assigning to `now` moves time without sleeping.
  const SnapshotClock clock = [&now] { return now; };
  const EngineIdentity a = &engines_[0];
  const auto first = cached_config_snapshot(a, scan_for("a"), clock);
  // The scan does not set `built_at`; the cache stamps it from the clock it was given.
  EXPECT_EQ(first->built_at, start);
  now = start + 1900ms;
  EXPECT_EQ(cached_config_snapshot(a, scan_for("a"), clock), first);
  now = start - 1s;  // a clock that reads earlier than the stamp keeps the snapshot
  EXPECT_EQ(cached_config_snapshot(a, scan_for("a"), clock), first);
  EXPECT_EQ(scans_, 1);
  // At exactly two seconds the snapshot is already too old, while at 1.9 seconds it still served.
  now = start + 2s;
  EXPECT_NE(cached_config_snapshot(a, scan_for("a"), clock), first);
  EXPECT_EQ(scans_, 2);
}

// A scan that waits, once started, until `release` opens; it counts every scan begun.
struct HeldScan {
  std::mutex mutex;
  // One condition serves two kinds of waiter, the test waiting for a start and the scan waiting
  // for its release, so both notices go to all.
  std::condition_variable changed;
  int started = 0;
  bool released = false;
  bool fail = false;

  // Announces the start, then sleeps until released. The wait gives up the mutex, so the test can
  // call `wait_started` and `release`, and a second scan can begin, while this one is held.
  std::shared_ptr<ConfigSnapshot> operator()() {
    std::unique_lock lock(mutex);
    ++started;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
    // Tested after the wait, so the failure comes when other readers may already be waiting on
    // this scan.
    if (fail) throw NodeError("store down");
    return std::make_shared<ConfigSnapshot>();
  }
  // The predicate looks at the count, so a scan that started before this call is not missed.
  void wait_started(int count) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return started >= count; });
  }
  void release() {
    std::lock_guard lock(mutex);
    // Stays true: a scan begun later goes straight through, which a latecomer in the failing round
    // needs in order not to hang.
    released = true;
    changed.notify_all();
  }
};

TEST_F(SnapshotCache, ReadersAtExpiryShareOneScanAndItsOutcome) {
  using namespace std::chrono_literals;
  const EngineIdentity a = &engines_[0];
  const auto start = std::chrono::steady_clock::time_point{} + 100s;
  const SnapshotClock clock = [start] { return start; };
  for (const bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "failing scan" : "good scan");
    // Without this the failing round would be served the good round's snapshot, since the clock
    // here stands still.
    clear_config_snapshots();
    // A fresh one per round, since `released` is not set back.
    HeldScan held;
    held.fail = fail;
    constexpr int kReaders = 8;
    std::vector<std::shared_ptr<const ConfigSnapshot>> got(kReaders);
    std::atomic<int> errors{0};
    std::vector<std::atomic<pid_t>> ids(kReaders);
    auto read = [&](int i) {
      // Stored before the read, because a thread asleep in the cache can no longer report its id.
      ids[i] = test_support::kernel_thread_id();
      try {
        // `std::ref` makes all readers share one scan object; its mutex also rules out a copy.
        got[i] = cached_config_snapshot(a, std::ref(held), clock);
      } catch (const NodeError& e) {
        // Looks for the text inside the message, so context added around it does no harm. An error
        // with other text leaves the count short.
        if (std::string(e.what()).find("store down") != std::string::npos) ++errors;
      }
    };
    std::vector<std::thread> readers;
    readers.emplace_back(read, 0);
    // Reader 0 must be scanning before the rest start, so they find a scan in progress rather than
    // race to begin one.
    held.wait_started(1);
    for (int i = 1; i < kReaders; ++i) readers.emplace_back(read, i);
    // Until the others have reached the running scan and sleep, waiting on it.
    test_support::eventually([&] {
      // True once all eight have an id and sleep: reader 0 inside its held scan, the others in the
      // cache. Releasing sooner could let a slow thread miss the shared scan.
      for (const auto& id : ids) {
        if (id == 0 || !test_support::sleeps_in_kernel(id)) return false;
      }
      return true;
    });
    held.release();
    for (std::thread& reader : readers) reader.join();
    if (fail) {
      // Every reader reports the store's failure (a latecomer may have scanned itself).
      EXPECT_EQ(errors.load(), kReaders);
      EXPECT_EQ(cached_config_engines(), 0u);
    } else {
      EXPECT_EQ(held.started, 1);
      for (const auto& snapshot : got) EXPECT_EQ(snapshot, got[0]);
      // Eight null pointers would pass the equality check too.
      EXPECT_NE(got[0], nullptr);
    }
  }
}

TEST_F(SnapshotCache, AReaderAfterAnInvalidationDoesNotWaitForTheEarlierScan) {
  const EngineIdentity a = &engines_[0];
  HeldScan held;
  std::shared_ptr<const ConfigSnapshot> early;
  std::thread first([&] { early = cached_config_snapshot(a, std::ref(held)); });
  // The invalidation has to fall after the scan began; before that there would be nothing to
  // overtake.
  held.wait_started(1);
  // A write lands while the first scan runs: the next reader scans for itself, and finishes
  // while the earlier scan is still held.
  invalidate_config_snapshot(a);
  // Runs on the test's own thread while the earlier scan is held. If it waited for that scan the
  // test would hang, since the release comes after.
  const auto after = cached_config_snapshot(a, scan_for("after"));
  EXPECT_EQ(after->author_key_id, "after");
  EXPECT_EQ(scans_, 1);
  held.release();
  first.join();
  EXPECT_NE(early, after);
  EXPECT_EQ(cached_config_snapshot(a, scan_for("later")), after);  // the stale scan was not kept
}

TEST(ConfigValueForms, ReadTheFirstKindThatFitsAndWriteItBackInTheSameForm) {
  struct Case {
    const char* json;
    ConfigValue::Kind kind;
    const char* written;
  };
  using K = ConfigValue::Kind;
  // The integer kind ends at 9223372036854775807, the largest signed 64-bit number; one more
  // becomes a float and is written 9.223372036854776e18. `7.0` stays a float and keeps its `.0`,
  // and object members come back sorted by name at each level.
  const std::vector<Case> cases = {
      {"true", K::Bool, "true"},
      {"7", K::Integer, "7"},
      {"-7", K::Integer, "-7"},
      {"7.0", K::Float, "7.0"},
      {"2.5e-3", K::Float, "0.0025"},
      {"\"7\"", K::String, "\"7\""},
      {"[7]", K::Array, "[7]"},
      {"{\"b\":1,\"a\":{\"d\":2,\"c\":3}}", K::Object, "{\"a\":{\"c\":3,\"d\":2},\"b\":1}"},
      {"9223372036854775807", K::Integer, "9223372036854775807"},
      {"9223372036854775808", K::Float, "9.223372036854776e18"},
      {"1e300", K::Float, "1e300"},
      {"1e-7", K::Float, "1e-7"},
      {"-0.5", K::Float, "-0.5"},
      {"null", K::Null, "null"},
  };
  for (const Case& c : cases) {
    const ConfigValue value = ConfigValue::read(base::json::parse(c.json));
    EXPECT_EQ(value.kind(), c.kind) << c.json;
    EXPECT_EQ(value.compact(), c.written) << c.json;
  }
  // 1e400 reads as an infinite float, which writes as null.
  const ConfigValue huge = ConfigValue::read(base::json::parse("1e400"));
  EXPECT_EQ(huge.kind(), K::Float);
  EXPECT_EQ(huge.compact(), "null");
}

TEST(ConfigValueForms, EntryMembersInOrderAndIndentedValues) {
  ConfigEntry entry;
  entry.key = "a";
  entry.value = ConfigValue::read(base::json::parse("1"));
  entry.version = 3;
  entry.updated_by = "w1";
  entry.previous_version = "att-1";
  // The scope was not set, so "local" is the default. Members come in a fixed order, not an
  // alphabetical one.
  EXPECT_EQ(
      config_entry_json(entry),
      R"({"key":"a","value":1,"version":3,"updated_by":"w1","scope":"local","previous_version":"att-1"})");
  // An absent previous version is written as null, not left out.
  entry.previous_version.reset();
  entry.scope = ConfigScope::Identity;
  EXPECT_EQ(
      config_entry_json(entry),
      R"({"key":"a","value":1,"version":3,"updated_by":"w1","scope":"identity","previous_version":null})");

  // Members are sorted by name and indented two spaces per level; arrays keep their order, and
  // empty containers stay on one line.
  EXPECT_EQ(indented_json(base::json::parse(R"({"z":[1,{"y":true,"x":"s"}],"a":[],"m":{}})")),
            "{\n  \"a\": [],\n  \"m\": {},\n  \"z\": [\n    1,\n    {\n      \"x\": \"s\",\n"
            "      \"y\": true\n    }\n  ]\n}");
  EXPECT_EQ(indented_json(base::json::parse("\"127.0.0.1:4242\"")), "\"127.0.0.1:4242\"");

  EXPECT_THROW(read_config_scope(base::json::parse("\"global\"")), NodeError);
  EXPECT_THROW(read_config_scope(base::json::parse("1")), NodeError);
}

// A directory whose retractions of one type come in two pages: the row withdrawn on the second
// page must be out of force as surely as one withdrawn on the first.
class PagedRetractions final : public fenra::testing::NullAccessorsDirectory {
 public:
  PagedRetractions() : NullAccessorsDirectory(5) {}
  std::vector<records::Attestation> config_rows;
  std::vector<records::Attestation> withdraws_first_page, withdraws_second_page;
  mutable int withdraws_pages_read = 0;

  // Tells two queries apart by their filter: one with dimension prefixes gets the config rows, one
  // for "withdraws" gets the retractions. Any other gets an empty page.
  records::ScoresPage list_scores(const records::AttestationFilter& filter,
                                  const std::optional<records::AttestationCursor>& cursor,
                                  std::int64_t, std::string_view) const override {
    records::ScoresPage page;
    if (!filter.dimension_prefixes.empty()) {
      if (!cursor) page.items = config_rows;
    } else if (filter.attestation_type == std::optional<std::string>("withdraws")) {
      ++withdraws_pages_read;
      if (!cursor) {
        page.items = withdraws_first_page;
        // Its presence asks for the second page; this class checks whether a cursor came back, not
        // what it holds.
        page.next_cursor = records::AttestationCursor{"v1", {}, "w-last"};
      } else {
        page.items = withdraws_second_page;
      }
    }
    return page;
  }
  // No revocations, so a row can be out of force here through a withdrawal alone.
  std::vector<records::Revocation> revocations_for(std::string_view) const override { return {}; }
};

// The key is spliced as it stands into both `dimension` and `key`, so it must need no JSON
// escaping. For "scorer.window" the dimension reads "config:scorer.window:v1".
records::Attestation config_row(std::string id, const std::string& key) {
  records::Attestation row;
  row.attestation_id = std::move(id);
  row.attestation_type = "scores";
  row.asserted_at = base::parse_rfc3339("2026-03-01T10:00:00Z");
  row.attestation_envelope =
      base::json::parse(R"({"dimension":"config:)" + key + R"(:v1","key":")" + key +
                        R"(","value":1,"version":1,"updated_by":"t",)"
                        R"("scope":"local","previous_version":null})");
  return row;
}

records::Attestation withdrawal_of(std::string target) {
  records::Attestation row;
  row.attestation_id = "w-" + target;
  row.attestation_type = "withdraws";
  // The withdrawn row's id travels in `attested_key_id`. `target` is moved here, after the id
  // above has been built from it.
  row.attested_key_id = std::move(target);
  return row;
}

TEST(ConfigPlaneScan, ARetractionPastTheFirstPageStillTakesItsRowOutOfForce) {
  // This test does not use the cache fixture, so it empties the shared cache itself, here and at
  // its end.
  clear_config_snapshots();
  auto directory = std::make_shared<PagedRetractions>();
  directory->config_rows = {config_row("cfg-a", "scorer.window"),
                            config_row("cfg-b", "scorer.cadence_secs"),
                            config_row("cfg-c", "net.announce_ownership")};
  // 500 withdrawals of rows that do not exist come first, and cfg-c is last on the page, so the
  // scan has to read the page to its end.
  for (int i = 0; i < 500; ++i)
    directory->withdraws_first_page.push_back(withdrawal_of("x" + std::to_string(i)));
  directory->withdraws_first_page.push_back(withdrawal_of("cfg-c"));
  directory->withdraws_second_page = {withdrawal_of("cfg-b")};
  const engine::test::Identity node = engine::test::make_identity("pagednode", 9);
  ConfigPlane plane;
  plane.identity = directory.get();
  plane.services.local_signer = node.local;
  plane.services.classical_signer = node.classical;
  plane.services.directory = directory;

  base::log::Capture quiet;
  EXPECT_TRUE(read_config_value(plane, "scorer.window"));
  EXPECT_FALSE(read_config_value(plane, "net.announce_ownership"));  // first page
  EXPECT_FALSE(read_config_value(plane, "scorer.cadence_secs"));     // second page
  // Three reads, two pages: the first scan read both pages and the later reads came from its
  // snapshot.
  EXPECT_EQ(directory->withdraws_pages_read, 2);
  // A withdrawn row still heads its key: the next write supersedes it.
  EXPECT_EQ(current_config_snapshot(plane)->heads.at("scorer.cadence_secs").attestation_id,
            "cfg-b");
  clear_config_snapshots();
}

// A node's configuration plane over one opened store: the node's key registered in its
// directory, its hybrid signer composed as the engine composes it.
class ConfigPlaneStore : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    backend_ = std::make_unique<node::sign_in::test::OpenedBackend>(GetParam());
    // Skipping here also keeps the test body from running, so `plane_` is not used half set up.
    if (!backend_->available()) GTEST_SKIP() << "no PostgreSQL test server in this run";
    clear_config_snapshots();
    plane_.identity = backend_.get();
    plane_.services.local_signer = node_.local;
    plane_.services.classical_signer = node_.classical;
    if (backend_->postgres()) {
      plane_.services.directory = store::postgres::PostgresDirectory::create(backend_->postgres());
      plane_.set_node_key_id = [pg = backend_->postgres()](const std::string& k) {
        pg->set_node_key_id(k);
      };
    } else {
      plane_.services.directory = store::sqlite::SqliteDirectory::create(backend_->sqlite());
      plane_.set_node_key_id = [db = backend_->sqlite()](const std::string& k) {
        db->set_node_key_id(k);
      };
    }
    engine::SelfKeyRegistration registration;
    registration.identity_type = "node";
    registration.identity_ref = "node";
    base::log::Capture quiet;
    // Comes last, because it takes the services and the callback set above.
    engine::register_self_federation_key(plane_.services, plane_.set_node_key_id, registration);
  }
  void TearDown() override { clear_config_snapshots(); }

  // `json` is JSON text, so a string value needs its own quotes. A NodeError is reported with its
  // full chain and thrown on, which ends the test.
  ConfigEntry write(const std::string& key, const char* json,
                    const std::string& by = "console-cli") {
    base::log::Capture quiet;
    try {
      return write_config_entry(plane_, key, ConfigValue::read(base::json::parse(json)), by,
                                ConfigScope::Local);
    } catch (const NodeError& e) {
      ADD_FAILURE() << e.chain_text();  // the cause under the step's context
      throw;
    }
  }

  engine::test::Identity node_ = engine::test::make_identity("cfgnode", 7);
  // Declared before `plane_`, so it is destroyed after it: the plane's directory and callback go
  // while the store they use still exists.
  std::unique_ptr<node::sign_in::test::OpenedBackend> backend_;
  ConfigPlane plane_;
};

TEST_P(ConfigPlaneStore, AFirstVersionIsASelfScopedScoresRowThatTheNextReadSees) {
  EXPECT_FALSE(read_config_value(plane_, "net.listen_addr"));  // caches an empty snapshot

  const ConfigEntry first = write("net.listen_addr", "\"127.0.0.1:5000\"");
  EXPECT_EQ(first.version, 1u);
  EXPECT_FALSE(first.previous_version);
  // The write threw the cached empty snapshot away: a read within the TTL sees it.
  const std::optional<ConfigEntry> read = read_config_value(plane_, "net.listen_addr");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, first);

  const std::shared_ptr<const ConfigSnapshot> snapshot = current_config_snapshot(plane_);
  EXPECT_EQ(snapshot->author_key_id, engine::derive_key_id(*node_.local));
  ASSERT_EQ(snapshot->rows.size(), 1u);
  // Asks the directory itself, past the plane's snapshot, so the checks see the stored row.
  const std::optional<records::Attestation> stored =
      plane_.services.directory->get_attestation(snapshot->rows[0].attestation_id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->attestation_type, "scores");
  EXPECT_EQ(stored->cohort_scope, "self");
  EXPECT_EQ(stored->attesting_key_id, snapshot->author_key_id);
  EXPECT_EQ(stored->attested_key_id, snapshot->author_key_id);
  const base::json::Value& envelope = stored->attestation_envelope;
  EXPECT_EQ(envelope.find("dimension")->as_string(), "config:net.listen_addr:v1");
  EXPECT_EQ(envelope.find("scope")->as_string(), "local");
  // Two kinds of nothing: `previous_version` is present and null, while
  // `references_attestation_id` is missing, for which `find` returns a null pointer.
  EXPECT_TRUE(envelope.find("previous_version")->is_null());
  EXPECT_EQ(envelope.find("references_attestation_id"), nullptr);
  EXPECT_EQ(snapshot->heads.at("net.listen_addr").attestation_id, stored->attestation_id);
}

// On an engine opened on its key store the classical signer is the platform's P-256 key, which
// names no node: the entry is still written under the identity the scan reads by, the node's
// hybrid identity, and read back; a renewal supersedes it.
TEST_P(ConfigPlaneStore, OnAKeyStoreEngineTheEntryIsTheHybridIdentitysRow) {
  const std::filesystem::path dir =
      std::filesystem::path(::testing::TempDir()) /
      ("fenra-config-key-store-" + GetParam() + "-" + std::to_string(::getpid()));
  // Swapped after the fixture's setup, so the node's key is already registered under its first
  // signers; from here on the classical signer alone differs.
  plane_.services.classical_signer = std::make_shared<keyring::SoftwareSigner>("cfgnode", dir);
  const ConfigEntry first = write("net.listen_addr", "\"127.0.0.1:5000\"");
  const ConfigEntry second = write("net.listen_addr", "\"127.0.0.1:5001\"");
  // The step of one shows that the second write found the first; a scan under another identity
  // would have missed it.
  EXPECT_EQ(second.version, first.version + 1);
  EXPECT_EQ(read_config_value(plane_, "net.listen_addr"), second);
  const std::shared_ptr<const ConfigSnapshot> snapshot = current_config_snapshot(plane_);
  EXPECT_EQ(snapshot->author_key_id, engine::derive_key_id(*node_.local));
  for (const std::string& id : {*second.previous_version,
                                 snapshot->heads.at("net.listen_addr").attestation_id}) {
    const std::optional<records::Attestation> stored =
        plane_.services.directory->get_attestation(id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->attesting_key_id, snapshot->author_key_id);
  }
  std::filesystem::remove_all(dir);
}

TEST_P(ConfigPlaneStore, ARenewalSupersedesItsHeadAndATombstoneContinuesTheSequence) {
  const ConfigEntry first = write("net.listen_addr", "\"127.0.0.1:5000\"");
  const std::string first_id = current_config_snapshot(plane_)->rows.at(0).attestation_id;
  const ConfigEntry second = write("net.listen_addr", "\"127.0.0.1:6000\"", "ops");
  EXPECT_EQ(second.version, 2u);
  EXPECT_EQ(second.previous_version, first_id);
  const std::optional<ConfigEntry> read = read_config_value(plane_, "net.listen_addr");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, second);
  const std::string second_id =
      live_config_row(current_config_snapshot(plane_)->rows, "net.listen_addr")->attestation_id;
  const auto stored = plane_.services.directory->get_attestation(second_id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->attestation_type, "supersedes");
  // A renewal names its predecessor in two envelope members, and the row type turns from "scores"
  // to "supersedes".
  EXPECT_EQ(stored->attestation_envelope.find("references_attestation_id")->as_string(), first_id);
  EXPECT_EQ(stored->attestation_envelope.find("previous_version")->as_string(), first_id);

  // Deleting writes a tombstone that supersedes the head; the next write supersedes the tombstone.
  const ConfigEntry tombstone = write("net.listen_addr", "null");
  EXPECT_EQ(tombstone.version, 3u);
  EXPECT_EQ(tombstone.previous_version, second_id);
  EXPECT_FALSE(read_config_value(plane_, "net.listen_addr"));
  // The tombstone leaves the listing empty, yet `heads` still has it. The next write relies on
  // that: it goes on from version 3 to 4 and links to the tombstone instead of starting again at
  // 1.
  EXPECT_TRUE(config_snapshot(plane_).empty());
  const std::string tombstone_id =
      current_config_snapshot(plane_)->heads.at("net.listen_addr").attestation_id;
  const ConfigEntry again = write("net.listen_addr", "\"127.0.0.1:7000\"");
  EXPECT_EQ(again.version, 4u);
  EXPECT_EQ(again.previous_version, tombstone_id);
  EXPECT_EQ(read_config_value(plane_, "net.listen_addr"), again);
}

TEST_P(ConfigPlaneStore, ANullValueReadsAsAbsentAndTheListingLeavesItOut) {
  // Null is allowed for a key that was not written before.
  write("scorer.window", "null");
  write("scorer.cadence_secs", "60");
  write("net.announce_ownership", "true");
  EXPECT_FALSE(read_config_value(plane_, "scorer.window"));
  const std::map<std::string, ConfigEntry> scorer = config_snapshot(plane_, "scorer.");
  ASSERT_EQ(scorer.size(), 1u);
  EXPECT_EQ(scorer.begin()->first, "scorer.cadence_secs");
  EXPECT_EQ(scorer.begin()->second.value.compact(), "60");
  const std::map<std::string, ConfigEntry> all = config_snapshot(plane_);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all.begin()->first, "net.announce_ownership");  // ascending key order
}

TEST_P(ConfigPlaneStore, AnArrayReadsAsTextsAndAnythingElseAsNoList) {
  // A string is taken without its quotes; other elements become compact JSON text, so 5 gives "5"
  // and null gives "null" instead of being dropped.
  write("net.seeds", R"(["a", 5, {"x": [1, true]}, null])");
  write("net.listen_addr", "\"127.0.0.1:5000\"");
  EXPECT_EQ(read_config_string_list(plane_, "net.seeds"),
            (std::vector<std::string>{"a", "5", R"({"x":[1,true]})", "null"}));
  // A setting that is not an array and one never written both give no list, so a caller cannot
  // tell the two apart from this result.
  EXPECT_FALSE(read_config_string_list(plane_, "net.listen_addr"));
  EXPECT_FALSE(read_config_string_list(plane_, "never.written"));
}

TEST_P(ConfigPlaneStore, AnInvalidKeyWritesNothing) {
  // Calls the function directly, since the fixture's `write` would turn the expected NodeError
  // into a test failure.
  EXPECT_THROW(write_config_entry(plane_, "Bad:Key", ConfigValue::read(base::json::parse("1")), "x",
                                  ConfigScope::Local),
               NodeError);
  // `heads` would show even a tombstone, so an empty one means no row went in.
  EXPECT_TRUE(current_config_snapshot(plane_)->heads.empty());
}

TEST_P(ConfigPlaneStore, AValueItsSettingRefusesWritesNothing) {
  write("scorer.window", "500");
  const std::string refusal = refusal_of([&] {
    // Refused although 600 lies between 1 and 10000: the setting takes an integer, and this is a
    // string holding digits.
    write_config_entry(plane_, "scorer.window", ConfigValue::read(base::json::parse("\"600\"")),
                       "x", ConfigScope::Local);
  });
  EXPECT_EQ(refusal, "config scorer.window = \"600\" refused: expected an integer from 1 to 10000");
  // Still version 1 with the value 500: the refused write used up no version.
  EXPECT_EQ(current_config_snapshot(plane_)->heads.at("scorer.window").version, 1u);
  EXPECT_EQ(read_config_value(plane_, "scorer.window")->value.compact(), "500");
  // Null ends any key; a key no rule names takes any value.
  write("scorer.window", "null");
  write("ui.layout", R"({"b": [1], "a": 2.5})");
  EXPECT_FALSE(read_config_value(plane_, "scorer.window"));
}

// Runs the fixture's tests once per backend name; where the PostgreSQL server is not available,
// the setup skips them.
INSTANTIATE_TEST_SUITE_P(Backends, ConfigPlaneStore,
                         ::testing::ValuesIn(node::sign_in::test::backend_names()));

}  // namespace
}  // namespace fenra::server::node::config_plane
