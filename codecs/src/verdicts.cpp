/*
 * Reads and writes three kinds of verdict: HybridVerifyResult, TransitEligibility and
 * Reachability. Each has one description shared by its writer, its reader and its whole-text
 * reader. carry_nanos stands apart and brings a Duration into normal form.
 */
#include "fenra/codecs/verdicts.hpp"

#include <cstdint>
#include <limits>

#include "fenra/codecs/detail/tagged_walk.hpp"
#include "fenra/codecs/detail/walk.hpp"
#include "fenra/codecs/detail/whole_document.hpp"

namespace fenra::codecs {

namespace json = base::json;
using records::HybridVerifyResult;
using records::Reachability;
using records::TransitEligibility;

namespace verdict_tables {

// Moves whole seconds out of nanos, which ends below 1,000,000,000: secs 1 with nanos
// 2,500,000,000 becomes secs 3 with nanos 500,000,000. Returns null on success, or an error text
// with the duration left unchanged.
const char* carry_nanos(records::Duration& duration) {
  constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;
  const std::uint64_t carried = duration.nanos / kNanosPerSecond;
  // Subtracts from the maximum because adding first could wrap round and hide the overflow. With
  // secs at the maximum, a carry of 1 is refused and a carry of 0 passes.
  if (carried > std::numeric_limits<std::uint64_t>::max() - duration.secs) {
    return "overflow deserializing Duration";
  }
  duration.secs += carried;
  duration.nanos %= kNanosPerSecond;
  return nullptr;
}

}  // namespace verdict_tables

namespace {

constexpr auto kReachability = default_kind<Reachability>();
constexpr auto kTransit = record(fields<TransitEligibility>);

}  // namespace

void write_verdict(const HybridVerifyResult& result, std::string& out) {
  write_kind(out, kHybridVerifyResult, result);
}
void write_verdict(const TransitEligibility& eligibility, std::string& out) {
  detail::write_kind(out, kTransit, eligibility);
}
void write_verdict(Reachability reachability, std::string& out) {
  detail::write_kind(out, kReachability, reachability);
}

HybridVerifyResult read_hybrid_verify_result(json::Reader& reader) {
  return read_kind(reader, kHybridVerifyResult);
}
TransitEligibility read_transit_eligibility(json::Reader& reader) {
  return detail::read_kind(reader, kTransit);
}
Reachability read_reachability(json::Reader& reader) {
  return detail::read_kind(reader, kReachability);
}

HybridVerifyResult read_hybrid_verify_result_text(std::string_view text) {
  return detail::read_whole_document(text, kHybridVerifyResult);
}
TransitEligibility read_transit_eligibility_text(std::string_view text) {
  return detail::read_whole_document(text, kTransit);
}
Reachability read_reachability_text(std::string_view text) {
  return detail::read_whole_document(text, kReachability);
}

}  // namespace fenra::codecs
