/*
 * Sets up the remote-management destination and answers its status requests. At setup, the
 * allow-list text is parsed into hashes of the form register_remote_management takes, which then
 * binds them to the "/status" handler. For each request, answer_remote_status decodes the flag,
 * builds and encodes the statistics under the core lock, sends them and returns the core's
 * resulting output. Only an answer sent as a resource is also noted in the completion mirror.
 */
#include "remote_status.hpp"

#include "bravindle/core/destination.hpp"
#include "bravindle/core/msgpack.hpp"
#include "fenra/base/log.hpp"
#include "fenra/base/text.hpp"
#include "management_connection.hpp"
#include "management_dispatch.hpp"
#include "node_shared.hpp"

namespace bravindle::driver {
namespace {
namespace log = fenra::base::log;
constexpr std::string_view kTarget = "bravindle_std::driver::remote_mgmt";
constexpr std::string_view kBuilder = "bravindle_std::driver::builder";
constexpr std::string_view kCoreNode = "bravindle_core::node";
constexpr std::uint16_t kRequestDepth = 1024;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// Two characters as a byte: two hexadecimal digits, or a plus sign and one.
std::optional<std::uint8_t> hex_pair(char a, char b) {
  // The second character must be a digit in both forms, so it is tested first: "1f" gives 31, "+a"
  // gives 10, and "a+" fails.
  const int low = hex_digit(b);
  if (low < 0) return std::nullopt;
  if (a == '+') return static_cast<std::uint8_t>(low);
  const int high = hex_digit(a);
  if (high < 0) return std::nullopt;
  return static_cast<std::uint8_t>(high * 16 + low);
}
}  // namespace

// Order and duplicates are kept. White space around an entry is ignored, but what remains must be
// exactly 32 bytes long.
std::vector<Hash16> parse_remote_management_allowed(const std::vector<std::string>& entries) {
  std::vector<Hash16> out;
  for (const std::string& entry : entries) {
    const std::string_view t = fenra::base::trim_unicode_white(entry);
    bool ok = t.size() == 32;
    Hash16 hash{};
    // The length test in `ok` guards the indexing: i reaches at most 15, so the last pair read is
    // 30 and 31. The first bad pair ends the loop.
    for (std::size_t i = 0; ok && i < 16; ++i) {
      const auto b = hex_pair(t[2 * i], t[2 * i + 1]);
      ok = b.has_value();
      if (ok) hash[i] = *b;
    }
    if (!ok) {
      log::warn(kBuilder, "ignoring invalid remote_management_allowed identity hash: " + entry);
      continue;
    }
    out.push_back(hash);
  }
  return out;
}

bool register_remote_management(StdNodeCore& core, const NodeIdentity& transport,
                                std::vector<Hash16> allowed) {
  // Destination::create takes its identity by move and `transport` is only borrowed, so a second
  // identity is made from the same private key.
  auto fresh = Identity::from_private_key(transport.private_bytes());
  if (!fresh.ok()) {
    log::warn(kCoreNode, "Cannot create remote management destination: " + fresh.error().display());
    return false;
  }
  const std::vector<std::string> aspects{"remote", "management"};
  auto destination = Destination::create(std::move(fresh).value(), Direction::In,
                                         DestinationType::Single, "rnstransport", aspects);
  if (!destination.ok()) {
    log::warn(kCoreNode,
              "Cannot create remote management destination: " + destination.error().display());
    return false;
  }
  // Copied out before the destination is moved into the core, because the handler and the log line
  // still need it.
  const DestinationHash hash = destination.value().hash;
  register_management_destination(core, std::move(destination).value());
  register_request_handler(core, hash, "/status",
                           {RequestPolicy::Kind::AllowList, std::move(allowed)});
  log::info(kCoreNode, "Remote management responder at <" + to_hex(hash.bytes) + "> active");
  return true;
}

bool status_link_count_flag(std::span<const std::uint8_t> data) {
  if (data.empty()) return false;
  // Only the first value is decoded; the cursor is not compared with the end, so bytes after it
  // are ignored. The bytes 91 C3, an array holding true, give true, while an array holding the
  // integer 1 gives false.
  std::size_t cursor = 0;
  const auto value = read_msgpack_value(data, cursor, kRequestDepth);
  if (!value.ok()) return false;
  const MsgpackValue& v = value.value();
  return v.kind == MsgpackValue::Kind::Array && !v.array.empty() &&
         v.array[0].kind == MsgpackValue::Kind::Boolean && v.array[0].boolean;
}

std::optional<NodeOutput> answer_remote_status(const RemoteStatusContext& context,
                                               NodeDriver& driver, CompletionMirror& completions,
                                               const node_event::RequestReceived& request) {
  if (request.path != "/status") return std::nullopt;
  const bool with_links = status_link_count_flag(request.data);
  // Summed before the core lock is taken, which keeps this work out of the locked section.
  const std::uint64_t peer_sum = context.auto_peers ? sum_entry_counters(*context.auto_peers) : 0;

  // A node built without an interface registry has no parent interfaces to show.
  interfaces::NodeCore no_registry;
  interfaces::NodeCore& registry = context.registry ? *context.registry : no_registry;
  // Held from building the statistics to the send, so the document and the link count describe one
  // state of the core.
  auto lock = lock_recovering(driver.core_mutex);
  StdNodeCore& core = driver.core;
  std::vector<PickleValue> answer;
  // context.live is dereferenced without a test and must not be null, unlike the registry and the
  // peers. The answer is a list of one element, or of two when the link count was asked for.
  answer.push_back(build_interface_stats(core, context.start, *context.live, registry, peer_sum));
  if (with_links) answer.push_back(count_value(core.transport.link_table.size()));
  const auto value = to_msgpack_value(PickleValue::of_list(std::move(answer)));
  if (!value.ok()) {
    log::warn(kTarget, "remote status: failed to build response value: " +
                           RpcError::invalid(value.error()).display());
    return std::nullopt;
  }
  std::vector<std::uint8_t> encoded;
  write_msgpack_value(encoded, value.value());

  // The packet form when the packed answer fits the link; the link does not change between
  // that decision and the send, both being under this one lock.
  const auto packet = send_link_response_packet(core, request.link_id, request.request_id, encoded);
  // An empty result means the packet was sent; a value is the error. Only PayloadTooLarge goes on
  // to the resource form, and other errors end the answer.
  if (!packet) return on_packet_received(core);
  if (packet->kind != RequestError::Kind::PayloadTooLarge) {
    log::warn(kTarget, "remote status: failed to send response: " + packet->display());
    return std::nullopt;
  }
  if (const auto resource =
          send_link_response_resource(core, request.link_id, request.request_id, encoded)) {
    log::warn(kTarget, "remote status: failed to send response resource: " + resource->display());
    return std::nullopt;
  }
  NodeOutput out = on_packet_received(core);
  // The core lock is given up before the mirror is touched, so the output has to be collected
  // first.
  release_tracked_lock(lock);
  completions.add_pending_response(request.link_id);
  return out;
}

}  // namespace bravindle::driver
