// Requests, responses and identify on links: the receiving side (decoding, handler lookup and
// policy, response matching, identity proofs), the request-timeout sweep of the tick, and the
// host operations that register handlers, send requests and responses and identify.
//
// Everything runs with the node core locked by the caller. Every refusal is one diagnostic and
// a dropped packet: nothing is ever answered on the wire, so a peer learns nothing from probing
// paths it may not call.

#include <algorithm>
#include <bit>
#include <cstring>

#include "bravindle/core/msgpack.hpp"
#include "bravindle/core/node.hpp"
#include "bravindle/core/token.hpp"
#include "node/common.hpp"

namespace bravindle {

using namespace node_detail;

namespace {

// Null covers an unknown id and a link in any state but Active, so the packet handlers need one
// test. The pointer refers to the entry in core.links and must not be used once that entry may
// have been erased.
Link* active_link(StdNodeCore& core, const LinkId& id) {
  const auto it = core.links.find(id);
  if (it == core.links.end() || it->second.state != LinkState::Active) return nullptr;
  return &it->second;
}

void mark_inbound(Link& link, std::uint64_t now_s) {
  link.last_inbound_s = now_s;
  link.has_inbound = true;
}

// A link token's plaintext; none for fewer than 64 bytes, a failed HMAC or a failed decryption.
std::optional<std::vector<std::uint8_t>> open_link_token(const Link& link,
                                                         std::span<const std::uint8_t> payload) {
  if (payload.size() < 64) return std::nullopt;
  auto plain = link_decrypt(link, payload);
  if (!plain) return std::nullopt;
  return std::move(plain).value();
}

Hash16 first16(const Hash32& h) {
  Hash16 out{};
  std::copy_n(h.begin(), 16, out.begin());
  return out;
}

// Big-endian read of n bytes. The caller must have checked that at + n lies inside b, and n may be
// at most 4, since earlier bytes would be shifted out of the 32-bit result. The bytes 01 02 give
// 0x0102, which is 258.
std::uint32_t read_be(std::span<const std::uint8_t> b, std::size_t at, std::size_t n) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | b[at + i];
  return v;
}

// A bin8/16/32 element at `at`. `header_ok` false: not a bin header or its length field cut
// short; `fits` false: the declared length runs past the end.
struct BinElement {
  bool header_ok = false;
  bool fits = false;
  // The declared length, meaningful only with header_ok. It may exceed the bytes present, so fits
  // has to be tested before the content is touched.
  std::uint64_t length = 0;
  // Index of the first content byte, past the type byte and a length field of 1, 2 or 4 bytes.
  std::size_t start = 0;
};
// Takes the header's type byte to find how wide the length field is, then the length, then
// compares it with what is left. For C4 10 at index 10 the width is 1, the length 16 and the start
// 12.
BinElement read_bin_element(std::span<const std::uint8_t> p, std::size_t at) {
  BinElement e;
  if (at >= p.size()) return e;
  std::size_t width = 0;
  switch (p[at]) {
    case 0xC4:
      width = 1;
      break;
    case 0xC5:
      width = 2;
      break;
    case 0xC6:
      width = 4;
      break;
    default:
      return e;
  }
  // at < p.size() holds here, so the subtraction cannot wrap. Passing this check keeps read_be in
  // range and guarantees e.start <= p.size() for the fits test below.
  if (p.size() - at - 1 < width) return e;
  e.header_ok = true;
  e.length = read_be(p, at + 1, width);
  e.start = at + 1 + width;
  // Compared against the remaining bytes instead of adding length to start, so a huge declared
  // length cannot overflow. An empty element at the very end fits, as 0 <= 0.
  e.fits = e.length <= p.size() - e.start;
  return e;
}

// The length goes into a single byte, so the content must not exceed 255 bytes. The callers pass
// 16-byte hashes, which take 18 bytes each.
void push_bin8(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  out.push_back(0xC4);
  out.push_back(static_cast<std::uint8_t>(bytes.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

bool policy_admits(const RequestPolicy& policy, const Link& link) {
  switch (policy.kind) {
    case RequestPolicy::Kind::AllowNone:
      return false;
    case RequestPolicy::Kind::AllowAll:
      return true;
    case RequestPolicy::Kind::AllowList:
      // The peer must have proved an identity through on_link_identify first. An unidentified link
      // is refused before the list is searched, and an empty list admits nobody.
      return link.remote_identity &&
             std::find(policy.allowed.begin(), policy.allowed.end(),
                       link.remote_identity->hash()) != policy.allowed.end();
  }
  // Reached only by a kind outside the enumerators, which is refused.
  return false;
}

// Decodes a response payload: the request id and the raw bytes of its value, or the one
// diagnostic of the first check that fails.
struct DecodedResponse {
  Hash16 request_id{};
  // A view into the payload given to decode_response, so it must not outlive that buffer. Callers
  // copy it into a vector of their own.
  std::span<const std::uint8_t> value;
};
// Expects a two-element array: a 16-byte bin and one msgpack value, kept undecoded. With report
// false the same checks run silently, for callers to whom a payload that is not a response is an
// ordinary outcome.
std::optional<DecodedResponse> decode_response(std::span<const std::uint8_t> p,
                                               const LinkId& link_id, bool report) {
  const auto refuse = [&](const char* text, std::optional<std::uint64_t> len = std::nullopt) {
    if (!report) return;
    if (len)
      log::debug(kLinkManagement, text, {{"link", hex(link_id)}, {"len", *len}});
    else
      log::debug(kLinkManagement, text, {{"link", hex(link_id)}});
  };
  if (p.empty() || p[0] != 0x92) {
    refuse("Response: invalid array header");
    return std::nullopt;
  }
  const BinElement id = read_bin_element(p, 1);
  if (!id.header_ok || !id.fits) {
    refuse("Response: invalid request_id");
    return std::nullopt;
  }
  // Any bin width is accepted as long as the length is 16: C4 10 puts the id at index 3, C5 00 10
  // at index 4. That is why the code below goes by id.start and not by a fixed offset.
  if (id.length != 16) {
    refuse("Response: request_id wrong length", id.length);
    return std::nullopt;
  }
  std::size_t cursor = id.start + 16;
  const std::size_t value_start = cursor;
  // Moves cursor past exactly one value without decoding it, so the difference between cursor and
  // value_start is the value's encoded size. The depth limit bounds how far nested containers are
  // followed.
  if (!skip_msgpack_value(p, cursor, kMsgpackSkipDepth)) {
    refuse("Response: invalid response data");
    return std::nullopt;
  }
  DecodedResponse out;
  std::copy_n(p.begin() + static_cast<std::ptrdiff_t>(id.start), 16, out.request_id.begin());
  // A nil response stays as its single byte 0xC0 here, whereas dispatch_request turns nil request
  // data into empty data.
  out.value = p.subspan(value_start, cursor - value_start);
  return out;
}

}  // namespace

// The destination takes bytes 0 to 15 and the path hash bytes 16 to 31. The order matters:
// serves_requests finds a destination's handlers by searching for its hash as the key's prefix.
RequestHandlerKey request_handler_key(const DestinationHash& destination, const Hash16& path_hash) {
  RequestHandlerKey key{};
  std::copy(destination.bytes.begin(), destination.bytes.end(), key.begin());
  std::copy(path_hash.begin(), path_hash.end(), key.begin() + 16);
  return key;
}

// Hashes the path's bytes exactly as given, with no normalisation, so "/a" and "/a/" are different
// paths. Registration and sending both go through here, which is what makes their hashes agree.
Hash16 request_path_hash(std::string_view path) {
  return first16(sha256(ByteView(reinterpret_cast<const std::uint8_t*>(path.data()), path.size())));
}

// Writes the array header, a float64 time in 9 bytes, the path hash in 18 and then the data, so a
// request without data is 1 + 9 + 18 + 1 = 29 bytes. The data is appended as it stands and must
// already be one encoded msgpack value; send_request checks that beforehand.
std::vector<std::uint8_t> pack_request(double requested_at, const Hash16& path_hash,
                                       std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> out;
  out.reserve(1 + 9 + 18 + std::max<std::size_t>(data.size(), 1));
  out.push_back(0x93);
  out.push_back(0xCB);
  // The double's bit pattern is sent most significant byte first, as msgpack requires. 1.0 becomes
  // 3F F0 followed by six zero bytes.
  const auto bits = std::bit_cast<std::uint64_t>(requested_at);
  for (int shift = 56; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(bits >> shift));
  push_bin8(out, path_hash);
  // The header promises three elements, so absent data still has to occupy one. Nil is written,
  // and dispatch_request maps it back to empty.
  if (data.empty())
    out.push_back(0xC0);
  else
    out.insert(out.end(), data.begin(), data.end());
  return out;
}

// Adds 1 + 2 + 16 = 19 bytes in front of the value, the same 19 that send_link_response_resource
// counts in its size limit. The value has to be one encoded msgpack value already, or
// decode_response on the other end will not read it as sent.
std::vector<std::uint8_t> pack_response(const Hash16& request_id,
                                        std::span<const std::uint8_t> value) {
  std::vector<std::uint8_t> out;
  out.reserve(19 + value.size());
  out.push_back(0x92);
  push_bin8(out, request_id);
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

// --- receiving ---

void on_request_packet(StdNodeCore& core, const LinkId& link_id,
                       std::span<const std::uint8_t> payload, const Hash32& packet_hash,
                       std::uint64_t now_s) {
  Link* link = active_link(core, link_id);
  if (!link) return;
  mark_inbound(*link, now_s);
  const auto plain = open_link_token(*link, payload);
  if (!plain) {
    log::debug(kLinkManagement, "Request packet decryption failed", {{"link", hex(link_id)}});
    return;
  }
  // The id is not carried in the request: both ends derive it from the packet's hash. send_request
  // truncates full_packet_hash of what it sent, so packet_hash must be that same hash or the
  // response will find no pending request.
  dispatch_request(core, link_id, truncated_hash(packet_hash), *plain);
}

// Common end of both request routes: single packets from on_request_packet and assembled resources
// from on_resource_part. It decodes, finds the handler, applies its policy and queues an event.
// Nothing is run or answered here; the host replies later with the request_id from the event.
void dispatch_request(StdNodeCore& core, const LinkId& link_id, const Hash16& request_id,
                      std::span<const std::uint8_t> p) {
  const auto refuse = [&](const char* text) {
    log::debug(kLinkManagement, text, {{"link", hex(link_id)}});
  };
  if (p.empty() || p[0] != 0x93) return refuse("Request: invalid array header");
  double requested_at = 0.0;
  std::size_t cursor = 0;
  // The time may be a float32 or a float64, and each branch needs the array header, the type byte
  // and all of the number: 1 + 1 + 4 = 6 or 1 + 1 + 8 = 10 bytes. Integer times are refused.
  if (p.size() >= 6 && p[1] == 0xCA) {
    requested_at = static_cast<double>(std::bit_cast<float>(read_be(p, 2, 4)));
    cursor = 6;
  } else if (p.size() >= 10 && p[1] == 0xCB) {
    // read_be returns 32 bits, so the double is put together from two halves. The upper half is
    // widened before the shift, as shifting a 32-bit value by 32 is undefined.
    const std::uint64_t bits =
        (static_cast<std::uint64_t>(read_be(p, 2, 4)) << 32) | read_be(p, 6, 4);
    requested_at = std::bit_cast<double>(bits);
    cursor = 10;
  } else {
    return refuse("Request: invalid timestamp");
  }
  const BinElement path = read_bin_element(p, cursor);
  if (!path.header_ok || !path.fits) return refuse("Request: invalid path_hash");
  // Checked before the copy below, which takes 16 bytes whatever length was declared.
  if (path.length != 16) {
    log::debug(kLinkManagement, "Request: path_hash wrong length",
               {{"link", hex(link_id)}, {"len", path.length}});
    return;
  }
  Hash16 path_hash{};
  std::copy_n(p.begin() + static_cast<std::ptrdiff_t>(path.start), 16, path_hash.begin());
  cursor = path.start + 16;
  const std::size_t data_start = cursor;
  if (!skip_msgpack_value(p, cursor, kMsgpackSkipDepth))
    return refuse("Request: invalid data value");
  const auto data = p.subspan(data_start, cursor - data_start);

  // Looked up by id because the caller may come from either route and passes no link. The
  // destination is taken from the link and not from the request, so a peer reaches just the
  // handlers of the destination it linked to.
  const auto link = core.links.find(link_id);
  if (link == core.links.end()) return;
  const DestinationHash destination = link->second.destination_hash;
  const auto handler = core.request_handlers.find(request_handler_key(destination, path_hash));
  if (handler == core.request_handlers.end()) {
    log::trace(kLinkManagement, "Request: no handler for (destination, path_hash), dropping",
               {{"link", hex(link_id)}, {"path_hash", to_hex(path_hash)}});
    return;
  }
  // The policy belongs to the handler, so it can be judged only after the lookup. It reads the
  // link's remote_identity as it is now; an identification that arrives later does not revive a
  // dropped request.
  if (!policy_admits(handler->second.policy, link->second)) {
    if (handler->second.policy.kind == RequestPolicy::Kind::AllowNone) {
      log::trace(kLinkManagement, "Request: AllowNone policy, dropping", {{"link", hex(link_id)}});
    } else {
      log::debug(kLinkManagement, "Request: identity not in allow list, dropping",
                 {{"link", hex(link_id)}});
    }
    return;
  }
  log::debug(kLinkManagement, "",
             {{"event", "REQUEST_RX"},
              {"link", hex(link_id)},
              {"path_hash", to_hex(path_hash)},
              {"request_id", to_hex(request_id)}});
  node_event::RequestReceived event;
  event.link_id = link_id;
  event.destination_hash = destination;
  event.request_id = request_id;
  // The wire carries only the path's hash, so the readable path comes from the handler's
  // registration.
  event.path = handler->second.path;
  event.path_hash = path_hash;
  // Nil and absent data look the same to the host: both arrive as empty. Any other value is passed
  // on still encoded.
  if (!(data.size() == 1 && data[0] == 0xC0)) event.data.assign(data.begin(), data.end());
  event.requested_at = requested_at;
  core.node_events.emplace_back(std::move(event));
}

void on_response_packet(StdNodeCore& core, const LinkId& link_id,
                        std::span<const std::uint8_t> payload, std::uint64_t now_s) {
  Link* link = active_link(core, link_id);
  if (!link) return;
  mark_inbound(*link, now_s);
  const auto plain = open_link_token(*link, payload);
  if (!plain) {
    log::debug(kLinkManagement, "Response packet decryption failed", {{"link", hex(link_id)}});
    return;
  }
  match_response(core, link_id, *plain);
}

// Pairs a response with the request that caused it and hands its value to the host. Payloads come
// from response packets and from on_resource_part, for a completed response resource that
// match_response_resource did not take.
void match_response(StdNodeCore& core, const LinkId& link_id, std::span<const std::uint8_t> p) {
  const auto decoded = decode_response(p, link_id, true);
  if (!decoded) return;
  const auto pending = core.pending_requests.find(decoded->request_id);
  // An id that is pending on a different link is treated like an unknown one, and its entry stays,
  // so the right link can still answer it.
  if (pending == core.pending_requests.end() || pending->second.link_id != link_id) {
    log::trace(kLinkManagement, "Response: no pending request found, ignoring",
               {{"link", hex(link_id)}, {"request_id", to_hex(decoded->request_id)}});
    return;
  }
  // Erasing the entry makes the outcome final: a duplicate response finds nothing, and
  // sweep_request_timeouts cannot report the same request again. decoded holds its own copy of the
  // id, so it stays usable afterwards.
  core.pending_requests.erase(pending);
  core.node_events.emplace_back(node_event::ResponseReceived{
      link_id, decoded->request_id,
      std::vector<std::uint8_t>(decoded->value.begin(), decoded->value.end()), std::nullopt});
}

// Decodes without a link: the empty LinkId would appear only in diagnostics, which are switched
// off here. The result owns its bytes.
std::optional<ResponsePayload> read_response_payload(std::span<const std::uint8_t> payload) {
  const auto decoded = decode_response(payload, LinkId{}, false);
  if (!decoded) return std::nullopt;
  return ResponsePayload{decoded->request_id,
                         std::vector<std::uint8_t>(decoded->value.begin(), decoded->value.end())};
}

// Without metadata the data is a packed response with the id inside; with metadata the data is the
// bare response and the id comes from the advertisement. On false nothing has been changed or
// consumed, so on_resource_part can go on to deliver the data as an ordinary completed resource.
bool match_response_resource(StdNodeCore& core, const LinkId& link_id,
                             std::span<const std::uint8_t> data,
                             const std::optional<std::vector<std::uint8_t>>& metadata,
                             const std::optional<std::vector<std::uint8_t>>& advertised_id) {
  Hash16 request_id{};
  std::vector<std::uint8_t> response;
  if (!metadata) {
    auto read = read_response_payload(data);
    if (!read) return false;
    request_id = read->request_id;
    response = std::move(read->response);
  } else {
    if (!advertised_id || advertised_id->size() != 16) return false;
    std::copy(advertised_id->begin(), advertised_id->end(), request_id.begin());
    response.assign(data.begin(), data.end());
  }
  const auto pending = core.pending_requests.find(request_id);
  if (pending == core.pending_requests.end()) return false;
  core.pending_requests.erase(pending);
  // The table is keyed by resource hash, so the request's entry, made by accept_advertisement, has
  // to be found by its value.
  std::erase_if(core.incoming_request_resources,
                [&](const auto& e) { return e.second == request_id; });
  core.node_events.emplace_back(
      node_event::ResponseReceived{link_id, request_id, std::move(response), metadata});
  return true;
}

void on_link_identify(StdNodeCore& core, const LinkId& link_id,
                      std::span<const std::uint8_t> payload, std::uint64_t now_s) {
  const auto it = core.links.find(link_id);
  if (it == core.links.end()) return;
  Link& link = it->second;
  // Only the side that accepted the link learns an identity this way, matching identify_on_link,
  // which refuses to send unless it is the initiator.
  if (link.initiator) {
    log::debug(kLinkManagement, "LinkIdentify rejected: we are initiator",
               {{"link", hex(link_id)}});
    return;
  }
  if (link.state != LinkState::Active) return;
  mark_inbound(link, now_s);
  const auto plain = open_link_token(link, payload);
  if (!plain) {
    log::debug(kLinkManagement, "LinkIdentify decryption failed", {{"link", hex(link_id)}});
    return;
  }
  const auto& proof = *plain;
  // 64 bytes of public keys followed by a 64-byte signature. The exact length makes the fixed
  // offsets below valid.
  if (proof.size() != 128) {
    log::debug(kLinkManagement, "LinkIdentify rejected: wrong plaintext length",
               {{"link", hex(link_id)}, {"len", proof.size()}});
    return;
  }
  const ByteView keys(proof.data(), 64);
  auto identity = Identity::from_public_key(keys);
  if (!identity) {
    log::debug(kLinkManagement, "LinkIdentify rejected: invalid public key",
               {{"link", hex(link_id)}, {"e", identity.error().display()}});
    return;
  }
  // The signed message is the 16-byte link id followed by the 64 key bytes, 80 in all. The link id
  // is filled in from this side, so a proof made for another link does not verify here.
  std::array<std::uint8_t, 80> message{};
  std::copy(link_id.bytes.begin(), link_id.bytes.end(), message.begin());
  std::copy(keys.begin(), keys.end(), message.begin() + 16);
  if (!identity->verify(message, ByteView(proof.data() + 64, 64))) {
    log::debug(kLinkManagement, "LinkIdentify rejected: invalid signature",
               {{"link", hex(link_id)}});
    return;
  }
  const Hash16 identity_hash = identity->hash();
  // Tested after the signature, so the hash belongs to a peer that holds the private key; merely
  // naming a blackholed identity's keys does not reach this point.
  if (core.transport.blackholed_identities.contains(identity_hash)) {
    log::debug(kLinkManagement, "Terminating incoming link from blackholed identity",
               {{"link", hex(link_id)}, {"identity", to_hex(identity_hash)}});
    // The packet is built while the link is still Active. If building fails just the notice to the
    // peer is skipped, and the link is closed and ended all the same.
    auto close = build_close_packet(link, core.random);
    link.state = LinkState::Closed;
    if (close) send_link_packet(core, link_id, close.value());
    end_link(core, link_id, LinkCloseReason::Blackholed);
    return;
  }
  log::debug(kLinkManagement, "Link peer identified",
             {{"link", hex(link_id)}, {"identity", to_hex(identity_hash)}});
  // From here on AllowList policies can admit this peer. A later valid proof on the same link
  // replaces the identity. identity_hash was taken earlier because the move empties identity.
  link.remote_identity = std::move(identity).value();
  core.node_events.emplace_back(node_event::LinkIdentified{link_id, identity_hash});
}

// Expires requests whose clock is running. The comparison is strict: one started at 1000 ms with a
// timeout of 500 survives the tick at 1500 and expires at 1501. The saturating sum keeps a huge
// timeout from wrapping into the past, and a request without a start time is skipped.
void sweep_request_timeouts(StdNodeCore& core, std::uint64_t tick_start_ms) {
  if (core.pending_requests.empty()) return;
  // Ids are gathered first because erasing inside the range loop would invalidate its iterator.
  std::vector<Hash16> due;
  for (const auto& [id, pending] : core.pending_requests) {
    if (pending.timeout_from_ms &&
        sat_add(*pending.timeout_from_ms, pending.timeout_ms) < tick_start_ms)
      due.push_back(id);
  }
  for (const Hash16& id : due) {
    const auto it = core.pending_requests.find(id);
    if (it == core.pending_requests.end()) continue;
    const LinkId link_id = it->second.link_id;
    core.pending_requests.erase(it);
    // Both tables map a resource hash to a request id, so entries are matched by value. Just this
    // bookkeeping goes; a transfer still in a link's slot is not cancelled here.
    const auto orphaned = [&](const auto& e) { return e.second == id; };
    std::erase_if(core.outgoing_request_resources, orphaned);
    std::erase_if(core.incoming_request_resources, orphaned);
    core.node_events.emplace_back(node_event::RequestTimedOut{link_id, id});
  }
}

// --- host operations ---

void register_request_handler(StdNodeCore& core, const DestinationHash& destination,
                              std::string path, RequestPolicy policy) {
  // Hashed before path is moved into the handler. Registering the same destination and path again
  // replaces the earlier policy.
  const Hash16 path_hash = request_path_hash(path);
  core.request_handlers.insert_or_assign(request_handler_key(destination, path_hash),
                                         RequestHandler{std::move(path), std::move(policy)});
}

// Picks one of two routes by size: a payload that fits the link's MDU goes as a single sealed
// packet, a larger one as a resource. The routes derive the request id differently and start its
// timeout at different moments. On success the returned id is the one the later response or
// timeout event carries.
Result<Hash16, std::variant<RequestError, ResourceError>> send_request(
    StdNodeCore& core, const LinkId& requested, std::string_view path,
    std::span<const std::uint8_t> data, std::uint64_t timeout_ms, double requested_at) {
  using Failure = std::variant<RequestError, ResourceError>;
  // The resolved id is what gets stored in the pending entry, because incoming responses are
  // compared with the id of the link they arrive on.
  const LinkId id = resolve_link_id(core, requested);
  const auto it = core.links.find(id);
  if (it == core.links.end()) return Err{Failure(RequestError(RequestError::Kind::LinkNotFound))};
  Link& link = it->second;
  if (link.state != LinkState::Active || !link.link_key) {
    return Err{Failure(RequestError(RequestError::Kind::LinkNotActive))};
  }
  if (!data.empty()) {
    std::size_t cursor = 0;
    // The data must be exactly one msgpack value: bytes left over after it are refused too, since
    // they would break the three-element array. Empty data skips the check and is sent as nil.
    if (!skip_msgpack_value(data, cursor, kMsgpackSkipDepth) || cursor != data.size()) {
      return Err{Failure(RequestError(RequestError::Kind::EncodingFailed))};
    }
  }
  const std::vector<std::uint8_t> payload =
      pack_request(requested_at, request_path_hash(path), data);
  const std::uint64_t now_ms = core.now_ms();
  if (payload.size() <= link_mdu(link.mtu)) {
    auto packet = link_encrypt(link, payload, PacketContext(ContextKind::Request), core.random);
    if (!packet) return Err{Failure(RequestError(RequestError::Kind::EncryptionFailed))};
    // The id exists only once the packet is sealed, as it is the hash of the finished packet. The
    // receiver computes the same from what arrives.
    const Hash16 request_id = truncated_hash(full_packet_hash(packet.value()));
    core.pending_requests[request_id] = PendingRequest{id, now_ms, timeout_ms};
    link.last_outbound_s = now_ms / 1000;
    send_link_packet(core, id, packet.value());
    return request_id;
  }
  // The limit itself is excluded: a payload of exactly kMaxRequestResourceBytes is refused.
  if (payload.size() >= kMaxRequestResourceBytes) {
    return Err{Failure(ResourceError(ResourceError::Kind::ResourceTooLarge))};
  }
  LinkResources& slots = core.link_resources[id];
  if (slots.outgoing) return Err{Failure(ResourceError(ResourceError::Kind::TransferInProgress))};
  // Here the id covers the plain payload and not a packet, because the request travels in many
  // packets. on_resource_part repeats this hash over the assembled data.
  const Hash16 request_id = truncated_hash(sha256(payload));
  ResourceSegment segment;
  segment.data_size = payload.size();
  auto built = build_resource_segment(link, payload, std::nullopt, true, segment,
                                      ByteView(request_id.data(), 16), false, now_ms, core.random);
  if (!built.ok()) return Err{Failure(built.error())};
  // Sealed before anything is stored, so a failure leaves the slot free and no pending request
  // behind.
  auto adv = link_encrypt(link, built.value().advertisement,
                          PacketContext(ContextKind::ResourceAdv), core.random);
  if (!adv) return Err{Failure(ResourceError(ResourceError::Kind::LinkNotActive))};
  const Hash32 resource_hash = built.value().resource_hash;
  slots.outgoing = std::move(built).value();
  // A request is a single segment and has no plan. With an old plan left in place,
  // on_resource_proof would take the proof for one segment of a split payload and advance that
  // plan.
  slots.outgoing_plan.reset();
  // The response's clock starts once the request resource is proved (the collection step).
  core.pending_requests[request_id] = PendingRequest{id, std::nullopt, timeout_ms};
  // Lets the resource's hash lead back to the request; sweep_request_timeouts removes the entry
  // when the request expires.
  core.outgoing_request_resources[resource_hash] = request_id;
  core.node_events.emplace_back(node_event::ResourceTransferStarted{id, resource_hash, true});
  link.last_outbound_s = now_ms / 1000;
  send_link_packet(core, id, adv.value());
  return request_id;
}

// Sends a response that fits in one packet; an empty result means it was handed on for sending.
// The 19 bytes of framing count against the MDU, so the value may be at most the MDU minus 19.
// Anything larger is refused and has to go through send_link_response_resource.
std::optional<RequestError> send_link_response_packet(StdNodeCore& core, const LinkId& requested,
                                                      const Hash16& request_id,
                                                      std::span<const std::uint8_t> value) {
  const LinkId id = resolve_link_id(core, requested);
  const auto it = core.links.find(id);
  if (it == core.links.end()) return RequestError(RequestError::Kind::LinkNotFound);
  Link& link = it->second;
  if (link.state != LinkState::Active) return RequestError(RequestError::Kind::LinkNotActive);
  const std::vector<std::uint8_t> payload = pack_response(request_id, value);
  if (payload.size() > link_mdu(link.mtu)) return RequestError(RequestError::Kind::PayloadTooLarge);
  auto packet = link_encrypt(link, payload, PacketContext(ContextKind::Response), core.random);
  if (!packet) return RequestError(RequestError::Kind::EncryptionFailed);
  log::debug(kLinkManagement, "",
             {{"event", "RESPONSE_TX"},
              {"link", hex(id)},
              {"request_id", to_hex(request_id)},
              {"len", payload.size()}});
  link.last_outbound_s = core.now_ms() / 1000;
  send_link_packet(core, id, packet.value());
  return std::nullopt;
}

std::optional<ResourceError> send_link_response_resource(StdNodeCore& core, const LinkId& requested,
                                                         const Hash16& request_id,
                                                         std::span<const std::uint8_t> value) {
  // 19 is the framing pack_response adds. The sum must stay below the limit, and it is tested
  // before the link is looked up or any copy is made.
  if (value.size() + 19 >= kMaxRequestResourceBytes) {
    return ResourceError(ResourceError::Kind::ResourceTooLarge);
  }
  const LinkId id = resolve_link_id(core, requested);
  const auto it = core.links.find(id);
  if (it == core.links.end()) return ResourceError(ResourceError::Kind::InvalidRequest);
  Link& link = it->second;
  LinkResources& slots = core.link_resources[id];
  if (slots.outgoing) return ResourceError(ResourceError::Kind::TransferInProgress);
  const std::vector<std::uint8_t> payload = pack_response(request_id, value);
  const std::uint64_t now_ms = core.now_ms();
  ResourceSegment segment;
  segment.data_size = payload.size();
  auto built = build_resource_segment(link, payload, std::nullopt, true, segment,
                                      ByteView(request_id.data(), 16), true, now_ms, core.random);
  if (!built.ok()) return built.error();
  const Hash32 resource_hash = built.value().resource_hash;
  slots.outgoing = std::move(built).value();
  slots.outgoing_plan.reset();
  // The slot is filled before sealing, so the failure path has to empty it again. Otherwise every
  // later send on this link would be refused with TransferInProgress.
  auto adv = link_encrypt(link, slots.outgoing->advertisement,
                          PacketContext(ContextKind::ResourceAdv), core.random);
  if (!adv) {
    log::debug(kLinkManagement,
               "Failed to build response resource ADV packet: " + adv.error().display());
    slots.outgoing.reset();
    slots.outgoing_plan.reset();
    return ResourceError(ResourceError::Kind::InvalidRequest);
  }
  core.node_events.emplace_back(node_event::ResourceTransferStarted{id, resource_hash, true});
  link.last_outbound_s = now_ms / 1000;
  send_link_packet(core, id, adv.value());
  return std::nullopt;
}

// Counterpart of on_link_identify: builds the same 80-byte message, signs it and sends the keys
// with the signature. Only the initiator of an Active link may do this, since the other side
// rejects it from anyone else.
std::optional<LinkError> identify_on_link(StdNodeCore& core, const LinkId& requested,
                                          const Identity& identity) {
  const LinkId id = resolve_link_id(core, requested);
  const auto it = core.links.find(id);
  if (it == core.links.end()) return LinkError(LinkError::Kind::NotFound);
  Link& link = it->second;
  if (!link.initiator || link.state != LinkState::Active) {
    return LinkError(LinkError::Kind::InvalidState);
  }
  // An identity known only by its public keys cannot sign.
  if (!identity.has_private_key()) return LinkError(LinkError::Kind::NoIdentity);
  const auto keys = identity.public_key();
  std::array<std::uint8_t, 80> message{};
  std::copy(id.bytes.begin(), id.bytes.end(), message.begin());
  std::copy(keys.begin(), keys.end(), message.begin() + 16);
  const auto signature = identity.sign(message);
  if (!signature) return LinkError(LinkError::Kind::NoIdentity);
  // 64 key bytes and the 64-byte signature make the 128 the receiver insists on. The link id is
  // signed but not sent, because the receiver supplies its own.
  std::vector<std::uint8_t> proof(keys.begin(), keys.end());
  proof.insert(proof.end(), signature->begin(), signature->end());
  auto packet = link_encrypt(link, proof, PacketContext(ContextKind::LinkIdentify), core.random);
  if (!packet) return packet.error();
  link.last_outbound_s = core.now_ms() / 1000;
  send_link_packet(core, id, packet.value());
  return std::nullopt;
}

}  // namespace bravindle
