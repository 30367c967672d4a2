// The debug form of the host events: what log lines and diagnostics show for an event. Each
// event names its fields in the order the host documentation gives them, which is not always
// the order the structs store them in.

#include <charconv>
#include <cmath>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "bravindle/core/debug_form.hpp"
#include "bravindle/core/node.hpp"
#include "fenra/base/text.hpp"

namespace bravindle {
namespace {

namespace ev = node_event;
using Fields = std::vector<std::pair<const char*, std::string>>;

// Joins the fields in the order given, as in "LinkStale { link_id: ... }" with ", " between
// several. Values are inserted untouched, so each caller must pass text already in debug form; a
// raw string would appear without quotes or escapes.
std::string record(const char* name, const Fields& fields) {
  std::string out = name;
  out += " { ";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ", ";
    out += fields[i].first;
    out += ": ";
    out += fields[i].second;
  }
  out += " }";
  return out;
}

// Writes bytes as decimal numbers: 1 and 255 become "[1, 255]", and an empty sequence becomes
// "[]". Being a template, it serves fixed-size hashes and payloads of varying length alike.
template <class Bytes>
std::string bytes(const Bytes& data) {
  std::string out = "[";
  bool first = true;
  for (const std::uint8_t b : data) {
    if (!first) out += ", ";
    first = false;
    out += std::to_string(b);
  }
  out += ']';
  return out;
}

// `form` is called only when there is a value, so it never has to deal with an empty optional. An
// interface number 3 passed through iface becomes "Some(3)".
template <class T, class F>
std::string optional(const std::optional<T>& value, F&& form) {
  return value ? "Some(" + form(*value) + ")" : std::string("None");
}

// Taking 64 bits lets every narrower unsigned field widen without loss, and a one-byte count such
// as hops prints as a number, not as a character.
std::string num(std::uint64_t v) { return std::to_string(v); }
std::string flag(bool v) { return v ? "true" : "false"; }
// For fields holding free text. Quoting and escaping keep a quote or control character inside the
// value from being read as part of the surrounding record.
std::string text(std::string_view v) {
  return fenra::base::quoted_debug(v, fenra::base::DebugEscapes::kUnicodeControls);
}

// Shortest digits that read back to the same value; integral values keep a ".0", very large
// and very small magnitudes use an exponent ("1e-7", "1.5e16").
template <class Float>
std::string real(Float v) {
  // NaN and the infinities are settled before the range test and the digit handling below, which
  // assume a finite number. The sign of a NaN is not shown.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[64];
  const Float magnitude = std::fabs(v);
  // Magnitudes from 1e-4 up to but not including 1e16 use the fixed form. Zero is excepted by
  // name, as it is below 1e-4 and would otherwise get an exponent; it prints as "0.0".
  if (magnitude != 0 && (magnitude < Float(1e-4) || magnitude >= Float(1e16))) {
    // to_chars writes an exponent with a sign and at least two digits, such as "1e-07" or
    // "1.5e+16". The steps below reduce it to the short form.
    const auto end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
    std::string s(buf, end);
    const std::size_t e = s.find('e');
    std::string exponent = s.substr(e + 1);
    const bool negative = exponent[0] == '-';
    // For "1e-07" the exponent text is "-07": the sign is noted, then stripped to leave "07", and
    // dropping the leading zeros leaves "7", which is joined up as "1e-7". For "1.5e+16" the plus
    // is dropped and the result is "1.5e16".
    exponent.erase(0, exponent.find_first_not_of("+-"));
    // If the digits were all zeros, find_first_not_of would return npos; the min limits the erase
    // so that at least one digit remains.
    exponent.erase(0, std::min(exponent.find_first_not_of('0'), exponent.size() - 1));
    return s.substr(0, e) + "e" + (negative ? "-" : "") + exponent;
  }
  // The fixed form cannot outgrow the buffer, because this branch sees only zero and magnitudes
  // from 1e-4 to below 1e16. A double then needs at most a sign, "0.", three zeros and 17 digits,
  // or 23 characters.
  const auto end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed).ptr;
  std::string s(buf, end);
  // A whole number such as 3 comes out of to_chars as "3"; the suffix keeps it recognisable as a
  // floating-point field.
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

// Shows the bare interface number, not the name that interface_label gives in log lines, since an
// event alone carries no table of names.
std::string iface(InterfaceId id) { return num(id); }
// Destination hashes and link ids are types of their own and use their own debug_string form,
// while packet, resource and request hashes go through bytes() and appear as number lists.
std::string hash(const DestinationHash& d) { return debug_string(d); }
std::string link(const LinkId& id) { return debug_string(id); }

// Visitor that turns each event into its one-line text. std::visit needs a call that fits every
// alternative of NodeEvent, so a new event has to get an operator() here before debug_string
// compiles. The labels are literals, so renaming a struct member does not alter the output.
struct Plain {
  std::string operator()(const ev::AnnounceReceived& e) const {
    return record("AnnounceReceived", {{"announce", debug_string(e.announce)},
                                       {"interface_index", iface(e.interface_index)}});
  }
  std::string operator()(const ev::PathFound& e) const {
    return record("PathFound", {{"destination_hash", hash(e.destination_hash)},
                                {"hops", num(e.hops)},
                                {"interface_index", iface(e.interface_index)}});
  }
  std::string operator()(const ev::PathRequestReceived& e) const {
    return record("PathRequestReceived", {{"destination_hash", hash(e.destination_hash)}});
  }
  std::string operator()(const ev::PathLost& e) const {
    return record("PathLost", {{"destination_hash", hash(e.destination_hash)}});
  }
  // The payload is written out in full, at up to five characters a byte including the separator,
  // so a 400-byte packet can give about 2000 characters. The same holds for the other events that
  // carry data.
  std::string operator()(const ev::PacketReceived& e) const {
    return record("PacketReceived", {{"destination", hash(e.destination)},
                                     {"data", bytes(e.data)},
                                     {"interface_index", iface(e.interface_index)}});
  }
  std::string operator()(const ev::PacketDeliveryConfirmed& e) const {
    return record("PacketDeliveryConfirmed", {{"packet_hash", bytes(e.packet_hash)}});
  }
  std::string operator()(const ev::DeliveryFailed& e) const {
    return record("DeliveryFailed",
                  {{"packet_hash", bytes(e.packet_hash)}, {"error", debug_name(e.error)}});
  }
  std::string operator()(const ev::LinkEstablished& e) const {
    return record("LinkEstablished", {{"link_id", link(e.link_id)},
                                      {"is_initiator", flag(e.is_initiator)},
                                      {"destination_hash", hash(e.destination_hash)}});
  }
  std::string operator()(const ev::MessageReceived& e) const {
    return record("MessageReceived", {{"link_id", link(e.link_id)},
                                      {"msgtype", num(e.msgtype)},
                                      {"sequence", num(e.sequence)},
                                      {"data", bytes(e.data)}});
  }
  std::string operator()(const ev::LinkDataReceived& e) const {
    return record("LinkDataReceived", {{"link_id", link(e.link_id)}, {"data", bytes(e.data)}});
  }
  std::string operator()(const ev::LinkStale& e) const {
    return record("LinkStale", {{"link_id", link(e.link_id)}});
  }
  std::string operator()(const ev::LinkRecovered& e) const {
    return record("LinkRecovered", {{"link_id", link(e.link_id)}});
  }
  std::string operator()(const ev::ChannelRetransmit& e) const {
    return record(
        "ChannelRetransmit",
        {{"link_id", link(e.link_id)}, {"sequence", num(e.sequence)}, {"tries", num(e.tries)}});
  }
  std::string operator()(const ev::LinkIdentified& e) const {
    return record("LinkIdentified",
                  {{"link_id", link(e.link_id)}, {"identity_hash", bytes(e.identity_hash)}});
  }
  std::string operator()(const ev::LinkClosed& e) const {
    return record("LinkClosed", {{"link_id", link(e.link_id)},
                                 {"reason", debug_name(e.reason)},
                                 {"is_initiator", flag(e.is_initiator)},
                                 {"destination_hash", hash(e.destination_hash)}});
  }
  std::string operator()(const ev::LinkRefused& e) const {
    return record("LinkRefused", {{"destination_hash", hash(e.destination_hash)},
                                  {"links", num(e.links)},
                                  {"max", num(e.max)}});
  }
  std::string operator()(const ev::AnnounceLearnedNotRelayed& e) const {
    return record("AnnounceLearnedNotRelayed", {{"destination_hash", hash(e.destination_hash)},
                                                {"closed", debug_name(e.closed)},
                                                {"discovery", debug_name(e.discovery)}});
  }
  // An outcome without an outgoing interface shows "interface_out: None"; one through interface 2
  // shows "interface_out: Some(2)".
  std::string operator()(const ev::RelayDecided& e) const {
    return record("RelayDecided", {{"destination_hash", hash(e.destination_hash)},
                                   {"packet_hash_prefix", bytes(e.packet_hash_prefix)},
                                   {"outcome", debug_name(e.outcome)},
                                   {"hops", num(e.hops)},
                                   {"interface_out", optional(e.interface_out, iface)}});
  }
  std::string operator()(const ev::AnnounceTransmitted& e) const {
    return record("AnnounceTransmitted", {{"destination_hash", hash(e.destination_hash)},
                                          {"occasion", debug_name(e.occasion)},
                                          {"hops", num(e.hops)},
                                          {"interface_out", optional(e.interface_out, iface)}});
  }
  // The lambda around bytes() is needed because a function template cannot be passed as a callable
  // without fixing its type; iface is an ordinary function and can be passed directly.
  std::string operator()(const ev::PacketProofRequested& e) const {
    return record("PacketProofRequested",
                  {{"packet_hash", bytes(e.packet_hash)},
                   {"destination_hash", hash(e.destination_hash)},
                   {"interface_index", iface(e.interface_index)},
                   {"peer", optional(e.peer, [](const Hash16& p) { return bytes(p); })}});
  }
  std::string operator()(const ev::LinkProofRequested& e) const {
    return record("LinkProofRequested",
                  {{"link_id", link(e.link_id)}, {"packet_hash", bytes(e.packet_hash)}});
  }
  std::string operator()(const ev::LinkDeliveryConfirmed& e) const {
    return record("LinkDeliveryConfirmed",
                  {{"link_id", link(e.link_id)}, {"packet_hash", bytes(e.packet_hash)}});
  }
  std::string operator()(const ev::LinkDeliveryFailed& e) const {
    return record("LinkDeliveryFailed",
                  {{"link_id", link(e.link_id)}, {"packet_hash", bytes(e.packet_hash)}});
  }
  std::string operator()(const ev::ResourceAdvertised& e) const {
    return record("ResourceAdvertised", {{"link_id", link(e.link_id)},
                                         {"resource_hash", bytes(e.resource_hash)},
                                         {"transfer_size", num(e.transfer_size)},
                                         {"data_size", num(e.data_size)}});
  }
  std::string operator()(const ev::ResourceTransferStarted& e) const {
    return record("ResourceTransferStarted", {{"link_id", link(e.link_id)},
                                              {"resource_hash", bytes(e.resource_hash)},
                                              {"is_sender", flag(e.is_sender)}});
  }
  // progress goes through real(), so a finished transfer with the value 1 shows "1.0" and a
  // half-done one "0.5".
  std::string operator()(const ev::ResourceProgress& e) const {
    return record("ResourceProgress", {{"link_id", link(e.link_id)},
                                       {"resource_hash", bytes(e.resource_hash)},
                                       {"progress", real(e.progress)},
                                       {"transfer_size", num(e.transfer_size)},
                                       {"data_size", num(e.data_size)},
                                       {"is_sender", flag(e.is_sender)}});
  }
  std::string operator()(const ev::ResourceCompleted& e) const {
    // The core hands metadata on only when the resource carried some: none is absent.
    return record("ResourceCompleted",
                  {{"link_id", link(e.link_id)},
                   {"resource_hash", bytes(e.resource_hash)},
                   {"data", bytes(e.data)},
                   {"metadata", e.metadata.empty() ? "None" : "Some(" + bytes(e.metadata) + ")"},
                   {"is_sender", flag(e.is_sender)},
                   {"segment_index", num(e.segment_index)},
                   {"total_segments", num(e.total_segments)}});
  }
  // The error builds its own debug text here, where the other events look up a fixed name through
  // debug_name.
  std::string operator()(const ev::ResourceFailed& e) const {
    return record("ResourceFailed", {{"link_id", link(e.link_id)},
                                     {"resource_hash", bytes(e.resource_hash)},
                                     {"error", e.error.debug()},
                                     {"is_sender", flag(e.is_sender)}});
  }
  // The path is quoted text, while the request id, path hash and data are number lists.
  // requested_at is a floating-point value, so a whole second such as 1700000000 prints as
  // "1700000000.0".
  std::string operator()(const ev::RequestReceived& e) const {
    return record("RequestReceived", {{"link_id", link(e.link_id)},
                                      {"destination_hash", hash(e.destination_hash)},
                                      {"request_id", bytes(e.request_id)},
                                      {"path", text(e.path)},
                                      {"path_hash", bytes(e.path_hash)},
                                      {"data", bytes(e.data)},
                                      {"requested_at", real(e.requested_at)}});
  }
  // Metadata is a true optional here, unlike in ResourceCompleted: an empty sequence that is
  // present prints "Some([])" and an absent one "None".
  std::string operator()(const ev::ResponseReceived& e) const {
    return record("ResponseReceived",
                  {{"link_id", link(e.link_id)},
                   {"request_id", bytes(e.request_id)},
                   {"response_data", bytes(e.response_data)},
                   {"metadata", optional(e.metadata, [](const auto& m) { return bytes(m); })}});
  }
  std::string operator()(const ev::RequestTimedOut& e) const {
    return record("RequestTimedOut",
                  {{"link_id", link(e.link_id)}, {"request_id", bytes(e.request_id)}});
  }
  // Written without record(), because this form has one unnamed value: interface 3 gives
  // "InterfaceDown(3)".
  std::string operator()(const ev::InterfaceDown& e) const {
    return "InterfaceDown(" + iface(e.interface_index) + ")";
  }
  // The label is interface_id although the member is interface_index; FramesDropped below uses
  // iface_id for the same member. The labels differ between events, so they should not be unified
  // by copying one from another.
  std::string operator()(const ev::PeerCongested& e) const {
    return record("PeerCongested", {{"interface_id", iface(e.interface_index)},
                                    {"congested", flag(e.congested)},
                                    {"shed_packets", num(e.shed_packets)}});
  }
  std::string operator()(const ev::FramesDropped& e) const {
    return record("FramesDropped", {{"iface_id", iface(e.interface_index)},
                                    {"count", num(e.count)},
                                    {"reason", debug_name(e.reason)}});
  }
  // The label dropped_count stands for the member `dropped`.
  std::string operator()(const ev::ControlPlaneOverflow& e) const {
    return record("ControlPlaneOverflow", {{"dropped_count", num(e.dropped)}});
  }
  std::string operator()(const ev::CoreProcessorPanicked& e) const {
    return record("CoreProcessorPanicked", {{"hook", text(e.hook)}});
  }
};

}  // namespace

// The enumerator's numeric value is the index into the table, with no range check. The names must
// therefore stand in the order of the enumerators, counted from 0, and a new enumerator needs its
// name at the same position, or the lookup shifts or reads past the end. The other debug_name
// tables here depend on the same rule. The returned pointers are to string literals and stay valid
// for the whole run.
const char* debug_name(DeliveryError error) noexcept {
  constexpr const char* kNames[] = {"Timeout",         "LinkFailed",      "InvalidProof",
                                    "LinkNotFound",    "LinkNotActive",   "PayloadTooLarge",
                                    "RequestNotFound", "EncryptionFailed"};
  return kNames[static_cast<std::size_t>(error)];
}

// Seven names, for the values 0 to 6: value 3 gives "PeerClosed".
const char* debug_name(LinkCloseReason reason) noexcept {
  constexpr const char* kNames[] = {"Normal", "Timeout",          "InvalidProof", "PeerClosed",
                                    "Stale",  "ChannelExhausted", "Blackholed"};
  return kNames[static_cast<std::size_t>(reason)];
}

const char* debug_name(RelayOutcome outcome) noexcept {
  constexpr const char* kNames[] = {"Forwarded", "NoPath", "Duplicate", "MaxHops"};
  return kNames[static_cast<std::size_t>(outcome)];
}

const char* debug_name(AnnounceOccasion occasion) noexcept {
  constexpr const char* kNames[] = {"Transit", "Local", "Uncapped", "PathResponse"};
  return kNames[static_cast<std::size_t>(occasion)];
}

// Defined in the node_event namespace, unlike the tables above. The unqualified call in the
// FramesDropped form finds it through the namespace of its argument type.
const char* node_event::debug_name(FrameDropReason reason) noexcept {
  constexpr const char* kNames[] = {"DispatchDisconnected", "RetryQueuePurged"};
  return kNames[static_cast<std::size_t>(reason)];
}

// The visitor always builds the one-line text first; debug_form then receives it with `alternate`,
// so the events themselves need no second set of formatters.
std::string debug_string(const NodeEvent& event, bool alternate) {
  return debug_form(std::visit(Plain{}, event), alternate);
}

}  // namespace bravindle
