/*
 * Builds the error values of a replication round, giving each a readable message and a structured
 * debug text at the same time. Some wrap a lower transport or frame error, others use fixed text.
 * The debug texts nest, so a CoordinatorError prints the RoundError it holds, which in turn may
 * contain the text of the error below it.
 */
#include "fenra/edge/replication/round_errors.hpp"

#include "fenra/base/text.hpp"
#include "fenra/edge/error.hpp"
#include "fenra/edge/replication/protocol.hpp"

namespace fenra::edge::replication {

namespace {

std::string quoted(std::string_view text) {
  return base::quoted_debug(text, base::DebugEscapes::kUnicodeControls);
}

}  // namespace

RoundError RoundError::transport(const TransportError& error) {
  RoundError e(Kind::Transport, std::string("transport: ") + error.what(),
               base::debug_tuple("Transport", {error.debug_text()}));
  // Both kinds set the flag, so a missing path can be told from other transport failures without
  // reading the message.
  e.no_route_ = error.kind() == TransportError::Kind::NoRouteToPeer ||
                error.kind() == TransportError::Kind::Unreachable;
  e.inner_text_ = error.what();
  return e;
}

RoundError RoundError::refused_send(std::string_view reason, std::string_view detail) {
  RoundError e = transport(
      TransportError::unreachable("reject " + std::string(reason) + ": " + std::string(detail)));
  // The Unreachable form is borrowed for its text, and transport sets the flag for that kind. It
  // is cleared here because the send was turned down for a stated reason, not for want of a route.
  e.no_route_ = false;
  return e;
}

RoundError RoundError::protocol(const FrameError& error) {
  return RoundError(Kind::Protocol, std::string("replication protocol decode: ") + error.what(),
                    base::debug_tuple("Protocol", {frame_error_debug(error)}));
}

RoundError RoundError::unexpected_message() {
  return RoundError(Kind::UnexpectedMessage, "unexpected message in current session state",
                    "UnexpectedMessage");
}

RoundError RoundError::no_round_in_progress() {
  return RoundError(Kind::NoRoundInProgress,
                    "no round in progress — late or mis-routed inbound message",
                    "NoRoundInProgress");
}

std::string frame_error_debug(const FrameError& error) {
  // An unknown version shows its number, and the remaining kinds share the Decode form with their
  // detail quoted.
  if (error.kind() == FrameError::Kind::UnknownVersion)
    return base::debug_tuple("UnknownVersion", {std::to_string(error.version())});
  return base::debug_tuple("Decode", {quoted(error.detail())});
}

std::string CoordinatorError::debug_text() const {
  switch (kind) {
    case Kind::Timeout:
      return "Timeout";
    case Kind::InboundClosed:
      return "InboundClosed";
    case Kind::Coordinator:
      break;
  }
  // A Coordinator error is always built with its RoundError (coordinator()).
  return base::debug_tuple("Coordinator", {error ? error->debug_text() : std::string()});
}

std::string RoundStateError::debug_text() const {
  switch (kind) {
    case Kind::NoInitiator:
      return "NoInitiator";
    case Kind::NoRoundInFlight:
      return "NoRoundInFlight";
    case Kind::RoundMismatch:
      break;
  }
  // This kind alone carries numbers: expected 7 and got 6 become its two named fields.
  return base::debug_struct("RoundMismatch",
                            {{"expected", std::to_string(expected)}, {"got", std::to_string(got)}});
}

}  // namespace fenra::edge::replication
