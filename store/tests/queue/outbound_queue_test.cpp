// The outbound queue on PostgreSQL against the server that scripts/with-postgres starts
// (FENRA_TEST_POSTGRES_URL), each test in a database of its own; and one table of state-rule
// cases that runs through the OutboundQueue interface on both PostgreSQL and SQLite.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "store/sqlite/tests/keys_test_rows.hpp"
#include "fenra/base/log.hpp"
#include "fenra/federation/outbound_queue.hpp"
#include "store/postgres/tests/scratch_database.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/migrate.hpp"
#include "queue/outbound_statements.hpp"
#include "queue/postgres_outbound_queue.hpp"
#include "fenra/store/sqlite/queue/sqlite_outbound_queue.hpp"
#include "fenra/store/sqlite/sql/common.hpp"

namespace fenra::store::postgres::queue {
namespace {

using records::OutboundStatus;
using records::outbound_queue_op::EnqueueOutbound;

using test::server_url;

// Microsecond-aligned, as the server stores instants.
const base::Instant kNow = base::parse_rfc3339("2026-03-01T12:00:00.250Z");

// Moves an instant by whole seconds, back when the count is negative. The nanoseconds are carried
// over untouched, so kNow keeps its quarter second and a value read back from the server can be
// compared for equality.
base::Instant plus_seconds(base::Instant instant, std::int64_t seconds) {
  return {instant.seconds + seconds, instant.nanos};
}

// Repeats one byte through the whole digest, so messages built with different fills have different
// digests and match_ack_to_outbound can tell their rows apart.
records::Sha256Digest digest(std::uint8_t fill) {
  records::Sha256Digest out;
  out.fill(fill);
  return out;
}

// A migrated database of its own holding the two keys the queue's rows name, dropped at the end.
class TestDatabase {
 public:
  // The steps depend on their order: the pool needs the scratch database to exist, and the key
  // inserts need the tables that the migrations create.
  TestDatabase() : scratch_("fenra_oq") {
    backend_ = PostgresBackend::open(scratch_.url(), 4);
    base::log::Capture quiet;  // the phase logs every migration it applies
    run_migrations(*backend_);
    // The queue table refuses a message whose sender or destination key is not stored, so both
    // keys that message() names go in first. $1 also fills identity_ref and scrub_key_id, which
    // makes each key refer to itself.
    for (const char* key : {"key-sender", "key-dest"}) {
      connect().exec(
          "INSERT INTO fenralens.federation_keys (key_id, pubkey_ed25519_base64, algorithm, "
          "identity_type, identity_ref, valid_from, registration_envelope, "
          "original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, "
          "persist_row_hash, admitted_at) VALUES ($1, 'AAAA', 'hybrid', 'node', $1, now(), '{}', "
          "'\\x00', 'sig', $1, now(), 'hash', now())",
          {key});
    }
  }
  ~TestDatabase() { backend_.reset(); }  // the pool closes before the database is dropped
  // Hands out shared ownership. The destructor's reset drops just this object's reference, so a
  // queue built on the backend has to be gone by then for the pool to close before the drop. The
  // tests keep their queues as locals, which end before the fixture does.
  std::shared_ptr<PostgresBackend> backend() const { return backend_; }
  // Connects through the scratch database and not through the pool, so a test can hold a lock or a
  // session of its own without taking a pooled client away from the queue under test.
  PgConnection connect() const { return scratch_.connect(); }

 private:
  // Declared ahead of backend_, so it is constructed first and destroyed last.
  test::ScratchDatabase scratch_;
  std::shared_ptr<PostgresBackend> backend_;
};

// Builds a message that satisfies the table's checks and is already due: its first attempt lies 60
// s before kNow, it allows 3 attempts and it asks for no acknowledgement. The fill marks both the
// last envelope byte and the digest; message(0x11) ends its envelope in 0x11 and has a digest made
// of 0x11 bytes.
EnqueueOutbound message(std::uint8_t fill = 0xab) {
  EnqueueOutbound args;
  args.sender_key_id = "key-sender";
  args.destination_key_id = "key-dest";
  args.message_type = "accord.vote";
  args.edge_schema_version = "1";
  args.envelope_bytes = {'e', 'n', 'v', fill};
  args.body_sha256 = digest(fill);
  args.body_size_bytes = 64;
  args.max_attempts = 3;
  args.ttl_seconds = 3600;
  args.initial_next_attempt_after = plus_seconds(kNow, -60);
  return args;
}

// Statements run on one connection of the test's database with explicit instants.
class QueueTest : public ::testing::Test {
 protected:
  // Without a server the tests are skipped on a developer's machine but fail under CI, where a
  // skip could pass unnoticed. Both macros return from SetUp, leaving db_ and client_ empty, and
  // GoogleTest then does not run the test body.
  void SetUp() override {
    if (server_url().empty()) {
      if (std::getenv("CI")) FAIL() << "FENRA_TEST_POSTGRES_URL is not set under CI";
      GTEST_SKIP() << "no test server (run under scripts/with-postgres)";
    }
    db_.emplace();
    client_.emplace(db_->connect());
  }

  PgConnection& client() { return *client_; }
  // Calls the statement function directly on the fixture's connection. Failures on this path
  // surface as StoreError, while the tests that go through PostgresOutboundQueue see
  // OutboundError.
  std::string enqueue(const EnqueueOutbound& args = message()) {
    return queue::enqueue_outbound(client(), args);
  }
  // A missing row is recorded as a failure and replaced by a default one, so the caller's later
  // checks run on something valid instead of reading an empty optional.
  federation::OutboundRow row(const std::string& id) {
    std::optional<federation::OutboundRow> found = outbound_status(client(), id);
    EXPECT_TRUE(found.has_value()) << id;
    return found.value_or(federation::OutboundRow{});
  }
  // Claims as "worker-1" with a 30 s lease. The default instant is kNow, at which a plain
  // message() is already due.
  std::vector<federation::OutboundRow> claim(std::int64_t batch, base::Instant now = kNow) {
    return claim_pending_outbound(client(), batch, 30, "worker-1", now);
  }
  // The default next attempt is 5 s after kNow itself, not after the `now` argument, so a caller
  // that passes another `now` may need to pass `next` too.
  std::optional<federation::FailureOutcome> fail(const std::string& id, base::Instant now = kNow,
                                     base::Instant next = plus_seconds(kNow, 5)) {
    return mark_transport_failed(client(), id, "timeout", "no answer", "tcp", next, now);
  }
  // Moves the server-stamped enqueue time, which the TTL rule runs from.
  void set_enqueued_at(const std::string& id, base::Instant at) {
    // Enqueueing offers no argument for this column, so it is written around the queue. Without
    // this the age of a row measured at kNow would be negative, because the server's clock is
    // ahead of kNow.
    client().exec(
        "UPDATE fenralens.edge_outbound_queue SET enqueued_at = $1 WHERE queue_id = $2::uuid",
        {at, id});
  }
  std::int64_t count_rows() {
    return client().exec("SELECT COUNT(*) AS n FROM fenralens.edge_outbound_queue").int64(0, "n");
  }

  // Destruction runs in reverse order, so client_ disconnects before db_ drops the database;
  // swapping the two members would leave a session open during the drop.
  std::optional<TestDatabase> db_;
  std::optional<PgConnection> client_;
};

// Each refused case breaks one argument of an otherwise valid message and expects the server's
// error to name the constraint that caught it. Renaming a constraint in a migration therefore
// breaks this test.
TEST_F(QueueTest, EnqueueLeavesEveryArgumentCheckToTheTable) {
  struct Case {
    const char* name;
    std::function<void(EnqueueOutbound&)> change;
    const char* constraint;  // empty: accepted
  };
  // The size limit is tested on both sides: 8 * 1024 * 1024 = 8388608 bytes is stored and 8388609
  // is refused. A missing and a zero acknowledgement timeout fall under the same constraint.
  const std::vector<Case> cases = {
      {"ack without timeout", [](auto& a) { a.requires_ack = true; },
       "ack_timeout_required_when_requires_ack"},
      {"ack with zero timeout",
       [](auto& a) {
         a.requires_ack = true;
         a.ack_timeout_seconds = 0;
       },
       "ack_timeout_required_when_requires_ack"},
      {"zero attempts", [](auto& a) { a.max_attempts = 0; }, "max_attempts_positive"},
      {"zero ttl", [](auto& a) { a.ttl_seconds = 0; }, "ttl_seconds_positive"},
      {"empty body", [](auto& a) { a.body_size_bytes = 0; }, "body_size_bounded"},
      {"body over 8 MiB", [](auto& a) { a.body_size_bytes = 8388609; }, "body_size_bounded"},
      {"unknown sender", [](auto& a) { a.sender_key_id = "key-nobody"; }, "sender_key_must_exist"},
      {"unknown destination", [](auto& a) { a.destination_key_id = "key-nobody"; },
       "destination_key_must_exist"},
      {"body of exactly 8 MiB", [](auto& a) { a.body_size_bytes = 8388608; }, ""},
  };
  PostgresOutboundQueue queue(db_->backend());
  // Number of rows accepted so far. It stays 0 through the refusals and reaches 1 with the last
  // case.
  std::int64_t stored = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnqueueOutbound args = message();
    c.change(args);
    if (*c.constraint == '\0') {
      const std::string id = queue.enqueue_outbound(args);
      ++stored;
      EXPECT_EQ(row(id).body_size_bytes, args.body_size_bytes);
      continue;
    }
    try {
      queue.enqueue_outbound(args);
      // ADD_FAILURE records the failure without throwing or returning, so the catch below does not
      // see it and the loop carries on to the row count.
      ADD_FAILURE() << "expected the server to refuse the row";
    } catch (const federation::OutboundError& error) {
      EXPECT_EQ(error.kind(), federation::OutboundError::Kind::Backend);
      // rfind with start position 0 can match only at the beginning, so a result of 0 means
      // "starts with". The same idiom is used for the other error prefixes in these tests.
      EXPECT_EQ(std::string(error.what()).rfind("backend: enqueue_outbound: ", 0), 0u)
          << error.what();
      EXPECT_NE(std::string(error.what()).find(c.constraint), std::string::npos) << error.what();
    }
    // Checked after a refusal as well, to show that a refused enqueue leaves no row behind.
    EXPECT_EQ(count_rows(), stored);
  }
}

TEST_F(QueueTest, AFreshRowCarriesWhatWasGivenAndTheServerDefaults) {
  EnqueueOutbound args = message(0x11);
  args.requires_ack = true;
  args.ack_timeout_seconds = 45;
  const std::string id = enqueue(args);
  const federation::OutboundRow r = row(id);
  EXPECT_EQ(r.queue_id, id);
  // The text form of a UUID has 32 hex digits and 4 hyphens.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(r.status, records::OutboundStatus::Pending);
  EXPECT_EQ(r.attempt_count, 0);
  EXPECT_EQ(r.envelope_bytes, args.envelope_bytes);
  EXPECT_EQ(r.body_sha256, args.body_sha256);
  EXPECT_EQ(r.next_attempt_after, args.initial_next_attempt_after);
  EXPECT_EQ(r.ack_timeout_seconds, 45);
  EXPECT_TRUE(r.requires_ack);
  // The combined condition is false only when all four optionals are empty: a row that was never
  // claimed carries no trace of an attempt, a lease or an abandonment.
  EXPECT_FALSE(r.last_attempt_at || r.claimed_until || r.claimed_by || r.abandoned_reason);
  EXPECT_GT(r.enqueued_at, kNow);  // the server's clock, which runs ahead of the fixed kNow
}

// Against kNow the four rows fall due at -10, -50, 0 and +1 s. A batch of two must take the rows
// at -50 and -10, the next claim the one at 0, and the row at +1 must stay pending.
TEST_F(QueueTest, ClaimTakesDueRowsOldestFirstAndReturnsThemAsClaimed) {
  EnqueueOutbound late = message(1);
  late.initial_next_attempt_after = plus_seconds(kNow, -10);
  EnqueueOutbound early = message(2);
  early.initial_next_attempt_after = plus_seconds(kNow, -50);
  EnqueueOutbound exactly_now = message(3);
  exactly_now.initial_next_attempt_after = kNow;
  EnqueueOutbound future = message(4);
  future.initial_next_attempt_after = plus_seconds(kNow, 1);
  const std::string late_id = enqueue(late), early_id = enqueue(early),
                    now_id = enqueue(exactly_now), future_id = enqueue(future);

  // A batch of zero is valid: it returns nothing and leaves the due rows pending.
  EXPECT_TRUE(claim(0).empty());
  EXPECT_EQ(row(early_id).status, records::OutboundStatus::Pending);

  const std::vector<federation::OutboundRow> first = claim(2);
  ASSERT_EQ(first.size(), 2u);
  // Compared as a set, because the test fixes which rows are taken but not their order within the
  // returned batch.
  std::set<std::string> ids = {first[0].queue_id, first[1].queue_id};
  EXPECT_EQ(ids, (std::set<std::string>{early_id, late_id}));
  for (const federation::OutboundRow& r : first) {
    EXPECT_EQ(r.status, records::OutboundStatus::Sending);
    EXPECT_EQ(r.attempt_count, 1);
    EXPECT_EQ(r.last_attempt_at, kNow);
    EXPECT_EQ(r.claimed_until, plus_seconds(kNow, 30));
    EXPECT_EQ(r.claimed_by, "worker-1");
    // The claim must return the values it has just written. A row captured before the update would
    // still say Pending with zero attempts and differ from this fresh read.
    EXPECT_EQ(r, row(r.queue_id));
  }
  // The batch has room for ten, but the two rows already claimed are now Sending and the future
  // row is not yet due, which leaves one.
  const std::vector<federation::OutboundRow> rest = claim(10);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].queue_id, now_id);  // due at exactly now; the future row is not
  EXPECT_EQ(row(future_id).status, records::OutboundStatus::Pending);

  try {
    // The negative batch is passed on to the statement, and the refusal comes back as a StoreError
    // whose detail starts with the operation's name.
    claim(-1);
    FAIL() << "a negative LIMIT is the server's to refuse";
  } catch (const StoreError& error) {
    EXPECT_EQ(error.detail().rfind("claim_pending_outbound: ", 0), 0u) << error.what();
  }
}

TEST_F(QueueTest, ALeaseEndTheTimestampsCannotHoldIsRefusedBeforeAnythingRuns) {
  const std::string id = enqueue();
  // Each count puts the lease end out of reach in its own way. 9223372036854776 times 1000 is
  // 9223372036854776000, just past INT64_MAX, so it no longer fits 64 bits as milliseconds.
  // 300000000000 s is about 9500 years, and adding INT64_MAX to a positive second count overflows.
  // The negative values reach as far in the other direction.
  for (std::int64_t duration : {std::int64_t{9223372036854776}, std::int64_t{-9223372036854776},
                                std::int64_t{300000000000}, INT64_MAX, INT64_MIN}) {
    SCOPED_TRACE(duration);
    EXPECT_THROW(claim_pending_outbound(client(), 10, duration, "w", kNow), StoreError);
  }
  // Still pending after five refusals, so the same row can serve the claim that follows.
  EXPECT_EQ(row(id).status, records::OutboundStatus::Pending);
  // A negative lease is accepted and has already ended.
  ASSERT_EQ(claim_pending_outbound(client(), 10, -5, "w", kNow).size(), 1u);
  // The lease ended at kNow - 5, so a sweep at the very instant of the claim already finds it
  // expired.
  EXPECT_EQ(sweep_expired_claims(client(), kNow), 1u);
}

// Four workers with ten rounds of two have room for 80 rows while 60 are waiting, so a few short
// rounds still let the queue be emptied.
TEST_F(QueueTest, ConcurrentClaimsNeverReturnTheSameRow) {
  for (int i = 0; i < 60; ++i) enqueue(message(static_cast<std::uint8_t>(i)));
  // The second argument is the queue's clock. Fixing it at kNow makes claims use the instant that
  // the due times from message() are set against. The worker threads share this one queue and its
  // pool.
  PostgresOutboundQueue queue(db_->backend(), [] { return kNow; });
  std::vector<std::future<std::vector<std::string>>> workers;
  for (int w = 0; w < 4; ++w) {
    // The queue is captured by reference. That holds even on an early exit, since the futures are
    // destroyed before the queue and a future from std::async waits for its thread when destroyed.
    workers.push_back(std::async(std::launch::async, [&queue, w] {
      std::vector<std::string> got;
      for (int round = 0; round < 10; ++round) {
        for (const federation::OutboundRow& r :
             queue.claim_pending_outbound(2, 30, "worker-" + std::to_string(w))) {
          got.push_back(r.queue_id);
        }
      }
      return got;
    }));
  }
  std::set<std::string> seen;
  std::size_t total = 0;
  for (auto& worker : workers) {
    // get() rethrows whatever the worker threw. The merging happens on this thread alone, so the
    // set and the counter need no lock.
    for (const std::string& id : worker.get()) {
      seen.insert(id);
      ++total;
    }
  }
  // An id handed to two workers would raise total but not the size of the set. The check on 60
  // then shows that no row was left unclaimed.
  EXPECT_EQ(seen.size(), total);
  EXPECT_EQ(total, 60u);
}

// A claim at kNow holds until kNow + 30: the sweep at +29 must leave it and the one at +31 must
// release it. The attempt is not given back, so a worker that dies in the middle of a send still
// uses up one of max_attempts.
TEST_F(QueueTest, AnExpiredLeaseGoesBackToPendingWithItsAttemptCounted) {
  const std::string id = enqueue();
  ASSERT_EQ(claim(1).size(), 1u);
  EXPECT_EQ(sweep_expired_claims(client(), plus_seconds(kNow, 29)), 0u);
  EXPECT_EQ(row(id).status, records::OutboundStatus::Sending);
  EXPECT_EQ(sweep_expired_claims(client(), plus_seconds(kNow, 31)), 1u);
  const federation::OutboundRow r = row(id);
  EXPECT_EQ(r.status, records::OutboundStatus::Pending);
  EXPECT_EQ(r.attempt_count, 1);
  EXPECT_FALSE(r.claimed_until || r.claimed_by);
}

// Lifetime is judged before attempts, so a row that has exceeded both is recorded as TtlExpired.
// The lifetime comparison is strict: with a TTL of 100 s an age of 100 still retries and 101
// abandons.
TEST_F(QueueTest, TransportFailureRetriesOrAbandonsTimeToLiveFirst) {
  struct Case {
    const char* name;
    std::int32_t max_attempts;
    std::int64_t age_seconds;  // enqueued this long before now, with a TTL of 100 s
    std::optional<federation::AbandonedReason> reason;
  };
  // The claim has already raised attempt_count to 1 when the failure is reported, so a
  // max_attempts of 1 is spent while 3 leaves room.
  const std::vector<Case> cases = {
      {"attempts left", 3, 10, std::nullopt},
      {"attempts spent", 1, 10, federation::AbandonedReason::MaxAttempts},
      {"ttl exactly reached", 3, 100, std::nullopt},
      {"ttl passed, attempts left", 3, 101, federation::AbandonedReason::TtlExpired},
      {"both passed", 1, 101, federation::AbandonedReason::TtlExpired},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnqueueOutbound args = message();
    args.max_attempts = c.max_attempts;
    args.ttl_seconds = 100;
    const std::string id = enqueue(args);
    // Has to come before the failure is reported, because the row's age is taken from this column
    // at that moment.
    set_enqueued_at(id, plus_seconds(kNow, -c.age_seconds));
    // A batch of one is enough as long as no earlier case left a claimable row. Abandoned rows are
    // out of the way already, and the retrying branch below cancels its own.
    ASSERT_EQ(claim(1).size(), 1u);
    // A next attempt in the past is stored unchanged.
    const std::optional<federation::FailureOutcome> outcome = fail(id, kNow, plus_seconds(kNow, -7));
    ASSERT_TRUE(outcome.has_value());
    const federation::OutboundRow r = row(id);
    EXPECT_EQ(r.last_error_class, "timeout");
    EXPECT_EQ(r.last_transport, "tcp");
    EXPECT_FALSE(r.claimed_until || r.claimed_by);
    EXPECT_EQ(r.attempt_count, 1);
    if (c.reason) {
      EXPECT_EQ(*outcome, federation::FailureOutcome::abandoned());
      EXPECT_EQ(r.status, records::OutboundStatus::Abandoned);
      EXPECT_EQ(r.abandoned_reason, c.reason);
      EXPECT_EQ(r.abandoned_at, kNow);
    } else {
      // The number inside retrying is the attempt count reached so far, here the single claim.
      EXPECT_EQ(*outcome, federation::FailureOutcome::retrying(1));
      EXPECT_EQ(r.status, records::OutboundStatus::Pending);
      EXPECT_EQ(r.next_attempt_after, plus_seconds(kNow, -7));
      cancel_outbound(client(), id, kNow);  // out of the next case's claim
    }
  }
}

// The largest possible count must compare as a very long lifetime. An expiry instant computed from
// it would not fit a timestamp, yet the failure has to come back as a plain retry.
TEST_F(QueueTest, ATtlTooLongForADurationNeverPasses) {
  EnqueueOutbound args = message();
  args.ttl_seconds = INT64_MAX;
  const std::string id = enqueue(args);
  ASSERT_EQ(claim(1).size(), 1u);
  EXPECT_EQ(fail(id), federation::FailureOutcome::retrying(1));
}

// A lifetime or timeout beyond what an interval holds is still a count of seconds to compare
// with: such a row never expires, and it does not fail the sweeps for the rows beside it.
TEST_F(QueueTest, SweepsStillRunBesideRowsWithCountsTooLongForAnInterval) {
  // The long-lived row comes first in claim order and both rows are claimed together, so each
  // sweep meets the extreme counts alongside an ordinary row that it has to process.
  EnqueueOutbound long_lived = message(1);
  long_lived.ttl_seconds = INT64_MAX;
  long_lived.requires_ack = true;
  long_lived.ack_timeout_seconds = INT64_MAX;
  long_lived.initial_next_attempt_after = plus_seconds(kNow, -20);
  EnqueueOutbound short_lived = message(2);
  short_lived.ttl_seconds = 100;
  short_lived.requires_ack = true;
  short_lived.ack_timeout_seconds = 10;
  short_lived.initial_next_attempt_after = plus_seconds(kNow, -10);
  const std::string long_id = enqueue(long_lived), short_id = enqueue(short_lived);
  ASSERT_EQ(claim(2).size(), 2u);
  for (const std::string& id : {long_id, short_id}) {
    // Reported at kNow - 50, so the timeout of 10 s ran out at kNow - 40 while the huge one is
    // still running.
    ASSERT_TRUE(mark_transport_delivered(client(), id, "tcp", plus_seconds(kNow, -50)));
  }
  EXPECT_EQ(sweep_ack_timeouts(client(), kNow), 1u);
  // Retried and not abandoned, because enqueued_at is still the server's own time, later than
  // kNow, and the 100 s lifetime has not passed.
  EXPECT_EQ(row(short_id).status, records::OutboundStatus::Pending);
  EXPECT_EQ(row(short_id).next_attempt_after, plus_seconds(kNow, 60));
  EXPECT_EQ(row(long_id).status, records::OutboundStatus::AwaitingAck);

  // Both rows are now 1000 s old, ten times the short lifetime. The short row is pending again and
  // the long one awaits its acknowledgement; the sweep looks at both states, so the lifetime alone
  // decides which is abandoned.
  set_enqueued_at(long_id, plus_seconds(kNow, -1000));
  set_enqueued_at(short_id, plus_seconds(kNow, -1000));
  EXPECT_EQ(sweep_ttl_expired(client(), kNow), 1u);
  EXPECT_EQ(row(short_id).abandoned_reason, federation::AbandonedReason::TtlExpired);
  EXPECT_EQ(row(long_id).status, records::OutboundStatus::AwaitingAck);
}

// A row in the wrong state and an id that does not exist give the same InvalidTransition text, so
// a caller cannot tell them apart from the error. An id that is not a UUID fails inside the
// statement and is reported as Backend.
TEST_F(QueueTest, ReportsOnRowsOutOfStateAreRefusedAndNonUuidIdsAreBackendFailures) {
  PostgresOutboundQueue queue(db_->backend(), [] { return kNow; });
  const std::string pending = enqueue();
  const std::string absent = "00000000-0000-4000-8000-000000000000";
  struct Case {
    const char* name;
    std::function<void(const std::string&)> report;
    // The state the report requires, as quoted in the refusal.
    const char* state;
    // Prefix of the error detail when the statement itself fails. For mark_transport_failed that
    // happens in its lookup, before anything is updated.
    const char* context;
  };
  const std::vector<Case> cases = {
      {"delivered", [&](auto& id) { queue.mark_transport_delivered(id, "tcp"); }, "sending",
       "mark_transport_delivered: "},
      {"failed", [&](auto& id) { queue.mark_transport_failed(id, "c", "d", "tcp", kNow); },
       "sending", "mark_transport_failed lookup: "},
      {"ack", [&](auto& id) { queue.mark_ack_received(id, std::vector<std::uint8_t>{1}); },
       "awaiting_ack", "mark_ack_received: "},
      {"replay", [&](auto& id) { queue.replay_abandoned(id); }, "abandoned", "replay_abandoned: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& id : {pending, absent}) {
      try {
        c.report(id);
        ADD_FAILURE() << "expected a refusal";
      } catch (const federation::OutboundError& error) {
        EXPECT_EQ(error.kind(), federation::OutboundError::Kind::InvalidTransition);
        EXPECT_EQ(std::string(error.what()),
                  "invalid state transition: queue_id " + id + " not in '" + c.state + "'");
      }
    }
    try {
      c.report("not-a-uuid");
      ADD_FAILURE() << "expected a statement failure";
    } catch (const federation::OutboundError& error) {
      EXPECT_EQ(error.kind(), federation::OutboundError::Kind::Backend);
      EXPECT_EQ(error.detail().rfind(c.context, 0), 0u) << error.what();
    }
  }
  // The refused reports, including a failure report, must not have changed the row's state or
  // counted an attempt.
  const federation::OutboundRow r = row(pending);
  EXPECT_EQ(r.status, records::OutboundStatus::Pending);
  EXPECT_EQ(r.attempt_count, 0);
}

// One row ends at transport delivery, while the other waits for its acknowledgement and is settled
// by it.
TEST_F(QueueTest, DeliveryWithAndWithoutAcknowledgement) {
  EnqueueOutbound plain = message(1);
  EnqueueOutbound acked = message(2);
  acked.requires_ack = true;
  acked.ack_timeout_seconds = 30;
  const std::string plain_id = enqueue(plain), acked_id = enqueue(acked);
  ASSERT_EQ(claim(2).size(), 2u);
  // The statement functions answer true or false for whether the row was in the required state.
  // Through the OutboundQueue interface the same situation is an InvalidTransition error.
  ASSERT_TRUE(mark_transport_delivered(client(), plain_id, "tcp", kNow));
  ASSERT_TRUE(mark_transport_delivered(client(), acked_id, "i2p", kNow));
  EXPECT_FALSE(mark_transport_delivered(client(), plain_id, "tcp", kNow));  // no longer sending

  const federation::OutboundRow p = row(plain_id);
  EXPECT_EQ(p.status, records::OutboundStatus::Delivered);
  // With no acknowledgement to wait for, transport success is the delivery, so both instants are
  // the same.
  EXPECT_EQ(p.delivered_at, kNow);
  EXPECT_EQ(p.transport_delivered_at, kNow);
  EXPECT_FALSE(p.claimed_until || p.claimed_by);

  const federation::OutboundRow a = row(acked_id);
  EXPECT_EQ(a.status, records::OutboundStatus::AwaitingAck);
  // Transport success alone does not finish this row. Its delivered_at stays empty until the
  // acknowledgement arrives.
  EXPECT_FALSE(a.delivered_at);
  EXPECT_EQ(a.last_transport, "i2p");

  EXPECT_FALSE(match_ack_to_outbound(client(), digest(1)));  // delivered rows are not matched
  // The lookup goes by body digest, and digest(2) is the one message(2) gave the acknowledged row.
  const std::optional<federation::OutboundRow> matched = match_ack_to_outbound(client(), digest(2));
  ASSERT_TRUE(matched);
  EXPECT_EQ(matched->queue_id, acked_id);
  const std::vector<std::uint8_t> ack = {'a', 'c', 'k'};
  const base::Instant later = plus_seconds(kNow, 3);
  ASSERT_TRUE(mark_ack_received(client(), acked_id, ack, later));
  const federation::OutboundRow done = row(acked_id);
  EXPECT_EQ(done.status, records::OutboundStatus::Delivered);
  EXPECT_EQ(done.ack_envelope_bytes, ack);
  EXPECT_EQ(done.ack_received_at, later);
  // Delivery is dated by the acknowledgement, 3 s after the transport reported success.
  EXPECT_EQ(done.delivered_at, later);
}

// The sweep runs at kNow + 10. Row 0 is overdue with 1 of 3 attempts used and an age of 20 s, so
// it retries. Row 1 has spent its single attempt. Row 2 is 510 s old against a lifetime of 100 and
// expires. Row 3 has 60 s to wait and is left alone, which makes the count 3.
TEST_F(QueueTest, AckTimeoutSweepRetriesOrAbandonsEachOverdueRowOnce) {
  EXPECT_EQ(sweep_ack_timeouts(client(), kNow), 0u);
  struct Row {
    std::int32_t max_attempts;
    std::int64_t age_seconds;
    std::int64_t ack_timeout;  // the transport reported success at kNow
  };
  const std::vector<Row> rows = {{3, 10, 5}, {1, 10, 5}, {3, 500, 5}, {3, 10, 60}};
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EnqueueOutbound args = message(static_cast<std::uint8_t>(i));
    args.requires_ack = true;
    args.ack_timeout_seconds = rows[i].ack_timeout;
    args.max_attempts = rows[i].max_attempts;
    args.ttl_seconds = 100;
    ids.push_back(enqueue(args));
    set_enqueued_at(ids.back(), plus_seconds(kNow, -rows[i].age_seconds));
  }
  // Claiming the four rows together gives each an attempt_count of 1, which the max_attempts
  // values above are measured against.
  ASSERT_EQ(claim(10).size(), rows.size());
  for (const std::string& id : ids) ASSERT_TRUE(mark_transport_delivered(client(), id, "t", kNow));

  const base::Instant sweep_at = plus_seconds(kNow, 10);
  EXPECT_EQ(sweep_ack_timeouts(client(), sweep_at), 3u);
  const federation::OutboundRow retried = row(ids[0]);
  EXPECT_EQ(retried.status, records::OutboundStatus::Pending);
  // The retry is put 60 s after the sweep's own instant, not after the missed deadline.
  EXPECT_EQ(retried.next_attempt_after, plus_seconds(sweep_at, 60));
  EXPECT_EQ(retried.last_error_class, "ack_timeout");
  EXPECT_EQ(retried.last_error_detail, "no ACK before ack_timeout_seconds expired");
  // Going back to pending does not erase the instant of the earlier transport success.
  EXPECT_EQ(retried.transport_delivered_at, kNow);
  EXPECT_EQ(row(ids[1]).abandoned_reason, federation::AbandonedReason::MaxAttempts);
  EXPECT_EQ(row(ids[2]).abandoned_reason, federation::AbandonedReason::TtlExpired);
  EXPECT_EQ(row(ids[2]).abandoned_at, sweep_at);
  EXPECT_EQ(row(ids[3]).status, records::OutboundStatus::AwaitingAck);  // not yet overdue

  // The acknowledgement that arrives after the row was put back finds nothing to settle.
  EXPECT_FALSE(match_ack_to_outbound(client(), digest(0)));
  EXPECT_FALSE(mark_ack_received(client(), ids[0], std::vector<std::uint8_t>{1}, sweep_at));
}

// Four rows are 200 s old with a lifetime of 100. By the time of the sweep they are delivered,
// cancelled, sending and pending, and just the last two may change.
TEST_F(QueueTest, TtlSweepAbandonsUnfinishedRowsOnly) {
  std::vector<std::string> ids;
  for (std::uint8_t i = 0; i < 4; ++i) {
    EnqueueOutbound args = message(i);
    args.ttl_seconds = 100;
    args.initial_next_attempt_after = plus_seconds(kNow, -60 + i);  // claimed in this order
    ids.push_back(enqueue(args));
    set_enqueued_at(ids.back(), plus_seconds(kNow, -200));
  }
  // Due last, so the batch of three does not reach it, and it keeps the default lifetime of 3600
  // s. It shows that the sweep spares unfinished rows that are still young.
  EnqueueOutbound young_args = message(9);
  young_args.initial_next_attempt_after = plus_seconds(kNow, -1);
  const std::string young = enqueue(young_args);
  ASSERT_EQ(claim(3).size(), 3u);  // ids[0], ids[1], ids[2]
  ASSERT_TRUE(mark_transport_delivered(client(), ids[0], "t", kNow));
  // Cancelling works on a claimed row too. The sweep must not replace the operator's reason with
  // TtlExpired, which the full row comparison below checks.
  cancel_outbound(client(), ids[1], kNow);
  const federation::OutboundRow cancelled = row(ids[1]);

  EXPECT_EQ(sweep_ttl_expired(client(), kNow), 2u);  // ids[2] sending, ids[3] pending
  const federation::OutboundRow swept = row(ids[2]);
  EXPECT_EQ(swept.status, records::OutboundStatus::Abandoned);
  EXPECT_EQ(swept.abandoned_reason, federation::AbandonedReason::TtlExpired);
  EXPECT_FALSE(swept.claimed_until || swept.claimed_by);
  EXPECT_EQ(row(ids[3]).abandoned_reason, federation::AbandonedReason::TtlExpired);
  EXPECT_EQ(row(ids[0]).status, records::OutboundStatus::Delivered);
  EXPECT_EQ(row(ids[1]), cancelled);
  EXPECT_NE(row(young).status, records::OutboundStatus::Abandoned);
}

// Follows one row through cancel, replay, claim and delivery; each comparison of whole rows shows
// that an operation out of place wrote nothing.
TEST_F(QueueTest, OperatorCancelAndReplay) {
  const std::string id = enqueue();
  cancel_outbound(client(), id, kNow);
  const federation::OutboundRow cancelled = row(id);
  EXPECT_EQ(cancelled.abandoned_reason, federation::AbandonedReason::OperatorCancel);
  // Uses a later instant on purpose: a cancel that wrote again would move abandoned_at and the
  // comparison would fail.
  cancel_outbound(client(), id, plus_seconds(kNow, 5));  // a second cancel changes nothing
  EXPECT_EQ(row(id), cancelled);
  // An id that matches no row is accepted quietly, unlike the reports that raise an error when no
  // row fits.
  cancel_outbound(client(), "00000000-0000-4000-8000-000000000000", kNow);

  const base::Instant replay_at = plus_seconds(kNow, 100);
  ASSERT_TRUE(replay_abandoned(client(), id, replay_at));
  const federation::OutboundRow replayed = row(id);
  EXPECT_EQ(replayed.status, records::OutboundStatus::Pending);
  // Replay gives the row its full number of attempts again; without the reset, a row abandoned for
  // spent attempts would be abandoned again at its next failure.
  EXPECT_EQ(replayed.attempt_count, 0);
  EXPECT_FALSE(replayed.abandoned_at || replayed.abandoned_reason || replayed.last_error_class);
  EXPECT_EQ(claim(5, replay_at).size(), 1u);  // claimable at once
  // The claim just above made the row Sending, and replay applies to abandoned rows.
  EXPECT_FALSE(replay_abandoned(client(), id, replay_at));

  // A delivered row is not cancelled either.
  ASSERT_TRUE(mark_transport_delivered(client(), id, "t", replay_at));
  const federation::OutboundRow delivered = row(id);
  cancel_outbound(client(), id, replay_at);
  EXPECT_EQ(row(id), delivered);
}

// A pending row goes straight to Delivered without ever being claimed. An abandoned row is final
// and stays as it was, with no error raised.
TEST_F(QueueTest, ReplayResolutionDeliversUnfinishedRowsAndLeavesFinalOnes) {
  const std::string pending = enqueue(message(1));
  const std::string abandoned = enqueue(message(2));
  cancel_outbound(client(), abandoned, kNow);
  const federation::OutboundRow abandoned_row = row(abandoned);
  mark_replay_resolved(client(), pending, kNow);
  mark_replay_resolved(client(), abandoned, kNow);
  const federation::OutboundRow resolved = row(pending);
  EXPECT_EQ(resolved.status, records::OutboundStatus::Delivered);
  EXPECT_EQ(resolved.delivered_at, kNow);
  // The repeated call carries a later instant, so an overwritten delivered_at would show up in the
  // comparison.
  mark_replay_resolved(client(), pending, plus_seconds(kNow, 9));
  EXPECT_EQ(row(pending), resolved);
  EXPECT_EQ(row(abandoned), abandoned_row);
}

// The constant 1=1 lets each filter that is set add its own AND clause. Numbers are handed out as
// clauses are added, so LIMIT takes the next free one: $1 with no filter, $3 after two. The bound
// values have to follow the same order.
TEST_F(QueueTest, ListingNumbersItsPlaceholdersInFilterOrder) {
  records::OutboundFilter filter;
  EXPECT_EQ(list_outbound_sql(filter),
            std::string(kOutboundRowSelect) + " WHERE 1=1 ORDER BY enqueued_at ASC LIMIT $1");
  filter.status = records::OutboundStatus::Pending;
  filter.message_type = "accord.vote";
  EXPECT_EQ(list_outbound_sql(filter),
            std::string(kOutboundRowSelect) +
                " WHERE 1=1 AND status = $1 AND message_type = $2 ORDER BY enqueued_at ASC "
                "LIMIT $3");

  std::vector<std::string> ids;
  for (std::uint8_t i = 0; i < 4; ++i) {
    EnqueueOutbound args = message(i);
    if (i == 3) args.message_type = "other";
    ids.push_back(enqueue(args));
    // The rows end up enqueued at -100, -90, -80 and -70 s, which fixes the listing order whatever
    // the server's clock gave them.
    set_enqueued_at(ids.back(), plus_seconds(kNow, -100 + 10 * i));
  }
  // Leaves the first row abandoned: a listing without a filter still returns it, while the filter
  // on Pending does not.
  cancel_outbound(client(), ids[0], kNow);

  // Keeps the order in which rows are returned, so the comparisons below check the sorting as well
  // as the selection.
  const auto listed = [&](const records::OutboundFilter& f, std::int64_t limit) {
    std::vector<std::string> out;
    for (const federation::OutboundRow& r : list_outbound(client(), f, limit)) out.push_back(r.queue_id);
    return out;
  };
  EXPECT_EQ(listed({}, 10), ids);
  EXPECT_EQ(listed({}, 2), (std::vector<std::string>{ids[0], ids[1]}));
  // ids[0] drops out by status and ids[3] by message type.
  EXPECT_EQ(listed(filter, 10), (std::vector<std::string>{ids[1], ids[2]}));
  records::OutboundFilter since;
  // The bound is inclusive: the row enqueued at this very instant is part of the result.
  since.enqueued_after = plus_seconds(kNow, -80);  // ids[2] was enqueued at exactly this instant
  since.sender_key_id = "key-sender";
  since.destination_key_id = "key-dest";
  EXPECT_EQ(listed(since, 10), (std::vector<std::string>{ids[2], ids[3]}));
  EXPECT_THROW(list_outbound(client(), {}, -1), StoreError);
}

// Each corrupt value must fail with a message naming the value or column at fault, instead of
// being read as some default.
TEST_F(QueueTest, RowsTheProgramDoesNotKnowFailTheirDecoding) {
  const std::string id = enqueue();
  // Only a table whose checks were dropped can hold such rows.
  client().exec_script(
      "ALTER TABLE fenralens.edge_outbound_queue DROP CONSTRAINT status_must_be_known, "
      "DROP CONSTRAINT abandoned_reason_must_be_known, DROP CONSTRAINT "
      "body_sha256_correct_length, DROP CONSTRAINT delivered_implies_delivered_at, DROP "
      "CONSTRAINT abandoned_implies_abandoned_at");
  // The cases run on one row and build on each other. Each update first puts right what the
  // previous one broke, so that decoding stumbles on the new fault: the second restores the status
  // and the third clears the reason.
  struct Case {
    const char* update;
    const char* detail;
  };
  const std::vector<Case> cases = {
      {"status = 'lost'", "unknown status in edge_outbound_queue: lost"},
      {"status = 'pending', abandoned_reason = 'boredom'", "unknown abandoned_reason: boredom"},
      {"abandoned_reason = NULL, body_sha256 = '\\x0102'",
       "body_sha256 wrong length: 2 (expected 32)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.update);
    // Needs no WHERE, since the table holds a single row.
    client().exec_script(std::string("UPDATE fenralens.edge_outbound_queue SET ") + c.update);
    try {
      outbound_status(client(), id);
      ADD_FAILURE() << "expected a decoding failure";
    } catch (const StoreError& error) {
      EXPECT_EQ(error.detail(), c.detail);
    }
  }
  // Restores a digest of valid length, 'ab' repeated 32 times being 32 bytes, so that the missing
  // message_type is the remaining fault. The column normally forbids NULL, so that rule is lifted
  // first.
  client().exec_script(
      "ALTER TABLE fenralens.edge_outbound_queue ALTER COLUMN message_type DROP NOT NULL; "
      "UPDATE fenralens.edge_outbound_queue SET body_sha256 = decode(repeat('ab', 32), 'hex'), "
      "message_type = NULL");
  try {
    outbound_status(client(), id);
    ADD_FAILURE() << "expected a decoding failure";
  } catch (const StoreError& error) {
    EXPECT_EQ(error.detail().rfind("decode column message_type: ", 0), 0u) << error.what();
  }
}

// Stands outside the fixture because it needs no server, so it runs even where the QueueTest cases
// are skipped.
TEST(PostgresOutboundQueuePool, NoClientIsOneAttemptAndABackendFailure) {
  // Nothing listens on port 1: the single attempt fails at once.
  PostgresOutboundQueue queue(PostgresBackend::open("postgresql://127.0.0.1:1/none", 1));
  // A steady clock is not moved by adjustments to the system time, which matters for a bound as
  // tight as 50 ms.
  const auto started = std::chrono::steady_clock::now();
  try {
    queue.outbound_status("00000000-0000-4000-8000-000000000000");
    FAIL() << "expected the pool to fail";
  } catch (const federation::OutboundError& error) {
    EXPECT_EQ(error.kind(), federation::OutboundError::Kind::Backend);
    EXPECT_EQ(std::string(error.what()).rfind("backend: pool: ", 0), 0u) << error.what();
  }
  // The time limit is what shows that there was a single attempt: a retry with a pause, or a wait
  // for a pool timeout, would exceed it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(50));
}

// The sweep is one statement over every overdue row: a connection lost while it waits for a row
// another transaction holds leaves both rows as they were, and the next call gets a new client.
TEST_F(QueueTest, AConnectionLostMidSweepLeavesNoRowHalfWritten) {
  std::vector<std::string> ids;
  for (std::uint8_t i = 0; i < 2; ++i) {
    EnqueueOutbound args = message(i);
    // Timeouts of 1 s with delivery at kNow make both rows overdue for a queue whose clock stands
    // at kNow + 10.
    args.requires_ack = true;
    args.ack_timeout_seconds = 1;
    ids.push_back(enqueue(args));
  }
  ASSERT_EQ(claim(2).size(), 2u);
  for (const std::string& id : ids) ASSERT_TRUE(mark_transport_delivered(client(), id, "t", kNow));
  // The full state of the row the blocker does not lock. A sweep that had committed part of its
  // work would have changed it.
  const federation::OutboundRow before = row(ids[0]);

  // The row lock lasts as long as this transaction stays open, so the sweep stops when it reaches
  // ids[1].
  PgConnection blocker = db_->connect();
  blocker.exec("BEGIN");
  blocker.exec("SELECT 1 FROM fenralens.edge_outbound_queue WHERE queue_id = $1::uuid FOR UPDATE",
               {ids[1]});

  PostgresOutboundQueue queue(db_->backend(), [] { return plus_seconds(kNow, 10); });
  // Runs on its own thread because the call blocks on the lock, while this thread looks for the
  // waiting session and ends it.
  auto sweep = std::async(std::launch::async, [&] { return queue.sweep_ack_timeouts(); });
  PgConnection admin = db_->connect();
  bool killed = false;
  // Polls up to 500 times with 10 ms pauses, about 5 s, since there is no signal for the moment at
  // which the sweep starts to wait.
  for (int i = 0; i < 500 && !killed; ++i) {
    // The session is recognised by waiting on a lock and by the first words of its statement. The
    // LIKE pattern therefore depends on the sweep's SQL beginning with "WITH timed_out"; if that
    // text changes, the loop no longer finds it.
    const PgResult waiting = admin.exec(
        "SELECT pid FROM pg_stat_activity WHERE datname = current_database() AND "
        "wait_event_type = 'Lock' AND query LIKE 'WITH timed_out%'");
    if (waiting.rows() == 1) {
      admin.exec("SELECT pg_terminate_backend($1::int)", {waiting.int32(0, "pid")});
      killed = true;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ASSERT_TRUE(killed);
  try {
    // get() rethrows on this thread the error that the sweep met on its own.
    sweep.get();
    FAIL() << "expected the lost connection to fail the sweep";
  } catch (const federation::OutboundError& error) {
    EXPECT_EQ(error.kind(), federation::OutboundError::Kind::Backend);
    EXPECT_EQ(error.detail().rfind("sweep_ack_timeouts: ", 0), 0u) << error.what();
  }
  // Must come before the second sweep, which would otherwise wait on the same row lock.
  blocker.exec("ROLLBACK");
  EXPECT_EQ(row(ids[0]), before);
  EXPECT_EQ(row(ids[1]).status, records::OutboundStatus::AwaitingAck);
  EXPECT_EQ(queue.sweep_ack_timeouts(), 2);  // not retried by the store; the caller's next call
}

// ---- One table of state rules, through the interface, on both backends ----

// The instant columns a rule moves into the past, standing in for time passing.
enum class Aged { ClaimedUntil, TransportDeliveredAt, EnqueuedAt, NextAttemptAfter };

// Returns names from a fixed set because the callers splice them into SQL text, where a column
// cannot be a bound parameter. Both backends use the same column names. The last case breaks to
// the final return, so that every path yields a value.
const char* column_of(Aged aged) {
  switch (aged) {
    case Aged::ClaimedUntil:
      return "claimed_until";
    case Aged::TransportDeliveredAt:
      return "transport_delivered_at";
    case Aged::EnqueuedAt:
      return "enqueued_at";
    case Aged::NextAttemptAfter:
      break;
  }
  return "next_attempt_after";
}

// Pairs a queue with a way to write instants around it. The interface offers no clock to the state
// rules, so a row is aged by changing its columns.
struct OpenQueue {
  std::shared_ptr<federation::OutboundQueue> queue;
  // Sets the row's column to `at`, as the backend stores instants.
  std::function<void(const std::string& id, Aged column, base::Instant at)> set;
};

// open is called once per rule and must give a queue with no rows in it and both keys present.
struct Backend {
  const char* name;
  std::function<OpenQueue()> open;
};

// The PostgreSQL entry keeps a reference to `pg`, so the caller's optional has to outlive the
// returned vector. The database is created on the first open, not here.
std::vector<Backend> backends(std::optional<TestDatabase>& pg) {
  std::vector<Backend> out;
  out.push_back({"sqlite", [] {
                   std::shared_ptr<sqlite::SqliteBackend> store = sqlite::key_test::memory_store();
                   sqlite::key_test::seed(*store, sqlite::key_test::key_record("key-sender"));
                   sqlite::key_test::seed(*store, sqlite::key_test::key_record("key-dest"));
                   OpenQueue opened;
                   opened.queue = std::make_shared<sqlite::queue::SqliteOutboundQueue>(store);
                   // Holds the store by value as a shared pointer, so it stays alive as long as
                   // the hook does.
                   opened.set = [store](const std::string& id, Aged column, base::Instant at) {
                     store->run_writer_task([&](sqlite::Connection& db) {
                       sqlite::Statement s =
                           db.prepare_uncached(std::string("UPDATE edge_outbound_queue SET ") +
                                               column_of(column) + " = ?1 WHERE queue_id = ?2");
                       // This backend keeps instants as text, so the value has to be written in
                       // the store's own format to compare correctly with the ones it writes.
                       s.bind_all(store::stored_instant_text(at), id).run();
                     });
                   };
                   return opened;
                 }});
  // With no server configured the list holds SQLite alone, and the rules still run there.
  if (!server_url().empty()) {
    // One migrated database for every rule, its queue emptied before each: the same start as
    // a database of its own, without migrating one per rule.
    out.push_back({"postgres", [&pg] {
                     if (pg)
                       pg->connect().exec("DELETE FROM fenralens.edge_outbound_queue");
                     else
                       pg.emplace();
                     OpenQueue opened;
                     // No clock is passed here, unlike in the tests above with a fixed one. That
                     // is why the rules age their rows relative to the present and not to kNow.
                     opened.queue = std::make_shared<PostgresOutboundQueue>(pg->backend());
                     opened.set = [&pg](const std::string& id, Aged column, base::Instant at) {
                       pg->connect().exec(std::string("UPDATE fenralens.edge_outbound_queue SET ") +
                                              column_of(column) + " = $1 WHERE queue_id = $2::uuid",
                                          {at, id});
                     };
                     return opened;
                   }});
  }
  return out;
}

// A step either calls one queue operation or moves one instant. The switch in
// BothBackendsMoveRowsAlike carries it out, so a new step needs a case there.
enum class Step {
  Claim,
  Deliver,
  Fail,
  Ack,
  ReplayResolved,
  SweepClaims,
  SweepAcks,
  SweepTtl,
  Cancel,
  Replay,
  // Time passing, by moving the row's instants back: no queue operation runs.
  LeaseLapses,  // claimed_until one second ago
  AckOverdue,   // transport_delivered_at beyond the 600 s acknowledgement timeout
  TtlPasses,    // enqueued_at beyond the 3600 s lifetime
  DueNow,       // next_attempt_after one second ago
};

// Fields left at their defaults are checked too: an empty outcome or count means the step returned
// none, and an empty reason means the row must carry none. A row that stays abandoned over several
// steps therefore repeats its reason in each of them.
struct Expect {
  Step step;
  records::OutboundStatus status;          // after the step
  const char* refusal = nullptr;  // InvalidTransition's text after "queue_id {id} "
  std::optional<federation::FailureOutcome> outcome = {};
  std::optional<federation::AbandonedReason> reason = {};
  std::optional<std::int64_t> swept = {};  // a sweep's count
};

// One message is enqueued per rule and the steps run in order on that row, so each step starts
// from the status the one before it left.
struct Rule {
  const char* name;
  bool requires_ack;
  std::int32_t max_attempts;
  std::vector<Expect> steps;
};

// Measured from the real clock, since the queues opened for the rules have no fixed one.
base::Instant seconds_ago(std::int64_t seconds) {
  return plus_seconds(base::Instant::now(), -seconds);
}

TEST(OutboundQueueStateRules, BothBackendsMoveRowsAlike) {
  using S = records::OutboundStatus;
  using R = federation::AbandonedReason;
  // Builds the expectation for a sweep, which has a count but no refusal or outcome.
  const auto swept = [](Step step, S status, std::int64_t count,
                        std::optional<R> reason = std::nullopt) {
    return Expect{step, status, nullptr, std::nullopt, reason, count};
  };
  // In the missed-ack rule max_attempts is 2: the first sweep finds 1 attempt and retries, the
  // second finds 2 and abandons. Replay resets the attempts but not enqueued_at, so a row past its
  // lifetime is abandoned again by the next TTL sweep. A Claim step with a status other than
  // Sending expects an empty batch.
  const std::vector<Rule> rules = {
      {"delivered without ack",
       false,
       3,
       {{Step::Claim, S::Sending},
        {Step::Deliver, S::Delivered},
        {Step::Deliver, S::Delivered, "not in 'sending'"}}},
      {"ack settles an awaiting row",
       true,
       3,
       {{Step::Ack, S::Pending, "not in 'awaiting_ack'"},
        {Step::Claim, S::Sending},
        {Step::Ack, S::Sending, "not in 'awaiting_ack'"},
        {Step::Deliver, S::AwaitingAck},
        {Step::Ack, S::Delivered}}},
      {"failure with attempts left",
       false,
       3,
       {{Step::Fail, S::Pending, "not in 'sending'"},
        {Step::Claim, S::Sending},
        {Step::Fail, S::Pending, nullptr, federation::FailureOutcome::retrying(1)},
        {Step::Claim, S::Sending},
        {Step::Fail, S::Pending, nullptr, federation::FailureOutcome::retrying(2)}}},
      {"failure with attempts spent",
       false,
       1,
       {{Step::Claim, S::Sending},
        {Step::Fail, S::Abandoned, nullptr, federation::FailureOutcome::abandoned(), R::MaxAttempts},
        {Step::ReplayResolved, S::Abandoned, nullptr, std::nullopt, R::MaxAttempts}}},
      {"failure past the lifetime",
       false,
       3,
       {{Step::Claim, S::Sending},
        {Step::TtlPasses, S::Sending},
        {Step::Fail, S::Abandoned, nullptr, federation::FailureOutcome::abandoned(), R::TtlExpired}}},
      {"replay resolution of an unfinished row",
       true,
       3,
       {{Step::Claim, S::Sending},
        {Step::Deliver, S::AwaitingAck},
        {Step::ReplayResolved, S::Delivered},
        {Step::ReplayResolved, S::Delivered},
        {Step::Deliver, S::Delivered, "not in 'sending'"}}},
      {"a lapsed lease returns the row and refuses the late report",
       false,
       3,
       {{Step::Claim, S::Sending},
        swept(Step::SweepClaims, S::Sending, 0),
        {Step::LeaseLapses, S::Sending},
        swept(Step::SweepClaims, S::Pending, 1),
        {Step::Deliver, S::Pending, "not in 'sending'"},
        {Step::Claim, S::Sending},
        {Step::Fail, S::Pending, nullptr, federation::FailureOutcome::retrying(2)}}},
      {"a missed ack retries, then abandons when the attempts are spent",
       true,
       2,
       {{Step::Claim, S::Sending},
        {Step::Deliver, S::AwaitingAck},
        swept(Step::SweepAcks, S::AwaitingAck, 0),
        {Step::AckOverdue, S::AwaitingAck},
        swept(Step::SweepAcks, S::Pending, 1),
        {Step::Claim, S::Pending},  // due 60 s after the sweep
        {Step::DueNow, S::Pending},
        {Step::Claim, S::Sending},
        {Step::Deliver, S::AwaitingAck},
        {Step::AckOverdue, S::AwaitingAck},
        swept(Step::SweepAcks, S::Abandoned, 1, R::MaxAttempts),
        swept(Step::SweepAcks, S::Abandoned, 0, R::MaxAttempts)}},
      {"a missed ack past the lifetime abandons with attempts left",
       true,
       3,
       {{Step::Claim, S::Sending},
        {Step::Deliver, S::AwaitingAck},
        {Step::AckOverdue, S::AwaitingAck},
        {Step::TtlPasses, S::AwaitingAck},
        swept(Step::SweepAcks, S::Abandoned, 1, R::TtlExpired)}},
      {"the ttl sweep abandons a leased row, and again after a replay",
       false,
       3,
       {{Step::Claim, S::Sending},
        swept(Step::SweepTtl, S::Sending, 0),
        {Step::TtlPasses, S::Sending},
        swept(Step::SweepTtl, S::Abandoned, 1, R::TtlExpired),
        {Step::Deliver, S::Abandoned, "not in 'sending'", std::nullopt, R::TtlExpired},
        {Step::Replay, S::Pending},
        swept(Step::SweepTtl, S::Abandoned, 1, R::TtlExpired),
        swept(Step::SweepTtl, S::Abandoned, 0, R::TtlExpired)}},
      {"cancel is idempotent and replay needs an abandoned row",
       false,
       3,
       {{Step::Replay, S::Pending, "not in 'abandoned'"},
        {Step::Claim, S::Sending},
        {Step::Cancel, S::Abandoned, nullptr, std::nullopt, R::OperatorCancel},
        {Step::Cancel, S::Abandoned, nullptr, std::nullopt, R::OperatorCancel},
        {Step::Replay, S::Pending},
        {Step::Claim, S::Sending},
        {Step::Deliver, S::Delivered},
        {Step::Cancel, S::Delivered},
        {Step::Replay, S::Delivered, "not in 'abandoned'"}}},
  };
  // Declared outside the loops so that one migrated database serves all the rules and outlives the
  // openers that refer to it.
  std::optional<TestDatabase> pg;
  if (server_url().empty() && std::getenv("CI")) FAIL() << "FENRA_TEST_POSTGRES_URL is not set";
  for (const Backend& backend : backends(pg)) {
    for (const Rule& rule : rules) {
      SCOPED_TRACE(std::string(backend.name) + ": " + rule.name);
      const OpenQueue opened = backend.open();
      federation::OutboundQueue& queue = *opened.queue;
      EnqueueOutbound args = message();
      // Far enough in the past to be due at once under the real clock.
      args.initial_next_attempt_after = base::parse_rfc3339("2020-01-01T00:00:00Z");
      args.requires_ack = rule.requires_ack;
      if (rule.requires_ack) args.ack_timeout_seconds = 600;
      args.max_attempts = rule.max_attempts;
      const std::string id = queue.enqueue_outbound(args);
      const std::optional<federation::OutboundRow> fresh = queue.outbound_status(id);
      ASSERT_TRUE(fresh);
      EXPECT_EQ(fresh->status, records::OutboundStatus::Pending);
      EXPECT_EQ(fresh->attempt_count, 0);
      for (std::size_t i = 0; i < rule.steps.size(); ++i) {
        const Expect& e = rule.steps[i];
        SCOPED_TRACE(i);
        // Fresh for each step, so a result from an earlier step cannot satisfy the comparison
        // below.
        std::optional<federation::FailureOutcome> outcome;
        std::optional<std::int64_t> count;
        try {
          switch (e.step) {
            case Step::Claim:
              // The batch would allow ten, but the queue holds one row, so the claim returns
              // either that row or nothing.
              EXPECT_EQ(queue.claim_pending_outbound(10, 30, "w").size(),
                        e.status == S::Sending ? 1u : 0u);
              break;
            case Step::Deliver:
              queue.mark_transport_delivered(id, "tcp");
              break;
            case Step::Fail:
              // Reuses the instant from 2020 as the next attempt, so a retried row can be claimed
              // again without a DueNow step.
              outcome = queue.mark_transport_failed(id, "timeout", "d", "tcp",
                                                    args.initial_next_attempt_after);
              break;
            case Step::Ack:
              queue.mark_ack_received(id, std::vector<std::uint8_t>{'a'});
              break;
            case Step::ReplayResolved:
              queue.mark_replay_resolved(id);
              break;
            case Step::SweepClaims:
              count = queue.sweep_expired_claims();
              break;
            case Step::SweepAcks:
              count = queue.sweep_ack_timeouts();
              break;
            case Step::SweepTtl:
              count = queue.sweep_ttl_expired();
              break;
            case Step::Cancel:
              queue.cancel_outbound(id);
              break;
            case Step::Replay:
              queue.replay_abandoned(id);
              break;
            case Step::LeaseLapses:
              opened.set(id, Aged::ClaimedUntil, seconds_ago(1));
              break;
            case Step::AckOverdue:
              // One second beyond the 600 s timeout set above for rules that require an
              // acknowledgement.
              opened.set(id, Aged::TransportDeliveredAt, seconds_ago(601));
              break;
            case Step::TtlPasses:
              // One second beyond the 3600 s lifetime that message() sets.
              opened.set(id, Aged::EnqueuedAt, seconds_ago(3601));
              break;
            case Step::DueNow:
              opened.set(id, Aged::NextAttemptAfter, seconds_ago(1));
              break;
          }
          // Reached when the operation did not throw, which is wrong for a step that lists a
          // refusal.
          EXPECT_EQ(e.refusal, nullptr) << "expected a refusal";
        } catch (const federation::OutboundError& error) {
          // An error the rule does not list ends the whole test here, because the later steps
          // would start from an unknown state.
          ASSERT_NE(e.refusal, nullptr) << error.what();
          EXPECT_EQ(error.kind(), federation::OutboundError::Kind::InvalidTransition);
          EXPECT_EQ(std::string(error.what()),
                    "invalid state transition: queue_id " + id + " " + e.refusal);
        }
        EXPECT_EQ(outcome, e.outcome);
        EXPECT_EQ(count, e.swept);
        // Read back after a refusal as well, so a refused step must leave the row in the status
        // the rule names.
        const std::optional<federation::OutboundRow> now = queue.outbound_status(id);
        ASSERT_TRUE(now);
        EXPECT_EQ(now->status, e.status);
        EXPECT_EQ(now->abandoned_reason, e.reason);
        // Tested in both directions: each of these columns is set exactly when the row has the
        // matching status, so a value left over from an earlier state fails as surely as a missing
        // one.
        EXPECT_EQ(now->abandoned_at.has_value(), e.status == records::OutboundStatus::Abandoned);
        EXPECT_EQ(now->claimed_by.has_value(), e.status == records::OutboundStatus::Sending);
        EXPECT_EQ(now->delivered_at.has_value(), e.status == records::OutboundStatus::Delivered);
        if (e.step == Step::Replay && !e.refusal) {
          EXPECT_EQ(now->attempt_count, 0);
          EXPECT_FALSE(now->last_error_class || now->last_error_detail);
        }
        // Holds whether the overdue row was retried or abandoned. A sweep that counted 0 is left
        // out, since it wrote nothing to check.
        if (e.step == Step::SweepAcks && e.swept == 1) {
          EXPECT_EQ(now->last_error_class, "ack_timeout");
          EXPECT_EQ(now->last_error_detail, "no ACK before ack_timeout_seconds expired");
        }
      }
    }
  }
}

}  // namespace
}  // namespace fenra::store::postgres::queue
