#pragma once

// Trace receipts: a node's signed statement of what it holds of one agent's traces, the bytes
// that are signed (a fixed member order, not the canonical JSON), and the detached signed-object
// document over them. The answering node writes and signs one; an asking node reads one back
// and checks its signature.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fenra/base/instant.hpp"

namespace fenra::base::json {
class Value;
class Object;
}
namespace fenra::engine {
struct EngineParts;
}

namespace fenra::server::routes::traces {

struct Newest {
  std::string trace_id;
  base::Instant started_at;
  base::Instant completed_at;
  bool operator==(const Newest&) const = default;
};

struct Receipt {
  std::string agent_id_hash;
  std::uint64_t traces = 0;
  std::optional<Newest> newest;
  std::optional<std::string> asked_trace_id;
  std::optional<bool> holds_trace;
  std::optional<std::string> nonce;
  base::Instant read_at;
  bool operator==(const Receipt&) const = default;
};

// The signed bytes: compact JSON, members in their fixed order, null for no newest, absent
// optional members left out, instants as RFC 3339 UTC with 0, 3, 6 or 9 fraction digits.
std::string write_receipt(const Receipt& receipt);
// Readers by member name: unknown members ignored; a missing or mistyped required member throws
// base::Error naming it.
Receipt read_receipt(const base::json::Value& value);
Newest read_newest(const base::json::Value& value);

// The detached hybrid signature document over `bytes` with `label`, made with the engine's
// LocalSigner under this node's federation key id. Throws base::Error with the failing step's
// text ("sign_object: resolve this node's derived federation key_id: ...", "jcs (rfc 8785):
// ...", or the signer's own).
base::json::Value sign_object(const engine::EngineParts& engine, std::string_view bytes,
                              std::string_view label);

// The receipt's members as JSON, in the signed order.
base::json::Value receipt_value(const Receipt& receipt);

// The member readers the receipt's readers use, for the other trace JSON read beside it: a
// missing member, or one of another type, throws base::Error naming it ("missing field `x`",
// "field `x`: expected a string", "<what>: expected an object").
const base::json::Value& member(const base::json::Object& object, std::string_view name);
std::string text_member(const base::json::Value& value, std::string_view name);
const base::json::Object& object_of(const base::json::Value& value, std::string_view what);

}  // namespace fenra::server::routes::traces
