#pragma once

// The errors of a replication round, from the innermost out:
//
// - `RoundError`: what a coordinator step or send fails with. Its display text is what rounds
//   report and log in their `error` fields.
// - `CoordinatorError`: how the round's driver ends when it does not end with an outcome: the
//   peer stayed silent, the round's inbox closed, or the coordinator failed with a RoundError.
// - `RoundStateError`: why a reply meets no round to take it.
//
// Each prints its derived debug form (`Timeout`, `Coordinator(UnexpectedMessage)`,
// `RoundMismatch { expected: 7, got: 9 }`). Plain values; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fenra/base/error.hpp"

namespace fenra::edge {
class TransportError;
}

namespace fenra::edge::replication {

class FrameError;

class RoundError : public base::Error {
 public:
  enum class Kind : std::uint8_t { Transport, Protocol, UnexpectedMessage, NoRoundInProgress };

  // "transport: {}", the transport error's own text. An unreachable peer or one without a
  // route is a no-route failure.
  static RoundError transport(const TransportError& error);
  // A send the transport refused (its outcome, not an error of its own): the destination is
  // unreachable for "reject {reason}: {detail}", as the edge's own sends report it. The peer
  // answered, so this is never a no-route failure.
  static RoundError refused_send(std::string_view reason, std::string_view detail);
  // "replication protocol decode: {}", the frame error's text.
  static RoundError protocol(const FrameError& error);
  // "unexpected message in current session state"
  static RoundError unexpected_message();
  // "no round in progress — late or mis-routed inbound message"
  static RoundError no_round_in_progress();

  Kind kind() const noexcept { return kind_; }
  // A transport failure for which the transport has no route to the peer (the no-route backoff
  // holds the peer on it).
  bool no_route() const noexcept { return no_route_; }
  // The wrapped transport error's own text (Transport only; empty otherwise).
  const std::string& transport_text() const noexcept { return inner_text_; }
  // `Transport(Io("reset"))`, `Protocol(UnknownVersion(3))`, `UnexpectedMessage`.
  const std::string& debug_text() const noexcept { return debug_; }

 private:
  RoundError(Kind kind, std::string display, std::string debug)
      : base::Error(std::move(display)), kind_(kind), debug_(std::move(debug)) {}
  Kind kind_;
  bool no_route_ = false;
  std::string inner_text_;
  std::string debug_;
};

// The frame error's debug form: `Decode("eof")`, `UnknownVersion(3)` (the byte in decimal).
std::string frame_error_debug(const FrameError& error);

struct CoordinatorError {
  enum class Kind : std::uint8_t { Timeout, InboundClosed, Coordinator };
  Kind kind = Kind::Timeout;
  std::optional<RoundError> error;  // Coordinator only

  static CoordinatorError timeout() { return {Kind::Timeout, std::nullopt}; }
  static CoordinatorError inbound_closed() { return {Kind::InboundClosed, std::nullopt}; }
  static CoordinatorError coordinator(RoundError error) { return {Kind::Coordinator, error}; }

  bool no_route() const noexcept { return error && error->no_route(); }
  // `Timeout`, `InboundClosed`, `Coordinator(Transport(...))`.
  std::string debug_text() const;
};

struct RoundStateError {
  enum class Kind : std::uint8_t { NoInitiator, NoRoundInFlight, RoundMismatch };
  Kind kind = Kind::NoInitiator;
  std::uint64_t expected = 0;  // RoundMismatch only: the round this node drives
  std::uint64_t got = 0;       // RoundMismatch only: the round the reply names
  bool operator==(const RoundStateError&) const = default;

  // `NoInitiator`, `NoRoundInFlight`, `RoundMismatch { expected: 7, got: 9 }`.
  std::string debug_text() const;
};

}  // namespace fenra::edge::replication
