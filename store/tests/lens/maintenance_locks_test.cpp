// The maintenance lock's JSON form and the checks of a take, which both relational stores share
// (the stores themselves run end to end from the Python surface, on SQLite and PostgreSQL), and
// the memory store's refusal: it keeps no lock table.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fenra/base/json/reader.hpp"
#include "fenra/store/common/store_error.hpp"
#include "fenra/store/maintenance_locks.hpp"
#include "fenra/store/memory/backend.hpp"

namespace fenra::store::lens {
namespace {

// These seconds are 2025-03-01T08:15:30Z, the time in each expected locked_at; only the fraction
// varies between cases.
base::Instant at(std::uint32_t nanos) { return base::Instant{1'740'816'930, nanos}; }

TEST(MaintenanceLockJson, MembersInOrderAbsentOnesLeftOutFractionsAsShortAsExact) {
  struct Case {
    const char* what;
    MaintenanceLock lock;
    const char* json;
  };
  const auto held = [](std::uint32_t nanos) {
    return MaintenanceLock{"pass", "h", at(nanos), 600, std::nullopt};
  };
  // The fraction takes 0, 3, 6 or 9 digits, the fewest that lose nothing: 250'000'000 ns gives
  // .250, 250'100'000 gives .250100 and 1 gives .000000001. Metadata members come out sorted at
  // each level, so the input order z, a becomes a, z. An absent optional leaves its member out,
  // whereas metadata holding a JSON null is present and is written as null.
  const Case cases[] = {
      {"whole second", held(0),
       R"({"lock_key":"pass","locked_by":"h","locked_at":"2025-03-01T08:15:30Z",)"
       R"("lock_timeout_seconds":600})"},
      {"milliseconds", held(250'000'000),
       R"({"lock_key":"pass","locked_by":"h","locked_at":"2025-03-01T08:15:30.250Z",)"
       R"("lock_timeout_seconds":600})"},
      {"microseconds", held(250'100'000),
       R"({"lock_key":"pass","locked_by":"h","locked_at":"2025-03-01T08:15:30.250100Z",)"
       R"("lock_timeout_seconds":600})"},
      {"nanoseconds", held(1),
       R"({"lock_key":"pass","locked_by":"h","locked_at":"2025-03-01T08:15:30.000000001Z",)"
       R"("lock_timeout_seconds":600})"},
      {"free, metadata kept",
       {"pass", std::nullopt, std::nullopt, 5, base::json::parse(R"({"z":{"b":1,"a":[2]},"a":"\""})")},
       R"({"lock_key":"pass","lock_timeout_seconds":5,"metadata":{"a":"\"","z":{"a":[2],"b":1}}})"},
      {"a JSON null is written", {"k\n", std::nullopt, std::nullopt, 1, base::json::parse("null")},
       R"({"lock_key":"k\n","lock_timeout_seconds":1,"metadata":null})"},
  };
  for (const Case& c : cases) EXPECT_EQ(write_maintenance_lock_json(c.lock), c.json) << c.what;
}

// Gives the code and message of the refusal, or "accepted" when the check returns without
// throwing.
std::string refusal_of(const char* key, const char* holder, std::int32_t timeout) {
  try {
    validate_lock_request(key, holder, timeout);
  } catch (const LensServiceError& error) {
    return error.code() + " " + error.what();
  }
  return "accepted";
}

TEST(MaintenanceLockChecks, TheFirstFaultInOrderAndBlanksAreContent) {
  // All three arguments are wrong here, yet only the key is reported; the next case has a good key
  // and reports the holder ahead of the timeout. The order of the checks is thus part of what
  // callers see.
  EXPECT_EQ(refusal_of("", "", 0), "maintenance_locks_invalid_argument invalid argument: "
                                   "lock_key required");
  EXPECT_EQ(refusal_of("k", "", -1), "maintenance_locks_invalid_argument invalid argument: "
                                     "locked_by required");
  EXPECT_EQ(refusal_of("k", "h", 0), "maintenance_locks_invalid_argument invalid argument: "
                                     "timeout_seconds must be > 0, got 0");
  // The smallest 32-bit value must be printed as it stands, so the message cannot be built by
  // negating the timeout, which would overflow.
  EXPECT_EQ(refusal_of("k", "h", INT32_MIN),
            "maintenance_locks_invalid_argument invalid argument: timeout_seconds must be > 0, "
            "got -2147483648");
  // Only emptiness is refused: a single blank passes as key and as holder, and 1 is the smallest
  // timeout accepted.
  EXPECT_EQ(refusal_of(" ", " ", 1), "accepted");
}

TEST(MaintenanceLockStore, TheMemoryStoreKeepsNone) {
  try {
    lock_store(std::make_shared<memory::MemoryBackend>());
    // FAIL records a fatal failure and returns from the test, so it is not caught by the handler
    // below.
    FAIL() << "a lock store over memory";
  } catch (const StoreError& error) {
    // Only this part of the message is pinned, so the text around it may change.
    EXPECT_NE(std::string(error.what()).find("this store keeps no maintenance locks"),
              std::string::npos)
        << error.what();
  }
}

}  // namespace
}  // namespace fenra::store::lens
