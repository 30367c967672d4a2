/*
 * Gathers SQL texts in the calling thread's innermost open tally; tallies nest, so each must close
 * in reverse order of opening.
 */
#include "fenra/store/common/statement_tally.hpp"

namespace fenra::store {

namespace {
thread_local StatementTally* open_tally = nullptr;
}

StatementTally::StatementTally() : outer_(open_tally) { open_tally = this; }

StatementTally::~StatementTally() { open_tally = outer_; }

void count_statement(std::string_view sql) {
  if (open_tally != nullptr) open_tally->texts_.emplace_back(sql);
}

}  // namespace fenra::store
