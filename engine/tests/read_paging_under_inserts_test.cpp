// The SQLite read API's keyset pages while other writers insert into the same file: a thread of
// this process through the store's own writer, and a second process with a store of its own.
// The inserted rows fall between the rows already there. A consumer that pages newest first
// with the cursor each page hands back gets every row that was there when it began exactly
// once, never a row twice, and everything in the listing's order; the rows inserted meanwhile
// may or may not be among what it gets, each in its place.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/engine/trace/trace_reads.hpp"
#include "fenra/records/llm_call_row.hpp"
#include "fenra/records/trace_event.hpp"
#include "fenra/store/common/read_query/pages.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "fenra/store/sqlite/trace_insert.hpp"
#include "fenra/store/sqlite/trace_reads.hpp"
#include "fenra/store/sqlite/trace_store.hpp"

namespace fenra::engine::trace {
namespace {

namespace lite = store::sqlite;
namespace rq = store::read_query;

constexpr int kSeeded = 240;
// Each row's instant is base + its id's millisecond figure, so the id alone says where the row
// belongs: seeded rows at whole seconds, the thread's and the process's in between.
const base::Instant kBase = base::parse_rfc3339("2026-03-01T10:00:00Z");

std::string id_at(char writer, std::int64_t ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%c-%09lld", writer, static_cast<long long>(ms));
  return text;
}
std::int64_t ms_of(const std::string& id) { return std::stoll(id.substr(2)); }

base::Instant instant_of(std::int64_t ms) {
  base::Instant at = kBase;
  at.seconds += ms / 1000;
  at.nanos = static_cast<std::uint32_t>((ms % 1000) * 1'000'000);
  return at;
}

// One trace of one event and one LLM call, at the instant its id names.
void insert_trace(lite::SqliteBackend& backend, const std::string& id) {
  records::TraceEventRow event;
  event.trace_id = id;
  event.thought_id = "th-" + id;
  event.event_type = records::ReasoningEventType::ThoughtStart;
  event.ts = instant_of(ms_of(id));
  event.agent_id_hash = "agent";
  event.signature = "s";
  event.signing_key_id = "k";
  event.schema_version = "2.7.0";
  event.cohort_scope = "federation";
  records::LlmCallRow call;
  call.trace_id = id;
  call.thought_id = event.thought_id;
  call.ts = event.ts;
  call.handler_name = "h";
  call.service_name = "s";
  backend.run_writer_task([&](lite::Connection& db) {
    lite::insert_trace_events(db, std::vector{event});
    lite::insert_trace_llm_calls(db, std::vector{call});
  });
}

// Rows a writer inserts at most: a consumer slowed down by a loaded machine, whose pages get
// slower as the table grows, would otherwise never reach the end of rows that keep coming.
constexpr int kInsertedAtMost = 2 * kSeeded;

// Inserts rows of `writer` scattered among the seeded ones until `stop` says so (or it has
// inserted kInsertedAtMost); each at an instant of its own (a later round is a millisecond on).
// `first()` runs once the first row is in. The pause after each row leaves the reader room
// between the writes.
void insert_between(lite::SqliteBackend& backend, char writer, int offset_ms,
                    const std::function<void()>& first, const std::function<bool()>& stop) {
  for (int n = 0; n < kInsertedAtMost && !stop(); ++n) {
    insert_trace(backend, id_at(writer, (n * 37 % kSeeded) * 1000 + offset_ms + n / kSeeded));
    if (n == 0) first();
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
}

class ReadPagingUnderInserts : public ::testing::Test {
 protected:
  ReadPagingUnderInserts()
      : dir_(std::filesystem::temp_directory_path() /
             ("fenra_paging_" + std::to_string(getpid()))) {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // The inserting process first, while this process runs no thread but its own: a child of a
    // process with threads may start none of its own (whatever another thread held at the fork
    // stays held in the child).
    fork_inserting_process();
    backend_ = open();
    for (int i = 0; i < kSeeded; ++i) insert_trace(*backend_, id_at('s', i * 1000));
  }
  ~ReadPagingUnderInserts() override {
    // A child never told to go reads the end of its pipe and leaves.
    for (int* fd : {&go_, &started_, &stop_}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
    if (child_ > 0) waitpid(child_, nullptr, 0);
    backend_.reset();
    std::filesystem::remove_all(dir_);
  }
  std::shared_ptr<lite::SqliteBackend> open() const {
    base::log::Capture quiet;
    return lite::open("sqlite:///" + (dir_ / "node.db").string(), false);
  }

  // The child process, waiting for this process's byte on `go_` before it opens a store of its
  // own and inserts; it stops when this process closes `stop_`.
  void fork_inserting_process() {
    int go[2];       // this process's byte once the child is to begin
    int started[2];  // the child's byte once its first row is in
    int stop[2];     // closed by this process when the child is to stop
    if (pipe(go) != 0 || pipe(started) != 0 || pipe(stop) != 0) {
      ADD_FAILURE() << "no pipes";
      return;
    }
    child_ = fork();
    if (child_ == 0) {
      close(go[1]);
      close(started[0]);
      close(stop[1]);
      char byte = 0;
      if (::read(go[0], &byte, 1) != 1) _exit(0);
      int code = 1;
      try {
        const auto own = open();
        // A bound of its own, should this process never get to say stop.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        insert_between(
            *own, 'p', 667, [&] { close(started[1]); },
            [&] {
              pollfd told{stop[0], POLLIN, 0};
              return poll(&told, 1, 0) > 0 || std::chrono::steady_clock::now() > until;
            });
        code = 0;
      } catch (const std::exception& error) {
        std::fprintf(stderr, "inserting process: %s\n", error.what());
      }
      _exit(code);
    }
    close(go[0]);
    close(started[1]);
    close(stop[0]);
    go_ = go[1];
    started_ = started[0];
    stop_ = stop[1];
  }

  // Pages through a listing with `read(cursor text or none)` while a thread and the child process
  // insert, and returns the ids in the order the pages gave them. The paging starts once both
  // writers have a row in, and the writers stop once it is done.
  template <typename Read>
  std::vector<std::string> page_under_inserts(Read read) {
    if (child_ <= 0) {
      ADD_FAILURE() << "no inserting process";
      return {};
    }
    const char go = 1;
    (void)!::write(go_, &go, 1);
    std::atomic<bool> done{false};
    std::promise<void> thread_started;
    std::thread thread([&] {
      insert_between(
          *backend_, 't', 333, [&] { thread_started.set_value(); }, [&] { return done.load(); });
    });
    // The child's end closes with its first row (or with the child, should it fail first).
    char byte = 0;
    (void)!::read(started_, &byte, 1);
    thread_started.get_future().wait();
    std::vector<std::string> ids;
    std::optional<std::string> cursor;
    for (int pages = 0; pages < 10'000; ++pages) {
      const base::json::Value page = base::json::parse(read(cursor));
      for (const base::json::Value& item : page.find("items")->as_array()) {
        ids.push_back(item.find("trace_id")->as_string());
      }
      const base::json::Value& next = *page.find("next_cursor");
      if (next.is_null()) break;
      cursor = base::json::write_compact(next);
      std::this_thread::sleep_for(std::chrono::microseconds(500));  // let the writers in
    }
    done = true;
    close(stop_);
    stop_ = -1;
    thread.join();
    int status = 0;
    EXPECT_EQ(waitpid(child_, &status, 0), child_);
    child_ = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return ids;
  }

  // Every seeded id once, no id twice, all in the listing's newest-first order, and some rows of
  // the writers in the database at the end (so the inserts did run alongside).
  void expect_whole_and_ordered(const std::vector<std::string>& ids) {
    std::set<std::string> seen;
    int seeded = 0;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      EXPECT_TRUE(seen.insert(ids[i]).second) << ids[i] << " listed twice";
      if (ids[i][0] == 's') ++seeded;
      if (i > 0) EXPECT_GT(ms_of(ids[i - 1]), ms_of(ids[i])) << ids[i - 1] << " then " << ids[i];
    }
    EXPECT_EQ(seeded, kSeeded);
    const std::int64_t written = backend_->run_reader_task([](lite::Connection& db) {
      lite::Statement count = db.prepare_uncached(
          "SELECT COUNT(DISTINCT substr(trace_id, 1, 1)) FROM trace_events WHERE trace_id NOT "
          "LIKE 's-%'");
      count.step();
      return count.column_int64(0);
    });
    EXPECT_EQ(written, 2) << "both writers inserted";
  }

  std::filesystem::path dir_;
  pid_t child_ = -1;
  int go_ = -1, started_ = -1, stop_ = -1;
  std::shared_ptr<lite::SqliteBackend> backend_;
};

TEST_F(ReadPagingUnderInserts, TraceSummaryPagesGiveEveryTraceOnceInOrder) {
  expect_whole_and_ordered(page_under_inserts([&](const std::optional<std::string>& cursor) {
    std::optional<rq::TraceCursor> at;
    if (cursor) at = read_trace_cursor(*cursor);
    return lite::list_trace_summaries(*backend_, {}, at, 7, rq::CallerScope::unauthenticated());
  }));
}

TEST_F(ReadPagingUnderInserts, LlmCallPagesGiveEveryCallOnceInOrder) {
  expect_whole_and_ordered(page_under_inserts([&](const std::optional<std::string>& cursor) {
    std::optional<LlmCallCursor> at;
    if (cursor) at = read_llm_call_cursor(*cursor);
    return store::sqlite::list_llm_calls(*backend_, {}, at, 11);
  }));
}

}  // namespace
}  // namespace fenra::engine::trace
