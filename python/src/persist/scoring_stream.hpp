#pragma once

// fenra_persist.ScoringFactorStream: the per-agent scoring-factor aggregates of one sweep,
// computed when Engine.aggregate_scoring_factors_stream was called, replayed as an asynchronous
// iterator (each awaitable already resolved), a plain iterator over the same cursor, a length
// and a closing summary. Python cannot construct one.

#include <Python.h>

#include <string>
#include <vector>

namespace fenra::py {

// What the stream replays: one ScoringFactorAggregate JSON text per agent, in order, and the
// StreamSummary JSON text.
struct ScoringFactorStreamParts {
  std::vector<std::string> items;
  std::string summary;
};

// The class object, created once per process on first use (lock held); null with the error set
// when it cannot be made.
PyObject* scoring_factor_stream_type();

namespace result {

// A new stream over the parts, its cursor at the first item (lock held).
PyObject* scoring_factor_stream(ScoringFactorStreamParts parts);

}  // namespace result

}  // namespace fenra::py
