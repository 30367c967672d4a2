// What construction refuses before it creates anything, and the waits a stop request ends.

#include "construction_checks.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <system_error>
#include <thread>

#include "fenra/testing/eventually.hpp"
#include "engine/tests/engine_data_dir_fixture.hpp"
#include "fenra/base/path_rules.hpp"
#include "fenra/engine/byte_size.hpp"
#include "fenra/engine/engine.hpp"

namespace fenra::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Accepted text is a number with an optional unit, and letter case and surrounding spaces don't
// matter. A unit ending in "ib" counts in powers of 1024, a plain one in powers of 1000, and a
// bare number is bytes.
TEST(ByteSize, SyntaxUnitsAndRefusals) {
  const struct {
    std::string text;
    std::uint64_t value;
  } sizes[] = {
      {"0", 0},
      {" 1.5kb ", 1500},
      {"2 GiB", 2147483648},
      {"10 MiB", 10485760},
      {"1.", 1},
      {".5 KiB", 512},
      {"7B", 7},
      {"3 pib", 3377699720527872},
      {"20000 PB", UINT64_MAX},
      {"18446744073709551616", UINT64_MAX},
  };
  // Worked values: 1.5 * 1000 = 1500, .5 * 1024 = 512, 3 * 1024^5 = 3377699720527872. Sizes beyond
  // 64 bits clamp instead of failing: 20000 * 1000^5 is 2e19, above the maximum of about 1.84e19,
  // and 18446744073709551616 is that maximum plus one.
  for (const auto& c : sizes) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_byte_size(c.text), c.value);
  }
  const struct {
    std::string text;
    // The tail of the message, after the quoted input and its colon.
    std::string reason;
  } refusals[] = {
      {"", "empty"},
      {"  ", "empty"},
      {"-1", "no numeric component"},
      {"kb", "no numeric component"},
      {"1.2.3", "numeric component not a number"},
      {".", "numeric component not a number"},
      {std::string(400, '9'), "must be a finite non-negative number"},
      {"10 XB", "unknown unit \"xb\""},
      {"1e3", "unknown unit \"e3\""},
  };
  // The reasons show where the text is split: leading digits and dots form the number, and the
  // rest is the unit. So "1e3" is the number 1 with unit "e3", not an exponent, and "-1" has no
  // number at its start. The 400 nines exceed what a double can hold (about 1.8e308), so they are
  // refused as not finite, while a finite size that is too large clamps.
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.text);
    try {
      (void)parse_byte_size(c.text);
      // Reached only when nothing was thrown; without it an accepted bad size would pass
      // unnoticed.
      ADD_FAILURE() << "accepted";
    } catch (const EngineError& e) {
      EXPECT_EQ(e.kind(), EngineError::Kind::kInvalidArgument);
      // The quoted input keeps its spelling ("10 XB") while the unit in the reason is lowercased
      // ("xb").
      EXPECT_EQ(e.what(), "invalid byte size \"" + c.text + "\": " + c.reason);
    }
  }
}

TEST(ConstructionInputs, IdentifiersPathsAndClosedSetOptions) {
  // A config that passes, as the first case's empty change proves. Each case builds a fresh one,
  // so a refusal comes from that case's own change and nothing carries over.
  const auto base_config = [] {
    EngineConfig c;
    c.dsn = "sqlite:///tmp/x.db";
    c.signing_key_id = "node-key";
    return c;
  };
  // The explicit length keeps all three bytes; built from the pointer alone, the string would end
  // at the NUL and hold just "a".
  const std::string nul("a\0b", 3);
  const struct {
    std::function<void(EngineConfig&)> change;
    std::string text;  // empty: accepted
  } cases[] = {
      {[](EngineConfig&) {}, ""},
      {[&](EngineConfig& c) { c.dsn = "sqlite:///tmp/" + nul; },
       "dsn must not hold a NUL byte: \"sqlite:///tmp/a\\x00b\""},
      {[](EngineConfig& c) { c.signing_key_id = ""; }, "signing_key_id must not be empty"},
      {[](EngineConfig& c) { c.signing_key_id = ".."; },
       "signing_key_id must not be \".\" or \"..\""},
      {[](EngineConfig& c) { c.signing_key_id = "../../etc/k"; },
       "signing_key_id must not hold a path separator ('/' or '\\'): \"../../etc/k\""},
      {[](EngineConfig& c) {
         // A plain directory goes with the alias so that the alias is the one member at fault.
         c.identity_dir = "/tmp/id";
         c.keystore_alias = "a/b";
       },
       "keystore_alias must not hold a path separator ('/' or '\\'): \"a/b\""},
      {[&](EngineConfig& c) {
         c.identity_dir = "/tmp/" + nul;
         c.keystore_alias = "node";
       },
       "identity_dir must not hold a NUL byte: \"/tmp/a\\x00b\""},
      {[&](EngineConfig& c) {
         c.local_key_id = nul;
         c.local_key_path = "/tmp/seed";
       },
       "local_key_id must not hold a NUL byte: \"a\\x00b\""},
      {[&](EngineConfig& c) {
         c.local_key_id = "n";
         c.local_key_path = "/tmp/" + nul;
       },
       "local_key_path must not hold a NUL byte: \"/tmp/a\\x00b\""},
      {[&](EngineConfig& c) {
         // The classical pair is complete and well formed here, so the check gets as far as the
         // post-quantum path.
         c.local_key_id = "n";
         c.local_key_path = "/tmp/seed";
         c.local_pqc_key_id = "n-pqc";
         c.local_pqc_key_path = "/tmp/" + nul;
       },
       "local_pqc_key_path must not hold a NUL byte: \"/tmp/a\\x00b\""},
      {[](EngineConfig& c) { c.local_key_id = "n"; },
       "local_key_id and local_key_path must both be provided or both omitted"},
      {[](EngineConfig& c) { c.cache_mode = " Cache "; }, ""},
      {[](EngineConfig& c) { c.cache_mode = "bogus"; },
       "invalid cache_mode \"bogus\" (expected proxy|cache|server)"},
      {[](EngineConfig& c) { c.max_cache_bytes = "2 GiB"; }, ""},
      {[](EngineConfig& c) { c.max_cache_bytes = "10 XB"; },
       "max_cache_bytes: invalid byte size \"10 XB\": unknown unit \"xb\""},
      {[](EngineConfig& c) {
         // This member carries a refusal that is already worded; the check throws it with the text
         // unchanged.
         c.disk_pressure_refusal = "disk_pressure must be a dict of overrides";
       },
       "disk_pressure must be a dict of overrides"},
  };
  for (const auto& c : cases) {
    EngineConfig config = base_config();
    c.change(config);
    SCOPED_TRACE(c.text);
    try {
      check_construction_inputs(config);
      // Runs only if the check accepted the config, so it fails for a case that expected a refusal
      // text.
      EXPECT_EQ(c.text, "");
    } catch (const base::Error& e) {
      // Compares the whole message. An accepted case has empty text, so an unexpected refusal
      // fails here too.
      EXPECT_EQ(e.what(), c.text);
    }
  }
}

// Runs real constructions against a temporary directory and compares what is left on disk
// afterwards. The database path lies under dir_, so a database file made too early would show up
// in created().
class ConstructionFaults : public EngineDataDirTest {
 protected:
  ConstructionFaults() : EngineDataDirTest("construction_faults_", "data") {}
  EngineConfig config() const {
    EngineConfig c;
    c.dsn = "sqlite://" + (dir_ / "node.db").string();
    c.signing_key_id = "node-key";
    // Zero delays keep a construction that retries from sleeping between its attempts.
    for (auto& d : c.retry_delays) d = 0ms;
    return c;
  }
  // Everything a construction may create: the database, the platform key, the identity.
  std::vector<std::string> created() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
      // The data directory and the bootstrap lock file don't count as created. Anything else
      // inside the data directory is still listed, since only the directory's own path is skipped.
      if (entry.path().filename() != ".persist-bootstrap.lock" && entry.path() != dir_ / "data") {
        names.push_back(fs::relative(entry.path(), dir_).string());
      }
    }
    return names;
  }
};

TEST_F(ConstructionFaults, MissingSeedsAreFoundBeforeTheDatabaseOrAKeyIsMade) {
  const std::string seed = (dir_ / "ed.seed").string();
  // The file exists in all the cases, which is why each expects "ed.seed" to be left. The second
  // case needs it to be present, so that the absent post-quantum seed is what fails.
  std::ofstream(seed, std::ios::binary) << std::string(32, '\x05');
  const struct {
    std::function<void(EngineConfig&)> identity;
    std::vector<std::string> left;  // what a failed construction leaves
  } cases[] = {
      {[&](EngineConfig& c) {
         c.local_key_id = "n";
         c.local_key_path = (dir_ / "absent.seed").string();
       },
       {"ed.seed"}},
      {[&](EngineConfig& c) {
         c.local_key_id = "n";
         c.local_key_path = seed;
         c.local_pqc_key_id = "n-pqc";
         c.local_pqc_key_path = (dir_ / "absent-pqc.seed").string();
       },
       {"ed.seed"}},
      // Not asked to mint: the identity directory is not even created.
      {[&](EngineConfig& c) {
         c.identity_dir = (dir_ / "identity").string();
         c.keystore_alias = "node";
       },
       {"ed.seed"}},
  };
  for (const auto& c : cases) {
    // The qualifier is needed because the new variable already hides the member function of the
    // same name in its own initializer.
    EngineConfig config = this->config();
    c.identity(config);
    // The kind of error is left open; the point is the directory's contents afterwards. The cases
    // share one directory, so a leftover from one would also fail those after it.
    EXPECT_ANY_THROW(EngineHandle::open(config));
    EXPECT_EQ(created(), c.left);
  }
}

TEST_F(ConstructionFaults, AStopRequestEndsTheWaitForTheBootstrapLock) {
  const fs::path lock_path = dir_ / "data" / ".persist-bootstrap.lock";
  const int holder = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(holder, 0);
  // An flock lock belongs to the open file description, so this one also blocks a separate open of
  // the same file within this process.
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  std::stop_source stop;
  EngineConfig config = this->config();
  config.dsn = "sqlite::memory:";
  config.stop = stop.get_token();
  // Once construction has the lock file open (a descriptor of this process names it besides
  // the holder's), it is at the lock's wait: the stop is asked for there.
  const fs::path held = fs::read_symlink("/proc/self/fd/" + std::to_string(holder));
  const auto construction_at_the_lock = [&] {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
      // The holder's own descriptor names the lock file from the start and would end the wait
      // before construction had begun.
      if (entry.path().filename() == std::to_string(holder)) continue;
      // Descriptors can close between listing and reading. The error code overload then yields an
      // empty path, which doesn't match, instead of throwing.
      if (fs::read_symlink(entry.path(), ec) == held) return true;
    }
    return false;
  };
  // The stop has to come from a second thread because this one is blocked inside the construction.
  std::thread stopper([&] {
    test_support::eventually(construction_at_the_lock);
    stop.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  try {
    EngineHandle::open(config);
    ADD_FAILURE() << "constructed while the lock was held";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.kind(), EngineError::Kind::kInterrupted);
    EXPECT_STREQ(e.what(), "engine construction interrupted");
  }
  // The thread uses locals of this test by reference, so it must end before they go away.
  stopper.join();
  // The holder still has the lock here, so construction returned without ever getting it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  ::close(holder);
  // The slot stayed free: the same construction now succeeds.
  config.stop = {};
  // Closing the holder released the lock. The token had to be replaced as well, because a stop
  // once requested can't be withdrawn.
  EXPECT_NO_THROW(EngineHandle::open(config));
}

TEST(TeardownWait, PollRunsBetweenSlicesAndMayAbandonTheWait) {
  // A teardown that takes a while: the poll sees the wait go on, and throwing ends it.
  // The teardown lasts until the test has seen the wait abandoned.
  std::promise<void> abandoned;
  // The deleter plays the slow teardown: it blocks until the promise is set. Its own limit of 10 s
  // keeps a failed test from hanging.
  hand_off_engine_teardown(std::shared_ptr<void>(
      new int(0), [ended = abandoned.get_future().share()](void* p) {
        ended.wait_for(10s);
        delete static_cast<int*>(p);
      }));
  int polls = 0;
  EXPECT_THROW(wait_for_teardowns(10s,
                                  [&] {
                                    // The first two polls return and the wait goes on; the third
                                    // throws, and the exception leaves wait_for_teardowns.
                                    if (++polls == 3) throw EngineError::interrupted();
                                  }),
               EngineError);
  EXPECT_EQ(polls, 3);
  // Lets the deleter finish. It must come before the last wait, which would otherwise find the
  // teardown still blocked.
  abandoned.set_value();
  EXPECT_TRUE(wait_for_teardowns(10s));
}

}  // namespace
}  // namespace fenra::engine
