#pragma once

// The published manifest of the transform algebra: the closed set of fifteen opcodes an egress
// path may apply to a field, each with its fixed arity, its input and output types and whether
// it is live or declared only. Nodes pin the manifest's digest, so two nodes that advertise the
// same digest transform the same way.

#include <string>

#include "fenra/base/json/value.hpp"

namespace fenra::records {

// {"contract":"transform_algebra","version":1,"principle":...,"opcodes":[...]}, opcodes in
// their fixed order. A fresh value on every call.
base::json::Value transform_algebra_manifest();

// contract_manifest_digest of the manifest above.
std::string transform_algebra_manifest_digest();

}  // namespace fenra::records
