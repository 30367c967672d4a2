/*
 * Drives the in-memory backend and its list helpers directly, checking both returned values and
 * the state left behind. Most tests reach the shared MemoryState through with_state, which hands a
 * callback the state for one hold of the lock. The wire index tests pass a callback that supplies
 * a row's content hash: the upserts store what it returns, and the point read calls it again to
 * confirm a hit. Log output is checked through a Capture object created before the call under
 * test.
 */
#include "fenra/store/memory/backend.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fenra/base/log.hpp"
#include "fenra/store/common/detection_events.hpp"
#include "fenra/store/common/store_error.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/store/memory/directory/memory_directory.hpp"
#include "directory/lists.hpp"
#include "directory/stamps.hpp"

namespace fenra::store::memory {
namespace {

using base::Instant;
using records::FederationError;

// Compared with the logged message as a whole, so any change of wording fails the test. The
// literals are joined without a separator, which is why the first two end in a space.
const std::string kErrorText =
    "signed_wire_index update failed AFTER a durable primary write (#668): the row is stored but "
    "absent from incremental content-hash lookup until rebuild_signed_wire_index or the "
    "self-healing point read repairs it";

// An absent field gives nullopt rather than an empty string, so comparing the result with text
// also proves that the field was logged.
std::optional<std::string> field(const base::log::Event& event, std::string_view name) {
  for (const auto& f : event.fields) {
    if (f.name == name) return f.value;
  }
  return std::nullopt;
}

// Looks at the raw index entry under the lock without recomputing any hash, so unlike
// indexed_record_key it also shows an entry that has gone stale.
std::optional<std::string> indexed(const MemoryBackend& backend, std::string_view kind,
                                   std::string_view hash) {
  // The return type is spelled out because the branches return nullopt and a string, from which
  // the lambda could not deduce one type. The value is copied out, so it stays valid after the
  // hold ends.
  return backend.with_state([&](const MemoryState& state) -> std::optional<std::string> {
    auto found = state.signed_wire_index.find(std::pair(kind, hash));
    if (found == state.signed_wire_index.end()) return std::nullopt;
    return found->second;
  });
}

TEST(MemoryBackendTest, ScratchBackendsStartEmptyAndShareNothing) {
  const std::shared_ptr<MemoryBackend> first = new_memory_backend();
  const std::shared_ptr<MemoryBackend> second = new_memory_backend();
  ASSERT_NE(first, second);
  records::KeyRecord record;
  record.key_id = "scratch-key";
  record.pubkey_ed25519_base64 = "AAAA";
  ASSERT_TRUE(MemoryDirectory::create(first)->seed_key_record_if_absent(record));
  const auto held = [](const MemoryBackend& backend) {
    return backend.with_state([](const MemoryState& s) { return s.key_records.size(); });
  };
  EXPECT_EQ(held(*first), 1u);
  EXPECT_EQ(held(*second), 0u);
  // A backend made after the write must be empty too, which would fail if new backends drew on
  // state shared across the process.
  EXPECT_EQ(held(*new_memory_backend()), 0u);
  EXPECT_EQ(second->custody_verifier(), nullptr);
}

TEST(MemoryBackendTest, AccessorsAnswerWhatTheBackendWasBuiltWith) {
  MemoryBackend plain;
  EXPECT_EQ(plain.node_key_id(), std::nullopt);
  EXPECT_EQ(plain.self_key_id(), std::nullopt);
  EXPECT_EQ(plain.custody_verifier(), nullptr);
  EXPECT_EQ(plain.withdraws_walk_depth(), 5u);

  plain.set_node_key_id("node-abcdefghij");
  EXPECT_EQ(plain.node_key_id(), "node-abcdefghij");

  // The backend only holds and hands out the handle, never looks inside: an aliasing handle to
  // some other object stands in for a verifier.
  auto owner = std::make_shared<int>(7);
  // The aliasing constructor shares ownership with the int and only carries the cast address. No
  // AttestationRoots lives there, so the pointer may be compared but must not be dereferenced.
  std::shared_ptr<const records::AttestationRoots> roots(
      owner, reinterpret_cast<const records::AttestationRoots*>(owner.get()));
  MemoryBackendOptions options;
  options.custody_verifier = roots;
  options.node_key_id = "n-1";
  options.self_key_id = "s-1";
  options.withdraws_walk_depth = 16;
  MemoryBackend built(std::move(options));
  EXPECT_EQ(built.custody_verifier(), roots);  // the same shared handle, not a copy of its value
  EXPECT_EQ(built.node_key_id(), "n-1");
  EXPECT_EQ(built.self_key_id(), "s-1");
  EXPECT_EQ(built.withdraws_walk_depth(), 16u);

  // These values lie just outside what is accepted: 16 was taken above, 17 is refused, and so is 0
  // rather than being read as a request for the default of 5.
  for (std::uint32_t depth : {0u, 17u}) {
    MemoryBackendOptions too_deep;
    too_deep.withdraws_walk_depth = depth;
    try {
      MemoryBackend refused(std::move(too_deep));
      ADD_FAILURE() << "depth " << depth << " was accepted";
    } catch (const FederationError& error) {
      EXPECT_EQ(error.kind(), FederationError::Kind::InvalidArgument);
    }
  }
}

// What only the relational stores carry is refused with the error their callers already meet
// on a store without it, never answered empty.
TEST(MemoryBackendTest, RefusesWhatOnlyTheRelationalStoresCarry) {
  const MemoryBackend backend;
  EXPECT_EQ(backend.kind(), store::StoreKind::kMemory);
  try {
    backend.list_canonical_servers();
    ADD_FAILURE() << "list_canonical_servers answered";
  } catch (const records::FederationError& e) {
    EXPECT_EQ(e.kind(), records::FederationError::Kind::Unsupported);
  }
  try {
    backend.count_keys_and_traces();
    ADD_FAILURE() << "count_keys_and_traces answered";
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "this node's engine keeps no relational store");
  }
  // Wrapping the calls as void functions discards whatever they return, so calls with different
  // results fit one array and share one check.
  const std::function<void()> detection_calls[] = {
      [&] { backend.insert_detection_event(store::DetectionEventRow{}); },
      [&] { backend.get_detection_events(store::DetectionEventFilter{}); },
  };
  for (const auto& call : detection_calls) {
    try {
      call();
      ADD_FAILURE() << "a detection event call answered";
    } catch (const store::StoreError& e) {
      EXPECT_EQ(e.kind(), store::StoreError::Kind::kBackend);
      EXPECT_EQ(e.detail(), "the memory store keeps no detection events");
    }
  }
}

// The exception type decides what happens to the lock. A FederationError counts as an orderly
// refusal and the next hold succeeds; a different exception may have left a write half done, so
// later holds are refused.
TEST(MemoryBackendTest, RefusalsLeaveTheLockUsableAndOtherFailuresPoisonIt) {
  MemoryBackend backend;
  EXPECT_THROW(backend.with_state([](MemoryState&) -> int {
    throw FederationError::conflict("key k1: persist_row_hash differs");
  }),
               FederationError);
  EXPECT_EQ(backend.with_state([](MemoryState& state) { return state.key_records.size(); }), 0u);

  EXPECT_THROW(backend.with_state([](MemoryState& state) {
    // This insert happens before the throw and is not undone by the test, giving the kind of
    // partial state that poisoning keeps later callers from seeing.
    state.trust_directions.insert("half-written");
    throw std::runtime_error("failed mid-write");
  }),
               std::runtime_error);
  bool touched = false;
  try {
    backend.with_state([&](MemoryState&) { touched = true; });
    ADD_FAILURE() << "a poisoned lock was taken";
  } catch (const FederationError& error) {
    EXPECT_EQ(error.kind(), FederationError::Kind::Backend);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // that leaves the rest of the message free.
    EXPECT_EQ(std::string(error.what()).rfind("backend: memory backend lock", 0), 0u)
        << error.what();
  }
  // The refusal has to come before the callback runs, not after it has already seen the state.
  EXPECT_FALSE(touched);
}

TEST(MemoryBackendTest, WireIndexWriteLogsAFailedEntryAndIndexesOnceItSucceeds) {
  MemoryBackend backend;
  bool fail = true;
  std::string seen_kind, seen_key;
  // The callback captures by reference, so flipping fail later changes the outcome of the same
  // entry without building a new one.
  const WireIndexEntry entry = [&](std::string_view kind,
                                   std::string_view record_key) -> std::optional<std::string> {
    seen_kind = kind;
    seen_key = record_key;
    if (fail) throw FederationError::backend("lookup_public_key: read failed");
    return "hash-1";
  };

  {
    base::log::Capture capture;
    backend.upsert_key_wire_index("k1", entry);  // does not throw
    const auto events = capture.events();
    // Asserted rather than expected, because the lines below index events[0] and must not run on
    // an empty list.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, base::log::Level::kError);
    EXPECT_EQ(events[0].target, "fenra_persist::store::memory");
    EXPECT_EQ(events[0].message, kErrorText);
    EXPECT_EQ(field(events[0], "kind"), "Key");
    EXPECT_EQ(field(events[0], "record_key"), R"({"key_id":"k1"})");
    // The thrown text is logged with the prefix that the error kind puts before it, here "backend:
    // ".
    EXPECT_EQ(field(events[0], "error"), "backend: lookup_public_key: read failed");
  }
  EXPECT_EQ(seen_kind, "Key");
  EXPECT_EQ(seen_key, R"({"key_id":"k1"})");
  EXPECT_EQ(indexed(backend, "Key", "hash-1"), std::nullopt);

  // A failed attempt leaves no mark that blocks a later one: the same key is written again and now
  // gets its entry.
  fail = false;
  backend.upsert_key_wire_index("k1", entry);
  EXPECT_EQ(indexed(backend, "Key", "hash-1"), R"({"key_id":"k1"})");
}

TEST(MemoryBackendTest, WireIndexKeepsOneEntryPerKindAndHashWithTheLastRecordKey) {
  MemoryBackend backend;
  const WireIndexEntry same_hash = [](std::string_view, std::string_view) {
    return std::optional<std::string>("h");
  };
  // An empty optional means there is no hash to index. The upsert then adds nothing and leaves
  // existing entries alone.
  const WireIndexEntry nothing = [](std::string_view, std::string_view) {
    return std::optional<std::string>();
  };

  backend.upsert_signed_wire_index("Family", R"({"family_key_id":"f1"})", same_hash);
  backend.upsert_signed_wire_index("Family", R"({"family_key_id":"f2"})", same_hash);
  backend.upsert_signed_wire_index("Community", R"({"community_key_id":"c1"})", same_hash);
  backend.upsert_signed_wire_index("Community", R"({"community_key_id":"c2"})", nothing);

  // Both Family writes land on the pair (Family, h), so f2 replaces f1. Community has its own pair
  // for the same hash, and c2 supplied no hash, so c1 stays. Four upserts thus leave two entries.
  EXPECT_EQ(indexed(backend, "Family", "h"), R"({"family_key_id":"f2"})");
  EXPECT_EQ(indexed(backend, "Community", "h"), R"({"community_key_id":"c1"})");
  EXPECT_EQ(backend.with_state([](const MemoryState& s) { return s.signed_wire_index.size(); }),
            2u);
}

TEST(MemoryBackendTest, PointReadAnswersNoneForAStaleIndexEntry) {
  MemoryBackend backend;
  std::optional<std::string> current = "h-old";
  // Returns whatever current holds at the time of the call, so changing that variable imitates a
  // row whose content changed without its index entry being updated.
  const WireIndexEntry entry = [&](std::string_view, std::string_view) { return current; };
  backend.upsert_key_wire_index("k1", entry);

  EXPECT_EQ(backend.indexed_record_key("Key", "h-old", entry), R"({"key_id":"k1"})");
  // No entry exists under this hash, so the answer is none without any stale row being involved.
  EXPECT_EQ(backend.indexed_record_key("Key", "h-other", entry), std::nullopt);

  current = "h-new";
  base::log::Capture capture;
  // The index still maps h-old to k1, but the callback now yields h-new. The mismatch gives none
  // and one warning naming both hashes, instead of a row that no longer has the requested content.
  EXPECT_EQ(backend.indexed_record_key("Key", "h-old", entry), std::nullopt);
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, base::log::Level::kWarn);
  EXPECT_EQ(events[0].message,
            "signed_wire_index content-hash mismatch; self-healing (returning None)");
  EXPECT_EQ(field(events[0], "kind"), "Key");
  EXPECT_EQ(field(events[0], "content_hash"), "h-old");
  EXPECT_EQ(field(events[0], "recomputed"), "h-new");
}

// Key writes from many threads against a clock that stands still: each takes one hold for its
// stamp and its insert, so every stamp is distinct and the last is exactly n-1 microseconds on.
TEST(MemoryBackendTest, ConcurrentKeyWritesUnderOneHoldGetDistinctStamps) {
  const Instant frozen{1'700'000'000, 0};
  MemoryBackendOptions options;
  options.clock = [frozen] { return frozen; };
  MemoryBackend backend(std::move(options));
  constexpr int kThreads = 8;
  constexpr int kWrites = 200;

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop changes t while earlier threads are
    // still running.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kWrites; ++i) {
        records::KeyRecord record;
        record.key_id = "k-" + std::to_string(t) + "-" + std::to_string(i);
        record.scrub_timestamp = frozen;
        // Choosing the stamp and storing it must share one hold. If they were split, two threads
        // could derive the same stamp from the same state.
        backend.with_state([&](MemoryState& state) {
          const Instant stamp = next_key_stamp(state, backend.now());
          state.key_arrival_stamps.insert_or_assign(record.key_id, stamp);
          state.key_records.insert_or_assign(record.key_id, record);
        });
      }
    });
  }
  for (auto& thread : threads) thread.join();

  backend.with_state([&](const MemoryState& state) {
    // The set drops duplicates, so it reaches 8 * 200 = 1600 elements only if no two writes share
    // a stamp.
    std::set<Instant> stamps;
    for (const auto& [key_id, stamp] : state.key_arrival_stamps) stamps.insert(stamp);
    ASSERT_EQ(stamps.size(), static_cast<std::size_t>(kThreads * kWrites));
    EXPECT_EQ(*stamps.begin(), frozen);
    // The first write takes the clock's own instant and the other 1599 each step one microsecond
    // on. The last is therefore 1599 microseconds later: seconds unchanged, nanoseconds 1,599,000.
    const std::int64_t last_micros = kThreads * kWrites - 1;
    EXPECT_EQ(*stamps.rbegin(),
              (Instant{frozen.seconds + last_micros / 1'000'000,
                       static_cast<std::uint32_t>(last_micros % 1'000'000) * 1'000}));
  });
}

TEST(MemoryListsTest, FindsTheFirstMatchAndRemovesKeepingOrder) {
  std::vector<records::Attestation> list(4);
  const char* ids[] = {"a", "b", "a", "c"};
  for (int i = 0; i < 4; ++i) {
    list[i].attestation_id = ids[i];
    // The type records the original position, which tells the two rows with id "a" apart and shows
    // the order after a removal.
    list[i].attestation_type = "t" + std::to_string(i);
  }
  ASSERT_NE(find_attestation(list, "a"), nullptr);
  EXPECT_EQ(find_attestation(list, "a")->attestation_type, "t0");
  EXPECT_EQ(find_attestation(list, "z"), nullptr);

  // The member pointer picks the field to compare. Both "a" rows go, not just the first, and the
  // count of removed rows is returned, leaving b (t1) before c (t3).
  EXPECT_EQ(remove_rows(list, &records::Attestation::attestation_id, "a"), 2u);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].attestation_type, "t1");
  EXPECT_EQ(list[1].attestation_type, "t3");

  // With a list of values, a row goes if it matches one of them. "zz" matches nothing and adds
  // nothing to the count, so only c is removed.
  const std::vector<std::string> gone = {"c", "zz"};
  EXPECT_EQ(remove_rows(list, &records::Attestation::attestation_id, gone), 1u);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].attestation_id, "b");
}

}  // namespace
}  // namespace fenra::store::memory
