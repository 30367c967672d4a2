// The debug forms of what one apply and one round produced, as logs and first-contact failures
// print them.

#include "fenra/base/text.hpp"
#include "fenra/edge/replication/apply.hpp"
#include "fenra/edge/replication/session.hpp"

namespace fenra::edge::replication {

namespace {

// Control characters in text that came from elsewhere are escaped here, so a reason or message
// cannot break a log line.
std::string quoted(std::string_view text) {
  return base::quoted_debug(text, base::DebugEscapes::kUnicodeControls);
}

}  // namespace

// Whatever is not Terminal prints as Transient, so a third retry class would show as Transient
// until this test changes.
std::string_view retry_class_name(RetryClass retry) noexcept {
  return retry == RetryClass::Terminal ? "Terminal" : "Transient";
}

std::string debug_text(const ApplyOutcome& outcome) {
  // Applied prints as "Admitted", the word the round report uses for its count, so searching logs
  // for the type name finds nothing.
  if (std::holds_alternative<Applied>(outcome)) return "Admitted";
  if (std::holds_alternative<Duplicate>(outcome)) return "Duplicate";
  if (const auto* refused = std::get_if<Refused>(&outcome)) {
    return base::debug_struct("Refused", {{"reason", quoted(refused->reason)},
                                          {"retry", retry_class_name(retry_class(*refused))}});
  }
  // The earlier tests leave Undecodable as the alternative expected here; std::get throws
  // std::bad_variant_access on another one.
  return base::debug_tuple("Deserialize", {quoted(std::get<Undecodable>(outcome).message)});
}

std::string debug_text(const SyncStaleness& staleness) {
  switch (staleness.kind) {
    case SyncStaleness::Kind::InSync:
      return "InSync";
    case SyncStaleness::Kind::BoundedBy:
      return base::debug_struct("BoundedBy", {{"missing", std::to_string(staleness.missing)}});
    case SyncStaleness::Kind::Unknown:
      // Unknown leaves the switch so that it and a value outside the enumerators share the last
      // return.
      break;
  }
  return "Unknown";
}

std::string debug_text(const RoundReport& report) {
  return base::debug_struct("RoundReport", {{"kind", envelope_kind_name(report.kind)},
                                            {"admitted", std::to_string(report.admitted)},
                                            {"refused", std::to_string(report.refused)},
                                            {"staleness", debug_text(report.staleness)}});
}

}  // namespace fenra::edge::replication
