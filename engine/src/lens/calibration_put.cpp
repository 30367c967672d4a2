// The admission of a calibration bundle (derived_reads.hpp): the record read, its hybrid
// signature verified strictly against the signer's record in the federation directory, then
// the store's transaction. The directory lookup runs before the store takes its writer.

#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "fenra/base/encoding.hpp"
#include "fenra/base/log.hpp"
#include "fenra/codecs/detail/walk.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/engine/lens/derived_reads.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/hybrid_verify.hpp"
#include "fenra/store/backend.hpp"
#include "fenra/store/common/derived_error.hpp"
#include "fenra/store/lens.hpp"

namespace fenra::engine::lens {

namespace {

constexpr std::string_view kLogTarget = "fenra_persist::engine";
constexpr std::string_view kDecode = "CalibrationBundle JSON decode: ";

// The record as the admission takes it: its counts are 32-bit integers and its threshold a
// single-precision number, as the columns hold them.
store::CalibrationBundle read_bundle(std::string_view text) {
  // Reads the record, then brings its numbers to the widths described above. Parser failures and
  // range failures carry the same decode prefix, so a caller sees one kind of message for both.
  store::CalibrationBundle bundle;
  try {
    bundle = codecs::detail::read_document(text, codecs::fields<store::CalibrationBundle>, true);
  } catch (const base::Error& error) {
    throw store::DerivedError::invalid_argument(std::string(kDecode) + error.what());
  }
  // Takes the count as 64 bits so that an oversized value is refused and not cut down: 2147483647
  // passes, 2147483648 throws.
  const auto i32 = [](std::int64_t value) {
    if (value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max()) {
      throw store::DerivedError::invalid_argument(std::string(kDecode) +
                                                  "invalid value: integer `" +
                                                  std::to_string(value) + "`, expected i32");
    }
  };
  i32(bundle.calibration_corpus_n);
  i32(bundle.sample_size_gate);
  // The trip through float drops the digits a single-precision column cannot hold: 0.1 comes back
  // as about 0.100000001490116. The store is thus handed the rounded value.
  bundle.manifold_threshold_global =
      static_cast<double>(static_cast<float>(bundle.manifold_threshold_global));
  return bundle;
}

// Returns normally only for a fully verified hybrid signature; every other result throws. Both
// signatures are turned back into base64 because the verifier takes them as text, and the signer
// is found by signing_key_id.
void verify_strict(const EngineParts& parts, const store::CalibrationBundle& bundle) {
  const federation::FederationDirectory& directory = *parts.services.directory;
  const std::string ed25519 = base::base64_encode(bundle.ed25519_sig);
  const std::string ml_dsa = base::base64_encode(bundle.ml_dsa_65_sig);
  records::VerifyOutcome outcome;
  try {
    outcome = records::verify_hybrid_via_directory(directory, bundle.canonical_bytes,
                                                   bundle.signing_key_id, ed25519,
                                                   std::string_view(ml_dsa),
                                                   records::HybridPolicy::strict(), std::nullopt);
  } catch (const records::HybridVerifyError& error) {
    base::log::warn(kLogTarget, "put_calibration_bundle: hybrid verify rejected",
                    {{"error", error.what()}, {"kind", std::string(error.code())}});
    // The caller gets a single word while the full text goes to the log above. An unknown signer
    // is recognised by searching the message: if verify_unknown_key occurs anywhere in it, that
    // word is the answer, otherwise the error's own code is.
    const std::string_view text = error.what();
    throw EngineError(EngineError::Kind::kInvalidArgument,
                      text.find("verify_unknown_key") != std::string_view::npos
                          ? std::string("verify_unknown_key")
                          : std::string(error.code()));
  }
  // A verifier that returns without throwing is not enough: any outcome kind other than
  // HybridVerified is refused here.
  if (outcome.kind != records::VerifyOutcome::Kind::HybridVerified) {
    throw EngineError(EngineError::Kind::kInvalidArgument, "hybrid_verify_strict_required");
  }
}

}  // namespace

// The order matters: reading and verifying both throw on failure, so a bundle that fails either
// one is not passed to the store.
void put_calibration_bundle(const EngineParts& parts, std::string_view bundle_json) {
  const store::CalibrationBundle bundle = read_bundle(bundle_json);
  verify_strict(parts, bundle);
  parts.backend->lens()->put_calibration_bundle(bundle);
}

}  // namespace fenra::engine::lens
