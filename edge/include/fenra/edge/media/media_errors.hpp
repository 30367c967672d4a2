#pragma once

// The refusals of the realtime cohort-media stack: the group-key holder of one stream
// (AvSessionError) and the forwarding hop that re-seals each chunk per subscriber (RelayError).
// what() is the display text; callers show it unchanged. The two wrapping kinds keep the
// underlying error whole and show its text after their prefix.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "fenra/base/error.hpp"
#include "fenra/edge/mls/layer_error.hpp"

namespace fenra::edge::media {

// A realtime stream's 32-byte id.
using StreamId = std::array<std::uint8_t, 32>;

// The debug form a stream id is written in: "StreamId([b0, b1, ..., b31])", each byte decimal.
std::string stream_id_debug(const StreamId& id);

class AvSessionError : public base::Error {
 public:
  enum class Kind : std::uint8_t {
    MissingKemKey,            // detail: the party that lacks the key
    WelcomeMalformed,         // detail
    NoJoinerMaterial,
    WelcomeRejected,          // detail
    InviterNotResolvable,     // detail
    InviterSignatureRejected,
    AlreadyInitialized,
    Mls,                      // the wrapped MLS layer error
  };

  static AvSessionError missing_kem_key(std::string party);
  static AvSessionError welcome_malformed(std::string detail);
  static AvSessionError no_joiner_material();
  static AvSessionError welcome_rejected(std::string detail);
  static AvSessionError inviter_not_resolvable(std::string detail);
  static AvSessionError inviter_signature_rejected();
  static AvSessionError already_initialized();
  static AvSessionError mls(mls::MlsLayerError error);

  Kind kind() const noexcept { return kind_; }
  // The party or detail of the kinds that carry one; empty otherwise.
  const std::string& detail() const noexcept { return detail_; }
  // The wrapped error of the Mls kind; null for every other kind.
  const mls::MlsLayerError* mls_error() const noexcept { return mls_ ? &*mls_ : nullptr; }

 private:
  AvSessionError(Kind kind, std::string text, std::string detail = {},
                 std::optional<mls::MlsLayerError> wrapped = std::nullopt);

  Kind kind_;
  std::string detail_;
  std::optional<mls::MlsLayerError> mls_;
};

class RelayError : public base::Error {
 public:
  enum class Kind : std::uint8_t {
    NoRoster,        // stream
    NotSubscribed,   // subscriber, stream
    NoTransitKey,    // subscriber, stream
    OuterSealFailed, // the wrapped sealing error
  };

  static RelayError no_roster(const StreamId& stream);
  static RelayError not_subscribed(std::string subscriber, const StreamId& stream);
  static RelayError no_transit_key(std::string subscriber, const StreamId& stream);
  // `cause` is the chunk sealing's error, kept whole; its what() follows the prefix.
  static RelayError outer_seal_failed(std::shared_ptr<const std::exception> cause);

  Kind kind() const noexcept { return kind_; }
  const std::string& subscriber() const noexcept { return subscriber_; }
  const StreamId& stream() const noexcept { return stream_; }
  const std::exception* cause() const noexcept { return cause_.get(); }

 private:
  RelayError(Kind kind, std::string text, std::string subscriber, const StreamId& stream,
             std::shared_ptr<const std::exception> cause = nullptr);

  Kind kind_;
  std::string subscriber_;
  StreamId stream_{};
  std::shared_ptr<const std::exception> cause_;
};

}  // namespace fenra::edge::media
