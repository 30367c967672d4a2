#pragma once

// The admission write of a calibration bundle on PostgreSQL
// (fenralens_derived.calibration_bundles): the same contract as the SQLite one
// (store/sqlite/calibration_put.hpp) on one pooled client taken with retries ("pool get (after
// {n} attempts): {cause}" when none comes), the conflict check's failure worded "conflict
// check: {cause}".
// Threads: any caller thread; each put has its own client and transaction.

#include "fenra/store/common/calibration_bundle.hpp"

namespace fenra::store::postgres {

class PgPool;

void put_calibration_bundle(PgPool& pool, const CalibrationBundle& bundle);

}  // namespace fenra::store::postgres
