/*
 * Builds the exceptions for the media session and relay code, one named factory per failure kind.
 * Each factory composes the readable text and passes it to the private-style constructor together
 * with the kind and whatever structured data a handler may want, such as the detail, the
 * subscriber, the stream or the underlying error. Handlers can therefore branch on the kind and
 * never need to parse the message.
 */
#include "fenra/edge/media/media_errors.hpp"

#include <utility>

namespace fenra::edge::media {

// Writes the elements in decimal, so an id starting 7, 0, 255 begins "StreamId([7, 0, 255".
std::string stream_id_debug(const StreamId& id) {
  std::string out = "StreamId([";
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i != 0) out += ", ";
    out += std::to_string(id[i]);
  }
  out += "])";
  return out;
}

// ---- AvSessionError ----

AvSessionError::AvSessionError(Kind kind, std::string text, std::string detail,
                               std::optional<mls::MlsLayerError> wrapped)
    : Error(std::move(text)), kind_(kind), detail_(std::move(detail)), mls_(std::move(wrapped)) {}

AvSessionError AvSessionError::missing_kem_key(std::string party) {
  // The text is built before party is moved into the detail; the other order would read a
  // moved-from string.
  std::string text =
      party + " lacks ML-KEM-768 \u2014 required by ciphersuite 0x004D (HNDL discipline)";
  return {Kind::MissingKemKey, std::move(text), std::move(party)};
}
AvSessionError AvSessionError::welcome_malformed(std::string detail) {
  // Braced initialisation evaluates its elements from left to right, so the message has copied
  // detail before the move. The same call written with parentheses would not promise that order.
  // The other factories that both quote and move detail depend on it too.
  return {Kind::WelcomeMalformed, "welcome bytes malformed: " + detail, std::move(detail)};
}
AvSessionError AvSessionError::no_joiner_material() {
  return {Kind::NoJoinerMaterial,
          "joiner has no pre-staged KeyPackage material \u2014 construct via "
          "AvSession::new_joiner"};
}
AvSessionError AvSessionError::welcome_rejected(std::string detail) {
  return {Kind::WelcomeRejected, "welcome rejected by MLS layer: " + detail, std::move(detail)};
}
AvSessionError AvSessionError::inviter_not_resolvable(std::string detail) {
  return {Kind::InviterNotResolvable, "welcome inviter not directory-resolvable: " + detail,
          std::move(detail)};
}
AvSessionError AvSessionError::inviter_signature_rejected() {
  return {Kind::InviterSignatureRejected, "welcome inviter signature rejected (VR 5.4.4)"};
}
AvSessionError AvSessionError::already_initialized() {
  return {Kind::AlreadyInitialized,
          "session already initialized \u2014 process_welcome is single-shot"};
}
AvSessionError AvSessionError::mls(mls::MlsLayerError error) {
  // The message copies what() first because error itself is moved into the exception on the next
  // line.
  std::string text = "MLS layer error: " + std::string(error.what());
  return {Kind::Mls, std::move(text), {}, std::move(error)};
}

// ---- RelayError ----

RelayError::RelayError(Kind kind, std::string text, std::string subscriber, const StreamId& stream,
                       std::shared_ptr<const std::exception> cause)
    : Error(std::move(text)),
      kind_(kind),
      subscriber_(std::move(subscriber)),
      stream_(stream),
      cause_(std::move(cause)) {}

RelayError RelayError::no_roster(const StreamId& stream) {
  return {Kind::NoRoster, "stream " + stream_id_debug(stream) + " has no subscriber roster", {},
          stream};
}
RelayError RelayError::not_subscribed(std::string subscriber, const StreamId& stream) {
  std::string text =
      "subscriber " + subscriber + " not subscribed to stream " + stream_id_debug(stream);
  return {Kind::NotSubscribed, std::move(text), std::move(subscriber), stream};
}
RelayError RelayError::no_transit_key(std::string subscriber, const StreamId& stream) {
  std::string text =
      "no transit key for subscriber " + subscriber + " on stream " + stream_id_debug(stream);
  return {Kind::NoTransitKey, std::move(text), std::move(subscriber), stream};
}
RelayError RelayError::outer_seal_failed(std::shared_ptr<const std::exception> cause) {
  // A null cause is accepted and leaves the text with its prefix alone. The stream is
  // value-initialised because this failure names none, so read it only for the other kinds.
  std::string text = "outer seal failed: " + std::string(cause ? cause->what() : "");
  return {Kind::OuterSealFailed, std::move(text), {}, StreamId{}, std::move(cause)};
}

}  // namespace fenra::edge::media
