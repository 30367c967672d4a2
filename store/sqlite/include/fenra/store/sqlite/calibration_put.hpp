#pragma once

// The admission write of a calibration bundle on SQLite (fenralens_derived_calibration_bundles).
// The caller has verified the bundle's signatures; this checks the signature lengths and, in
// one transaction on the writer, clears the current mark (when the bundle is to be current)
// and inserts the row. A version already stored is accepted again only with byte-identical
// canonical_bytes and then changes nothing, its current mark included.
//
// Failures are DerivedError: invalid_argument "ed25519_sig must be 64 bytes (got {n})" /
// "ml_dsa_65_sig must be 3309 bytes (got {n})", conflict "dozizoz_calibration_version {v}
// already exists with different canonical_bytes", backend "{step}: {cause}" (begin tx, clear
// prior current, insert calibration_bundles, bundle conflict check, commit tx). On every
// failure the table is left as it was.
// Threads: any caller thread; the transaction holds the writer's lock from begin to commit.

#include "fenra/store/common/calibration_bundle.hpp"

namespace fenra::store::sqlite {

class SqliteBackend;

void put_calibration_bundle(SqliteBackend& backend, const CalibrationBundle& bundle);

}  // namespace fenra::store::sqlite
