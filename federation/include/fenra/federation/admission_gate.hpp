#pragma once

// The optional trust gate: before a write path admits a federation record or a blob it may ask
// whether the record's author is trusted enough. The host supplies the scorer; the gate pairs it
// with a threshold. No gate installed means every write is admitted without asking anyone.
//
// Threads: one gate is shared read-only by every writer; the scorer must accept concurrent
// calls. Writers take their own handle (a shared_ptr copy) before they call the scorer.

#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace fenra::federation {

// A scorer's refusal to rate a key.
struct TrustScoringError {
  enum class Kind { KeyNotFound, Backend };
  Kind kind = Kind::Backend;
  std::string text;

  // "key_id not found: {text}" / "backend: {text}"
  std::string display() const;
};

// The host's scorer. A blocking call: async callers reach it through the blocking pool.
class TrustScoring {
 public:
  virtual ~TrustScoring() = default;
  virtual std::variant<double, TrustScoringError> score(std::string_view key_id) const = 0;
};

struct AdmissionGate {
  std::shared_ptr<const TrustScoring> scorer;
  double threshold = 0.0;  // used exactly as held; 0.0 or below admits all without asking
};

namespace trust_admission {
struct Admitted {
  bool operator==(const Admitted&) const = default;
};
struct Refused {
  std::string key_id;
  double score = 0.0;
  double threshold = 0.0;
  bool operator==(const Refused&) const = default;
};
struct Failed {
  std::string text;  // "trust_scoring: {scorer error display}"
  bool operator==(const Failed&) const = default;
};
}  // namespace trust_admission

using TrustAdmission =
    std::variant<trust_admission::Admitted, trust_admission::Refused, trust_admission::Failed>;

TrustAdmission evaluate_trust_admission(const AdmissionGate& gate, std::string_view key_id);

// The directory and replication form: returns when admitted (or no gate), else throws
// records::FederationError (TrustBelowThreshold, or backend "trust_scoring: ...").
void trust_scoring_gate(const AdmissionGate* gate, std::string_view key_id);

// The blob form: the same decision as a BlobError (trust below threshold, or backend).
void blob_trust_scoring_gate(const AdmissionGate* gate, std::string_view key_id);

}  // namespace fenra::federation
