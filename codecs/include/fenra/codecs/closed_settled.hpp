#pragma once

// A value kind beyond codec.hpp's, tagged.hpp's and record_forms.hpp's: a nested record that
// refuses members its table does not name (as ClosedRecord) and is then settled (as Settled),
// the settle hook adjusting the record or returning the text of a refusal, reported where the
// record ends. A time span is one: {"secs":S,"nanos":N} with no other member, nanoseconds of a
// second or more carried into the seconds.
//
// Data only; the walk is detail/closed_settled_walk.hpp, included only by codec sources.

#include "fenra/codecs/codec.hpp"

namespace fenra::codecs {

template <typename Table>
struct ClosedSettled {
  const Table* table;
  const char* (*settle)(typename Table::record_type&);
};

template <typename Table>
constexpr ClosedSettled<Table> closed_settled(const Table& table,
                                              const char* (*settle)(typename Table::record_type&)) {
  return {&table, settle};
}

}  // namespace fenra::codecs
