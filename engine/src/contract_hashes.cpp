/*
 * Guards against a library whose published contract digests differ from those it computes from its
 * own manifests. A fixed table pairs each pinned digest with the function that recomputes it; the
 * drift check walks such a table and words the first mismatch, and enforcement logs that text and
 * aborts the process. The process-wide entry point runs enforcement over the built-in table once.
 */
#include "fenra/engine/contract_hashes.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "fenra/base/log.hpp"
#include "fenra/codecs/envelope_vocabulary.hpp"
#include "fenra/federation/consent/consent_grammar.hpp"
#include "fenra/records/transform_algebra.hpp"
#include "fenra/store/common/trace_summary_manifest.hpp"

namespace fenra::engine {

namespace {

// kEnvelopeVocabularyPin, kTraceSummaryExtractionPin, kConsentGrammarPin, kTransformAlgebraPin.
#include "generated/contract_pins.inc"

constexpr std::string_view kLogTarget = "fenra_persist::contract_hashes";

// Each row holds the published name, the pin, the manifest function and the digest function. The
// drift check calls only the last of these, and compares its result with the pin beside it, so the
// two must belong to the same contract.
const std::array<ContractHash, 4> kContracts = {{
    {"envelope_vocabulary_sha256", kEnvelopeVocabularyPin, &codecs::envelope_vocabulary_manifest,
     &codecs::envelope_vocabulary_digest},
    {"trace_summary_extraction_sha256", kTraceSummaryExtractionPin, &store::extraction_manifest,
     &store::extraction_manifest_sha256},
    {"consent_grammar_sha256", kConsentGrammarPin, &federation::consent_grammar_manifest,
     &federation::consent_grammar_digest},
    {"transform_algebra_sha256", kTransformAlgebraPin, &records::transform_algebra_manifest,
     &records::transform_algebra_manifest_digest},
}};

}  // namespace

std::span<const ContractHash> contract_hashes() { return kContracts; }

// Returns nullopt when every row matches, which includes an empty span. Taking the rows as a
// parameter lets a caller check a table other than the built-in one.
std::optional<std::string> contract_hash_drift(std::span<const ContractHash> contracts) {
  for (const ContractHash& contract : contracts) {
    const std::string recomputed = contract.recompute();
    // A SHA-256 digest in hex is 64 characters. Without the length test, an empty digest beside an
    // empty pin would pass as a match.
    if (recomputed.size() == 64 && recomputed == contract.pinned) continue;
    return "MRG contract-hash drift for `" + std::string(contract.contract) + "`: persist PINS " +
           std::string(contract.pinned) + " but RECOMPUTES " + recomputed +
           " over its live manifest — the linked persistence library is internally "
           "inconsistent: the digest it publishes is not the digest of the manifest it runs "
           "with. This node will not serve a /v1/health fingerprint it cannot reproduce (VR "
           "2.6.4: a hash mismatch is a substrate-tier failure, not a warning). Re-pin the "
           "persist const deliberately and re-adopt the substrate.";
  }
  return std::nullopt;
}

void enforce_contract_hashes(std::span<const ContractHash> contracts) {
  const std::optional<std::string> drift = contract_hash_drift(contracts);
  if (!drift) return;
  base::log::error(kLogTarget, *drift);
  // The log pipeline may be asynchronous; the reason must reach the operator before the abort.
  std::fprintf(stderr, "%s\n", drift->c_str());
  std::fflush(stderr);
  std::abort();
}

void check_contract_hash_drift() {
  static std::once_flag once;
  // Concurrent first callers block until the check has finished, so none goes on before the
  // digests are known to match.
  std::call_once(once, [] { enforce_contract_hashes(contract_hashes()); });
}

}  // namespace fenra::engine
