#include "fenra/edge/replication/attestation_class.hpp"

#include "fenra/base/json/value.hpp"
#include "fenra/records/attestation.hpp"

namespace fenra::edge::replication {

bool is_trace_dimension(std::string_view dimension) noexcept {
  constexpr std::string_view kPrefix = "trace:";
  return dimension.size() > kPrefix.size() && dimension.starts_with(kPrefix);
}

bool is_trace_attestation(const records::Attestation& row) noexcept {
  if (!row.attestation_envelope.is_object()) return false;
  const base::json::Value* dimension = row.attestation_envelope.find("dimension");
  return dimension != nullptr && dimension->is_string() &&
         is_trace_dimension(dimension->as_string());
}

}  // namespace fenra::edge::replication
