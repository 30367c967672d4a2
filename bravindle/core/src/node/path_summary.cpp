#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "bravindle/core/node_driver.hpp"
#include "bravindle/core/transport.hpp"

namespace bravindle {

namespace {
constexpr std::size_t kSummaryPaths = 16;
}  // namespace

std::string path_table_summary(NodeDriver& driver) {
  std::vector<PathRow> rows;
  {
    auto lock = lock_recovering(driver.core_mutex);
    rows = path_table_rows(driver.core.transport);
  }
  if (rows.empty()) return "<empty>";
  std::string out;
  const std::size_t shown = std::min(rows.size(), kSummaryPaths);
  for (std::size_t i = 0; i < shown; ++i) {
    const PathRow& row = rows[i];
    if (i > 0) out += ", ";
    out += to_hex(row.destination.bytes);
    if (row.next_hop && row.hops > 1) {
      out += " via " + to_hex(*row.next_hop) + " hops=" + std::to_string(row.hops);
    } else {
      out += " direct hops=" + std::to_string(row.hops);
    }
  }
  if (rows.size() > shown) out += ", \u2026(+" + std::to_string(rows.size() - shown) + " more)";
  return out;
}

}  // namespace bravindle
