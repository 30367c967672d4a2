// Serve positions of the PostgreSQL directory's cursor-served tables.

#include "directory/operation.hpp"

#include <optional>

namespace fenra::store::postgres {

base::Instant next_serve_position(PgConnection& connection, std::string_view greatest_sql,
                                  std::string_view label) {
  const std::optional<base::Instant> greatest =
      run_labelled(label, [&] { return connection.exec(greatest_sql).opt_instant(0, 0); });
  base::Instant now = base::Instant::now();
  now.nanos -= now.nanos % 1000;
  if (!greatest || *greatest < now) return now;
  // In seconds and nanoseconds: far instants do not fit nanoseconds in 64 bits.
  base::Instant next{greatest->seconds, greatest->nanos + 1000};
  if (next.nanos >= 1'000'000'000) {
    next.nanos -= 1'000'000'000;
    ++next.seconds;
  }
  return next;
}

}  // namespace fenra::store::postgres
