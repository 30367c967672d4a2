#pragma once

// The detail objects of the audit row both stores' erasures write: compact JSON, members in
// byte order of their names, counts as integers.

#include <string>

#include "fenra/store/trace.hpp"

namespace fenra::store::trace {

std::string dsar_audit_detail(const std::string& agent_id_hash, const std::string& signature_key_id,
                              const DsarDeleteReport& counts);
std::string erasure_audit_detail(const std::string& agent_id_hash,
                                 const TraceErasureReport& counts);

}  // namespace fenra::store::trace
