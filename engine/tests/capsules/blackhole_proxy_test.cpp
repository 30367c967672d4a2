// The blackhole rules through the directory ops proxy over a real directory capsule: what a
// consumer writes, counts, prunes and removes through the proxy is the engine directory's own
// table, read back member for member on both sides, and the directory's refusal of a wrong
// identity hash length comes back as a backend error carrying the refusal's text, with the
// table unchanged.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/log.hpp"
#include "fenra/engine/capsules.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/runtime.hpp"
#include "fenra/federation/capsule/directory_ops_proxy.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/blackhole_record.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/store/memory/directory/memory_directory.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"

namespace fenra::engine::capsules {
namespace {

using records::BlackholeRecord;
using records::FederationError;
using ::testing::HasSubstr;

// Runs the same blackhole rule calls against a SQLite or an in-memory directory, writing through a
// proxy and reading back from the directory itself. The fixture wraps one directory in a capsule,
// builds a proxy from that capsule and an executor capsule, and keeps the original pointer for
// comparison. A call on the proxy therefore crosses the capsule table and the executor's runtime
// before it reaches the store. The proxy is built last and dropped first, because it works through
// pointers taken from both capsules.
std::shared_ptr<const federation::FederationDirectory> directory_of(const std::string& kind) {
  if (kind == "memory") {
    return std::make_shared<store::memory::MemoryDirectory>(
        std::make_shared<store::memory::MemoryBackend>());
  }
  base::log::Capture quiet;  // the migration runner logs every script it applies
  return store::sqlite::SqliteDirectory::create(store::sqlite::open("sqlite::memory:", true));
}

class BlackholeProxy : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    directory_ = directory_of(GetParam());
    directory_handle_ = new_directory_handle(directory_);
    executor_handle_ =
        new_executor_handle(RuntimeHold::adopt(std::make_unique<Runtime>(RuntimeOptions{2})));
    // The executor handle is filled with the capsule's two raw pointers, and no share of the
    // runtime is taken here. The executor capsule must therefore stay allocated for as long as the
    // proxy may spawn work.
    auto executor = std::make_shared<federation::capsule::AsyncExecutorHandle>();
    executor->data = executor_handle_->data;
    executor->vtable = static_cast<const FenraExecutorTable*>(executor_handle_->vtable);
    proxy_ = federation::capsule::directory_ops_proxy_from_capsule(
        directory_handle_->data, static_cast<const FenraOpsTable*>(directory_handle_->vtable),
        std::move(executor));
  }
  void TearDown() override {
    // The proxy goes before the capsules, since freeing them first would leave it with dangling
    // data and table pointers.
    proxy_.reset();
    free_capsule_handle(directory_handle_);
    free_capsule_handle(executor_handle_);
  }

  std::shared_ptr<const federation::FederationDirectory> directory_;
  std::shared_ptr<const federation::FederationDirectory> proxy_;
  FenraCapsuleHandle* directory_handle_ = nullptr;
  FenraCapsuleHandle* executor_handle_ = nullptr;
};

TEST_P(BlackholeProxy, RulesWrittenThroughTheProxyAreTheDirectorysOwn) {
  const std::vector<std::uint8_t> spam(16, 0x5a);
  const std::vector<std::uint8_t> abuse(16, 0xa5);
  // The microseconds make the comparison below notice an instant that loses precision on its way
  // through the operation text or the store.
  const base::Instant noon = base::parse_rfc3339("2026-03-01T12:00:00.123456Z");
  proxy_->blackhole_upsert(spam, noon, "spam");
  // No end time makes this rule permanent, which is why it outlives both prune calls.
  proxy_->blackhole_upsert(abuse, std::nullopt, std::nullopt);
  proxy_->blackhole_record_hit(spam);
  proxy_->blackhole_record_hit(spam);
  proxy_->blackhole_record_hit(std::vector<std::uint8_t>(16, 0));  // no rule: nothing counted

  const std::vector<BlackholeRecord> held = directory_->blackhole_list();
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(proxy_->blackhole_list(), held);
  // The order of the list is not assumed, so the rule is picked by its hash.
  const BlackholeRecord& first = held[0].identity_hash == spam ? held[0] : held[1];
  EXPECT_EQ(first.until, noon);
  EXPECT_EQ(first.reason, "spam");
  EXPECT_EQ(first.hits, 2);
  EXPECT_EQ(first.persist_row_hash.size(), 64u);

  // Only the rule that expired before the cut-off goes; the permanent one stays.
  EXPECT_EQ(proxy_->blackhole_prune_expired(noon), 0u);
  // The rule ends at 12:00:00.123456. A cut-off equal to that instant removed nothing above, so
  // the comparison is strict, and 12:00:01 is the first cut-off here that removes it.
  EXPECT_EQ(proxy_->blackhole_prune_expired(base::parse_rfc3339("2026-03-01T12:00:01Z")), 1u);
  ASSERT_EQ(directory_->blackhole_list().size(), 1u);
  EXPECT_EQ(directory_->blackhole_list()[0].identity_hash, abuse);

  proxy_->blackhole_remove(abuse);
  proxy_->blackhole_remove(abuse);  // no rule: no failure
  EXPECT_TRUE(directory_->blackhole_list().empty());
  EXPECT_TRUE(proxy_->blackhole_list().empty());
}

TEST_P(BlackholeProxy, AWrongIdentityLengthIsRefusedByTheDirectoryWithItsText) {
  proxy_->blackhole_upsert(std::vector<std::uint8_t>(16, 1), std::nullopt, "kept");
  // One valid rule is in place first, so the final comparison can notice a lost or altered row as
  // well as an added one.
  const std::vector<BlackholeRecord> before = directory_->blackhole_list();
  struct Case {
    const char* what;
    std::size_t length;
    std::function<void(const std::vector<std::uint8_t>&)> call;
  };
  // The lengths sit one below and one above the required 16, plus an empty hash, and each goes to
  // a different operation.
  const Case cases[] = {
      {"upsert", 15,
       [&](const auto& h) { proxy_->blackhole_upsert(h, std::nullopt, std::nullopt); }},
      {"remove", 17, [&](const auto& h) { proxy_->blackhole_remove(h); }},
      {"record_hit", 0, [&](const auto& h) { proxy_->blackhole_record_hit(h); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      c.call(std::vector<std::uint8_t>(c.length, 1));
      ADD_FAILURE() << "not refused";
    } catch (const FederationError& error) {
      EXPECT_EQ(error.kind_token(), "federation_backend");
      // A substring is matched because the proxy puts its own prefix in front of the directory's
      // text.
      EXPECT_THAT(error.what(),
                  HasSubstr("identity_hash must be 16 bytes, got " + std::to_string(c.length)));
    }
  }
  EXPECT_EQ(directory_->blackhole_list(), before);
}

// The parameter doubles as the test name suffix, so a store name added here may hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Stores, BlackholeProxy, ::testing::Values("sqlite", "memory"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace fenra::engine::capsules
