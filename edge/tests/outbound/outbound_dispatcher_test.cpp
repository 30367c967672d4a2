// The outbound dispatcher over the real queues of both relational stores (one case table, run
// on each), and its pure parts: the transport choice and the retry backoff.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "fenra/testing/eventually.hpp"
#include "edge/tests/edge_test_support.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/edge/outbound/dispatcher.hpp"
#include "fenra/edge/outbound/reachability.hpp"
#include "fenra/federation/outbound_queue.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/directory/postgres_directory.hpp"
#include "fenra/store/postgres/migrate.hpp"
#include "fenra/store/postgres/queue/outbound_queue.hpp"
#include "store/postgres/tests/scratch_database.hpp"

namespace fenra::edge::outbound {
namespace {

namespace log = base::log;
using federation::OutboundRow;
using records::OutboundStatus;

// ---- the two relational queues ----

struct SqliteQueue {
  // SetUp reads this before it calls open(), so a missing server skips or fails the case there and
  // never reaches the connection code.
  static constexpr bool kNeedsServer = false;
  static constexpr std::string_view kName = "sqlite";
  std::unique_ptr<testing::Store> store;
  void open() { store = testing::open_store(testing::Backend::Sqlite); }
  const federation::FederationDirectory& directory() { return *store->directory; }
  std::shared_ptr<federation::OutboundQueue> queue() { return store->queue; }
};

// Declared in the order open() fills them, each member building on the one before. The fixture
// holds this struct by value, so it exists even when SetUp skips the case; the pointers are then
// null and the destructor's resets do nothing.
struct PostgresQueue {
  static constexpr bool kNeedsServer = true;
  static constexpr std::string_view kName = "postgres";
  // Optional because the struct is built before SetUp knows whether there is a server; the
  // database is made only when open() calls emplace.
  std::optional<store::postgres::test::ScratchDatabase> scratch;
  std::shared_ptr<store::postgres::PostgresBackend> backend;
  std::shared_ptr<const federation::FederationDirectory> dir;
  std::shared_ptr<federation::OutboundQueue> q;
  void open() {
    scratch.emplace("fenra_edge_outbound");
    backend = store::postgres::PostgresBackend::open(scratch->url());
    {
      // The inner block ends this capture as soon as the migrations have run, so it does not
      // overlap the captures that the tests open for their own log checks.
      log::Capture quiet;
      store::postgres::run_migrations(*backend);
    }
    dir = store::postgres::PostgresDirectory::create(backend);
    q = store::postgres::queue::make_outbound_queue(backend);
  }
  ~PostgresQueue() {
    q.reset();
    dir.reset();
    backend.reset();  // the pool closes before the database is dropped
  }
  const federation::FederationDirectory& directory() { return *dir; }
  std::shared_ptr<federation::OutboundQueue> queue() { return q; }
};

// A transport that answers every send from a script and keeps what it delivered. `hold` makes
// sends wait until released (a dispatcher stuck mid-batch); a released held send fails.
class ScriptedTransport final : public EdgeTransport {
 public:
  using Answer = std::function<SendOutcome(std::span<const std::uint8_t>)>;
  ScriptedTransport(std::string id, Answer answer)
      : id_(std::move(id)), answer_(std::move(answer)) {}

  std::string transport_id() const override { return id_; }
  // Returns at once and reads neither argument, since these tests only exercise sending.
  void listen(InboundSender, std::stop_token) override {}
  // The held path and the scripted path exclude each other: a send that finds `hold_` set never
  // calls `answer_` and never reaches `delivered_`, even after release. The flag is tested only on
  // entry, so hold() does not stop a send that is already past the first block.
  SendOutcome send(std::string_view, std::span<const std::uint8_t> bytes) override {
    {
      std::unique_lock lock(mutex_);
      ++attempts_;
      if (hold_) {
        ++waiting_;
        changed_.notify_all();
        // The wait gives up the mutex while it sleeps, so further sends of the same batch can
        // enter and be counted. That is how `waiting_` can climb to 3 with three sends blocked at
        // once.
        released_.wait(lock, [&] { return !hold_; });
        --waiting_;
        throw TransportError::io("the sending process is gone");
      }
    }
    // Called with the mutex released, so a slow answer does not block other sends, nor a test that
    // asks for the delivered list meanwhile.
    SendOutcome outcome = answer_(bytes);
    // A Queued outcome is kept as delivered too; only a refusal leaves no trace here. An answer
    // that throws leaves the function before this point and is not recorded either.
    if (outcome.kind != SendOutcome::Kind::Refused) {
      std::lock_guard lock(mutex_);
      delivered_.emplace_back(bytes.begin(), bytes.end());
      changed_.notify_all();
    }
    return outcome;
  }
  void hold() {
    std::lock_guard lock(mutex_);
    hold_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      hold_ = false;
    }
    // Notified after the lock is dropped, so the woken sends can take the mutex straight away. All
    // of them must wake, because several may be held together.
    released_.notify_all();
  }
  std::size_t waiting() {
    std::lock_guard lock(mutex_);
    return waiting_;
  }
  std::vector<std::vector<std::uint8_t>> delivered() {
    std::lock_guard lock(mutex_);
    // Returns a copy made under the lock, so a test can walk through it while the dispatcher
    // threads go on sending.
    return delivered_;
  }
  // Waits until `count` sends are held, or `timeout` passes; whether they are.
  bool await_waiting(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return waiting_ >= count; });
  }
  // Waits until `count` sends have been delivered, or `timeout` passes; whether they have.
  bool await_delivered(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return delivered_.size() >= count; });
  }

 private:
  const std::string id_;
  const Answer answer_;
  std::mutex mutex_;
  // Kept apart from `changed_`: this one wakes the held sends, the other wakes the test thread
  // that waits for a count.
  std::condition_variable released_;
  std::condition_variable changed_;                   // a send is held or delivered
  bool hold_ = false;                                 // guarded by mutex_
  std::size_t waiting_ = 0;                           // guarded by mutex_
  std::size_t attempts_ = 0;                          // guarded by mutex_
  std::vector<std::vector<std::uint8_t>> delivered_;  // guarded by mutex_
};

// The default SendOutcome, which the first row of the case table expects to end as Delivered. It
// is a plain function so that it can be passed wherever an Answer is wanted.
SendOutcome delivered(std::span<const std::uint8_t>) { return {}; }

// The store's queue as the dispatchers see it, counting each worker's claims: a test waits for
// a worker's next pass over the queue rather than guessing how long one takes.
class ClaimCountingQueue final : public federation::OutboundQueue {
 public:
  explicit ClaimCountingQueue(std::shared_ptr<federation::OutboundQueue> inner)
      : inner_(std::move(inner)) {}

  // The claims `worker` has made so far.
  std::size_t claims(std::string_view worker) {
    std::lock_guard lock(mutex_);
    const auto it = claims_.find(worker);
    // A worker that has not claimed yet reads as 0, and looking it up adds no entry to the map.
    return it == claims_.end() ? 0 : it->second;
  }
  // Waits until `worker` has made `count` claims, or `timeout` passes; whether it has.
  bool await_claims(std::string_view worker, std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return claimed_.wait_for(lock, timeout, [&] {
      const auto it = claims_.find(worker);
      return it != claims_.end() && it->second >= count;
    });
  }

  std::vector<OutboundRow> claim_pending_outbound(std::int64_t batch_size,
                                                  std::int64_t claim_duration_seconds,
                                                  std::string_view claimed_by) override {
    // The real claim runs first and without the mutex: two workers can then claim at the same
    // time, as they would on the bare queue, and a claim is counted only once it has returned. A
    // claim that throws is not counted. A counted claim may still have its rows waiting to be
    // sent.
    auto rows = inner_->claim_pending_outbound(batch_size, claim_duration_seconds, claimed_by);
    {
      std::lock_guard lock(mutex_);
      ++claims_[std::string(claimed_by)];
    }
    claimed_.notify_all();
    return rows;
  }
  // From here on each call is forwarded unchanged, so the dispatchers meet the behaviour of the
  // real store in everything but the counting.
  std::string enqueue_outbound(const records::outbound_queue_op::EnqueueOutbound& args) override {
    return inner_->enqueue_outbound(args);
  }
  void mark_transport_delivered(std::string_view queue_id, std::string_view transport) override {
    inner_->mark_transport_delivered(queue_id, transport);
  }
  federation::FailureOutcome mark_transport_failed(std::string_view queue_id,
                                                   std::string_view error_class,
                                                   std::string_view error_detail,
                                                   std::string_view transport,
                                                   base::Instant next_attempt_after) override {
    return inner_->mark_transport_failed(queue_id, error_class, error_detail, transport,
                                         next_attempt_after);
  }
  void mark_replay_resolved(std::string_view queue_id) override {
    inner_->mark_replay_resolved(queue_id);
  }
  std::optional<OutboundRow> match_ack_to_outbound(
      const records::Sha256Digest& in_reply_to_sha256) override {
    return inner_->match_ack_to_outbound(in_reply_to_sha256);
  }
  void mark_ack_received(std::string_view queue_id,
                         std::span<const std::uint8_t> ack_envelope_bytes) override {
    inner_->mark_ack_received(queue_id, ack_envelope_bytes);
  }
  std::int64_t sweep_ack_timeouts() override { return inner_->sweep_ack_timeouts(); }
  std::int64_t sweep_ttl_expired() override { return inner_->sweep_ttl_expired(); }
  std::int64_t sweep_expired_claims() override { return inner_->sweep_expired_claims(); }
  std::optional<OutboundRow> outbound_status(std::string_view queue_id) override {
    return inner_->outbound_status(queue_id);
  }
  std::vector<OutboundRow> list_outbound(const records::OutboundFilter& filter,
                                         std::int64_t limit) override {
    return inner_->list_outbound(filter, limit);
  }
  void cancel_outbound(std::string_view queue_id) override { inner_->cancel_outbound(queue_id); }
  void replay_abandoned(std::string_view queue_id) override { inner_->replay_abandoned(queue_id); }

 private:
  const std::shared_ptr<federation::OutboundQueue> inner_;
  std::mutex mutex_;
  std::condition_variable claimed_;
  // `std::less<>` lets find() take the worker's string_view directly, without building a string
  // for the lookup.
  std::map<std::string, std::size_t, std::less<>> claims_;  // guarded by mutex_
};

// Googletest builds a new fixture for each test, so each one opens its own `store_` and starts
// with fresh claim counts. Tests reach the store directly through queue(), while dispatchers built
// from inputs() go through the counting wrapper around the same queue.
template <typename Store>
class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a server the case is skipped on a developer's machine but fails when CI is set, so a
    // broken CI setup cannot pass unnoticed. FAIL and GTEST_SKIP both return from SetUp, and
    // googletest then does not run the test body, so the unopened store is not touched.
    if (Store::kNeedsServer && store::postgres::test::server_url().empty()) {
      if (std::getenv("CI")) FAIL() << "FENRA_TEST_POSTGRES_URL is not set under CI";
      GTEST_SKIP() << "no test server (run under scripts/with-postgres)";
    }
    store_.open();
    log::Capture quiet;
    sender_ = testing::make_node(71, store_.directory()).key_id;
    peer_ = testing::make_node(73, store_.directory()).key_id;
  }

  // Queues one row from `sender_` to `peer_`. The tag is the last of the four envelope bytes, so
  // rows with different tags have different envelopes and digests, and a test can recognise each
  // row in what a transport delivered.
  std::string enqueue(std::uint8_t tag, bool requires_ack = false, std::int32_t max_attempts = 3,
                      std::int64_t ttl_seconds = 3600) {
    records::outbound_queue_op::EnqueueOutbound args;
    args.sender_key_id = sender_;
    args.destination_key_id = peer_;
    args.message_type = "OpaqueEvent";
    args.edge_schema_version = "1.0.0";
    args.envelope_bytes = {'e', 'n', 'v', tag};
    args.body_sha256 = crypto::sha256(args.envelope_bytes);
    // The length of the four-byte envelope set above; it has to change with it.
    args.body_size_bytes = 4;
    args.requires_ack = requires_ack;
    if (requires_ack) args.ack_timeout_seconds = 60;
    args.max_attempts = max_attempts;
    args.ttl_seconds = ttl_seconds;
    args.initial_next_attempt_after = base::Instant::now();
    // Puts the first attempt five seconds in the past, so the row is already due when a test
    // claims it and a small difference between clocks does not matter.
    args.initial_next_attempt_after.seconds -= 5;
    return queue().enqueue_outbound(args);
  }
  federation::OutboundQueue& queue() { return *store_.queue(); }
  // value() throws if the store has no row of that id, so a lost row fails the test instead of
  // being read as empty.
  OutboundRow row(const std::string& id) { return queue().outbound_status(id).value(); }
  // The dispatchers' view of the queue, which counts their claims.
  ClaimCountingQueue& claims() {
    // Made on first use and then shared, so all the dispatchers of one test count into the same
    // map. Claims made directly through queue() go past the wrapper and are not counted.
    if (!claims_) claims_ = std::make_shared<ClaimCountingQueue>(store_.queue());
    return *claims_;
  }

  DispatcherInputs inputs(std::string worker, std::vector<std::shared_ptr<EdgeTransport>> list,
                          std::shared_ptr<ReachabilityTracker> tracker = nullptr) {
    OutboundDispatchSettings settings;
    // A short poll keeps the tests that wait for two more passes quick, since an idle worker
    // claims again after about 20 ms.
    settings.poll_interval = std::chrono::milliseconds(20);
    // Four rows a claim has two uses: 40 rows need at least ten claims, which leaves work for both
    // dispatchers, and the three rows of the killed dispatcher fit in a single batch.
    settings.batch_size = 4;
    // Called for its effect: it creates `claims_`, which the next line copies and which would
    // otherwise still be null in the first call.
    claims();
    return {std::move(list), claims_, std::move(tracker), nullptr, {std::move(worker), settings}};
  }

  // Must stay declared before `claims_`. Members are destroyed in reverse order, so the wrapper
  // lets go of its queue pointer first and the fixture holds no copy of it when the store is torn
  // down.
  Store store_;
  std::shared_ptr<ClaimCountingQueue> claims_;
  std::string sender_;
  std::string peer_;
};

struct Names {
  template <typename Store>
  static std::string GetName(int) {
    return std::string(Store::kName);
  }
};
using Stores = ::testing::Types<SqliteQueue, PostgresQueue>;
TYPED_TEST_SUITE(Dispatch, Stores, Names);

// Every answer of a transport, as the row shows it after one attempt.
TYPED_TEST(Dispatch, EachAnswerMovesTheRowAsItSays) {
  struct Case {
    const char* name;
    bool requires_ack;
    std::int32_t max_attempts;
    // A row sets either this or `error`. The transport below throws `error` if it is present and
    // calls `answer` only otherwise, so a row with neither would call an empty function.
    std::function<SendOutcome(std::span<const std::uint8_t>)> answer;  // empty: throw below
    std::optional<TransportError> error;
    OutboundStatus status;
    std::optional<std::string> error_class;
    std::optional<std::string> detail;
    bool success;
  };
  const Case cases[] = {
      {"delivered", false, 3, delivered, {}, OutboundStatus::Delivered, {}, {}, true},
      {"delivered, acknowledgement asked",
       true,
       3,
       delivered,
       {},
       OutboundStatus::AwaitingAck,
       {},
       {},
       true},
      {"store-and-forward queued",
       false,
       3,
       [](auto) {
         return SendOutcome{SendOutcome::Kind::Queued, {}, {}};
       },
       {},
       OutboundStatus::Delivered,
       {},
       {},
       true},
      {"replay detected, acknowledgement asked",
       true,
       3,
       [](auto) {
         // The peer has already seen this envelope, so the refusal counts as a success: the row
         // ends as Delivered with no error. It does not stop at AwaitingAck although an
         // acknowledgement was asked for.
         return SendOutcome{SendOutcome::Kind::Refused, "replay_detected", "seen"};
       },
       {},
       OutboundStatus::Delivered,
       {},
       {},
       true},
      {"refused",
       false,
       3,
       [](auto) {
         return SendOutcome{SendOutcome::Kind::Refused, "not_admitted", "scope"};
       },
       {},
       OutboundStatus::Pending,
       "not_admitted",
       "scope",
       false},
      {"no route",
       false,
       3,
       {},
       TransportError::no_route_to_peer("k", "ab", false, {}),
       OutboundStatus::Pending,
       "no_route_to_peer",
       "no route to peer: key_id=k target_dest=ab has_path=false known_paths=[] (FenraEdge#336)",
       false},
      {"last attempt fails",
       false,
       1,
       {},
       TransportError::timeout("30s"),
       OutboundStatus::Abandoned,
       "timeout",
       "transport timeout after 30s",
       false},
  };
  std::uint8_t tag = 0;
  for (const Case& c : cases) {
    // Incremented before use, so the rows carry tags 1, 2, 3 and so on, and no two cases share an
    // envelope.
    const std::string id = this->enqueue(++tag, c.requires_ack, c.max_attempts);
    auto transport = std::make_shared<ScriptedTransport>(
        "mesh", [&](std::span<const std::uint8_t> bytes) -> SendOutcome {
          if (c.error) throw *c.error;
          return c.answer(bytes);
        });
    // A new tracker for each case, so the counts checked at the end come from this one attempt
    // alone.
    auto tracker = std::make_shared<ReachabilityTracker>(3600);
    const DispatcherInputs in = this->inputs("worker-a", {transport}, tracker);
    // The test claims the row itself because dispatch_one works on a row that is already claimed.
    // Exactly one row must come back: rows of earlier cases stay in the store, but they are
    // finished, awaiting an acknowledgement or not due again yet. The claim also spends an
    // attempt, which is why the case with max_attempts 1 is abandoned on its first failure.
    const std::vector<OutboundRow> claimed =
        this->queue().claim_pending_outbound(10, 30, "worker-a");
    ASSERT_EQ(claimed.size(), 1u) << c.name;
    const base::Instant before = base::Instant::now();
    log::Capture capture;
    dispatch_one(in, claimed[0]);
    // The streamed message is evaluated only when the check fails, so `lines()[0]` is not read
    // from an empty capture.
    EXPECT_TRUE(capture.events().empty()) << c.name << ": " << capture.lines()[0];
    const OutboundRow after = this->row(id);
    EXPECT_EQ(after.status, c.status) << c.name;
    EXPECT_EQ(after.last_error_class, c.error_class) << c.name;
    EXPECT_EQ(after.last_error_detail, c.detail) << c.name;
    // A replay resolution reports no transport: the earlier attempt that landed had one.
    const bool replay = std::string_view(c.name).starts_with("replay");
    EXPECT_EQ(after.last_transport, replay ? std::nullopt : std::optional<std::string>("mesh"))
        << c.name;
    // A row awaiting its acknowledgement has no delivery time yet, even though its send succeeded.
    EXPECT_EQ(after.delivered_at.has_value(), c.status == OutboundStatus::Delivered) << c.name;
    if (c.status == OutboundStatus::Pending) {
      // attempt_count 1 after the claim: 2 s, jittered 88 to 112 %, truncated: 1 or 2 s on.
      const std::int64_t wait = after.next_attempt_after.seconds - before.seconds;
      EXPECT_GE(wait, 1) << c.name;
      // One more than the longest wait: 2 s at 112 % is 2.24, cut to 2, and the clock may tick
      // over to the next second between reading `before` and computing the retry time.
      EXPECT_LE(wait, 3) << c.name;
    }
    if (c.status == OutboundStatus::Abandoned) {
      EXPECT_EQ(after.abandoned_reason, federation::AbandonedReason::MaxAttempts);
    }
    const auto media = tracker->peer_reachability(this->peer_, base::Instant::now());
    ASSERT_EQ(media.size(), 1u) << c.name;
    EXPECT_EQ(media[0].medium, "mesh");
    EXPECT_EQ(media[0].successes, c.success ? 1u : 0u) << c.name;
    EXPECT_EQ(media[0].last_failure_reason.has_value(), !c.success) << c.name;
  }
}

// Two dispatchers with their own worker ids on one queue deliver every row exactly once.
TYPED_TEST(Dispatch, TwoDispatchersTakeDisjointRows) {
  std::set<std::vector<std::uint8_t>> all;
  for (std::uint8_t i = 0; i < 40; ++i) {
    this->enqueue(i);
    all.insert({'e', 'n', 'v', i});
  }
  // The pause keeps a worker busy with its batch long enough for the other to claim some rows; the
  // checks that both delivered something depend on that.
  const auto slow = [](std::span<const std::uint8_t>) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return SendOutcome{};
  };
  auto a = std::make_shared<ScriptedTransport>("mesh", slow);
  auto b = std::make_shared<ScriptedTransport>("mesh", slow);
  ShutdownSender shutdown;
  log::Capture capture;
  // The inputs are built in the capture, on the test's own thread, so the lazy creation of
  // `claims_` is not raced by the two workers. The sender and the log capture are held by
  // reference and must outlive the threads.
  std::jthread first([&, in = this->inputs("worker-a", {a})] {
    run_outbound_dispatcher(in, shutdown.subscribe());
  });
  std::jthread second([&, in = this->inputs("worker-b", {b})] {
    run_outbound_dispatcher(in, shutdown.subscribe());
  });
  EXPECT_TRUE(fenra::test_support::eventually(
      [&] { return a->delivered().size() + b->delivered().size() >= 40; },
      std::chrono::seconds(30)));
  // A row handed out twice would be sent again by the next pass of either worker: each makes
  // two more claims (the first may have begun before the last delivery), and the shutdown lets
  // the batch of the last one finish.
  for (const char* worker : {"worker-a", "worker-b"}) {
    EXPECT_TRUE(this->claims().await_claims(worker, this->claims().claims(worker) + 2,
                                            std::chrono::seconds(30)))
        << worker;
  }
  shutdown.send();
  first.join();
  second.join();
  // A multiset keeps repeats, so a row sent twice shows in the size. The comparison as a set is
  // needed as well: one row sent twice and another lost would still make 40, but only 39 distinct
  // envelopes.
  std::multiset<std::vector<std::uint8_t>> sent;
  for (auto& bytes : a->delivered()) sent.insert(bytes);
  for (auto& bytes : b->delivered()) sent.insert(bytes);
  EXPECT_EQ(sent.size(), 40u);
  EXPECT_EQ(std::set<std::vector<std::uint8_t>>(sent.begin(), sent.end()), all);
  EXPECT_FALSE(a->delivered().empty());
  EXPECT_FALSE(b->delivered().empty());
  records::OutboundFilter filter;
  filter.status = OutboundStatus::Delivered;
  EXPECT_EQ(this->queue().list_outbound(filter, 100).size(), 40u);
}

// A dispatcher that dies mid-batch leaves its rows `sending`; once the lease has run out the
// sweep hands them back and another dispatcher delivers each once. The dead one's late report
// is refused.
TYPED_TEST(Dispatch, ADispatcherKilledMidBatchLosesNothing) {
  std::vector<std::string> ids;
  for (std::uint8_t i = 0; i < 3; ++i) ids.push_back(this->enqueue(i));
  auto stuck = std::make_shared<ScriptedTransport>("mesh", delivered);
  stuck->hold();
  DispatcherInputs dead = this->inputs("worker-dead", {stuck});
  // A short lease, so the wait for it to run out below takes about a second.
  dead.config.settings.claim_duration = std::chrono::seconds(1);
  ShutdownSender dead_signal;
  log::Capture capture;
  std::jthread dying([&] { run_outbound_dispatcher(dead, dead_signal.subscribe()); });
  // All three sends have to be inside the transport together before the rows are examined; this
  // works because the dispatcher does not wait for one send of a batch before starting the next.
  ASSERT_TRUE(stuck->await_waiting(3, std::chrono::seconds(20)));
  ASSERT_EQ(stuck->waiting(), 3u);
  for (const auto& id : ids) {
    EXPECT_EQ(this->row(id).status, OutboundStatus::Sending);
    EXPECT_EQ(this->row(id).claimed_by, std::optional<std::string>("worker-dead"));
  }
  // Inside the lease nothing is handed back; once it has run out (a second on the store's
  // clock, which the test cannot drive) the sweeps hand back the three, each once.
  EXPECT_EQ(this->queue().sweep_expired_claims(), 0);
  // Summed over the polls because the leases need not run out in the same sweep; 1 and then 2
  // would do. The exact check afterwards catches a row handed back twice.
  std::int64_t swept = 0;
  EXPECT_TRUE(fenra::test_support::eventually(
      [&] { return (swept += this->queue().sweep_expired_claims()) >= 3; },
      std::chrono::seconds(20)));
  EXPECT_EQ(swept, 3);
  // The rows stay Pending until the live worker starts, because the dead one is still blocked on
  // its held batch and makes no new claim.
  for (const auto& id : ids) EXPECT_EQ(this->row(id).status, OutboundStatus::Pending);

  auto healthy = std::make_shared<ScriptedTransport>("mesh", delivered);
  ShutdownSender signal;
  std::jthread live([&, in = this->inputs("worker-live", {healthy})] {
    run_outbound_dispatcher(in, signal.subscribe());
  });
  EXPECT_TRUE(healthy->await_delivered(3, std::chrono::seconds(20)));
  // A second delivery of a row would come with the worker's next pass: two more claims.
  EXPECT_TRUE(this->claims().await_claims("worker-live", this->claims().claims("worker-live") + 2,
                                          std::chrono::seconds(20)));
  signal.send();
  live.join();
  EXPECT_EQ(healthy->delivered().size(), 3u);
  for (const auto& id : ids) {
    const OutboundRow after = this->row(id);
    EXPECT_EQ(after.status, OutboundStatus::Delivered);
    // One attempt from the dead worker's claim and one from the live worker's.
    EXPECT_EQ(after.attempt_count, 2);  // the lost attempt still counts
  }
  // The dead worker comes back to life: its reports find no `sending` row and change nothing.
  dead_signal.send();
  // Released only after the shutdown was signalled, so the old loop ends with this batch instead
  // of polling on. Each held send now throws, and the dispatcher tries to report that failure.
  stuck->release();
  dying.join();
  EXPECT_EQ(stuck->delivered().size(), 0u);
  for (const auto& id : ids) EXPECT_EQ(this->row(id).status, OutboundStatus::Delivered);
  // Only the dead worker has failures to report, so each of its three late reports leaves exactly
  // one such event.
  std::size_t refused = 0;
  for (const auto& event : capture.events()) {
    if (event.message == "dispatcher: mark_transport_failed failed") ++refused;
  }
  EXPECT_EQ(refused, 3u);
}

TYPED_TEST(Dispatch, NoTransportsLeavesTheQueueAlone) {
  const std::string id = this->enqueue(1);
  log::Capture capture;
  ShutdownSender shutdown;
  // Runs on the test's own thread with no shutdown sent: with an empty transport list the call has
  // to return by itself, or the test would hang here.
  run_outbound_dispatcher(this->inputs("worker-a", {}), shutdown.subscribe());
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_EQ(capture.events()[0].message,
            "dispatcher: no transports configured; outbound loop idle");
  EXPECT_EQ(capture.events()[0].level, log::Level::kWarn);
  EXPECT_EQ(capture.events()[0].target, "fenra_edge::outbound");
  EXPECT_EQ(this->row(id).status, OutboundStatus::Pending);
  // A claim would have raised this to 1, so 0 shows that the row was not even claimed.
  EXPECT_EQ(this->row(id).attempt_count, 0);
}

TEST(DispatcherLoop, AShutdownDuringTheWaitEndsItAtOnce) {
  const auto store = testing::open_store(testing::Backend::Sqlite);
  OutboundDispatchSettings settings;
  // Far longer than the test may take, so only the shutdown can end the wait in time.
  settings.poll_interval = std::chrono::hours(1);
  const auto queue = std::make_shared<ClaimCountingQueue>(store->queue);
  const DispatcherInputs in{{std::make_shared<ScriptedTransport>("mesh", delivered)},
                            queue,
                            nullptr,
                            nullptr,
                            {"worker-a", settings}};
  ShutdownSender shutdown;
  log::Capture capture;
  const auto start = std::chrono::steady_clock::now();
  // Written by the loop's thread and read by the test's. The wait for the first claim comes before
  // the read, so the id is set by then.
  std::atomic<pid_t> looping{0};
  std::jthread loop([&] {
    looping = test_support::kernel_thread_id();
    run_outbound_dispatcher(in, shutdown.subscribe());
  });
  // Inside the hour-long wait: the loop has made its claim, found nothing and sleeps.
  EXPECT_TRUE(queue->await_claims("worker-a", 1, std::chrono::seconds(10)));
  // The claim is counted before the loop goes to sleep, so the count alone does not show that the
  // wait has begun; the thread must also be seen sleeping.
  EXPECT_TRUE(test_support::eventually([&] { return test_support::sleeps_in_kernel(looping); }));
  shutdown.send();
  loop.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_FALSE(capture.events().empty());
  EXPECT_EQ(capture.events().back().message, "dispatcher: shutdown signal received");
  EXPECT_EQ(capture.events().back().level, log::Level::kInfo);
}

TEST(TransportChoice, TheBestPositiveRatioWinsElseTheFirst) {
  const auto t = [](std::string name) {
    return std::make_shared<ScriptedTransport>(std::move(name), delivered);
  };
  const std::vector<std::shared_ptr<EdgeTransport>> two = {t("reticulum-rs"), t("http")};
  const base::Instant now = base::Instant::now();
  ReachabilityTracker tracker(3600);
  EXPECT_EQ(choose_transport(two, &tracker, "peer", now), 0u);  // no data
  EXPECT_EQ(choose_transport(two, nullptr, "peer", now), 0u);
  tracker.record_reachability_attempt("peer", "reticulum-rs", ReachabilityOutcome::failure("x"),
                                      now);
  EXPECT_EQ(choose_transport(two, &tracker, "peer", now), 0u);  // only failures
  tracker.record_reachability_attempt("peer", "http", ReachabilityOutcome::success(), now);
  // http has 1 success in 1 attempt and reticulum-rs 0 in 1, so the second entry wins over the
  // list order.
  EXPECT_EQ(choose_transport(two, &tracker, "peer", now), 1u);
  // Attempts are kept per peer: another peer has no data and falls back to the first transport.
  EXPECT_EQ(choose_transport(two, &tracker, "other-peer", now), 0u);
  tracker.record_reachability_attempt("peer", "reticulum-rs", ReachabilityOutcome::success(), now);
  tracker.record_reachability_attempt("peer", "reticulum-rs", ReachabilityOutcome::success(2), now);
  tracker.record_reachability_attempt("peer", "reticulum-rs", ReachabilityOutcome::success(4), now);
  tracker.record_reachability_attempt("peer", "http", ReachabilityOutcome::failure("y", 3), now);
  // 3/4 against 1/2.
  EXPECT_EQ(choose_transport(two, &tracker, "peer", now), 0u);
  tracker.record_reachability_attempt("peer", "http", ReachabilityOutcome::success(), now);
  tracker.record_reachability_attempt("peer", "http", ReachabilityOutcome::success(), now);
  // 3/4 against 3/4: the earlier transport.
  EXPECT_EQ(choose_transport(two, &tracker, "peer", now), 0u);
  // One transport is taken without looking.
  EXPECT_EQ(choose_transport({two[1]}, &tracker, "peer", now), 0u);
}

// The wait is the base doubled attempt_count times, held to the maximum, then scaled by the jitter
// as a percentage and truncated. For attempt 3 with base 1 that is 8 s: 88 % gives 7.04, so 7, and
// 112 % gives 8.96, so 8. Jitter comes after the cap, so a wait can pass the maximum: attempt 12
// doubles to 4096, is cut to 3600, and 112 % of that is 4032.
TEST(Backoff, DoublesFromTheBaseUnderItsCapWithJitter) {
  constexpr std::uint64_t kMax = 9223372036854775ULL;
  const struct {
    std::int64_t attempt_count;
    std::uint64_t base;
    std::uint64_t max;
    std::uint64_t jitter;
    std::int64_t seconds;
  } cases[] = {
      {1, 1, 3600, 88, 1},
      {1, 1, 3600, 112, 2},
      {3, 1, 3600, 88, 7},
      {3, 1, 3600, 112, 8},
      {0, 1, 3600, 100, 1},
      {0, 5, 3600, 100, 5},
      {11, 1, 3600, 100, 2048},
      {12, 1, 3600, 88, 3168},
      {12, 1, 3600, 112, 4032},
      {40, 1, ~0ULL, 100, 1 << 20},  // the exponent stops at 20
      {5, 0, 3600, 112, 1},          // a zero base still waits a second
      {20, ~0ULL / 2, ~0ULL, 112, static_cast<std::int64_t>(kMax)},  // saturates, then held
  };
  for (const auto& c : cases) {
    EXPECT_EQ(backoff_seconds(c.attempt_count, c.base, c.max, c.jitter), c.seconds)
        << c.attempt_count << " " << c.base << " " << c.jitter;
  }
  std::set<std::uint64_t> seen;
  // With even draws each of the 25 values from 88 to 112 turns up about 80 times in 2000, so
  // missing one by chance is practically impossible. A count of 25 shows that both ends of the
  // range are reached.
  for (int i = 0; i < 2000; ++i) {
    const std::uint64_t jitter = draw_backoff_jitter();
    ASSERT_GE(jitter, 88u);
    ASSERT_LE(jitter, 112u);
    seen.insert(jitter);
  }
  EXPECT_EQ(seen.size(), 25u);
}

}  // namespace
}  // namespace fenra::edge::outbound
