// The root-of-trust methods (see trust_root_methods.hpp). Each opens the directory of the
// engine's store for the call and runs the one federation procedure; a payload that does not
// decode is a ValueError, an answer that does not encode a RuntimeError.

#include "persist/trust_root_methods.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "fenra/base/error.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/lineage_head_cosign.hpp"
#include "fenra/codecs/outcomes.hpp"
#include "fenra/federation/lineage/community_resolution.hpp"
#include "fenra/federation/lineage/cosign_admission.hpp"
#include "fenra/federation/lineage/lineage_head.hpp"
#include "fenra/federation/lineage/trust_root_bundle.hpp"
#include "fenra/federation/rooting/root_binding.hpp"
#include "persist/engine_store.hpp"

namespace fenra::py::persist_engine {

namespace {

namespace lineage = federation::lineage;

// `step`, its base::Error turned into the engine error of `kind` named by `prefix`. Only for
// steps that touch no store: a directory's FederationError must keep its own conversion.
template <typename Step>
auto or_engine_error(engine::EngineError::Kind kind, std::string_view prefix, Step&& step)
    -> decltype(step()) {
  // The step's own return type passes through, and only base::Error is caught; an exception of
  // another type leaves as it was thrown.
  try {
    return step();
  } catch (const base::Error& error) {
    // The prefix carries its own colon and space, so "view encode: " followed by the error's text
    // makes the whole message.
    throw engine::EngineError(kind, std::string(prefix) + error.what());
  }
}

// The kind for a payload that does not decode. The two trust-root bundle methods below pass it for
// their serialize steps as well, so a change here reaches those too.
constexpr auto kDecode = engine::EngineError::Kind::kInvalidArgument;
constexpr auto kEncode = engine::EngineError::Kind::kEnvironment;

}  // namespace

std::string root_binding(engine::EngineHandle& h, const std::string& key_id,
                         const std::string& claimed_pubkey_ed25519_base64) {
  // Held as a local for the whole body, since the directory is reached through it.
  const EngineStore store = engine_store(h);
  // The qualified name is needed: plain root_binding would find this very function first. The call
  // stays outside or_engine_error so that a federation error keeps its type.
  const federation::rooting::RootingVerdict verdict = federation::rooting::root_binding(
      *store.services.directory, key_id, claimed_pubkey_ed25519_base64);
  return or_engine_error(kEncode, "RootingVerdict JSON encode: ",
                         [&] { return federation::rooting::verdict_json(verdict); });
}

std::string lineage_head_json(engine::EngineHandle& h, const std::string& community_key_id) {
  const EngineStore store = engine_store(h);
  // Time comes from the store's own clock rather than the system's, so the view is judged at the
  // engine's instant.
  const base::Instant now = store.services.clock();
  const std::optional<lineage::LineageHeadView> view =
      lineage::lineage_head(*store.services.directory, community_key_id, now);
  // The optional goes to the writer whole, so a community without a lineage still answers with a
  // string. resolve_community_json differs: there an absent result is no string at all.
  return or_engine_error(kEncode, "view encode: ", [&] { return lineage::lineage_head_json(view); });
}

std::string put_lineage_head_cosign_json(engine::EngineHandle& h,
                                         const std::string& payload_json) {
  const EngineStore store = engine_store(h);
  const base::Instant now = store.services.clock();
  // The payload is decoded before admission, so a malformed one never reaches the directory's
  // rules. The store is already open by then, and `now` was read before the decoding.
  const records::LineageHeadCosign cosign =
      or_engine_error(kDecode, "lineage head cosign decode: ",
                      [&] { return codecs::read_lineage_head_cosign_bytes(payload_json); });
  // Admission runs unwrapped, since it works on the directory and its errors must keep their own
  // conversion.
  const records::LineageCosignOutcome outcome =
      lineage::admit_lineage_head_cosign(*store.services.directory, cosign, now);
  // Encoding comes after admission has returned, so an "outcome encode: " error says nothing
  // against the admission itself. The writer appends to a string it is given, hence the local
  // buffer.
  return or_engine_error(kEncode, "outcome encode: ", [&] {
    std::string out;
    codecs::write_outcome(outcome, out);
    return out;
  });
}

std::optional<std::string> resolve_community_json(engine::EngineHandle& h,
                                                  const std::string& community_key_id) {
  const EngineStore store = engine_store(h);
  const std::optional<lineage::ResolvedCommunity> resolved =
      lineage::resolve_community_at(*store.services.directory, community_key_id,
                                    store.services.clock());
  // Returning here also keeps the dereference in the lambda below valid.
  if (!resolved) return std::nullopt;
  return or_engine_error(kEncode, "resolved community serialize: ", [&] {
    return base::json::write_compact(lineage::resolved_community_value(*resolved));
  });
}

std::string trust_root_bundle_response_json(engine::EngineHandle& h) {
  const EngineStore store = engine_store(h);
  const lineage::TrustRootBundleResponse response =
      lineage::trust_root_bundle_response(*store.services.directory);
  return or_engine_error(kDecode, "trust-root response serialize: ",
                         [&] { return lineage::write_trust_root_bundle_response(response); });
}

std::string pin_trust_from_bundle_response_json(engine::EngineHandle& h,
                                                const std::string& response_json) {
  const EngineStore store = engine_store(h);
  // The text is fully decoded into a response before the pin is attempted, so a decode error
  // leaves the directory unasked.
  const lineage::TrustRootBundleResponse response =
      or_engine_error(kDecode, "trust-root response decode: ",
                      [&] { return lineage::read_trust_root_bundle_response(response_json); });
  const lineage::PinnedTrust pinned =
      lineage::pin_trust_from_bundle_response(*store.services.directory, response);
  return or_engine_error(kDecode, "pinned trust serialize: ",
                         [&] { return lineage::write_pinned_trust(pinned); });
}

}  // namespace fenra::py::persist_engine
