#pragma once

// Canonical retirements: the edge drops a canonical server from its recognition set only on
// positive evidence, a withdrawal tombstone in the directory for a key that is no longer an
// effective canonical server. Any doubt keeps the id: a failing directory read is logged at
// WARN and the id stays.
//
// Threads: any thread. The set is copied under its shared lock and the removals made under its
// exclusive lock; the directory reads in between hold nothing, so an id added meanwhile is left
// for the next run.

#include <cstddef>

namespace fenra::edge {

class Edge;

// Brings the recognition set in line with the recorded withdrawals and returns how many ids
// it dropped (0 without a directory handle). Never throws for a directory failure.
std::size_t refresh_canonical_retirements(const Edge& edge);

}  // namespace fenra::edge
