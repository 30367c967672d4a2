#pragma once

// Reader and writers of ClosedSettled (closed_settled.hpp), on top of the ClosedRecord walk.
// Included only by codec sources.

#include <string>

#include "fenra/base/json/value.hpp"
#include "fenra/codecs/closed_settled.hpp"
#include "fenra/codecs/detail/record_forms_walk.hpp"

namespace fenra::codecs {

template <typename Src, typename Table>
typename Table::record_type read_kind(Src& src, const ClosedSettled<Table>& kind) {
  auto record = read_kind(src, ClosedRecord<Table>{kind.table});
  if (const char* refusal = kind.settle(record)) throw src.error(refusal);
  return record;
}
template <typename Table>
void write_kind(std::string& out, const ClosedSettled<Table>& kind,
                const typename Table::record_type& v) {
  detail::write_record(*kind.table, v, out);
}
template <typename Table>
base::json::Value kind_value(const ClosedSettled<Table>& kind,
                             const typename Table::record_type& v) {
  return detail::record_value(*kind.table, v);
}

}  // namespace fenra::codecs
