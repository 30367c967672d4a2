#pragma once
// A detection event row every store accepts (known severity and variant, signatures of their
// lengths), with the canonical bytes the test gives; id and content fixed so repeats collide.

#include <cstdint>
#include <utility>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/store/common/detection_events.hpp"

namespace fenra::store::test {

inline DetectionEventRow detection_row(std::vector<std::uint8_t> canonical) {
  DetectionEventRow row;
  row.detection_id = "0190a1b2-c3d4-7e5f-8a6b-00000000d001";
  row.trace_id = "trace-1";
  row.body_sha256 = std::vector<std::uint8_t>(32, 0xab);
  row.detector = "drift";
  row.severity = "critical";
  row.cohort_cell = R"({"region":"eu"})";
  row.conformity_variant = "numeric";
  row.conformity_payload = "{}";
  row.lens_core_version = "1.0.0";
  row.calibration_version = 3;
  row.canonical_bytes = std::move(canonical);
  row.ed25519_sig = std::vector<std::uint8_t>(64, 1);
  row.ml_dsa_65_sig = std::vector<std::uint8_t>(3309, 2);
  row.signing_key_id = "lens-key";
  row.ts = base::parse_rfc3339("2026-06-01T10:00:00Z");
  return row;
}

}  // namespace fenra::store::test
