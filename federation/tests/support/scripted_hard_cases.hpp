#pragma once

// The hard-case table of a scripted directory, as every store keeps it: one row per event id, a
// repeated id ignored (the first emitted_at stands); the insert a test names fails with the
// backend error a dropped connection gives. And the FederationError a call ends with.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fenra/records/federation_error.hpp"
#include "fenra/records/hard_case_event.hpp"

namespace fenra::federation::testing {

struct ScriptedHardCases {
  std::map<std::string, records::HardCaseEvent> events;  // by id
  std::optional<int> fail_insert;  // 1-based, counted from the last restart
  int inserts = 0;

  void record(const records::HardCaseEvent& event) {
    ++inserts;
    if (fail_insert && inserts == *fail_insert) {
      throw records::FederationError::backend("record_hard_case: connection lost");
    }
    events.emplace(event.event_id, event);
  }
  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    for (const auto& [id, event] : events) out.push_back(id);
    return out;
  }
  // The next call counts its inserts from one again and fails none.
  void restart() {
    inserts = 0;
    fail_insert.reset();
  }
};

// The error `call` throws; a failed expectation (and an empty backend error) when it returns.
inline records::FederationError failure_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const records::FederationError& error) {
    return error;
  }
  ADD_FAILURE() << "the call succeeded";
  return records::FederationError::backend("");
}

}  // namespace fenra::federation::testing
