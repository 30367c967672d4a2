#pragma once
// The one road by which a signed chat row (a message, or a handshake row that keys a room)
// enters its room: written through the node's local directory door, which admits it only if
// its hybrid signature verifies against its attester's registered keys, then crossed into the
// room under its author's signer, and replication asked to carry a new placement.
//
// Blocking (directory writes and the crossing's signatures); no state, no lock; any thread.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "fenra/edge/files/file_row.hpp"
#include "fenra/engine/engine_services.hpp"

namespace fenra::records {
struct Attestation;
class LocalSigner;
}  // namespace fenra::records

namespace fenra::server::routes::chat {

// What the crossing needs to sign on the author's behalf, and how a placement asks for a
// replication round.
struct ChatActor {
  engine::EngineServices node;
  std::shared_ptr<const records::LocalSigner> author;  // null: this node holds no author signer
  std::function<bool(std::string_view reason)> kick;
};

struct RowRefusal {
  std::string text;
};

// The attestation id under which the row now stands in `room`, or the refusal's text:
// "put {id}: {error}" (nothing stored), the crossing's own error (the row stays stored), or the
// wait for the author's signer.
std::variant<std::string, RowRefusal> put_chat_row(const records::Attestation& row,
                                                  const edge::files::ScopeKey& room,
                                                  const ChatActor& actor);
// put_chat_row into the community room `room_id`.
std::variant<std::string, RowRefusal> place_room_row(const records::Attestation& row,
                                                    std::string_view room_id,
                                                    const ChatActor& actor);

}  // namespace fenra::server::routes::chat
