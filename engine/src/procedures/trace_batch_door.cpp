/*
 * Runs a trace batch through the ingest pipeline with the engine's store and a scrub signer chosen
 * from its parts. An ingest error is logged and returned as a refusal value instead of being
 * thrown; a caller may also ask for the refusal's text.
 */
#include "fenra/engine/trace_batch_door.hpp"

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "fenra/base/log.hpp"
#include "fenra/engine/trace/ingest_pipeline.hpp"
#include "fenra/engine/trace/scrub_records.hpp"
#include "fenra/engine/trace/trace_store.hpp"
#include "fenra/keyring/hardware_signer.hpp"
#include "fenra/records/local_signer.hpp"

namespace fenra::engine {

namespace {

constexpr std::string_view kTarget = "fenra_persist::engine";

// The composed classical signer as the scrub stage's signer, under its own key-store alias.
class ComposedScrubSigner final : public trace::ScrubSigner {
 public:
  // The id is read through signer_, not the parameter, which has already been moved from. This
  // relies on signer_ being declared before key_id_, because members initialize in declaration
  // order.
  explicit ComposedScrubSigner(std::shared_ptr<const keyring::HardwareSigner> signer)
      : signer_(std::move(signer)), key_id_(signer_->key_id()) {}
  const std::string& key_id() const override { return key_id_; }
  std::variant<std::vector<std::uint8_t>, std::string> sign(
      std::span<const std::uint8_t> bytes) const override {
    // The scrub stage expects failure as a string in the variant, so library errors are turned
    // into text here; other exception types still propagate.
    try {
      return signer_->sign(bytes);
    } catch (const base::Error& error) {
      return std::string(error.what());
    }
  }

 private:
  std::shared_ptr<const keyring::HardwareSigner> signer_;
  std::string key_id_;
};

// Uses the local signer only when it and the key store go by the same key id. Otherwise the
// key-store signer signs under its own id, so the id and the signing key stay paired.
std::shared_ptr<const trace::ScrubSigner> pipeline_signer(const EngineParts& parts) {
  if (parts.local_signer && parts.local_signer->key_id() == parts.key_store->key_id()) {
    return trace::local_scrub_signer(parts.local_signer);
  }
  return std::make_shared<const ComposedScrubSigner>(parts.key_store);
}

}  // namespace

TraceBatchRefusal trace_batch_refusal(const trace::IngestError& error) {
  TraceBatchRefusal refusal;
  refusal.kind = error.token();
  // Separates the two kinds of failure: a rejection is down to the batch, anything else to the
  // node.
  refusal.node_fault = !error.is_rejection();
  refusal.detail = trace::ingest_error_detail(error);
  return refusal;
}

TraceBatchOutcome receive_and_persist(const EngineParts& parts, std::string_view body,
                                      trace::VerifyMode mode, const trace::Scrubber& scrubber) {
  return receive_and_persist(parts, body, mode, scrubber, nullptr);
}

TraceBatchOutcome receive_and_persist(const EngineParts& parts, std::string_view body,
                                      trace::VerifyMode mode, const trace::Scrubber& scrubber,
                                      TraceBatchRefusalText* text) {
  // Held as locals so that the store and signer outlive the pipeline run, which is given the
  // dereferenced objects.
  const std::shared_ptr<trace::TraceStore> store = trace::trace_store_of(parts);
  const std::shared_ptr<const trace::ScrubSigner> signer = pipeline_signer(parts);
  try {
    return trace::run_ingest_pipeline(trace::IngestContext{*store, scrubber, *signer}, body, mode);
  } catch (const trace::IngestError& error) {
    TraceBatchRefusal refusal = trace_batch_refusal(error);
    base::log::warn(
        kTarget, "ingest rejected",
        {{"error", error.what()}, {"kind", refusal.kind}, {"detail", refusal.detail.value_or("")}});
    // Filled only on a refusal; a successful batch leaves the caller's struct untouched.
    if (text != nullptr) {
      text->message = error.what();
      // The verify error's payload is the key id as the trace named it.
      static constexpr std::string_view kUnknown = "unknown signing key id: ";
      // The prefix is checked before it is cut: "unknown signing key id: abc" yields "abc", while
      // any other wording leaves unknown_key_id as it was.
      if (refusal.kind == "verify_unknown_key" && error.message().starts_with(kUnknown)) {
        text->unknown_key_id = error.message().substr(kUnknown.size());
      }
    }
    return refusal;
  }
}

}  // namespace fenra::engine
