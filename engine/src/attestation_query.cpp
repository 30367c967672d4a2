/*
 * Guards attestation queries against time windows that the stored text comparison cannot order.
 * query_attestations runs check_attestation_window first and calls the backend only when that
 * returns; the check derives the calendar year of each bound with year_of and refuses a bad window
 * by throwing ReadError. Cursor, limit and caller scope go to the backend as they came.
 */
#include "fenra/engine/attestation_query.hpp"

#include <string>

#include "fenra/base/instant.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/store/common/read_query/read_error.hpp"
#include "fenra/store/backend.hpp"

namespace fenra::engine {

namespace {

namespace rq = store::read_query;

constexpr std::int64_t kMinYear = 1000;
constexpr std::int64_t kMaxYear = 9999;

// The proleptic Gregorian year of an instant (days to civil date, era-based).
std::int64_t year_of(base::Instant instant) {
  std::int64_t days = instant.seconds / 86400;
  // Division truncates toward zero, so a time before 1970 needs one day less: second -1 gives 0
  // and is moved to day -1.
  if (instant.seconds % 86400 < 0) --days;
  // Days are recounted from 1 March of year 0, which puts the leap day last in its year. Day 0
  // gives z 719468, era 4, doe 135080, yoe 369, doy 306, mp 10 and month 1, so the year is 369 +
  // 1600 + 1 = 1970.
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, hence the added 1.
  return yoe + era * 400 + (month <= 2 ? 1 : 0);
}

void check_bound(std::string_view bound, base::Instant instant) {
  const std::int64_t year = year_of(instant);
  if (year >= kMinYear && year <= kMaxYear) return;
  throw rq::ReadError::invalid_argument(
      "window " + std::string(bound) + " bound has year " + std::to_string(year) +
      ", outside the text-orderable range " + std::to_string(kMinYear) + "..=" +
      std::to_string(kMaxYear) +
      ". `asserted_at` is compared as RFC-3339 TEXT, so a bound outside four-digit years does "
      "not sort the way it reads and would select ZERO rows rather than the range you asked for "
      "(the largest representable instant does exactly that: it renders as `+262143-…`, which "
      "sorts below every ordinary row). For an open-ended window use `9999-12-31T23:59:59.999999999Z`.");
}

}  // namespace

void check_attestation_window(const records::AttestationFilter& filter) {
  if (!filter.window) return;
  const auto& [start, end] = *filter.window;
  check_bound("start", start);
  check_bound("end", end);
  // Equal bounds fail here as well as reversed ones.
  if (!(start < end)) {
    throw rq::ReadError::invalid_argument(
        "window is empty or inverted: start " + base::utc_text(start) + " is not before end " +
        base::utc_text(end) + "; the window is half-open [start, end), so this selects zero rows");
  }
}

rq::AttestationListPage query_attestations(const EngineParts& parts,
                                           const records::AttestationFilter& filter,
                                           const std::optional<records::AttestationCursor>& cursor,
                                           std::int64_t limit, const rq::CallerScope& scope) {
  check_attestation_window(filter);
  return parts.backend->query_attestations(filter, cursor, limit, scope);
}

}  // namespace fenra::engine
