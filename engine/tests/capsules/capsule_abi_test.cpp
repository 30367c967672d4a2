// The ABI-stable capsules seen from a consumer: the directory capsule's build_op and tasks
// (parse failures, unit and tagged answers, directory failures as Err, verification failures as
// answers), tasks that never run calling nothing, callbacks on the engine's runtime threads,
// the executor keeping the runtime alive past its other holders and handing it to the teardown
// thread, and the directory ops proxy's version gate, result matching and refusals against a
// scripted engine side.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fenra/base/log.hpp"
#include "fenra/codecs/directory_op.hpp"
#include "fenra/codecs/directory_op_result.hpp"
#include "fenra/engine/capsules.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/runtime.hpp"
#include "fenra/federation/capsule/directory_ops_proxy.hpp"
#include "fenra/records/accord_evidence.hpp"
#include "fenra/records/directory_op.hpp"
#include "fenra/records/family.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/signed_family.hpp"
#include "fenra/store/memory/directory/memory_directory.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"

namespace fenra::engine::capsules {
namespace {

using records::FederationError;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// What a callback saw: the bytes, and whether it ran on a thread of an engine runtime.
struct Answer {
  // A copy of the callback's bytes, so reading it later does not depend on how long the caller's
  // buffer lives.
  std::string text;
  bool on_runtime_thread = false;
  std::thread::id thread;
};

// Passed as the raw context pointer of a task, so it has to outlive the last possible callback.
// The promise delivers the first answer and the counter reveals further ones.
struct Waiter {
  std::promise<Answer> promise;
  // Atomic because the callback increments it on a runtime thread while the test thread reads it.
  std::atomic<int> calls{0};
};

// Keeps the first answer and only counts later ones. fetch_add returns the earlier count, so just
// the call that sees 0 sets the promise; setting it twice would throw out of a C callback instead
// of reaching the check on the count.
extern "C" void record_answer(void* context, const std::uint8_t* bytes, std::size_t length) {
  auto* waiter = static_cast<Waiter*>(context);
  if (waiter->calls.fetch_add(1) == 0) {
    // The thread facts are gathered here, inside the callback, because they describe the thread
    // that is running it.
    waiter->promise.set_value(Answer{std::string(reinterpret_cast<const char*>(bytes), length),
                                     Runtime::in_runtime_context(), std::this_thread::get_id()});
  }
}

// A task handed to the executor in a wrapper that notes when the executor lets it go: from then
// on nothing of it can call back.
struct Watched {
  // A copy of the wrapped task's state and operations, so the wrapper can forward to them once the
  // original cell is freed.
  FenraTaskOpaque inner{};
  std::promise<void> released;
};

// Takes over a task and returns a new one that forwards poll and release to it. The Watched object
// is borrowed, so the caller must keep it until the released promise is set.
FenraTaskOpaque* watched(FenraTaskOpaque* task, Watched* watch) {
  // The table is static because the returned cell stores only its address, which is used long
  // after this function has returned. The lambdas capture nothing, which lets them convert to
  // plain function pointers.
  static const FenraTaskOps ops = {[](void* s) {
                                     auto* w = static_cast<Watched*>(s);
                                     // The inner task is released before the promise is set; in
                                     // the other order a waiter could go on while the task's state
                                     // still existed.
                                     w->inner.ops->release(w->inner.state);
                                     w->released.set_value();
                                   },
                                   sizeof(Watched*), alignof(Watched*),
                                   [](void* s) {
                                     auto* w = static_cast<Watched*>(s);
                                     return w->inner.ops->poll(w->inner.state);
                                   }};
  watch->inner = *task;
  // Only the outer cell is freed. The state behind it now belongs to the wrapper, which passes it
  // to the inner release.
  std::free(task);
  // Allocated with malloc because whoever ends up with a task disposes of its cell with free, as
  // the test that drops an unspawned task does.
  auto* cell = static_cast<FenraTaskOpaque*>(std::malloc(sizeof(FenraTaskOpaque)));
  cell->state = watch;
  cell->ops = &ops;
  return cell;
}

// Puts a real SQLite directory behind a directory capsule next to an executor capsule, and plays
// the consumer by using nothing but the two tables and their data pointers.
class Capsules : public ::testing::Test {
 protected:
  void SetUp() override {
    base::log::Capture quiet;  // the migration runner logs every script it applies
    directory_ =
        store::sqlite::SqliteDirectory::create(store::sqlite::open("sqlite::memory:", true));
    directory_handle_ = new_directory_handle(directory_);
    executor_handle_ =
        new_executor_handle(RuntimeHold::adopt(std::make_unique<Runtime>(RuntimeOptions{2})));
  }
  // Tests that release the directory capsule early leave a null in its place, so
  // free_capsule_handle is also called with null here.
  void TearDown() override {
    free_capsule_handle(directory_handle_);
    free_capsule_handle(executor_handle_);
  }

  const FenraOpsTable& table() const {
    return *static_cast<const FenraOpsTable*>(directory_handle_->vtable);
  }
  // Hands the task over to the executor; the caller must neither release nor free it afterwards.
  void spawn(FenraTaskOpaque* task) const {
    static_cast<const FenraExecutorTable*>(executor_handle_->vtable)
        ->spawn(executor_handle_->data, task);
  }
  // Sends one operation text through build_op and the executor and returns its answer. The waiter
  // and the watch live on this stack frame, so it waits for the task's release as well as for the
  // answer before it leaves.
  Answer run(std::string_view text) const {
    Waiter waiter;
    Watched watch;
    std::future<Answer> answer = waiter.promise.get_future();
    std::future<void> released = watch.released.get_future();
    spawn(watched(table().build_op(directory_handle_->data,
                                   reinterpret_cast<const std::uint8_t*>(text.data()),
                                   text.size(), &record_answer, &waiter),
                  &watch));
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    Answer out = answer.get();
    // Exactly once, also counted after the task is gone.
    EXPECT_EQ(released.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // Read after the release, when no poll can follow, so a second callback made at any time
    // before then would show as 2.
    EXPECT_EQ(waiter.calls.load(), 1);
    return out;
  }

  std::shared_ptr<const federation::FederationDirectory> directory_;
  FenraCapsuleHandle* directory_handle_ = nullptr;
  FenraCapsuleHandle* executor_handle_ = nullptr;
};

// Pins the numbers a consumer compares before it uses a table. The ops proxy in this file accepts
// exactly 7 for the directory, so changing that number cuts off consumers built against it.
TEST_F(Capsules, TheTablesCarryTheirAbiVersions) {
  EXPECT_EQ(directory_table().abi_version, 7u);
  EXPECT_EQ(outbound_queue_table().abi_version, 1u);
  EXPECT_EQ(executor_table().abi_version, 1u);
  // Pointer equality: the handle refers to the table directory_table() returns, not to a copy.
  EXPECT_EQ(directory_handle_->vtable, &directory_table());
}

// build_op has no error return, so a text it cannot parse has to come back through the callback
// like any other answer. A consumer waiting on the callback would otherwise hang.
TEST_F(Capsules, MalformedOperationsStillYieldATaskThatAnswersErr) {
  const std::string unknown = run(R"({"NoSuchOp":{}})").text;
  EXPECT_THAT(unknown, StartsWith(R"({"Err":"directory op parse failure: )"));
  EXPECT_THAT(unknown, HasSubstr("NoSuchOp"));
  EXPECT_THAT(unknown, HasSubstr("TrustDirectionHeldAmong"));  // the list of every variant
  // In order: no text, blanks only, a variant with fields written as a bare string, text after a
  // complete object, and a missing required field.
  for (const char* text :
       {"", " \n\t", "\"LookupPublicKey\"", R"({"LookupPublicKey":{"key_id":"k"}} x)",
        R"({"LookupPublicKey":{}})"}) {
    SCOPED_TRACE(text);
    EXPECT_THAT(run(text).text, StartsWith(R"({"Err":"directory op parse failure: )"));
  }
}

// Compares whole answers, so the variant tag, the field names and their order are all fixed by
// these rows.
TEST_F(Capsules, OperationsAnswerTheirVariant) {
  struct Case {
    const char* op;
    const char* answer;
  };
  // The first operation ends in two blanks and is accepted, whereas the trailing x in the
  // malformed list is refused. A lookup that finds nothing answers null inside its variant, and an
  // empty listing answers an empty array, so neither turns into an Err.
  const Case cases[] = {
      {R"({"LookupPublicKey":{"key_id":"k-none"}}  )", R"({"PublicKey":null})"},
      // Both forms of the unit variant reach list_announced_peers.
      {R"("ListAnnouncedPeers")", R"({"AnnouncedPeers":[]})"},
      {R"({"ListAnnouncedPeers":null})", R"({"AnnouncedPeers":[]})"},
      {R"({"ListAccordHolders":{}})", R"({"KeyRecords":[]})"},
      {R"("RebuildSignedWireIndex")", R"({"U64":0})"},
      {R"({"ListConsentPeers":{"node_key_id":"n-1"}})", R"({"ConsentPeers":[]})"},
      {R"({"ListSignedKeyRecordsSince":{"since":null,"limit":0}})", R"({"SignedKeyRecords":[]})"},
      {R"({"BuildDelegationGraph":{"from_key":"k-none","max_depth":3}})",
       R"({"DelegationGraph":{"root_key":"k-none","max_depth":3,"edges":[],)"
       R"("depth_outcome":"within_cap"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    EXPECT_EQ(run(c.op).text, c.answer);
  }
}

// The expected text is taken from the directory itself by making the same write directly first.
// The comparison then holds whatever the wording is and fails if the capsule adds or drops
// anything.
TEST_F(Capsules, ADirectoryFailureIsErrWithExactlyItsDisplayText) {
  records::SignedFamily family;
  family.family.family_key_id = "f-1";
  std::string expected;
  try {
    directory_->put_family(family);
    FAIL() << "the directory took an unsigned family";
  } catch (const FederationError& e) {
    expected = e.what();
  }
  const std::string op = codecs::write_directory_op(records::directory_op::PutFamily{family});
  const codecs::DirectoryOpResult answer = codecs::read_directory_op_result(run(op).text);
  // Asserted rather than expected, because std::get below would throw on another variant.
  ASSERT_TRUE(std::holds_alternative<codecs::directory_result::Err>(answer));
  EXPECT_EQ(std::get<codecs::directory_result::Err>(answer).value, expected);
}

// A verdict on a signature is a result the consumer has to read, so its Err sits inside
// HybridVerify. A top-level Err is kept for operations that could not be carried out.
TEST_F(Capsules, AnUnknownSignerIsAVerificationAnswerNotErr) {
  records::directory_op::VerifyHybridViaDirectory verify;
  verify.canonical_bytes = {1, 2, 3};
  verify.signing_key_id = "k-nobody";
  // This decodes to just three bytes, far short of an Ed25519 signature, yet the answer names the
  // unknown key.
  verify.ed25519_sig_b64 = "AAAA";
  verify.policy = records::directory_op::hybrid_policy::Strict{};
  EXPECT_EQ(run(codecs::write_directory_op(verify)).text,
            R"({"HybridVerify":{"Err":"crypto: verify_unknown_key"}})");
}

TEST_F(Capsules, CallbacksRunOnTheEngineRuntimeNotTheCaller) {
  const Answer answer = run(R"({"LookupPublicKey":{"key_id":"k"}})");
  EXPECT_TRUE(answer.on_runtime_thread);
  // Checked besides the runtime flag to show that spawn did not simply run the task inline on the
  // calling thread.
  EXPECT_NE(answer.thread, std::this_thread::get_id());
}

// Building a task parses the operation but must not answer it; the callback belongs to the first
// run. A consumer may thus drop a task and destroy its context without waiting.
TEST_F(Capsules, ATaskDroppedBeforeItRunsCallsNothing) {
  Waiter waiter;
  const std::string text = R"({"LookupPublicKey":{"key_id":"k"}})";
  FenraTaskOpaque* task =
      table().build_op(directory_handle_->data, reinterpret_cast<const std::uint8_t*>(text.data()),
                       text.size(), &record_answer, &waiter);
  // Releasing the capsule first does not matter: the task holds its own directory reference.
  free_capsule_handle(std::exchange(directory_handle_, nullptr));
  // Whoever holds an unspawned task disposes of it in two steps: release destroys the state, then
  // free returns the cell. Freeing the cell alone would leak the state and the directory reference
  // in it.
  task->ops->release(task->state);
  std::free(task);
  EXPECT_EQ(waiter.calls.load(), 0);
}

TEST_F(Capsules, ATaskBuiltBeforeTheCapsuleWasReleasedStillAnswers) {
  Waiter waiter;
  std::future<Answer> answer = waiter.promise.get_future();
  const std::string text = R"({"LookupPublicKey":{"key_id":"k"}})";
  FenraTaskOpaque* task =
      table().build_op(directory_handle_->data, reinterpret_cast<const std::uint8_t*>(text.data()),
                       text.size(), &record_answer, &waiter);
  // The capsule goes between build and spawn, so the lookup succeeds only if the task kept the
  // directory alive by itself.
  free_capsule_handle(std::exchange(directory_handle_, nullptr));
  spawn(task);
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(answer.get().text, R"({"PublicKey":null})");
}

// ---- the executor and the runtime's end --------------------------------------------------

// A consumer's own computation that never finishes; it notes on which thread it was released.
struct Forever {
  // Guards the three fields below, which runtime and teardown threads write while the test waits
  // on them.
  std::mutex mutex;
  std::condition_variable changed;  // polled or released
  bool polled = false;
  bool released = false;
  std::string released_on;
};

// Builds a task around a borrowed Forever: release only records what happened and deletes nothing,
// so the object must outlive the runtime's teardown.
FenraTaskOpaque* forever_task(Forever* state) {
  static const FenraTaskOps ops = {[](void* s) {
                                     auto* f = static_cast<Forever*>(s);
                                     char name[32] = {};
                                     // Read on the thread that runs the release, since the name is
                                     // the evidence of where the runtime was torn down.
                                     pthread_getname_np(pthread_self(), name, sizeof name);
                                     std::lock_guard lock(f->mutex);
                                     f->released = true;
                                     f->released_on = name;
                                     // Notified with the mutex held, so the waiting test cannot
                                     // wake, return and destroy the condition variable while this
                                     // call is still using it.
                                     f->changed.notify_all();
                                   },
                                   sizeof(Forever*), alignof(Forever*),
                                   [](void* s) {
                                     auto* f = static_cast<Forever*>(s);
                                     std::lock_guard lock(f->mutex);
                                     f->polled = true;
                                     f->changed.notify_all();
                                     // 0 means not finished, so the runtime still holds the task
                                     // when it comes down. The scripted task further on returns 1
                                     // when it is done.
                                     return 0;
                                   }};
  auto* cell = static_cast<FenraTaskOpaque*>(std::malloc(sizeof(FenraTaskOpaque)));
  cell->state = state;
  cell->ops = &ops;
  return cell;
}

// Walks through the ownership of one runtime: two shares, the engine's dropped first, then work
// through the remaining one, then the capsule's share dropped with a task still pending.
TEST(ExecutorCapsule, KeepsTheRuntimeAfterItsOtherHoldersAndHandsItToTeardown) {
  RuntimeHold engine_share = RuntimeHold::adopt(std::make_unique<Runtime>(RuntimeOptions{1}));
  // The capsule receives a share of its own through clone, so releasing the engine's below does
  // not end the runtime.
  FenraCapsuleHandle* executor = new_executor_handle(engine_share.clone());
  // The engine lets its share go: the executor's keeps the runtime running.
  engine_share.release(nullptr);

  auto directory = std::make_shared<store::memory::MemoryDirectory>(
      std::make_shared<store::memory::MemoryBackend>());
  FenraCapsuleHandle* handle = new_directory_handle(directory);
  Waiter waiter;
  std::future<Answer> answer = waiter.promise.get_future();
  const std::string text = R"({"LookupPublicKey":{"key_id":"k"}})";
  const auto& spawn = *static_cast<const FenraExecutorTable*>(executor->vtable);
  spawn.spawn(executor->data, directory_table().build_op(
                                  handle->data, reinterpret_cast<const std::uint8_t*>(text.data()),
                                  text.size(), &record_answer, &waiter));
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // An actual answer is the proof that the runtime still runs tasks after the engine let go.
  EXPECT_EQ(answer.get().text, R"({"PublicKey":null})");

  // A computation still pending when the last share goes is dropped with the runtime, on the
  // teardown thread, never on the thread that released the capsule.
  Forever forever;
  spawn.spawn(executor->data, forever_task(&forever));
  {
    // Waits until the task has been polled once, so the runtime has certainly taken it up before
    // the last share goes.
    std::unique_lock lock(forever.mutex);
    forever.changed.wait_for(lock, std::chrono::seconds(10), [&] { return forever.polled; });
  }
  free_capsule_handle(executor);
  {
    std::unique_lock lock(forever.mutex);
    ASSERT_TRUE(forever.changed.wait_for(lock, std::chrono::seconds(10),
                                         [&] { return forever.released; }));
    // The name is 15 characters long, the most a Linux thread name can hold, so a longer name
    // would be seen cut off at this point.
    EXPECT_EQ(forever.released_on, "fenra-persist-t");
  }
  // The task is released part way through the teardown, so this waits for the rest of it to finish
  // before the test returns.
  EXPECT_TRUE(wait_for_teardowns(std::chrono::seconds(10)));
  free_capsule_handle(handle);
}

// ---- the proxy against a scripted engine side ------------------------------------------------

// A directory table whose tasks answer a fixed text and note every op they were built with.
struct Script {
  // Guards both fields below: a test changes the answer or reads the log while the proxy may be
  // building an operation.
  std::mutex mutex;
  std::vector<std::string> sent;
  std::string answer = "\"Unit\"";
};

// Carries its own copy of the answer, so changing the script later does not alter a task that is
// already built.
struct ScriptedTask {
  std::string answer;
  fenra_capsule_result_fn callback;
  void* context;
};

// Stands in for the engine's build_op: it logs the operation text as it is built and returns a
// task that answers with the script's current text. The operation is not parsed, so a test may
// pair a request with the wrong answer.
FenraTaskOpaque* scripted_build_op(void* data, const std::uint8_t* text, std::size_t length,
                                   fenra_capsule_result_fn callback, void* context) {
  auto* script = static_cast<Script*>(data);
  std::lock_guard lock(script->mutex);
  script->sent.emplace_back(reinterpret_cast<const char*>(text), length);
  static const FenraTaskOps ops = {
      [](void* s) { delete static_cast<ScriptedTask*>(s); }, sizeof(void*), alignof(void*),
      [](void* s) {
        auto* t = static_cast<ScriptedTask*>(s);
        // Answers on the first poll and then reports completion with 1. The bytes belong to the
        // task, so they are valid only until it is released.
        t->callback(t->context, reinterpret_cast<const std::uint8_t*>(t->answer.data()),
                    t->answer.size());
        return 1;
      }};
  auto* cell = static_cast<FenraTaskOpaque*>(std::malloc(sizeof(FenraTaskOpaque)));
  // Created with new and destroyed by the delete in the release function, whereas the cell around
  // it comes from malloc.
  cell->state = new ScriptedTask{script->answer, callback, context};
  cell->ops = &ops;
  return cell;
}

// Joins a real executor and runtime to a scripted table, so requests and answers can be checked
// word for word without a directory behind them.
class ProxyAgainstAScript : public ::testing::Test {
 protected:
  void SetUp() override {
    executor_handle_ =
        new_executor_handle(RuntimeHold::adopt(std::make_unique<Runtime>(RuntimeOptions{1})));
    executor_ = std::make_shared<federation::capsule::AsyncExecutorHandle>();
    executor_->data = executor_handle_->data;
    executor_->vtable = static_cast<const FenraExecutorTable*>(executor_handle_->vtable);
    // The proxy is given the addresses of two fixture members as its data and table, so it must be
    // gone before they are.
    proxy_ = federation::capsule::directory_ops_proxy_from_capsule(&script_, &table_, executor_);
  }
  void TearDown() override {
    // The proxy and the shared executor handle go first, because that handle holds pointers into
    // the capsule freed last.
    proxy_.reset();
    executor_.reset();
    free_capsule_handle(executor_handle_);
  }
  // Sets the answer for tasks built from now on; it stays in force until the next call, so several
  // operations may receive it.
  void answer(std::string text) {
    std::lock_guard lock(script_.mutex);
    script_.answer = std::move(text);
  }
  std::vector<std::string> sent() {
    std::lock_guard lock(script_.mutex);
    return script_.sent;
  }

  Script script_;
  // Version 7 passes the proxy's gate. The release function is empty because the script belongs to
  // the fixture and not to the capsule.
  FenraOpsTable table_ = {7, &scripted_build_op, [](void*) {}};
  FenraCapsuleHandle* executor_handle_ = nullptr;
  std::shared_ptr<federation::capsule::AsyncExecutorHandle> executor_;
  std::shared_ptr<const federation::FederationDirectory> proxy_;
};

// Runs a call that must be refused and returns the error for closer checks. If nothing is thrown
// it records a failure and returns a placeholder, so the caller's own expectations still run.
// Exceptions of another type pass through.
template <typename Body>
FederationError refusal_of(Body&& body) {
  try {
    body();
  } catch (const FederationError& error) {
    return error;
  }
  ADD_FAILURE() << "not refused";
  return FederationError::backend("not refused");
}

TEST_F(ProxyAgainstAScript, OnlyTheDirectoryAbiVersionSevenIsAccepted) {
  // One below and one above the accepted number: a newer capsule is turned away just as an older
  // one is.
  for (std::uint32_t version : {6u, 8u}) {
    FenraOpsTable other = table_;
    other.abi_version = version;
    const FederationError error = refusal_of([&] {
      federation::capsule::directory_ops_proxy_from_capsule(&script_, &other, executor_);
    });
    EXPECT_EQ(error.kind_token(), "federation_backend");
    EXPECT_EQ(std::string(error.what()),
              "backend: directory ops proxy: directory capsule ABI version mismatch (capsule=" +
                  std::to_string(version) + ", expected=7) \u2014 pin floor too low");
  }
  // The version is compared before the table is used, so an unknown layout never has its build_op
  // called.
  EXPECT_TRUE(sent().empty());
}

TEST_F(ProxyAgainstAScript, AnswersAreMatchedToTheVariantTheOperationExpects) {
  struct Case {
    const char* answer;
    const char* failure;  // null: lookup_public_key answers none
  };
  // Failures are matched by prefix because the deserialize messages go on with the parser's
  // detail. The Err row shows a doubled "backend: ": the text crosses as it is and the proxy wraps
  // it in a backend error of its own.
  const Case cases[] = {
      {R"({"PublicKey":null})", nullptr},
      {R"("Unit")", "backend: directory ops proxy: unexpected result variant"},
      {R"({"Bool":true})", "backend: directory ops proxy: unexpected result variant"},
      {R"({"Err":"backend: the store is gone"})", "backend: backend: the store is gone"},
      {"", "backend: directory ops proxy: result deserialize failure: "},
      {R"({"PublicKey":null} x)", "backend: directory ops proxy: result deserialize failure: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    answer(c.answer);
    if (c.failure == nullptr) {
      EXPECT_EQ(proxy_->lookup_public_key("k-1"), std::nullopt);
      continue;
    }
    const FederationError error = refusal_of([&] { (void)proxy_->lookup_public_key("k-1"); });
    EXPECT_EQ(error.kind_token(), "federation_backend");
    EXPECT_THAT(error.what(), StartsWith(c.failure));
  }
  // One request for each row, so a bad answer is not retried.
  EXPECT_EQ(sent().size(), std::size(cases));
  EXPECT_EQ(sent().front(), R"({"LookupPublicKey":{"key_id":"k-1"}})");
}

// The group lookups go as their own requests and read back the record or none; any other
// answer is the proxy's unexpected-variant failure.
TEST_F(ProxyAgainstAScript, GroupLookupsTravelAsTheirOwnRequests) {
  answer(R"({"Family":null})");
  EXPECT_EQ(proxy_->lookup_family("f-1"), std::nullopt);
  answer(R"({"Family":{"family_key_id":"f-1","family_name":"F","members":[],)"
         R"("founded_at":"2026-01-01T00:00:00Z","consensus_protocol":"majority",)"
         R"("consensus_protocol_entrenched":false,"persist_row_hash":"h"}})");
  const auto family = proxy_->lookup_family("f-1");
  ASSERT_TRUE(family.has_value());
  EXPECT_EQ(family->family_name, "F");
  answer(R"({"Community":null})");
  EXPECT_EQ(proxy_->lookup_community("c-1"), std::nullopt);
  // Null is a valid "none" for either lookup, but the tag still has to match: a Family answer to a
  // community request is refused, not read as absent.
  answer(R"({"Family":null})");
  const FederationError crossed = refusal_of([&] { (void)proxy_->lookup_community("c-1"); });
  EXPECT_THAT(crossed.what(), StartsWith("backend: directory ops proxy: unexpected result variant"));
  EXPECT_THAT(sent(), ::testing::ElementsAre(R"({"LookupFamily":{"family_key_id":"f-1"}})",
                                             R"({"LookupFamily":{"family_key_id":"f-1"}})",
                                             R"({"LookupCommunity":{"community_key_id":"c-1"}})",
                                             R"({"LookupCommunity":{"community_key_id":"c-1"}})"));
}

// A method without an operation of its own fails with a distinct kind before a task is built, so a
// caller can tell a gap in the proxy from an engine failure.
TEST_F(ProxyAgainstAScript, UnsupportedOperationsRefuseBeforeAnyTraffic) {
  const FederationError family =
      refusal_of([&] { (void)proxy_->list_families_for_member("m-1"); });
  EXPECT_EQ(family.kind_token(), "federation_ops_proxy_unsupported");
  EXPECT_THAT(family.what(), HasSubstr("method list_families_for_member has no DirectoryOp"));
  // The type must equal "accord_holder" exactly; a capital letter, a trailing blank or an empty
  // text is treated as another type.
  for (const char* type : {"Accord_holder", "accord_holder ", ""}) {
    SCOPED_TRACE(type);
    const FederationError error =
        refusal_of([&] { (void)proxy_->list_keys_by_identity_type(type); });
    EXPECT_EQ(error.kind_token(), "federation_ops_proxy_unsupported");
    EXPECT_THAT(error.what(), HasSubstr("list_keys_by_identity_type(non-accord)"));
  }
  // The trust-root readers' listings and lookups are not carried either, each refusal naming
  // its operation.
  const std::vector<std::pair<std::string, std::function<void()>>> reads = {
      {"list_families_for_member", [&] { (void)proxy_->list_families_for_member("k"); }},
      {"list_attestations_by", [&] { (void)proxy_->list_attestations_by("k"); }},
      {"list_attestations_for", [&] { (void)proxy_->list_attestations_for("k"); }},
      {"list_attestations_referencing",
       [&] { (void)proxy_->list_attestations_referencing("a"); }},
      {"get_attestation", [&] { (void)proxy_->get_attestation("a"); }},
  };
  for (const auto& [name, read] : reads) {
    SCOPED_TRACE(name);
    const FederationError error = refusal_of(read);
    EXPECT_EQ(error.kind_token(), "federation_ops_proxy_unsupported");
    EXPECT_THAT(error.what(), HasSubstr("method " + name + " has no DirectoryOp"));
  }
  // Accessors answer without the engine.
  EXPECT_EQ(proxy_->node_key_id(), std::nullopt);
  // A value the proxy supplies by itself, as the empty log below confirms, so it does not reflect
  // a setting of the directory behind the capsule.
  EXPECT_EQ(proxy_->withdraws_walk_depth(), 5u);
  EXPECT_TRUE(sent().empty());

  // The same two objects now carry supported calls, which shows the refusals left the proxy
  // usable. The request with a fieldless body travels as an object, the unit variant as a bare
  // string.
  answer(R"({"KeyRecords":[]})");
  EXPECT_TRUE(proxy_->list_keys_by_identity_type("accord_holder").empty());
  answer(R"({"AnnouncedPeers":[]})");
  EXPECT_TRUE(proxy_->list_announced_peers().empty());
  EXPECT_THAT(sent(),
              ::testing::ElementsAre(R"({"ListAccordHolders":{}})", R"("ListAnnouncedPeers")"));
}

// The three write methods share one answer type, so the origin shows only in the name of the
// operation. Sending an authored or synced row as a plain write would lose it with no error.
TEST_F(ProxyAgainstAScript, AttestationWritesChooseTheirOpByOrigin) {
  answer(R"({"AttestationOutcome":"Inserted"})");
  // Left at its defaults, because neither the proxy nor the script checks the content here.
  records::SignedAttestation attestation;
  (void)proxy_->put_attestation(attestation);
  (void)proxy_->put_attestation_authored(attestation);
  (void)proxy_->put_attestation_with_origin(attestation,
                                            federation::write_origin::Synced{"peer-1"});
  const std::vector<std::string> ops = sent();
  ASSERT_EQ(ops.size(), 3u);
  EXPECT_THAT(ops[0], StartsWith(R"({"PutAttestation":)"));
  EXPECT_THAT(ops[1], StartsWith(R"({"PutAttestationAuthored":)"));
  EXPECT_THAT(ops[2], StartsWith(R"({"PutAttestationSynced":)"));
  // The peer named in the Synced origin travels beside the attestation as a field of its own.
  EXPECT_THAT(ops[2], HasSubstr(R"("authenticated_peer_key_id":"peer-1")"));
}

// These two answers are neither success nor a plain Err: each becomes a typed error whose fields
// can be read, where a backend error would offer only text.
TEST_F(ProxyAgainstAScript, AccordEvidenceRefusalsBecomeTheirOwnErrors) {
  answer(R"({"AccordEvidenceRefused":{"proposal_digest":"d1","reason":"too few"}})");
  const FederationError unverified =
      refusal_of([&] { (void)proxy_->apply_replicated_accord_evidence({}); });
  EXPECT_EQ(unverified.kind_token(), "accord_evidence_unverified");
  const auto* fields = unverified.get<records::federation_error::AccordEvidenceUnverified>();
  // get gives null when the error holds another kind, so this stops the test before the pointer is
  // used.
  ASSERT_NE(fields, nullptr);
  EXPECT_EQ(fields->proposal_digest, "d1");
  EXPECT_EQ(fields->reason, "too few");

  // Four participations against three seats: the two numbers differ, so a mapping that swapped
  // them would be caught below.
  answer(R"({"AccordEvidenceCarrierRefused":{"proposal_digest":"d2","participations":4,)"
         R"("roster_seats":3,"reason":"too many"}})");
  const FederationError malformed =
      refusal_of([&] { (void)proxy_->apply_replicated_accord_evidence({}); });
  EXPECT_EQ(malformed.kind_token(), "accord_evidence_carrier_malformed");
  const auto* carrier = malformed.get<records::federation_error::AccordEvidenceCarrierMalformed>();
  ASSERT_NE(carrier, nullptr);
  EXPECT_EQ(carrier->participations, 4u);
  EXPECT_EQ(carrier->roster_seats, 3u);
}

TEST_F(ProxyAgainstAScript, AnOccurrenceLookupLogsWhetherAnIdentityWasBound) {
  base::log::Capture capture;
  answer(R"({"IdentityOccurrence":null})");
  EXPECT_EQ(proxy_->lookup_identity_for_occurrence("occ-1"), std::nullopt);
  answer(R"({"Err":"backend: down"})");
  (void)refusal_of([&] { (void)proxy_->lookup_identity_for_occurrence("occ-1"); });
  const std::vector<base::log::Event> events = capture.events();
  // Two lookups and one event: a null answer is logged as an unbound occurrence, while an Err
  // reaches the caller as an exception without that warning. Logging both would report an
  // unavailable store as a missing identity.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, base::log::Level::kWarn);
  EXPECT_EQ(events[0].target, "fenra_persist::ffi::directory_capsule");
  EXPECT_THAT(events[0].message, StartsWith("directory: no identity bound for occurrence"));
  ASSERT_EQ(events[0].fields.size(), 1u);
  EXPECT_EQ(events[0].fields[0].value, "occ-1");
}

}  // namespace
}  // namespace fenra::engine::capsules
