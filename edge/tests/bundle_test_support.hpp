#pragma once

// Build-attestation bundles signed by real hybrid keys, for the bundle store, verification, gate
// and link-rooting tests: a presenter's bundle carrying a pipeline's signed manifest
// contribution, with hooks to spoil each part.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "federation/tests/crossing/crossing_test_support.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"

namespace fenra::edge::transport::testing {

using federation::crossing::testing::Signer;

inline std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

struct BundleParts {
  std::string kind = "build_attestation_bundle";
  std::string contribution_kind = "build_manifest_contribution";
  std::string target = "x86_64-linux";
  std::string delegation_scope = "infra:attest";
  std::string attesting_key_id;  // empty: the pipeline's
  // Applied to the signed envelope after the pipeline signed it.
  std::function<void(base::json::Value&)> after_pipeline_signed;
};

// The presenter's bundle: its pair over the RFC 8785 bytes of the body, the pipeline's over
// those of the contribution's signed envelope.
inline std::vector<std::uint8_t> signed_bundle(const Signer& presenter, const Signer& pipeline,
                                               const BundleParts& parts = {}) {
  namespace json = base::json;
  const std::string attester =
      parts.attesting_key_id.empty() ? pipeline.key_id() : parts.attesting_key_id;
  json::Value envelope = json::parse(
      R"({"row":{"attestation_id":"build-row-1","attesting_key_id":")" + attester +
      R"(","attested_key_id":")" + attester + R"(","dimension":"provenance:build_manifest:)" +
      parts.target + R"(","delegation_scope":")" + parts.delegation_scope +
      R"(","cohort_scope":"federation"},"build":{"target":")" + parts.target +
      R"(","build_id":"b-42","binary_version":"40.0.1","binary_hash":")" + std::string(64, 'a') +
      R"("}})");
  const auto by_pipeline = pipeline.sign(envelope);
  if (parts.after_pipeline_signed) parts.after_pipeline_signed(envelope);
  json::Object contribution_body;
  contribution_body.push_back("signed_envelope", envelope);
  contribution_body.push_back("ed25519_signature_base64", json::Value(by_pipeline.classical));
  contribution_body.push_back("mldsa65_signature_base64", json::Value(*by_pipeline.pqc));
  json::Object contribution;
  contribution.push_back("schema", json::Value("fenra.mrg.signed-object.v1"));
  contribution.push_back("kind", json::Value(parts.contribution_kind));
  contribution.push_back("key_id", json::Value(pipeline.key_id()));
  contribution.push_back("created_at", json::Value("2026-01-01T00:00:00Z"));
  contribution.push_back("body", json::Value(std::move(contribution_body)));
  json::Object body;
  body.push_back("manifest_contribution", json::Value(std::move(contribution)));
  const json::Value body_value(std::move(body));
  const auto by_presenter = presenter.sign(body_value);
  json::Object signatures;
  signatures.push_back("ed25519", json::Value(by_presenter.classical));
  signatures.push_back("ml_dsa_65", json::Value(*by_presenter.pqc));
  json::Object bundle;
  bundle.push_back("schema", json::Value("fenra.mrg.signed-object.v1"));
  bundle.push_back("kind", json::Value(parts.kind));
  bundle.push_back("key_id", json::Value(presenter.key_id()));
  bundle.push_back("created_at", json::Value("2026-01-01T00:00:00Z"));
  bundle.push_back("body", body_value);
  bundle.push_back("signatures", json::Value(std::move(signatures)));
  return bytes_of(json::write_compact(json::Value(std::move(bundle))));
}

}  // namespace fenra::edge::transport::testing
