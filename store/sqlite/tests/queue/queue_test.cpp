/*
 * Exercises an outbound message queue kept in a SQLite table, taking rows from enqueue through
 * claim to delivery, acknowledgement, abandonment and replay. The fixture gives a test its own
 * in-memory store with two known keys, and the queue and the direct SQL helpers share that one
 * backend, so a row changed through one is seen through the other. A typical test enqueues an
 * envelope, claims it under a lease, reports an outcome and reads the row back. Order matters:
 * delivery and failure reports need a claimed row, and an acknowledgement needs a row whose
 * transport delivery was already reported. The last test uses a database file and a forked child
 * to check that a claim outlives the process that made it.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fenra/base/log.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/queue/sqlite_outbound_queue.hpp"
#include "fenra/testing/temp_dir.hpp"
#include "queue/enqueue.hpp"
#include "store/sqlite/tests/keys_test_rows.hpp"

namespace fenra::store::sqlite::queue {
namespace {

namespace fs = std::filesystem;
using records::OutboundStatus;
using records::outbound_queue_op::EnqueueOutbound;

// Repeats one byte over the whole digest, so two envelopes built with different fills can be told
// apart by digest alone.
records::Sha256Digest digest(std::uint8_t fill) {
  records::Sha256Digest out;
  out.fill(fill);
  return out;
}

// Shifts whole seconds and keeps the clock's nanoseconds. A negative argument gives a past
// instant, which the tests use for rows that are due at once.
base::Instant seconds_from_now(std::int64_t seconds) {
  base::Instant at = base::Instant::now();
  at.seconds += seconds;
  return at;
}

// The baseline that passes every enqueue check; tests change one or two fields from here. The fill
// lands in both the envelope bytes and the digest. The first attempt is set 60 seconds in the past
// so that a claim right after the enqueue finds the row due.
EnqueueOutbound envelope(std::uint8_t fill = 1) {
  EnqueueOutbound args;
  args.sender_key_id = "key-sender";
  args.destination_key_id = "key-dest";
  args.message_type = "accord.vote";
  args.edge_schema_version = "1";
  args.envelope_bytes = {0xde, 0xad, fill};
  args.body_sha256 = digest(fill);
  args.body_size_bytes = 64;
  args.max_attempts = 3;
  args.ttl_seconds = 3600;
  args.initial_next_attempt_after = seconds_from_now(-60);
  return args;
}

// Both keys named by envelope() have to exist before an enqueue; a destination that is not stored
// is refused with a backend error.
void seed_keys(SqliteBackend& backend) {
  key_test::seed(backend, key_test::key_record("key-sender"));
  key_test::seed(backend, key_test::key_record("key-dest"));
}

// Counts in the table itself instead of asking the queue, so a row left behind by a refused
// enqueue would show up here.
std::int64_t stored_rows(SqliteBackend& backend) {
  return backend.run_reader_task([](Connection& db) {
    Statement s = db.prepare_uncached("SELECT COUNT(*) FROM edge_outbound_queue");
    s.step();
    return s.column_int64(0);
  });
}

class SqliteOutboundQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = key_test::memory_store();
    seed_keys(*backend_);
    // The queue is built on the same backend that the fixture keeps, which is what lets helpers
    // such as age() edit rows the queue will read.
    queue_ = std::make_unique<SqliteOutboundQueue>(backend_);
  }

  // A missing row is recorded as a failure but does not stop the test: the caller gets a default
  // row, so no empty optional is dereferenced.
  federation::OutboundRow status_of(const std::string& id) {
    std::optional<federation::OutboundRow> row = queue_->outbound_status(id);
    EXPECT_TRUE(row.has_value()) << id;
    return row.value_or(federation::OutboundRow{});
  }

  // A row enqueued and claimed, now "sending".
  std::string sending(EnqueueOutbound args = envelope()) {
    const std::string id = queue_->enqueue_outbound(args);
    // The claim takes one due row, the earliest, and its id is not compared with the one just
    // enqueued. Callers must therefore have no other due pending row when they call this, or the
    // returned id may belong to a row that is still pending.
    const std::vector<federation::OutboundRow> claimed = queue_->claim_pending_outbound(1, 30, "worker-1");
    EXPECT_EQ(claimed.size(), 1u);
    return id;
  }

  // Moves a row's birth into the past: the only way to age a row faster than the clock.
  void age(const std::string& id, std::string_view enqueued_at) {
    backend_->run_writer_task([&](Connection& db) {
      Statement s = db.prepare_uncached(
          "UPDATE edge_outbound_queue SET enqueued_at = ?1 WHERE queue_id = ?2");
      // The text is bound as it stands, with no parsing, so a caller can also store a birth that
      // is not a valid instant.
      s.bind_all(enqueued_at, id).run();
    });
  }

  std::shared_ptr<SqliteBackend> backend_;
  std::unique_ptr<SqliteOutboundQueue> queue_;
};

// One refused enqueue: the fields that replace those of envelope(), and the exact error text
// expected. An empty ack_timeout_seconds means that no timeout was given.
struct RefusedEnqueue {
  const char* name;
  std::int32_t max_attempts;
  std::int64_t ttl_seconds;
  std::int32_t body_size_bytes;
  bool requires_ack;
  std::optional<std::int64_t> ack_timeout_seconds;
  const char* text;
};

// The checks run in a fixed order: the policy before the size before the acknowledgement rule.
TEST_F(SqliteOutboundQueueTest, EnqueueRefusesBadPolicyInOrderAndWritesNothing) {
  // Two cases break two rules at once to pin the order. The first has 0 attempts and a 0 byte body
  // and must report the policy; "empty body" also asks for an acknowledgement without a timeout
  // and must report the size. 8388609 is 8 * 1024 * 1024 + 1, the smallest size that is too large.
  const RefusedEnqueue cases[] = {
      {"no attempts, bad size too",
       0,
       60,
       0,
       false,
       {},
       "invalid argument: max_attempts + ttl_seconds must be > 0"},
      {"zero ttl", 3, 0, 64, false, {}, "invalid argument: max_attempts + ttl_seconds must be > 0"},
      {"negative ttl",
       3,
       -5,
       64,
       false,
       {},
       "invalid argument: max_attempts + ttl_seconds must be > 0"},
      {"empty body", 3, 60, 0, true, {}, "invalid argument: body_size_bytes out of range: 0"},
      {"body over 8 MiB",
       3,
       60,
       8388609,
       false,
       {},
       "invalid argument: body_size_bytes out of range: 8388609"},
      {"ack without timeout",
       3,
       60,
       64,
       true,
       {},
       "invalid argument: ack_timeout_seconds required when requires_ack=true"},
      {"ack with zero timeout", 3, 60, 64, true, 0,
       "invalid argument: ack_timeout_seconds required when requires_ack=true"},
  };
  for (const RefusedEnqueue& c : cases) {
    SCOPED_TRACE(c.name);
    EnqueueOutbound args = envelope();
    args.max_attempts = c.max_attempts;
    args.ttl_seconds = c.ttl_seconds;
    args.body_size_bytes = c.body_size_bytes;
    args.requires_ack = c.requires_ack;
    args.ack_timeout_seconds = c.ack_timeout_seconds;
    try {
      queue_->enqueue_outbound(args);
      // Records the failure without throwing or returning, so the remaining cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const federation::OutboundError& error) {
      EXPECT_EQ(error.kind(), federation::OutboundError::Kind::InvalidArgument);
      EXPECT_EQ(error.kind_token(), "outbound_invalid_argument");
      EXPECT_STREQ(error.what(), c.text);
    }
  }
  // Counted once after all the refusals: a single row written by any of the cases would make this
  // non-zero.
  EXPECT_EQ(stored_rows(*backend_), 0);
}

TEST_F(SqliteOutboundQueueTest, EnqueueStoresThePolicyAsGiven) {
  EnqueueOutbound largest = envelope(1);
  // Exactly 8 MiB, the largest body accepted; the refusal test uses one byte more.
  largest.body_size_bytes = 8388608;
  largest.ack_timeout_seconds = 45;  // kept although no acknowledgement is asked for
  EnqueueOutbound acked = envelope(2);
  acked.requires_ack = true;
  acked.ack_timeout_seconds = 30;
  // Ten minutes ahead, so the check on next_attempt_after below can tell the caller's instant from
  // the time of the enqueue.
  acked.initial_next_attempt_after = seconds_from_now(600);

  // The queue takes enqueued_at from the clock by itself, so its exact value cannot be predicted;
  // the two readings around the calls bound it instead.
  const base::Instant before = base::Instant::now();
  const std::string a = queue_->enqueue_outbound(largest);
  const std::string b = queue_->enqueue_outbound(acked);
  const std::string c = queue_->enqueue_outbound(envelope(3));
  const base::Instant after = base::Instant::now();

  // regex_match has to cover the whole id, so anything beyond two lowercase hex runs joined by one
  // hyphen fails.
  const std::regex id_form("[0-9a-f]+-[0-9a-f]+");
  for (const std::string& id : {a, b, c}) EXPECT_TRUE(std::regex_match(id, id_form)) << id;

  const federation::OutboundRow first = status_of(a);
  EXPECT_EQ(first.status, records::OutboundStatus::Pending);
  EXPECT_EQ(first.attempt_count, 0);
  EXPECT_EQ(first.body_size_bytes, 8388608);
  EXPECT_EQ(first.envelope_bytes, largest.envelope_bytes);
  EXPECT_EQ(first.body_sha256, largest.body_sha256);
  EXPECT_EQ(first.ack_timeout_seconds, 45);
  EXPECT_FALSE(first.requires_ack);
  EXPECT_GE(first.enqueued_at, before);
  EXPECT_LE(first.enqueued_at, after);
  // The optionals are tested for presence, so this fails as soon as one of the three holds a
  // value. A new row has not been attempted, claimed or delivered.
  EXPECT_FALSE(first.last_attempt_at || first.claimed_by || first.delivered_at);

  const federation::OutboundRow second = status_of(b);
  EXPECT_TRUE(second.requires_ack);
  EXPECT_EQ(second.ack_timeout_seconds, 30);
  EXPECT_EQ(second.next_attempt_after, acked.initial_next_attempt_after);
  EXPECT_EQ(status_of(c).ack_timeout_seconds, std::nullopt);
}

// The row as the insert writes it: instants as offset text with the fewest fraction digits, the
// digest as 32 raw bytes, every state column at its default; a repeated id is the driver's key
// error and the first row stays.
TEST_F(SqliteOutboundQueueTest, TheInsertedRowKeepsItsFormsAndAnIdOnlyOnce) {
  const base::Instant second = base::parse_rfc3339("2026-12-17T05:09:31Z");
  // Fractions grow in groups of three digits: 1'000 ns needs six, 1 ns needs nine, and 250'000'000
  // ns is written .250 and not .25. A zero fraction drops the point as well.
  const struct {
    std::uint32_t nanos;
    const char* text;
  } instants[] = {
      {0, "2026-12-17T05:09:31+00:00"},
      {1'000, "2026-12-17T05:09:31.000001+00:00"},
      {1, "2026-12-17T05:09:31.000000001+00:00"},
      {120'005'000, "2026-12-17T05:09:31.120005+00:00"},
      {250'000'000, "2026-12-17T05:09:31.250+00:00"},
  };
  // Reads the first column of the row with this id as raw text, bypassing the queue's decoding, so
  // the stored form itself is compared.
  const auto column_text = [&](const std::string& id, const char* sql) {
    return backend_->run_reader_task([&](Connection& db) {
      Statement s = db.prepare_uncached(sql);
      s.bind(1, id);
      EXPECT_TRUE(s.step()) << id;
      return s.column_text(0);
    });
  };
  int n = 0;
  for (const auto& c : instants) {
    // n is raised here, before the parity test below uses it. For q-0 that test sees n = 1 and
    // asks for no acknowledgement; for q-1 it sees 2 and asks for one. So q-1 and q-3 require an
    // acknowledgement, the other three do not.
    const std::string id = "q-" + std::to_string(n++);
    base::Instant at = second;
    at.nanos = c.nanos;
    EnqueueOutbound args = envelope(7);
    args.initial_next_attempt_after = at;
    args.requires_ack = n % 2 == 0;
    args.ack_timeout_seconds = args.requires_ack ? std::optional<std::int64_t>(30) : std::nullopt;
    // Calls the insert directly because enqueue_outbound picks its own id and enqueue time.
    // Passing the same instant twice, in args and as the last argument, lets one expected text
    // serve both columns.
    backend_->run_writer_task([&](Connection& db) { insert_outbound_row(db, id, args, at); });
    EXPECT_EQ(column_text(id, "SELECT enqueued_at || ' ' || next_attempt_after FROM "
                              "edge_outbound_queue WHERE queue_id = ?1"),
              std::string(c.text) + " " + c.text);
    // In SQL, joining text with NULL gives NULL, so the timeout needs its own COALESCE or the
    // whole string would vanish. The long COALESCE returns its first non-NULL argument, and so
    // reaches 'all NULL' only when every listed state column is empty. typeof and length together
    // give "blob32" for a digest stored as 32 raw bytes.
    EXPECT_EQ(column_text(id, "SELECT status || ' ' || attempt_count || ' ' || requires_ack || ' ' "
                              "|| COALESCE(ack_timeout_seconds, 'NULL') || ' ' || "
                              "typeof(body_sha256) || length(body_sha256) || ' ' || "
                              "COALESCE(last_attempt_at, transport_delivered_at, delivered_at, "
                              "abandoned_at, abandoned_reason, last_error_class, "
                              "last_error_detail, last_transport, ack_envelope_bytes, "
                              "ack_received_at, claimed_until, claimed_by, 'all NULL') FROM "
                              "edge_outbound_queue WHERE queue_id = ?1"),
              args.requires_ack ? "pending 0 1 30 blob32 all NULL"
                                : "pending 0 0 NULL blob32 all NULL");
  }
  // Differs from the first q-0 in message_type, so the read after the failed insert shows which of
  // the two rows is stored.
  EnqueueOutbound again = envelope(9);
  again.message_type = "other";
  // The insert runs without the queue around it, so the error arrives as SqliteError and not as an
  // OutboundError.
  EXPECT_THROW(backend_->run_writer_task(
                   [&](Connection& db) { insert_outbound_row(db, "q-0", again, second); }),
               SqliteError);
  EXPECT_EQ(column_text("q-0", "SELECT message_type FROM edge_outbound_queue WHERE queue_id = ?1"),
            "accord.vote");
  // Five instants gave five rows; the repeated id added none.
  EXPECT_EQ(stored_rows(*backend_), 5);
}

// Ids come from the clock, so enqueues faster than its resolution must still not collide.
TEST_F(SqliteOutboundQueueTest, EnqueuesInATightLoopGetDistinctIds) {
  std::set<std::string> ids;
  // The envelopes are equal in content apart from the clock-based attempt time, so neither the ids
  // nor the row count may depend on the payload.
  for (int i = 0; i < 300; ++i) ids.insert(queue_->enqueue_outbound(envelope()));
  EXPECT_EQ(ids.size(), 300u);
  EXPECT_EQ(stored_rows(*backend_), 300) << "no de-duplication of equal envelopes";

  const base::Instant stuck = base::Instant::now();
  // Both arguments are the same in the two calls, so the difference has to come from something
  // that changes between calls. This covers a clock that does not move.
  EXPECT_NE(make_queue_id(stuck, 7), make_queue_id(stuck, 7));
  EXPECT_EQ(queue_id_text(0x181a2b3c4d5e6f70, 0x3f2a), "181a2b3c4d5e6f70-3f2a");
}

TEST_F(SqliteOutboundQueueTest, EnqueueToAnUnknownKeyIsABackendErrorAndLeavesNothing) {
  EnqueueOutbound args = envelope();
  // seed_keys stores no key of this name, while the rest of the envelope stays valid, so the
  // argument checks pass and the store itself refuses.
  args.destination_key_id = "key-nobody";
  try {
    queue_->enqueue_outbound(args);
    ADD_FAILURE() << "accepted";
  } catch (const federation::OutboundError& error) {
    EXPECT_EQ(error.kind(), federation::OutboundError::Kind::Backend);
    EXPECT_EQ(error.kind_token(), "outbound_backend");
    // rfind with position 0 can match only at the start, which makes this a prefix test. The text
    // after the prefix is left open.
    EXPECT_EQ(std::string(error.what()).rfind("backend: enqueue_outbound: ", 0), 0u)
        << error.what();
  }
  EXPECT_EQ(stored_rows(*backend_), 0);
}

TEST_F(SqliteOutboundQueueTest, ClaimTakesTheEarliestDueRowsUnderALease) {
  EnqueueOutbound late = envelope(1);
  late.initial_next_attempt_after = seconds_from_now(-10);
  EnqueueOutbound earliest = envelope(2);
  earliest.initial_next_attempt_after = seconds_from_now(-300);
  EnqueueOutbound middle = envelope(3);
  middle.initial_next_attempt_after = seconds_from_now(-100);
  EnqueueOutbound future = envelope(4);
  future.initial_next_attempt_after = seconds_from_now(3600);
  // Enqueued in an order that differs from the due order (-10, -300, -100, +3600 seconds), so a
  // claim that followed insertion would return the wrong rows.
  const std::string id_late = queue_->enqueue_outbound(late);
  const std::string id_earliest = queue_->enqueue_outbound(earliest);
  const std::string id_middle = queue_->enqueue_outbound(middle);
  const std::string id_future = queue_->enqueue_outbound(future);

  EXPECT_TRUE(queue_->claim_pending_outbound(0, 30, "worker-0").empty());
  EXPECT_EQ(status_of(id_earliest).status, records::OutboundStatus::Pending) << "limit 0 changes nothing";

  const std::vector<federation::OutboundRow> batch = queue_->claim_pending_outbound(2, 30, "worker-1");
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[0].queue_id, id_earliest);
  EXPECT_EQ(batch[1].queue_id, id_middle);
  for (const federation::OutboundRow& row : batch) {
    EXPECT_EQ(row.status, records::OutboundStatus::Sending);
    EXPECT_EQ(row.attempt_count, 1);
    EXPECT_EQ(row.claimed_by, "worker-1");
    ASSERT_TRUE(row.last_attempt_at && row.claimed_until);
    // The lease runs from the instant of the attempt, so the two differ by exactly the 30 seconds
    // asked for.
    EXPECT_EQ(row.claimed_until->seconds - row.last_attempt_at->seconds, 30);
    // Compares the whole row: the claim must return the state after its own update, not the
    // pending row it selected.
    EXPECT_EQ(row, status_of(row.queue_id)) << "returned as stored";
  }

  const std::vector<federation::OutboundRow> rest = queue_->claim_pending_outbound(-1, 30, "worker-2");
  ASSERT_EQ(rest.size(), 1u) << "a negative size takes every due row, none twice";
  EXPECT_EQ(rest[0].queue_id, id_late);
  // By now three rows are under lease and the fourth is not due for an hour, so a larger batch
  // size finds nothing.
  EXPECT_TRUE(queue_->claim_pending_outbound(10, 30, "worker-3").empty());
  EXPECT_EQ(status_of(id_future).status, records::OutboundStatus::Pending);
}

TEST_F(SqliteOutboundQueueTest, ConcurrentClaimersReceiveDisjointBatches) {
  for (int i = 0; i < 40; ++i) queue_->enqueue_outbound(envelope());
  // Sized before the threads start, so the outer vector does not move and a worker can append to
  // its own slot without a lock.
  std::vector<std::vector<federation::OutboundRow>> batches(4);
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&, w] {
      // Four workers with five rounds of three could take 60 rows, more than the 40 present.
      // Thirteen full claims take 39, a fourteenth takes the last one, and the others come back
      // empty.
      for (int round = 0; round < 5; ++round) {
        for (federation::OutboundRow& row : queue_->claim_pending_outbound(3, 30, "w" + std::to_string(w))) {
          batches[w].push_back(std::move(row));
        }
      }
    });
  }
  // The batches may be read only after the join; until then the workers are still writing to them.
  for (std::thread& t : workers) t.join();
  std::set<std::string> seen;
  std::size_t total = 0;
  for (const auto& batch : batches) {
    for (const federation::OutboundRow& row : batch) {
      seen.insert(row.queue_id);
      EXPECT_EQ(row.attempt_count, 1) << row.queue_id;
    }
    total += batch.size();
  }
  // Both counts are needed: a total of 40 could still hide one row claimed twice and another
  // missed, which the set of distinct ids would reveal.
  EXPECT_EQ(total, 40u);
  EXPECT_EQ(seen.size(), 40u);
}

TEST_F(SqliteOutboundQueueTest, ClaimRefusesALeaseOutOfRangeBeforeTouchingRows) {
  const std::string id = queue_->enqueue_outbound(envelope());
  // The values cover both signs and the largest 64-bit number. 400'000'000'000 seconds fits easily
  // in the type but is over 12,000 years, so such a lease would end after year 9999.
  for (const std::int64_t seconds :
       {std::int64_t{9223372036854776}, std::int64_t{-9223372036854776},
        std::numeric_limits<std::int64_t>::max(), std::int64_t{400'000'000'000}}) {
    SCOPED_TRACE(seconds);
    try {
      queue_->claim_pending_outbound(10, seconds, "worker-1");
      ADD_FAILURE() << "accepted";
    } catch (const federation::OutboundError& error) {
      EXPECT_EQ(error.kind(), federation::OutboundError::Kind::InvalidArgument);
      EXPECT_EQ(
          std::string(error.what()),
          "invalid argument: claim_duration_seconds out of range: " + std::to_string(seconds));
    }
  }
  // The limit of 10 would have covered this row, so its pending state shows that the lease was
  // checked before the claim took effect.
  EXPECT_EQ(status_of(id).status, records::OutboundStatus::Pending);
  // A negative lease is allowed: it is simply already past.
  const std::vector<federation::OutboundRow> claimed = queue_->claim_pending_outbound(10, -30, "worker-1");
  ASSERT_EQ(claimed.size(), 1u);
  // With -30 the lease ends 30 seconds before the attempt that opened it.
  EXPECT_LT(*claimed[0].claimed_until, *claimed[0].last_attempt_at);
}

// Instants are compared as text, which is time order only for four-digit years: a year-10000
// attempt time would otherwise read as due before today.
TEST_F(SqliteOutboundQueueTest, AttemptInstantsBeyondFourDigitYearsAreRefused) {
  base::Instant far = base::parse_rfc3339("9999-12-31T23:59:59Z");
  // One second after the last instant of year 9999, the first value outside the range.
  far.seconds += 1;
  // The expected text comes from the shared formatter, so the test does not fix how a five-digit
  // year is written.
  const std::string far_text = base::format_rfc3339(far);
  EnqueueOutbound args = envelope();
  args.initial_next_attempt_after = far;
  try {
    queue_->enqueue_outbound(args);
    ADD_FAILURE() << "accepted";
  } catch (const federation::OutboundError& error) {
    EXPECT_EQ(error.kind(), federation::OutboundError::Kind::InvalidArgument);
    EXPECT_EQ(std::string(error.what()),
              "invalid argument: initial_next_attempt_after out of range: " + far_text);
  }
  EXPECT_EQ(stored_rows(*backend_), 0);

  // The row has to be in the sending state here; otherwise the refusal could come from the state
  // rule instead of the instant.
  const std::string id = sending();
  try {
    queue_->mark_transport_failed(id, "io", "x", "tcp", far);
    ADD_FAILURE() << "accepted";
  } catch (const federation::OutboundError& error) {
    EXPECT_EQ(std::string(error.what()),
              "invalid argument: next_attempt_after out of range: " + far_text);
  }
  // The refused report leaves the claim in place and stores no error class, so the same attempt
  // can still be reported with a valid instant.
  EXPECT_EQ(status_of(id).status, records::OutboundStatus::Sending);
  EXPECT_EQ(status_of(id).last_error_class, std::nullopt);
}

TEST_F(SqliteOutboundQueueTest, TransportDeliveredEndsOrAwaitsByTheAckRule) {
  for (const bool requires_ack : {false, true}) {
    SCOPED_TRACE(requires_ack);
    EnqueueOutbound args = envelope();
    args.requires_ack = requires_ack;
    // Set in both rounds, so requires_ack is the sole difference and a timeout by itself must not
    // make a row wait. The first round ends delivered, which leaves the second call of sending()
    // its own row to claim.
    args.ack_timeout_seconds = 30;
    const std::string id = sending(args);
    queue_->mark_transport_delivered(id, "tcp");
    const federation::OutboundRow row = status_of(id);
    EXPECT_EQ(row.status, requires_ack ? records::OutboundStatus::AwaitingAck : records::OutboundStatus::Delivered);
    ASSERT_TRUE(row.transport_delivered_at);
    if (requires_ack) {
      EXPECT_FALSE(row.delivered_at);
    } else {
      // Without an acknowledgement the transport's delivery is the final one, so both columns
      // carry the same instant.
      EXPECT_EQ(row.delivered_at, row.transport_delivered_at);
    }
    EXPECT_EQ(row.last_transport, "tcp");
    EXPECT_FALSE(row.claimed_by || row.claimed_until) << "claim cleared";
  }
}

// Every guarded transition refuses a row in the wrong state (or no row) and writes nothing.
TEST_F(SqliteOutboundQueueTest, GuardedTransitionsRefuseTheWrongState) {
  const std::string pending = queue_->enqueue_outbound(envelope(1));
  const federation::OutboundRow before = status_of(pending);

  // Pairs a transition with the state it requires, which is also the state named in the error
  // text.
  struct Case {
    const char* name;
    std::function<void(const std::string&)> call;
    const char* state;
  };
  const std::vector<Case> cases = {
      {"delivered", [&](const std::string& id) { queue_->mark_transport_delivered(id, "tcp"); },
       "sending"},
      {"failed",
       [&](const std::string& id) {
         queue_->mark_transport_failed(id, "io", "reset", "tcp", seconds_from_now(5));
       },
       "sending"},
      {"ack",
       [&](const std::string& id) {
         const std::vector<std::uint8_t> ack{1, 2};
         queue_->mark_ack_received(id, ack);
       },
       "awaiting_ack"},
  };
  for (const Case& c : cases) {
    // An unknown id gets the same error kind and wording as a row in the wrong state, so a caller
    // cannot tell the two apart from the error.
    for (const std::string& id : {pending, std::string("no-such-row")}) {
      SCOPED_TRACE(std::string(c.name) + " " + id);
      try {
        c.call(id);
        ADD_FAILURE() << "accepted";
      } catch (const federation::OutboundError& error) {
        EXPECT_EQ(error.kind(), federation::OutboundError::Kind::InvalidTransition);
        EXPECT_EQ(error.kind_token(), "outbound_invalid_transition");
        EXPECT_EQ(std::string(error.what()),
                  "invalid state transition: queue_id " + id + " not in '" + c.state + "'");
      }
    }
  }
  // Compares the full row after all the refusals, so a partial write to any decoded field would be
  // noticed.
  EXPECT_EQ(status_of(pending), before);
}

TEST_F(SqliteOutboundQueueTest, FailuresRetryUntilTheAttemptsAreSpent) {
  const std::string id = queue_->enqueue_outbound(envelope());
  // envelope() allows three attempts and a claim adds one. Failures 1 and 2 give retrying(1) and
  // retrying(2) and put the row back to pending; failure 3 reaches the limit and abandons it.
  for (std::int32_t attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    // Stops the test when the claim finds nothing, since a failure report on an unclaimed row
    // would throw and hide the real cause.
    ASSERT_EQ(queue_->claim_pending_outbound(1, 30, "worker-1").size(), 1u);
    const base::Instant retry_at = seconds_from_now(-1);  // due again at once
    const federation::FailureOutcome outcome = queue_->mark_transport_failed(
        id, "io", "reset " + std::to_string(attempt), "tcp", retry_at);
    const federation::OutboundRow row = status_of(id);
    EXPECT_EQ(row.last_error_class, "io");
    EXPECT_EQ(row.last_error_detail, "reset " + std::to_string(attempt));
    EXPECT_EQ(row.last_transport, "tcp");
    EXPECT_FALSE(row.claimed_by || row.claimed_until);
    EXPECT_EQ(row.attempt_count, attempt);
    if (attempt < 3) {
      EXPECT_EQ(outcome, federation::FailureOutcome::retrying(attempt));
      EXPECT_EQ(row.status, records::OutboundStatus::Pending);
      // Equality down to the nanosecond: the retry instant must survive being stored as text and
      // read back.
      EXPECT_EQ(row.next_attempt_after, retry_at);
    } else {
      EXPECT_EQ(outcome, federation::FailureOutcome::abandoned());
      EXPECT_EQ(row.status, records::OutboundStatus::Abandoned);
      EXPECT_EQ(row.abandoned_reason, federation::AbandonedReason::MaxAttempts);
      EXPECT_TRUE(row.abandoned_at);
    }
  }
  // An abandoned row is not handed out again, even though the retry instant given with the last
  // failure has passed.
  EXPECT_TRUE(queue_->claim_pending_outbound(1, 30, "worker-1").empty());
}

TEST_F(SqliteOutboundQueueTest, AFailurePastTheLifetimeAbandonsEvenWithAttemptsLeft) {
  EnqueueOutbound args = envelope();
  args.ttl_seconds = 60;
  args.max_attempts = 1;  // both hold at the failure: expiry is the reason named
  const std::string expired = sending(args);
  // Aged after the claim, so the expiry is met by the failure report. The lifetime counts from
  // enqueued_at: 60 seconds from 2020 have long run out.
  age(expired, "2020-01-01T00:00:00+00:00");
  EXPECT_EQ(queue_->mark_transport_failed(expired, "io", "x", "tcp", seconds_from_now(5)),
            federation::FailureOutcome::abandoned());
  EXPECT_EQ(status_of(expired).abandoned_reason, federation::AbandonedReason::TtlExpired);

  args.max_attempts = 5;
  const std::string fresh = sending(args);
  age(fresh, "not an instant");  // reads as now: not expired
  // One attempt of five is used and the 60 second lifetime, counted from now, has not passed, so
  // neither limit holds and the row is retried.
  EXPECT_EQ(queue_->mark_transport_failed(fresh, "io", "x", "tcp", seconds_from_now(5)),
            federation::FailureOutcome::retrying(1));
}

TEST_F(SqliteOutboundQueueTest, AcknowledgementMatchesOnlyAwaitingRows) {
  EnqueueOutbound args = envelope(9);
  args.requires_ack = true;
  args.ack_timeout_seconds = 30;
  const std::string id = queue_->enqueue_outbound(args);
  // The lookup goes by body digest, and this row carries digest(9) throughout. The same call is
  // repeated in each state to show that the state decides whether it matches.
  EXPECT_FALSE(queue_->match_ack_to_outbound(digest(9))) << "pending";
  queue_->claim_pending_outbound(1, 30, "worker-1");
  EXPECT_FALSE(queue_->match_ack_to_outbound(digest(9))) << "sending";
  queue_->mark_transport_delivered(id, "tcp");

  const std::optional<federation::OutboundRow> matched = queue_->match_ack_to_outbound(digest(9));
  ASSERT_TRUE(matched);
  EXPECT_EQ(matched->queue_id, id);
  EXPECT_FALSE(queue_->match_ack_to_outbound(digest(8))) << "another body";

  const std::vector<std::uint8_t> ack{0xac, 0x4b};
  queue_->mark_ack_received(id, ack);
  const federation::OutboundRow row = status_of(id);
  EXPECT_EQ(row.status, records::OutboundStatus::Delivered);
  EXPECT_EQ(row.ack_envelope_bytes, ack);
  ASSERT_TRUE(row.ack_received_at);
  // For a row that needs an acknowledgement, delivery is dated by the acknowledgement's arrival,
  // not by the earlier transport report.
  EXPECT_EQ(row.delivered_at, row.ack_received_at);
  EXPECT_FALSE(queue_->match_ack_to_outbound(digest(9)));
  // The row has left awaiting_ack, so a second acknowledgement is refused and cannot replace the
  // stored one.
  EXPECT_THROW(queue_->mark_ack_received(id, ack), federation::OutboundError);
}

TEST_F(SqliteOutboundQueueTest, ReplayResolvesUnfinishedRowsAndLeavesFinishedOnes) {
  EnqueueOutbound acked = envelope(1);
  acked.requires_ack = true;
  acked.ack_timeout_seconds = 30;
  const std::string awaiting = sending(acked);
  queue_->mark_transport_delivered(awaiting, "tcp");
  const std::string claimed = sending(envelope(2));
  // Enqueued last on purpose: a later call of sending() could claim this row in place of its own.
  // The loop below resolves it before sending() is used again.
  const std::string pending = queue_->enqueue_outbound(envelope(3));
  for (const std::string& id : {awaiting, claimed, pending}) {
    SCOPED_TRACE(id);
    queue_->mark_replay_resolved(id);
    const federation::OutboundRow row = status_of(id);
    EXPECT_EQ(row.status, records::OutboundStatus::Delivered);
    EXPECT_TRUE(row.delivered_at);
    EXPECT_FALSE(row.claimed_by || row.claimed_until);
  }

  EnqueueOutbound once = envelope(4);
  once.max_attempts = 1;
  const std::string abandoned = sending(once);
  // With one attempt allowed, the first failure already abandons the row.
  queue_->mark_transport_failed(abandoned, "io", "x", "tcp", seconds_from_now(5));
  for (const std::string& id : {abandoned, awaiting}) {
    SCOPED_TRACE(id);
    const federation::OutboundRow before = status_of(id);
    queue_->mark_replay_resolved(id);
    // The whole row is compared, so resolving a delivered row a second time must not move its
    // delivered_at either.
    EXPECT_EQ(status_of(id), before) << "final rows stay as they are";
  }
  // An unknown id is silently accepted here, unlike in the guarded transitions, which throw for
  // it.
  EXPECT_NO_THROW(queue_->mark_replay_resolved("no-such-row"));
}

TEST_F(SqliteOutboundQueueTest, ReplayPutsAnAbandonedRowBackAndKeepsItsHistory) {
  EnqueueOutbound once = envelope(1);
  once.max_attempts = 1;
  const std::string id = sending(once);
  ASSERT_EQ(queue_->mark_transport_failed(id, "io", "reset", "tcp", seconds_from_now(5)),
            federation::FailureOutcome::abandoned());
  const federation::OutboundRow abandoned = status_of(id);

  const base::Instant before_replay = base::Instant::now();
  queue_->replay_abandoned(id);
  const federation::OutboundRow replayed = status_of(id);
  EXPECT_EQ(replayed.status, records::OutboundStatus::Pending);
  // The count restarts at 0. This row allows a single attempt, so it would have none left if the
  // old count were kept.
  EXPECT_EQ(replayed.attempt_count, 0);
  EXPECT_GE(replayed.next_attempt_after, before_replay);
  EXPECT_LE(replayed.next_attempt_after, base::Instant::now());
  // The marks of the failure are cleared, while the checks below expect the last transport, last
  // attempt and enqueue instants to stay as they were.
  EXPECT_FALSE(replayed.abandoned_at || replayed.abandoned_reason || replayed.last_error_class ||
               replayed.last_error_detail);
  EXPECT_EQ(replayed.last_transport, "tcp");
  EXPECT_EQ(replayed.last_attempt_at, abandoned.last_attempt_at);
  EXPECT_EQ(replayed.enqueued_at, abandoned.enqueued_at);
  EXPECT_EQ(queue_->claim_pending_outbound(5, 30, "worker-2").size(), 1u) << "due at once";

  // The claim above moved the row to sending, so the loop covers a live row that is not abandoned
  // as well as an id with no row.
  for (const std::string& other : {id, std::string("no-such-row")}) {
    try {
      queue_->replay_abandoned(other);
      ADD_FAILURE() << "expected a refusal for " << other;
    } catch (const federation::OutboundError& error) {
      EXPECT_EQ(error.kind(), federation::OutboundError::Kind::InvalidTransition);
      EXPECT_EQ(error.detail(), "queue_id " + other + " not in 'abandoned'");
    }
  }
  // Cancelling, like mark_replay_resolved, does not throw for an id that has no row.
  EXPECT_NO_THROW(queue_->cancel_outbound("no-such-row"));
}

TEST_F(SqliteOutboundQueueTest, ListingFiltersOldestFirstAndFailsWholeOnABadRow) {
  std::vector<std::string> ids;
  for (std::uint8_t i = 0; i < 3; ++i) {
    EnqueueOutbound args = envelope(i);
    if (i == 2) args.message_type = "other";
    ids.push_back(queue_->enqueue_outbound(args));
  }
  // Births one second apart give the listing a fixed order and the enqueued_after filter a bound
  // to hit exactly.
  age(ids[0], "2026-03-01T10:00:01+00:00");
  age(ids[1], "2026-03-01T10:00:02+00:00");
  age(ids[2], "2026-03-01T10:00:03+00:00");
  // Takes the oldest row out of pending. It still appears in an unfiltered listing, which the
  // first check expects.
  queue_->cancel_outbound(ids[0]);

  const auto listed = [&](const records::OutboundFilter& filter, std::int64_t limit) {
    std::vector<std::string> out;
    for (const federation::OutboundRow& row : queue_->list_outbound(filter, limit)) {
      out.push_back(row.queue_id);
    }
    return out;
  };
  EXPECT_EQ(listed({}, 100), ids);
  EXPECT_EQ(listed({}, 2), (std::vector<std::string>{ids[0], ids[1]}));
  // Both filters must hold: ids[0] is cancelled and ids[2] has message type "other", which leaves
  // ids[1].
  EXPECT_EQ(listed({.status = records::OutboundStatus::Pending, .message_type = "accord.vote"}, 100),
            std::vector<std::string>{ids[1]});
  // At or after: the row enqueued at exactly the bound is listed.
  EXPECT_EQ(listed({.sender_key_id = "key-sender",
                    .enqueued_after = base::parse_rfc3339("2026-03-01T10:00:02Z")},
                   100),
            (std::vector<std::string>{ids[1], ids[2]}));
  // key-sender is a stored key but no envelope is addressed to it, so a filter that mixed up the
  // two key columns would list rows here.
  EXPECT_TRUE(listed({.destination_key_id = "key-sender"}, 100).empty());

  backend_->run_writer_task([&](Connection& db) {
    db.prepare_uncached("PRAGMA ignore_check_constraints = ON").run();
    Statement s = db.prepare_uncached(
        "UPDATE edge_outbound_queue SET status = 'Pending' WHERE queue_id = ?1");
    s.bind_all(ids[2]).run();
  });
  try {
    // The two older rows are still readable, but the call must throw rather than return them as a
    // shortened list.
    queue_->list_outbound({}, 100);
    FAIL() << "expected the undecodable row to fail the listing";
  } catch (const federation::OutboundError& error) {
    EXPECT_EQ(error.kind(), federation::OutboundError::Kind::Backend);
    EXPECT_EQ(error.detail().rfind("list_outbound: ", 0), 0u) << error.what();
    EXPECT_NE(error.detail().find("unknown status: Pending"), std::string::npos) << error.what();
  }
}

// A process that dies after its claim, before reporting the outcome, leaves the row on disk as
// claimed; the next process sees it whole and can finish it.
TEST(SqliteOutboundQueueDurability, ACrashBetweenClaimAndDeliveryLosesNothing) {
  // Needs a database file, because an in-memory store would end with the process that made it.
  // That is also why this test does without the fixture.
  const fs::path dir = test_support::make_temp_folder("fenra-queue-");
  const std::string dsn = "sqlite:///" + (dir / "queue.db").string();
  std::string id;
  {
    base::log::Capture quiet;
    auto backend = open(dsn, false);
    seed_keys(*backend);
    id = SqliteOutboundQueue(backend).enqueue_outbound(envelope(5));
  }

  // The block above has already released the parent's backend. SQLite connections must not be
  // carried over a fork, so parent and child open their own.
  const pid_t pid = ::fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    // Starts as failure, so an exception or a wrong batch size ends in exit code 1. Assertions
    // recorded in the child would not reach the parent; the exit code is the channel between them.
    int code = 1;
    try {
      base::log::Capture quiet;
      auto backend = open(dsn, false);
      if (SqliteOutboundQueue(backend).claim_pending_outbound(10, 300, "doomed").size() == 1) {
        code = 0;
      }
    } catch (...) {
    }
    ::_exit(code);  // no destructor runs: the connections are never closed
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child killed by a signal has no exit code, so this has to hold before WEXITSTATUS is read.
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  {
    base::log::Capture quiet;
    auto backend = open(dsn, false);
    SqliteOutboundQueue queue(backend);
    const std::optional<federation::OutboundRow> row = queue.outbound_status(id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->status, records::OutboundStatus::Sending);
    EXPECT_EQ(row->claimed_by, "doomed");
    EXPECT_EQ(row->attempt_count, 1);
    // envelope(5) builds the same bytes again from its fill, so it can serve as the expected
    // value.
    EXPECT_EQ(row->envelope_bytes, envelope(5).envelope_bytes);
    EXPECT_TRUE(queue.claim_pending_outbound(10, 300, "next").empty()) << "still leased";
    // The report carries no worker name: the row's state is what counts, so a process other than
    // the claimer can finish it.
    queue.mark_transport_delivered(id, "tcp");
  }
  {
    base::log::Capture quiet;
    auto backend = open(dsn, false);
    // Read through a newly opened backend, so the delivered state must come from the file and not
    // from the connection that wrote it.
    EXPECT_EQ(SqliteOutboundQueue(backend).outbound_status(id)->status, records::OutboundStatus::Delivered);
  }
  // Given an error code, remove_all reports problems there instead of throwing, so a failed
  // cleanup does not fail the test.
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

}  // namespace
}  // namespace fenra::store::sqlite::queue
