/*
 * Exercises the life of an outbound queue row in SQLite, from a pending row written directly by
 * the fixture to a delivered or abandoned one. A claim turns due rows into sending ones under a
 * lease and counts the attempt; a reported handover, failure or acknowledgement, or one of the
 * sweeps, then moves them on. Each operation takes a connection and is run inside a writer or
 * reader task of the backend. Time is passed in as a value, so boundaries are tested to the
 * nanosecond without sleeping. The final test swaps the in-memory store for a file and a forked
 * process to show that a claim outlives a crash.
 */
#include "fenra/store/sqlite/sql/outbound_queue.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fenra/base/log.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/sql/groups.hpp"
#include "fenra/store/sqlite/trace_rows.hpp"
#include "fenra/testing/temp_dir.hpp"
#include "sql/outbound_queue_sweeps.hpp"
#include "store/sqlite/tests/keys_test_rows.hpp"

namespace fenra::store::sqlite {
namespace {

namespace fs = std::filesystem;
using records::OutboundStatus;

// The fixed present of these tests. Due times, leases and ages are offsets from it, so results do
// not depend on the machine's clock.
const base::Instant kNow = base::parse_rfc3339("2026-03-01T12:00:00Z");

// The sum is made in signed 64-bit nanoseconds, which reach to the year 2262; an instant beyond
// that would overflow. A negative count moves back in time.
base::Instant plus_nanos(base::Instant instant, std::int64_t nanos) {
  return base::Instant::from_unix_nanos(static_cast<std::int64_t>(instant.unix_nanos()) + nanos);
}
base::Instant plus_seconds(base::Instant instant, std::int64_t seconds) {
  return plus_nanos(instant, seconds * 1'000'000'000);
}

// Rows given different fill bytes have different digests, which is how the tests tell bodies apart
// when matching an ACK or filtering a listing.
records::Sha256Digest digest(std::uint8_t fill) {
  records::Sha256Digest out;
  out.fill(fill);
  return out;
}

// The columns a queued row starts with; the enqueue itself belongs to the queue's operations,
// so the fixture writes rows as it would.
struct QueuedRow {
  std::string queue_id;
  // Due a minute ago, so a row is claimable at kNow unless a test says otherwise.
  std::string next_attempt_after = stored_instant_text(plus_seconds(kNow, -60));
  // 100 seconds old against a ttl of 3600, so a default row does not expire by accident.
  std::string enqueued_at = stored_instant_text(plus_seconds(kNow, -100));
  std::int64_t attempt_count = 0;
  std::int64_t max_attempts = 3;
  std::int64_t ttl_seconds = 3600;
  bool requires_ack = false;
  // Rows share this digest unless a test sets another, so a test that looks a row up by digest
  // should give its own.
  std::uint8_t digest_fill = 0xab;
};

// Writes the row as pending with no claim, error or delivery columns, leaving those to the table's
// defaults. The sender and destination keys, the message type and the body size of 64 are the same
// for each row.
void insert_queued(Connection& db, const QueuedRow& row) {
  // Three letters and the length of the id make four bytes whatever the id is; the crash test
  // relies on that size.
  const std::vector<std::uint8_t> envelope = {'e', 'n', 'v',
                                              static_cast<std::uint8_t>(row.queue_id.size())};
  const records::Sha256Digest body = digest(row.digest_fill);
  Statement s = db.prepare_uncached(
      "INSERT INTO edge_outbound_queue (queue_id, sender_key_id, destination_key_id, "
      "message_type, edge_schema_version, envelope_bytes, body_sha256, body_size_bytes, status, "
      "enqueued_at, next_attempt_after, attempt_count, max_attempts, ttl_seconds, requires_ack, "
      "ack_timeout_seconds) VALUES (?1, 'key-sender', 'key-dest', 'accord.vote', '1', ?2, ?3, "
      "64, 'pending', ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
  s.bind(1, row.queue_id)
      .bind_blob(2, envelope)
      .bind_blob(3, body)
      .bind(4, row.enqueued_at)
      .bind(5, row.next_attempt_after)
      .bind(6, row.attempt_count)
      .bind(7, row.max_attempts)
      .bind(8, row.ttl_seconds)
      .bind(9, row.requires_ack ? 1 : 0);
  // The ACK timeout goes with the ACK requirement: 30 seconds when one is expected, NULL
  // otherwise. The ACK sweep tests measure lateness against these 30 seconds.
  if (row.requires_ack) {
    s.bind(10, std::int64_t{30});
  } else {
    s.bind(10, std::nullopt);
  }
  s.run();
}

// Writes the two keys that insert_queued names in its statement; call it before inserting any row.
void seed_keys(SqliteBackend& backend) {
  key_test::seed(backend, key_test::key_record("key-sender"));
  key_test::seed(backend, key_test::key_record("key-dest"));
}

class OutboundQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = key_test::memory_store();
    seed_keys(*backend_);
  }

  // Each call is a writer task of its own, so the row is stored before the next statement of the
  // test runs.
  void add(const QueuedRow& row) {
    backend_->run_writer_task([&](Connection& db) { insert_queued(db, row); });
  }
  // decltype(auto) passes on whatever the task returns, including nothing, so one helper serves
  // both counting operations and plain updates.
  template <typename F>
  decltype(auto) write(F&& fn) {
    return backend_->run_writer_task(std::forward<F>(fn));
  }
  // Reads the row back through a reader task. A missing id records a failure and yields a default
  // row, so the test goes on to its other checks instead of dereferencing an empty optional.
  OutboundQueueRow row(const std::string& id) {
    auto found = backend_->run_reader_task([&](Connection& db) { return outbound_status(db, id); });
    EXPECT_TRUE(found.has_value()) << id;
    return found.value_or(OutboundQueueRow{});
  }
  // Claims as worker-1 with a lease of 30 seconds from the given time. Passing a later time is how
  // a test lets a retry fall due.
  std::vector<OutboundQueueRow> claim(std::int64_t limit, base::Instant now = kNow) {
    return write([&](Connection& db) {
      return claim_pending_outbound(db, "worker-1", limit, now, plus_seconds(now, 30));
    });
  }
  // Reports a timeout over tcp and asks for a retry 5 seconds later. The result is nullopt when
  // the row was not being sent; otherwise it says whether the row was abandoned and after how many
  // attempts.
  std::optional<TransportFailure> fail(const std::string& id, base::Instant now = kNow) {
    return write([&](Connection& db) {
      return mark_transport_failed(db, id, "timeout", "no answer", "tcp", plus_seconds(now, 5),
                                   now);
    });
  }

  std::shared_ptr<SqliteBackend> backend_;
};

// Keeps the order of the rows, so comparing the ids also checks the order in which they were
// claimed or listed.
std::vector<std::string> ids_of(const std::vector<OutboundQueueRow>& rows) {
  std::vector<std::string> ids;
  for (const OutboundQueueRow& r : rows) ids.push_back(r.queue_id);
  return ids;
}

TEST_F(OutboundQueueTest, ClaimTakesTheEarliestDueRowsUpToTheLimit) {
  EXPECT_TRUE(claim(5).empty()) << "an empty queue claims nothing";

  // The rows go in as late, early, mid, so insertion order cannot pass for due order. With due
  // times of -10, -30 and -20 seconds and a limit of 2, the claim takes q-early and q-mid.
  add({.queue_id = "q-late", .next_attempt_after = stored_instant_text(plus_seconds(kNow, -10))});
  add({.queue_id = "q-early", .next_attempt_after = stored_instant_text(plus_seconds(kNow, -30))});
  add({.queue_id = "q-mid", .next_attempt_after = stored_instant_text(plus_seconds(kNow, -20))});

  const std::vector<OutboundQueueRow> claimed = claim(2);
  ASSERT_EQ(ids_of(claimed), (std::vector<std::string>{"q-early", "q-mid"}));
  for (const OutboundQueueRow& r : claimed) {
    EXPECT_EQ(r.status, records::OutboundStatus::Sending);
    // The attempt is counted when the row is claimed, not when its outcome is reported, so a
    // worker that dies has still spent one.
    EXPECT_EQ(r.attempt_count, 1);
    EXPECT_EQ(r.last_attempt_at, stored_instant_text(kNow));
    EXPECT_EQ(r.claimed_until, stored_instant_text(plus_seconds(kNow, 30)));
    EXPECT_EQ(r.claimed_by, "worker-1");
    EXPECT_EQ(r.body_sha256, digest(0xab));
    EXPECT_EQ(r, row(r.queue_id)) << "the claim returns the rows as stored after it";
  }
  // The limit must leave no trace on the row it cut off: no attempt counted and no claimant set.
  const OutboundQueueRow left = row("q-late");
  EXPECT_EQ(left.status, records::OutboundStatus::Pending);
  EXPECT_EQ(left.attempt_count, 0);
  EXPECT_EQ(left.claimed_by, std::nullopt);

  EXPECT_EQ(ids_of(claim(5)), std::vector<std::string>{"q-late"})
      << "claimed rows are no longer pending";
}

TEST_F(OutboundQueueTest, ClaimBoundaryIsInclusiveAtNow) {
  // A row due exactly at the claim time is taken, while one due a microsecond later has to wait.
  add({.queue_id = "q-now", .next_attempt_after = stored_instant_text(kNow)});
  add({.queue_id = "q-after", .next_attempt_after = stored_instant_text(plus_nanos(kNow, 1000))});
  // Due at 11:59:59.75. It comes before q-now, so a fractional second has to sort correctly
  // against a whole one.
  add({.queue_id = "q-fraction",
       .next_attempt_after = stored_instant_text(plus_nanos(kNow, -250'000'000))});

  EXPECT_EQ(ids_of(claim(10)), (std::vector<std::string>{"q-fraction", "q-now"}));
  EXPECT_EQ(row("q-after").status, records::OutboundStatus::Pending);
}

// Four threads take batches of three from 60 equally due rows until nothing is left. No row may be
// lost or handed out twice.
TEST_F(OutboundQueueTest, ConcurrentClaimersNeverShareARow) {
  for (int i = 0; i < 60; ++i) add({.queue_id = "q-" + std::to_string(100 + i)});
  std::mutex seen_lock;
  // A multiset keeps repeated ids, so a row claimed twice raises the size instead of vanishing.
  std::multiset<std::string> seen;
  std::vector<std::thread> claimers;
  for (int t = 0; t < 4; ++t) {
    claimers.emplace_back([&] {
      for (;;) {
        // The claim is made before the lock is taken, so the threads do compete for rows; the lock
        // guards only the shared record of ids.
        std::vector<OutboundQueueRow> got = claim(3);
        if (got.empty()) return;
        std::lock_guard lock(seen_lock);
        for (const OutboundQueueRow& r : got) seen.insert(r.queue_id);
        if (seen.size() > 60) return;  // a row handed out twice: stop, the checks below fail
      }
    });
  }
  for (std::thread& t : claimers) t.join();
  // Both checks are needed: 60 ids in total could hide one lost and one repeated row, and 60
  // distinct ids could hide repeats.
  EXPECT_EQ(seen.size(), 60u);
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 60u);
}

TEST_F(OutboundQueueTest, ClaimThatCannotDecodeARowLeavesEveryRowPending) {
  // Due 90 seconds ago against the default 60 of q-wide, so it sorts first in the claim. It would
  // be left sending if the failure on the second row did not undo the whole claim.
  add({.queue_id = "q-good", .next_attempt_after = stored_instant_text(plus_seconds(kNow, -90))});
  // One more claim takes its attempt count past 32 bits: the re-read of that row fails.
  add({.queue_id = "q-wide", .attempt_count = 2147483647});

  EXPECT_THROW(claim(10), RowError);
  EXPECT_EQ(row("q-good").status, records::OutboundStatus::Pending);
  EXPECT_EQ(row("q-good").attempt_count, 0);
  // Reads the stored number directly as 64 bits, without the row decoder. The failed claim must
  // not have raised it to 2147483648.
  const std::int64_t wide_count = write([](Connection& db) {
    Statement s = db.prepare_uncached(
        "SELECT attempt_count FROM edge_outbound_queue WHERE queue_id = 'q-wide'");
    s.step();
    return s.column_int64(0);
  });
  EXPECT_EQ(wide_count, 2147483647);
}

// One handover has two outcomes. A row that needs an ACK waits for it with delivered_at still
// empty, while a plain row is delivered at once with both times equal. The lease and claimant are
// cleared in either case.
TEST_F(OutboundQueueTest, TransportDeliveredFollowsTheAckRequirement) {
  add({.queue_id = "q-ack", .requires_ack = true});
  add({.queue_id = "q-plain"});
  ASSERT_EQ(claim(10).size(), 2u);
  // Two seconds after the claim, so the stored handover time cannot be mistaken for the claim
  // time.
  const base::Instant handed = plus_seconds(kNow, 2);

  // The operation returns the number of rows it changed: 1 for a row being sent, 0 for a row in
  // another state or an unknown id.
  EXPECT_EQ(
      write([&](Connection& db) { return mark_transport_delivered(db, handed, "quic", "q-ack"); }),
      1);
  EXPECT_EQ(write([&](Connection& db) {
              return mark_transport_delivered(db, handed, "quic", "q-plain");
            }),
            1);

  const OutboundQueueRow ack = row("q-ack");
  EXPECT_EQ(ack.status, records::OutboundStatus::AwaitingAck);
  EXPECT_EQ(ack.transport_delivered_at, stored_instant_text(handed));
  EXPECT_EQ(ack.delivered_at, std::nullopt);
  EXPECT_EQ(ack.last_transport, "quic");
  const OutboundQueueRow plain = row("q-plain");
  EXPECT_EQ(plain.status, records::OutboundStatus::Delivered);
  EXPECT_EQ(plain.delivered_at, plain.transport_delivered_at);
  for (const OutboundQueueRow& r : {ack, plain}) {
    EXPECT_EQ(r.claimed_until, std::nullopt);
    EXPECT_EQ(r.claimed_by, std::nullopt);
  }

  // Neither row is "sending" any more, nor is an unknown one.
  for (const char* id : {"q-ack", "q-plain", "q-unknown"}) {
    EXPECT_EQ(
        write([&](Connection& db) { return mark_transport_delivered(db, handed, "quic", id); }), 0)
        << id;
  }
}

// How a failed transport attempt leaves the row, from the row's budget and age.
struct FailureCase {
  const char* name;
  // The claim before the failure uses one attempt, so a budget of 1 is already spent when the
  // failure is reported, while 3 leaves room for a retry.
  std::int64_t max_attempts;
  std::int64_t age_nanos_beyond_ttl;  // age at the failure minus ttl_seconds
  // Stores a text that is no time at all, so the age of the row cannot be worked out.
  bool unparsable_enqueued_at;
  bool abandoned;
  // Empty exactly when the row goes back to pending.
  std::optional<federation::AbandonedReason> reason;
};

// Pins how a failure is judged. An age equal to the ttl is still in time and one nanosecond more
// is not; when the ttl and the attempts have both run out, the ttl is the recorded reason; an
// unreadable enqueue time never counts as expired.
TEST_F(OutboundQueueTest, TransportFailureRetriesOrAbandons) {
  const FailureCase cases[] = {
      {"attempts left, age exactly the ttl", 3, 0, false, false, std::nullopt},
      {"attempts left, one nanosecond past the ttl", 3, 1, false, true,
       federation::AbandonedReason::TtlExpired},
      {"single attempt spent", 1, -5'000'000'000, false, true, federation::AbandonedReason::MaxAttempts},
      {"attempts spent and ttl passed", 1, 7'000'000'000, false, true, federation::AbandonedReason::TtlExpired},
      {"enqueued_at unreadable, far past any ttl", 3, 1'000'000'000'000'000, true, false,
       std::nullopt},
  };
  int n = 0;
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows of earlier cases stay in the queue, so each case needs an id of its own.
    const std::string id = "q-fail-" + std::to_string(n++);
    const std::int64_t ttl = 600;
    const base::Instant enqueued = base::parse_rfc3339("2026-03-01T11:00:00.5Z");
    // The row is due from 11:00:00.5, earlier than any retry left by a previous case, so a claim
    // of one row picks it. In the fourth case the first row is due again at 11:10:05.5 and now is
    // 11:10:07.5, yet the new row still sorts first.
    add({.queue_id = id,
         .next_attempt_after = stored_instant_text(enqueued),
         .enqueued_at = c.unparsable_enqueued_at ? "yesterday-ish" : stored_instant_text(enqueued),
         .max_attempts = c.max_attempts,
         .ttl_seconds = ttl});
    // With a ttl of 600 the base is 11:10:00.5. An offset of -5 seconds gives 11:09:55.5, an age
    // of 595 seconds, so only the attempt budget can end that row.
    const base::Instant now = plus_nanos(plus_seconds(enqueued, ttl), c.age_nanos_beyond_ttl);
    ASSERT_EQ(ids_of(claim(1, now)), std::vector<std::string>{id});

    const std::optional<TransportFailure> outcome = fail(id, now);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, (TransportFailure{c.abandoned, 1}));
    const OutboundQueueRow after = row(id);
    EXPECT_EQ(after.status, c.abandoned ? records::OutboundStatus::Abandoned : records::OutboundStatus::Pending);
    EXPECT_EQ(after.abandoned_reason, c.reason);
    EXPECT_EQ(after.abandoned_at,
              c.abandoned ? std::optional(stored_instant_text(now)) : std::nullopt);
    // Only a retry moves the next attempt, to 5 seconds after the failure. An abandoned row keeps
    // the time it had, as it will not be tried again.
    EXPECT_EQ(after.next_attempt_after, c.abandoned ? stored_instant_text(enqueued)
                                                    : stored_instant_text(plus_seconds(now, 5)));
    EXPECT_EQ(after.last_error_class, "timeout");
    EXPECT_EQ(after.last_error_detail, "no answer");
    EXPECT_EQ(after.last_transport, "tcp");
    EXPECT_EQ(after.claimed_until, std::nullopt);
    EXPECT_EQ(after.claimed_by, std::nullopt);
  }
}

// The claims happen at 0, 10 and 20 seconds after kNow. The first two failures send the row back
// and the third, with 3 of 3 attempts used, abandons it. The row is then about two minutes old,
// far inside its ttl, so the reason must be the attempts.
TEST_F(OutboundQueueTest, ThreeAttemptBudgetRetriesTwiceThenAbandons) {
  add({.queue_id = "q-budget", .max_attempts = 3});
  base::Instant now = kNow;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    ASSERT_EQ(claim(1, now).size(), 1u) << attempt;
    const std::optional<TransportFailure> outcome = fail("q-budget", now);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->attempt_count, attempt);
    EXPECT_EQ(outcome->abandoned, attempt == 3);
    now = plus_seconds(now, 10);  // past the next attempt the failure asked for
  }
  EXPECT_EQ(row("q-budget").abandoned_reason, federation::AbandonedReason::MaxAttempts);
  EXPECT_TRUE(claim(1, now).empty()) << "an abandoned row is not claimed again";
}

// Neither a pending row nor an unknown id has a transport attempt to fail. Comparing the whole row
// shows that no error column or due time was touched either.
TEST_F(OutboundQueueTest, TransportFailureOfARowNotSendingChangesNothing) {
  add({.queue_id = "q-idle"});
  const OutboundQueueRow before = row("q-idle");
  EXPECT_EQ(fail("q-idle"), std::nullopt);
  EXPECT_EQ(fail("q-unknown"), std::nullopt);
  EXPECT_EQ(row("q-idle"), before);
}

TEST_F(OutboundQueueTest, TransportFailureWithAnAttemptCountBeyond32BitsRollsBack) {
  write([](Connection& db) {
    insert_queued(db, {.queue_id = "q-huge"});
    // The state is set by hand, because a claim would itself fail on such a count. 4294967296 is 2
    // to the 32nd, whose low 32 bits are zero, so a silent cut to 32 bits would read as no
    // attempts at all.
    db.execute_batch(
        "UPDATE edge_outbound_queue SET status = 'sending', attempt_count = 4294967296 WHERE "
        "queue_id = 'q-huge'");
  });
  try {
    fail("q-huge");
    FAIL() << "expected an out-of-range error";
  } catch (const RowError& e) {
    EXPECT_EQ(e.kind(), RowError::Kind::kIntegralValueOutOfRange);
  }
  // The helper row() would throw on this count, so the check reads two columns as text. The table
  // holds a single row, so no WHERE is needed. The dash stands for an error class that is still
  // NULL.
  const std::string status = write([](Connection& db) {
    Statement s = db.prepare_uncached(
        "SELECT status || '/' || coalesce(last_error_class, '-') FROM edge_outbound_queue");
    s.step();
    return s.column_text(0);
  });
  EXPECT_EQ(status, "sending/-");
}

// Follows one row through sending, awaiting and delivered, trying both the match and the
// acknowledgement at each stage. Only the awaiting stage accepts them.
TEST_F(OutboundQueueTest, AcknowledgementCompletesOnlyAnAwaitingRow) {
  add({.queue_id = "q-ack", .requires_ack = true, .digest_fill = 0x11});
  const std::vector<std::uint8_t> ack = {'a', 'c', 'k'};
  const base::Instant received = plus_seconds(kNow, 4);
  // Looks the row up by body digest, the way an incoming ACK is tied to the message it answers. It
  // only reads, so it can be repeated at each stage.
  auto match = [&](std::uint8_t fill) {
    return backend_->run_reader_task(
        [&](Connection& db) { return match_ack_to_outbound(db, digest(fill)); });
  };
  auto acknowledge = [&] {
    return write([&](Connection& db) { return mark_ack_received(db, ack, received, "q-ack"); });
  };

  ASSERT_EQ(claim(1).size(), 1u);
  EXPECT_EQ(match(0x11), std::nullopt) << "a sending row awaits no ACK yet";
  // The early acknowledgement changes no row, and the next check shows that its bytes are not kept
  // for later.
  EXPECT_EQ(acknowledge(), 0);
  EXPECT_EQ(row("q-ack").ack_envelope_bytes, std::nullopt);

  write([&](Connection& db) { return mark_transport_delivered(db, kNow, "tcp", "q-ack"); });
  const std::optional<OutboundQueueRow> matched = match(0x11);
  ASSERT_TRUE(matched);
  EXPECT_EQ(matched->queue_id, "q-ack");
  EXPECT_EQ(match(0x12), std::nullopt);

  EXPECT_EQ(acknowledge(), 1);
  const OutboundQueueRow done = row("q-ack");
  EXPECT_EQ(done.status, records::OutboundStatus::Delivered);
  EXPECT_EQ(done.ack_envelope_bytes, ack);
  EXPECT_EQ(done.ack_received_at, stored_instant_text(received));
  // Delivery counts from the ACK, 4 seconds after kNow, and not from the handover at kNow.
  EXPECT_EQ(done.delivered_at, done.ack_received_at);
  EXPECT_EQ(match(0x11), std::nullopt) << "a delivered row matches no later ACK";
  EXPECT_EQ(acknowledge(), 0);
}

// Resolving by replay closes a row that still waits for its ACK but must not revive an abandoned
// one. The operation reports nothing, so the rows are compared before and after.
TEST_F(OutboundQueueTest, ReplayResolvedDeliversOpenRowsAndIgnoresFinalOnes) {
  add({.queue_id = "q-await", .requires_ack = true});
  add({.queue_id = "q-dead", .max_attempts = 1});
  ASSERT_EQ(claim(2).size(), 2u);
  write([&](Connection& db) { return mark_transport_delivered(db, kNow, "tcp", "q-await"); });
  // The arrow needs a value, which is present because the claim above left q-dead sending. Its
  // single attempt is spent, so the failure abandons it.
  ASSERT_TRUE(fail("q-dead")->abandoned);
  const OutboundQueueRow dead = row("q-dead");

  const base::Instant resolved = plus_seconds(kNow, 9);
  for (const char* id : {"q-await", "q-dead", "q-unknown"}) {
    EXPECT_NO_THROW(write([&](Connection& db) { mark_replay_resolved(db, resolved, id); })) << id;
  }
  const OutboundQueueRow await = row("q-await");
  EXPECT_EQ(await.status, records::OutboundStatus::Delivered);
  EXPECT_EQ(await.delivered_at, stored_instant_text(resolved));
  // The earlier handover time stays. The two empty ACK fields below show that no acknowledgement
  // is made up for a row closed this way.
  EXPECT_EQ(await.transport_delivered_at, stored_instant_text(kNow));
  EXPECT_EQ(await.ack_envelope_bytes, std::nullopt);
  EXPECT_EQ(await.ack_received_at, std::nullopt);
  EXPECT_EQ(row("q-dead"), dead);
}

// Builds one row for each state a sweep can meet. Rows enqueued 1000 seconds before the sweep with
// a ttl of 999 are one second over, so whether they are swept depends only on their state.
TEST_F(OutboundQueueTest, TtlSweepAbandonsExpiredOpenRowsOnly) {
  const base::Instant old = plus_seconds(kNow, -1000);
  const std::string old_text = stored_instant_text(old);
  const std::string later = stored_instant_text(plus_seconds(kNow, 60));  // never claimed here
  add({.queue_id = "q-pending",
       .next_attempt_after = later,
       .enqueued_at = old_text,
       .ttl_seconds = 999});
  for (const char* id : {"q-sending", "q-retried", "q-delivered"}) {
    add({.queue_id = id,
         .next_attempt_after = old_text,
         .enqueued_at = old_text,
         .ttl_seconds = 999});
  }
  add({.queue_id = "q-awaiting",
       .next_attempt_after = old_text,
       .enqueued_at = old_text,
       .ttl_seconds = 999,
       .requires_ack = true});
  add({.queue_id = "q-abandoned",
       .next_attempt_after = old_text,
       .enqueued_at = old_text,
       .max_attempts = 1,
       .ttl_seconds = 999});
  // Exactly the TTL old at the sweep, in the column default's own 'Z' form.
  add({.queue_id = "q-exact",
       .next_attempt_after = later,
       .enqueued_at = "2026-03-01T11:43:20.000Z",
       .ttl_seconds = 1000});
  // Its ttl of one second would have expired at any readable age, so staying pending can only come
  // from the unreadable time.
  add({.queue_id = "q-unreadable",
       .next_attempt_after = later,
       .enqueued_at = "not a time",
       .ttl_seconds = 1});

  // Claimed at `old` with leases that still run at the sweep.
  ASSERT_EQ(write([&](Connection& db) {
              // The five rows due at that time are taken; the three due a minute after kNow are
              // not. The long lease shows that the ttl sweep also ends rows that a worker still
              // holds.
              return claim_pending_outbound(db, "worker-2", 10, old, plus_seconds(kNow, 3600));
            }).size(),
            5u);
  write([&](Connection& db) {
    mark_transport_delivered(db, old, "tcp", "q-awaiting");
    mark_transport_delivered(db, old, "tcp", "q-delivered");
    // The same failure has two results: q-retried has attempts left and goes back to pending,
    // while q-abandoned had only one. The sweep must then take the first and keep the second's own
    // reason and time.
    for (const char* id : {"q-retried", "q-abandoned"}) {
      mark_transport_failed(db, id, "refused", "detail", "tcp", plus_seconds(kNow, 60), old);
    }
  });
  ASSERT_EQ(row("q-retried").status, records::OutboundStatus::Pending);
  ASSERT_EQ(row("q-abandoned").status, records::OutboundStatus::Abandoned);
  const OutboundQueueRow delivered = row("q-delivered");
  const OutboundQueueRow abandoned = row("q-abandoned");

  // The four are the pending, sending, retried and awaiting rows. Delivered, abandoned, exactly
  // aged and unreadable rows are not counted.
  EXPECT_EQ(write([&](Connection& db) { return sweep_ttl_expired(db, kNow); }), 4u);
  for (const char* id : {"q-pending", "q-sending", "q-retried", "q-awaiting"}) {
    SCOPED_TRACE(id);
    const OutboundQueueRow r = row(id);
    EXPECT_EQ(r.status, records::OutboundStatus::Abandoned);
    EXPECT_EQ(r.abandoned_reason, federation::AbandonedReason::TtlExpired);
    EXPECT_EQ(r.abandoned_at, stored_instant_text(kNow));
    EXPECT_EQ(r.claimed_until, std::nullopt);
    EXPECT_EQ(r.claimed_by, std::nullopt);
  }
  EXPECT_EQ(row("q-retried").last_error_class, "refused") << "error columns are kept";
  EXPECT_EQ(row("q-delivered"), delivered);
  EXPECT_EQ(row("q-abandoned"), abandoned);
  EXPECT_EQ(row("q-exact").status, records::OutboundStatus::Pending) << "1000 s old, ttl 1000 s";
  EXPECT_EQ(row("q-unreadable").status, records::OutboundStatus::Pending);

  // Rows swept once are final, so a repeated sweep at the same time finds nothing.
  EXPECT_EQ(write([&](Connection& db) { return sweep_ttl_expired(db, kNow); }), 0u);
}

TEST(OutboundRowExpired, AgeAgainstTtl) {
  struct Case {
    const char* enqueued_at;
    const char* now;
    std::int64_t ttl;
    bool expired;
  };
  // The ages run from exactly 600 seconds to one nanosecond more, across several spellings of a
  // time: a space or a small t as separator, and a +02:00 offset where 14:00 means 12:00 UTC,
  // giving an age of 601 seconds. The last case shows that the largest ttl does not overflow into
  // an expiry.
  const Case cases[] = {
      {"2026-03-01T12:00:00+00:00", "2026-03-01T12:10:00+00:00", 600, false},
      {"2026-03-01T12:00:00+00:00", "2026-03-01T12:10:00.000000001Z", 600, true},
      {"2026-03-01 12:00:00.5Z", "2026-03-01T12:10:00.5Z", 600, false},
      {"2026-03-01t12:00:00.5Z", "2026-03-01T12:10:00.6Z", 600, true},
      {"2026-03-01T14:00:00+02:00", "2026-03-01T12:10:01Z", 600, true},
      {"garbage", "2999-01-01T00:00:00Z", 1, false},
      {"1970-01-01T00:00:00Z", "2999-01-01T00:00:00Z", INT64_MAX, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outbound_row_expired(base::parse_rfc3339(c.now), c.enqueued_at, c.ttl), c.expired)
        << c.enqueued_at << " / " << c.now << " / " << c.ttl;
  }
}

// The stored status words read back exactly: each of the five to its status in ordinal order,
// and no other text (another case, a blank around it, the empty text) to any.
TEST(OutboundWords, StatusWordsParseExactly) {
  // The order has to follow the enum, because the loop compares each position with the numeric
  // value of the parsed status. Each word is also turned back into text, so parsing and writing
  // cannot drift apart.
  const char* words[] = {"pending", "sending", "awaiting_ack", "delivered", "abandoned"};
  for (std::size_t i = 0; i < std::size(words); ++i) {
    const auto status = parse_outbound_status(words[i]);
    ASSERT_TRUE(status) << words[i];
    EXPECT_EQ(static_cast<std::size_t>(*status), i) << words[i];
    EXPECT_EQ(outbound_status_word(*status), words[i]);
  }
  for (const char* other : {"Pending", "", " pending", "pending ", "awaiting-ack", "queued"}) {
    EXPECT_FALSE(parse_outbound_status(other)) << '"' << other << '"';
  }
}

// Row columns replaced in the row select so the decoder meets values the table's checks would
// refuse to store.
TEST_F(OutboundQueueTest, DecoderRefusesBadColumns) {
  add({.queue_id = "q-one"});
  struct Case {
    std::string column;       // as it stands in the row select, with its trailing comma
    std::string replacement;  // an expression AS that column
    RowError::Kind kind;
    std::string message;  // contained in what()
  };
  // Each case spoils one column and names the error it should cause: an unknown word, a digest of
  // 2 bytes, a count past 32 bits, a NULL id and a missing column name. The claimed_by entry
  // matches up to FROM because that column is the last one and has no comma after it.
  const Case cases[] = {
      {"status,", "'queued' AS status,", RowError::Kind::kConversionFailure,
       "unknown status: queued"},
      {"abandoned_reason,", "'bored' AS abandoned_reason,", RowError::Kind::kConversionFailure,
       "unknown abandoned_reason: bored"},
      {"body_sha256,", "x'0102' AS body_sha256,", RowError::Kind::kConversionFailure,
       "body_sha256 wrong length: 2"},
      {"attempt_count,", "4294967296 AS attempt_count,", RowError::Kind::kIntegralValueOutOfRange,
       "4294967296"},
      {"queue_id,", "NULL AS queue_id,", RowError::Kind::kInvalidColumnType, "queue_id"},
      {"claimed_by FROM", "claimed_by AS other FROM", RowError::Kind::kInvalidColumnName,
       "claimed_by"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column);
    std::string sql(kOutboundRowSelect);
    // The leading space ties the match to the start of a column name, so a longer name with the
    // same ending is not hit. The replacement begins one character later and keeps that space.
    const std::size_t at = sql.find(" " + c.column);
    ASSERT_NE(at, std::string::npos);
    sql.replace(at + 1, c.column.size(), c.replacement);
    write([&](Connection& db) {
      // The stored row is valid; only the altered select yields the bad value. This leaves the
      // decoder as the one place that can refuse it.
      Statement s = db.prepare_uncached(sql);
      ASSERT_TRUE(s.step());
      try {
        decode_outbound_row(s);
        ADD_FAILURE() << "decoded";
      } catch (const RowError& e) {
        EXPECT_EQ(e.kind(), c.kind);
        EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      }
    });
  }
}

// Runs one statement with text, NULL, blob, real and integer values, then changes single values to
// show that each one reaches its own placeholder. The rows go in as c, a, b, so the listing has to
// sort them by enqueue time.
TEST_F(OutboundQueueTest, ListingBindsEachValueKindInOrder) {
  add({.queue_id = "q-c", .enqueued_at = "2026-03-01T10:00:03+00:00", .digest_fill = 0x22});
  add({.queue_id = "q-a", .enqueued_at = "2026-03-01T10:00:01+00:00"});
  add({.queue_id = "q-b",
       .next_attempt_after = stored_instant_text(plus_seconds(kNow, -600)),
       .enqueued_at = "2026-03-01T10:00:02+00:00"});
  // q-b has the earliest due time, 600 seconds ago, so a claim of one row takes it and leaves q-a
  // and q-c pending.
  ASSERT_EQ(ids_of(claim(1)), std::vector<std::string>{"q-b"});

  // The shape the queue's list operation composes, with one value of every kind.
  const std::string query = std::string(kOutboundRowSelect) +
                            " WHERE 1=1 AND status = ?1 AND destination_key_id = ?2 AND "
                            "enqueued_at >= ?3 AND (?4 IS NULL OR body_sha256 <> ?5) AND "
                            "ttl_seconds > ?6 ORDER BY enqueued_at ASC LIMIT ?7";
  auto list = [&](const std::vector<OutboundQueryValue>& values) {
    return ids_of(backend_->run_reader_task(
        [&](Connection& db) { return list_outbound(db, query, values); }));
  };
  // The monostate binds NULL, which makes the clause on ?4 true and switches the digest comparison
  // off. The value 0.5 is compared with a ttl of 3600, so it passes for all rows and only has to
  // bind as a number.
  std::vector<OutboundQueryValue> values = {std::string("pending"),
                                            std::string("key-dest"),
                                            std::string("2026-03-01T00:00:00+00:00"),
                                            std::monostate{},
                                            std::vector<std::uint8_t>(32, 0x22),
                                            0.5,
                                            std::int64_t{10}};
  EXPECT_EQ(list(values), (std::vector<std::string>{"q-a", "q-c"})) << "oldest enqueued first";

  values[3] = std::int64_t{1};  // the digest clause now excludes q-c
  EXPECT_EQ(list(values), std::vector<std::string>{"q-a"});

  // ?4 is still 1 here, so the digest clause stays on. q-b passes it because it has the default
  // digest and not the one filled with 0x22.
  values[0] = std::string("sending");
  EXPECT_EQ(list(values), std::vector<std::string>{"q-b"});

  values[0] = std::string("pending");
  values[3] = std::monostate{};
  values[6] = std::int64_t{1};
  EXPECT_EQ(list(values), std::vector<std::string>{"q-a"}) << "the limit holds";

  // SQLite reads an unbound parameter as NULL, so six values for seven placeholders have to be
  // refused rather than run with a missing limit.
  values.pop_back();
  EXPECT_THROW(list(values), SqliteError) << "a value short of the statement's parameters";
}

// Moves a stored column to `value` (NULL when none), standing in for time passing or for a row
// another writer left behind.
void set_column(Connection& db, const std::string& id, const char* column,
                std::optional<std::string> value) {
  // A placeholder cannot stand for a column name, so the name is joined into the statement and
  // must be a fixed name from the test. The value and the id are bound as usual.
  Statement s = db.prepare_uncached(std::string("UPDATE edge_outbound_queue SET ") + column +
                                    " = ?1 WHERE queue_id = ?2");
  s.bind(1, value).bind(2, id).run();
}

// A lease that ends exactly at the sweep still holds; one that ended a nanosecond earlier is
// freed. The stored text therefore has to keep full nanoseconds.
TEST_F(OutboundQueueTest, LeaseSweepFreesOnlyLeasesEndedStrictlyBeforeNow) {
  struct Case {
    const char* id;
    std::int64_t lease_end_from_now_nanos;
    records::OutboundStatus after;
  };
  const Case cases[] = {
      {"q-ended", -1, records::OutboundStatus::Pending},
      {"q-ends-now", 0, records::OutboundStatus::Sending},
      {"q-running", 1, records::OutboundStatus::Sending},
  };
  for (const Case& c : cases) add({.queue_id = c.id});
  ASSERT_EQ(claim(10).size(), 3u);
  // The claim gave all three rows the same lease of 30 seconds, so each end is rewritten here to
  // fall just before, at or just after kNow.
  write([&](Connection& db) {
    for (const Case& c : cases) {
      set_column(db, c.id, "claimed_until",
                 stored_instant_text(plus_nanos(kNow, c.lease_end_from_now_nanos)));
    }
  });
  EXPECT_EQ(write([&](Connection& db) { return sweep_expired_claims(db, kNow); }), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const OutboundQueueRow r = row(c.id);
    EXPECT_EQ(r.status, c.after);
    EXPECT_EQ(r.attempt_count, 1) << "the lapsed claim still counts";
    // Claimant and lease go together: both are cleared on the freed row and both remain on rows
    // still being sent.
    EXPECT_EQ(r.claimed_by.has_value(), c.after == records::OutboundStatus::Sending);
    EXPECT_EQ(r.claimed_until.has_value(), c.after == records::OutboundStatus::Sending);
  }
}

TEST_F(OutboundQueueTest, AckSweepRetriesOrAbandonsOnlyLateRows) {
  // Every row is claimed once (attempt 1) and handed over, awaiting its ACK with a 30 s timeout.
  struct Case {
    const char* id;
    std::optional<std::string> delivered_at;  // transport_delivered_at as stored
    std::optional<std::int64_t> ack_timeout;  // ack_timeout_seconds as stored
    std::int64_t max_attempts;
    std::int64_t enqueued_seconds_ago;  // ttl 3600 s
    records::OutboundStatus after;
    std::optional<federation::AbandonedReason> reason;
  };
  // A handover 30 seconds ago reaches its timeout exactly at kNow and is not yet late; one
  // nanosecond more makes it late.
  const std::string exactly_due = stored_instant_text(plus_seconds(kNow, -30));
  const std::string just_late = stored_instant_text(plus_nanos(kNow, -30'000'000'001));
  // The late rows vary only in budget and age. Attempts left and an age of 100 seconds lead to a
  // retry, a budget of 1 to MaxAttempts, and an age of 3601 against a ttl of 3600 to TtlExpired,
  // which also wins when both apply. A row with an unreadable handover time or no timeout is left
  // waiting.
  const Case cases[] = {
      {"q-on-time", exactly_due, 30, 3, 100, records::OutboundStatus::AwaitingAck, std::nullopt},
      {"q-late", just_late, 30, 3, 100, records::OutboundStatus::Pending, std::nullopt},
      {"q-late-spent", just_late, 30, 1, 100, records::OutboundStatus::Abandoned,
       federation::AbandonedReason::MaxAttempts},
      {"q-late-expired", just_late, 30, 3, 3601, records::OutboundStatus::Abandoned,
       federation::AbandonedReason::TtlExpired},
      {"q-late-both", just_late, 30, 1, 3601, records::OutboundStatus::Abandoned,
       federation::AbandonedReason::TtlExpired},
      {"q-unreadable", "yesterday", 30, 3, 100, records::OutboundStatus::AwaitingAck, std::nullopt},
      {"q-no-timeout", just_late, std::nullopt, 3, 100, records::OutboundStatus::AwaitingAck, std::nullopt},
  };
  for (const Case& c : cases) {
    add({.queue_id = c.id,
         .enqueued_at = stored_instant_text(plus_seconds(kNow, -c.enqueued_seconds_ago)),
         .max_attempts = c.max_attempts,
         .requires_ack = true});
  }
  ASSERT_EQ(claim(10).size(), std::size(cases));
  write([&](Connection& db) {
    for (const Case& c : cases) {
      ASSERT_EQ(mark_transport_delivered(db, kNow, "tcp", c.id), 1);
      // The handover is recorded normally first and its time overwritten afterwards, since the
      // operation takes an instant and could not store a text such as "yesterday".
      set_column(db, c.id, "transport_delivered_at", c.delivered_at);
      // The table lets a timeout lapse only off an acknowledged row; this one stands in for a
      // row written by hand.
      if (!c.ack_timeout) {
        db.prepare_uncached("PRAGMA ignore_check_constraints = ON").run();
        set_column(db, c.id, "ack_timeout_seconds", std::nullopt);
        // Checks are switched on again straight away, so the writes for the other cases are still
        // held to the table's rules.
        db.prepare_uncached("PRAGMA ignore_check_constraints = OFF").run();
      }
    }
  });

  // The four are q-late, q-late-spent, q-late-expired and q-late-both.
  EXPECT_EQ(write([&](Connection& db) { return sweep_ack_timeouts(db, kNow); }), 4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const OutboundQueueRow r = row(c.id);
    EXPECT_EQ(r.status, c.after);
    EXPECT_EQ(r.abandoned_reason, c.reason);
    EXPECT_EQ(r.attempt_count, 1) << "the next claim counts the retry";
    // Rows left waiting must show no sign of the sweep, so their error class is still empty and
    // the checks below do not apply to them.
    if (c.after == records::OutboundStatus::AwaitingAck) {
      EXPECT_EQ(r.last_error_class, std::nullopt);
      continue;
    }
    EXPECT_EQ(r.last_error_class, "ack_timeout");
    EXPECT_EQ(r.last_error_detail, "no ACK before ack_timeout_seconds expired");
    if (c.after == records::OutboundStatus::Pending) {
      // The sweep sets its own delay of 60 seconds from the sweep time; no caller passes it in.
      EXPECT_EQ(r.next_attempt_after, stored_instant_text(plus_seconds(kNow, 60)));
      EXPECT_EQ(r.abandoned_at, std::nullopt);
    } else {
      EXPECT_EQ(r.abandoned_at, stored_instant_text(kNow));
    }
  }
  EXPECT_EQ(write([&](Connection& db) { return sweep_ack_timeouts(db, kNow); }), 0);
}

// A NULL handover time on an awaiting row is an error, unlike an unreadable text, which is passed
// over. q-late is 100 seconds past handover and would be retried on its own, so finding it
// unchanged shows that the failed sweep kept no partial work.
TEST_F(OutboundQueueTest, AckSweepMeetingARowWithoutDeliveryTimeChangesNothing) {
  for (const char* id : {"q-late", "q-broken"}) add({.queue_id = id, .requires_ack = true});
  ASSERT_EQ(claim(10).size(), 2u);
  write([&](Connection& db) {
    for (const char* id : {"q-late", "q-broken"}) mark_transport_delivered(db, kNow, "tcp", id);
    set_column(db, "q-late", "transport_delivered_at",
               stored_instant_text(plus_seconds(kNow, -100)));
    set_column(db, "q-broken", "transport_delivered_at", std::nullopt);
  });
  const OutboundQueueRow before = row("q-late");
  EXPECT_THROW(write([&](Connection& db) { return sweep_ack_timeouts(db, kNow); }), RowError);
  EXPECT_EQ(row("q-late"), before);
}

TEST(OutboundListing, NumbersThePlaceholdersOverTheSetMembersInOrder) {
  const std::string select(kOutboundRowSelect);
  struct Case {
    const char* name;
    records::OutboundFilter filter;
    const char* where;
    std::vector<OutboundQueryValue> values;
  };
  // Sets all the members the full case lists, so its placeholders run from ?1 to ?5 and the limit
  // becomes ?6.
  records::OutboundFilter every;
  every.status = records::OutboundStatus::AwaitingAck;
  every.destination_key_id = "key-dest";
  every.sender_key_id = "key-sender";
  every.message_type = "accord.vote";
  every.enqueued_after = base::parse_rfc3339("2026-03-01T12:00:00.5Z");
  // Numbers are given only to members that are set, so message_type is ?2 in one case and ?4 in
  // another. The fixed 1=1 lets each clause begin with AND even when it is the first. The time is
  // bound in the stored text form, where 12:00:00.5Z becomes 12:00:00.500+00:00.
  const std::vector<Case> cases = {
      {"no filter", {}, " WHERE 1=1 ORDER BY enqueued_at ASC LIMIT ?1", {std::int64_t{100}}},
      {"status and message type",
       {.status = records::OutboundStatus::Pending, .message_type = "accord.vote"},
       " WHERE 1=1 AND status = ?1 AND message_type = ?2 ORDER BY enqueued_at ASC LIMIT ?3",
       {std::string("pending"), std::string("accord.vote"), std::int64_t{100}}},
      {"every member",
       every,
       " WHERE 1=1 AND status = ?1 AND destination_key_id = ?2 AND sender_key_id = ?3 AND "
       "message_type = ?4 AND enqueued_at >= ?5 ORDER BY enqueued_at ASC LIMIT ?6",
       {std::string("awaiting_ack"), std::string("key-dest"), std::string("key-sender"),
        std::string("accord.vote"), std::string("2026-03-01T12:00:00.500+00:00"),
        std::int64_t{100}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const OutboundListing listing = outbound_listing(c.filter, 100);
    EXPECT_EQ(listing.query, select + c.where);
    // Comparing the values as well as the text catches a value placed out of step with its number.
    EXPECT_EQ(listing.values, c.values);
  }
}

// A process that dies between the claim and the outcome report leaves the claimed row, lease and
// envelope included, for the next process to finish.
TEST(OutboundQueueDurability, ClaimSurvivesACrashBeforeDelivery) {
  // A file is needed here, since an in-memory database would end with the process that opened it.
  const fs::path dir = test_support::make_temp_folder("fenra-outbound-");
  const std::string dsn = "sqlite:///" + (dir / "queue.db").string();
  {
    // The scope closes this backend before the fork. An SQLite connection must not be carried into
    // a child process, so parent and child each open their own.
    base::log::Capture quiet;
    auto backend = open(dsn, false);
    seed_keys(*backend);
    backend->run_writer_task([](Connection& db) {
      insert_queued(db, {.queue_id = "q-1"});
      insert_queued(db, {.queue_id = "q-2", .requires_ack = true});
    });
  }

  const pid_t pid = ::fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    // The code stays 1 unless both rows were claimed. The catch below keeps an exception from
    // unwinding into the test runner, which would otherwise go on running inside the child.
    int code = 1;
    try {
      base::log::Capture quiet;
      auto backend = open(dsn, false);
      const auto claimed = backend->run_writer_task([](Connection& db) {
        return claim_pending_outbound(db, "doomed-worker", 10, kNow, plus_seconds(kNow, 30));
      });
      if (claimed.size() == 2) code = 0;
    } catch (...) {
    }
    ::_exit(code);  // no destructor runs: the connections are never closed
  }
  int status = 0;
  // Waiting for the child ensures that its claim is over before the file is opened again, and the
  // exit code tells a real claim from a failed one.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  {
    base::log::Capture quiet;
    auto backend = open(dsn, false);
    for (const char* id : {"q-1", "q-2"}) {
      SCOPED_TRACE(id);
      const auto r =
          backend->run_reader_task([&](Connection& db) { return outbound_status(db, id); });
      ASSERT_TRUE(r);
      // Opening the store does not release the claim: the status, claimant and attempt count are
      // as the dead process left them.
      EXPECT_EQ(r->status, records::OutboundStatus::Sending);
      EXPECT_EQ(r->claimed_by, "doomed-worker");
      EXPECT_EQ(r->attempt_count, 1);
      EXPECT_EQ(r->envelope_bytes.size(), 4u);
    }
    // Any caller may report the outcome of a claimed row.
    EXPECT_EQ(backend->run_writer_task(
                  [](Connection& db) { return mark_transport_delivered(db, kNow, "tcp", "q-1"); }),
              1);
    // The retry is asked for at kNow itself, so q-2 is due again at once. One attempt out of three
    // is used, hence not abandoned.
    const auto retried = backend->run_writer_task([](Connection& db) {
      return mark_transport_failed(db, "q-2", "crash", "worker died", "tcp", kNow, kNow);
    });
    EXPECT_EQ(retried, (TransportFailure{false, 1}));
  }
  {
    base::log::Capture quiet;
    auto backend = open(dsn, false);
    EXPECT_EQ(
        backend->run_reader_task([](Connection& db) { return outbound_status(db, "q-1"); })->status,
        records::OutboundStatus::Delivered);
    // A third opening sees both outcomes on disk. q-1 is delivered and no longer claimable, so the
    // next worker gets only q-2.
    EXPECT_EQ(ids_of(backend->run_writer_task([](Connection& db) {
                return claim_pending_outbound(db, "next-worker", 10, kNow, kNow);
              })),
              std::vector<std::string>{"q-2"});
  }
  // Cleanup is best effort: with an error code passed in, a folder that cannot be removed does not
  // fail the test.
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

}  // namespace
}  // namespace fenra::store::sqlite
