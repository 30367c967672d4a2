#pragma once

// The filter of a repository statistics read: the time window, then the lists that narrow the
// corpus (an empty list sets no restriction) and the fragile-traces-only switch. A plain value.

#include <string>
#include <vector>

#include "fenra/store/common/read_query/task_class.hpp"
#include "fenra/store/common/read_query/trace_filter.hpp"

namespace fenra::engine::cache {

struct RepositoryFilter {
  store::read_query::TimeWindow window;
  std::vector<std::string> agent_id_hashes;
  std::vector<std::string> deployment_domains;
  std::vector<std::string> cohort_scope_in;
  std::vector<store::read_query::TaskClass> task_classes;
  bool fragility_only = false;

  bool operator==(const RepositoryFilter&) const = default;
};

}  // namespace fenra::engine::cache
