#pragma once

// The statements the relational stores run on the calling thread, counted while a tally is
// open on it: what a test or benchmark uses to see what one operation costs the database. Each
// SQLite statement counts once when it starts running (not once per row), each PostgreSQL
// statement once when it is sent. The stores call `count_statement` for every statement; with
// no tally open on the thread that costs one thread-local read.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fenra::store {

class StatementTally {
 public:
  // Opens the tally on this thread; tallies nest, the innermost one counts.
  StatementTally();
  ~StatementTally();
  StatementTally(const StatementTally&) = delete;
  StatementTally& operator=(const StatementTally&) = delete;

  std::uint64_t count() const { return static_cast<std::uint64_t>(texts_.size()); }
  // The statements' texts, in the order they ran.
  const std::vector<std::string>& texts() const { return texts_; }
  void clear() { texts_.clear(); }

 private:
  friend void count_statement(std::string_view sql);
  std::vector<std::string> texts_;
  StatementTally* outer_;
};

// Counts `sql` on the tally open on this thread, if any.
void count_statement(std::string_view sql);

}  // namespace fenra::store
