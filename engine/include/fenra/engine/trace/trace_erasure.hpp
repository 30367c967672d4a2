#pragma once

// The erasure reports of the trace store (fenra/store/trace.hpp) as the Engine hands them out.

#include <string>

#include "fenra/store/trace.hpp"

namespace fenra::engine::trace {

using store::trace::DsarDeleteReport;
using store::trace::TraceErasureReport;

// The reports as the Engine hands them out: compact JSON objects with the fields in declaration
// order, counts as integers and the instant as RFC 3339 with "+00:00".
std::string write_json(const DsarDeleteReport& report);
std::string write_json(const TraceErasureReport& report);

}  // namespace fenra::engine::trace
