/*
 * Turns the core's error values into text in two styles: display() gives a readable message, and
 * debug() gives the variant's name plus its fields. Each error class has a table of name and text
 * pairs, and its kind, cast to an integer, picks the row, so the rows must stay in the order of
 * the enum. Kinds that carry data are built by static factories, which set the fields that
 * display() and debug() later read for that same kind. An error that wraps another one asks the
 * inner error for its text and places it inside its own. Every debug() sends its finished string
 * through debug_form together with the alternate flag.
 */
#include "bravindle/core/error.hpp"

#include <cstddef>
#include <string_view>

#include "bravindle/core/debug_form.hpp"

namespace bravindle {
namespace {

// One table row: name goes into debug() output, text into display(). The text may hold "{}"
// placeholders, and such a row needs a matching fill() call in the class's display(), or the
// braces reach the reader as they are.
struct KindText {
  const char* name;
  const char* text;
};

// Looks up the row for a kind by using the enumerator's value as the index. There is no range
// check, so a kind added to an enum needs its row at the same position in the table.
template <std::size_t N, class K>
const KindText& entry(const KindText (&table)[N], K kind) {
  return table[static_cast<std::size_t>(kind)];
}

// Takes 64 bits so that the 32-bit link MTU and the 64-bit fields all go through one conversion.
std::string num(std::uint64_t v) { return std::to_string(v); }

// Fills each "{}" of the template in turn.
std::string fill(std::string_view tmpl, std::initializer_list<std::string> values) {
  std::string out;
  auto it = values.begin();
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    // A "{}" is replaced only while values remain; later pairs are copied as literal text, and
    // surplus values are dropped. A lone "{" also stays as it is, and the length test keeps the
    // look-ahead inside the template.
    if (tmpl[i] == '{' && i + 1 < tmpl.size() && tmpl[i + 1] == '}' && it != values.end()) {
      // The inserted value goes straight to the output and is not scanned again, so a "{}" inside
      // an inner error's message cannot use up a later value.
      out += *it++;
      // Skips the closing brace; the loop's own increment has only passed the opening one.
      ++i;
    } else {
      out += tmpl[i];
    }
  }
  return out;
}

constexpr KindText kPacket[] = {
    {"TooShort", "packet too short"},
    {"TooLong", "packet too long"},
    {"InvalidFlags", "invalid flags byte"},
    {"PayloadTooLarge", "payload too large"},
};

constexpr KindText kDestination[] = {
    {"PlainCannotHaveIdentity", "PLAIN destination type cannot hold an identity"},
    {"OutboundRequiresIdentity", "Outbound SINGLE/GROUP destinations require an identity"},
    {"NoIdentity", "Operation requires an identity"},
    {"DozizozRequired", "Dozizozs are required but no dozizoz was used"},
    {"DecryptionFailed", "Decryption failed"},
    {"EncryptionFailed", "Encryption failed"},
    {"CannotEnableDozizozsOnOut", "Cannot enable dozizozs on OUT destination"},
    {"InvalidDozizozData", "Invalid serialized dozizoz data"},
    {"InvalidSignature", "Ed25519 signature verification failed"},
    {"NotGroupType", "Operation is only valid on a GROUP destination"},
    {"NoGroupKey", "GROUP destination holds no symmetric key"},
    {"InvalidGroupKeyLength", "GROUP key must be 64 bytes"},
    {"DotInAppName", "Dots can't be used in app names"},
    {"DotInAspect", "Dots can't be used in aspects"},
};

// PacketTooLarge has five placeholders, filled by position: packed size, MTU, app_data, budget and
// excess. Rewording the text must keep that order or change the list in AnnounceError::display()
// with it.
constexpr KindText kAnnounce[] = {
    {"PayloadTooShort", "Announce payload too short"},
    {"NotAnnounce", "Not an announce packet"},
    {"InvalidPublicKey", "Invalid public key in announce"},
    {"InvalidSignature", "Signature verification failed"},
    {"HashMismatch", "Destination hash mismatch"},
    {"SigningFailed", "Failed to sign announce"},
    {"NoIdentity", "Destination has no identity"},
    {"WrongDirection", "OUT destinations cannot announce"},
    {"OnlySingleCanAnnounce", "Only SINGLE destinations can announce"},
    {"PacketTooLarge",
     "Announce is {} B against a {} B MTU: app_data is {} B of a {} B budget ({} B over)"},
    {"Pack", "Failed to pack announce packet: {}"},
    {"DestinationNotFound", "Destination not registered on this node"},
    {"ExplicitHashCannotAnnounce", "Explicit-hash destinations cannot be announced"},
};

constexpr KindText kCoreCrypto[] = {
    {"InvalidKeyLength", "Invalid key length"},   {"InvalidKeyMaterial", "Invalid key material"},
    {"InvalidSignature", "Invalid signature"},    {"DecryptionFailed", "Decryption failed"},
    {"NoPrivateKey", "No private key available"}, {"EncryptionFailed", "Encryption failed"},
};

// Three rows take values: MtuBelowFloor takes two, PacingDelay and TableFull one each.
// LinkError::display() has a case for each of them and returns the other texts unchanged.
constexpr KindText kLink[] = {
    {"InvalidState", "invalid state for operation"},
    {"InvalidProof", "invalid proof received"},
    {"KeyExchangeFailed", "key exchange failed"},
    {"NoDestination", "no destination"},
    {"InvalidRequest", "invalid link request data"},
    {"NoIdentity", "no identity to sign with"},
    {"InvalidRtt", "invalid RTT packet"},
    {"NotFound", "link not found"},
    {"UnsupportedMode", "unsupported link encryption mode"},
    {"MtuBelowFloor", "link MTU {} is below the floor of {}"},
    {"Busy", "busy"},
    {"PacingDelay", "pacing delay until {}ms"},
    {"DestinationNotRegistered", "destination not registered on this node"},
    {"TableFull", "link table at its configured cap of {}"},
};

constexpr KindText kSend[] = {
    {"NoPath", "no path to destination"},
    {"TooLarge", "data too large for single packet"},
    {"NoLink", "no link available"},
    {"LinkFailed", "link failed"},
    {"Busy", "busy"},
    {"PacingDelay", "pacing delay until {}ms"},
    {"EncryptionFailed", "encryption failed"},
};

constexpr KindText kRequest[] = {
    {"LinkNotFound", "link not found"},
    {"LinkNotActive", "link not active"},
    {"PayloadTooLarge", "payload exceeds link MDU"},
    {"RequestNotFound", "request not found"},
    {"EncryptionFailed", "packet encryption failed"},
    {"EncodingFailed", "msgpack encoding failed"},
};

constexpr KindText kResourceSource[] = {
    {"Unavailable", "resource source unavailable"},
    {"LengthChanged", "resource source length changed"},
};

// Only SourceFailed, the last row, has a placeholder; it receives the message of the wrapped
// ResourceSourceError.
constexpr KindText kResource[] = {
    {"InvalidAdvertisement", "invalid resource advertisement"},
    {"InvalidHashmap", "invalid resource hashmap"},
    {"HashMismatch", "resource hash mismatch"},
    {"Timeout", "resource transfer timed out"},
    {"Cancelled", "resource transfer cancelled"},
    {"RejectedByRemote", "remote rejected the resource transfer"},
    {"MaxRetriesExceeded", "resource max retries exceeded"},
    {"LinkNotActive", "link not active for resource transfer"},
    {"LinkClosed", "link closed during resource transfer"},
    {"CompressionUnsupported", "compression not supported"},
    {"CompressionFailed", "compression failed"},
    {"DecompressionFailed", "decompression failed"},
    {"CryptoError", "resource encryption/decryption failed"},
    {"TransferInProgress", "resource transfer already in progress"},
    {"NoPendingResource", "no pending resource advertisement"},
    {"InvalidProof", "invalid resource proof"},
    {"InvalidRequest", "invalid resource request"},
    {"ResourceTooLarge", "resource exceeds size limit"},
    {"LinkStateChanged", "link state changed during off-lock resource build"},
    {"SourceFailed", "resource source failed: {}"},
};

// Every row but NoPath takes one value: a time for PacingDelay, and the inner error's own message
// for the other two.
constexpr KindText kTransport[] = {
    {"NoPath", "no path to destination"},
    {"PacingDelay", "pacing delay, ready at {} ms"},
    {"PacketError", "packet error: {}"},
    {"AnnounceError", "announce error: {}"},
};

// Builds the debug form of a variant that holds another error, for example "Pack" and "TooShort"
// give "Pack(TooShort)".
std::string wrapped(const char* name, const std::string& inner) {
  return std::string(name) + "(" + inner + ")";
}

// Builds the debug form of a variant with a single number, for example "PacingDelay { ready_at_ms:
// 250 }".
std::string one_field(const char* name, const char* field, std::uint64_t value) {
  return std::string(name) + " { " + field + ": " + num(value) + " }";
}

}  // namespace

std::string PacketError::display() const { return entry(kPacket, kind).text; }
std::string PacketError::debug(bool alternate) const {
  return debug_form(entry(kPacket, kind).name, alternate);
}

std::string DestinationError::display() const { return entry(kDestination, kind).text; }
std::string DestinationError::debug(bool alternate) const {
  return debug_form(entry(kDestination, kind).name, alternate);
}

// Stores the four sizes in the same order as the first four placeholders of the message. The
// excess is not stored, because display() works it out from app_data and budget.
AnnounceError AnnounceError::packet_too_large(std::uint64_t packed, std::uint64_t mtu,
                                              std::uint64_t app_data, std::uint64_t budget) {
  AnnounceError e(Kind::PacketTooLarge);
  e.packed = packed;
  e.mtu = mtu;
  e.app_data = app_data;
  e.budget = budget;
  return e;
}

// Keeps the packet error as the cause; display() and debug() read it only when the kind is Pack.
AnnounceError AnnounceError::pack(PacketError error) {
  AnnounceError e(Kind::Pack);
  e.packet = error;
  return e;
}

std::string AnnounceError::display() const {
  const auto& k = entry(kAnnounce, kind);
  switch (kind) {
    case Kind::PacketTooLarge:
      // The excess is clamped to 0 because the subtraction is unsigned and would wrap if app_data
      // were within budget. With packed 520, mtu 500, app_data 120 and budget 100, the message
      // ends "app_data is 120 B of a 100 B budget (20 B over)".
      return fill(k.text, {num(packed), num(mtu), num(app_data), num(budget),
                           num(app_data > budget ? app_data - budget : 0)});
    case Kind::Pack:
      return fill(k.text, {packet.display()});
    default:
      return k.text;
  }
}

std::string AnnounceError::debug(bool alternate) const {
  // Builds the whole text first, so that debug_form runs once over the complete string, nested
  // error included.
  const auto plain = [&]() -> std::string {
    const auto& k = entry(kAnnounce, kind);
    switch (kind) {
      case Kind::PacketTooLarge:
        return std::string(k.name) + " { packed: " + num(packed) + ", mtu: " + num(mtu) +
               ", app_data: " + num(app_data) + ", budget: " + num(budget) + " }";
      case Kind::Pack:
        // The alternate flag is not handed to the inner error; the outer debug_form call applies
        // it to the combined text.
        return wrapped(k.name, packet.debug());
      default:
        return k.name;
    }
  };
  return debug_form(plain(), alternate);
}

std::string CoreCryptoError::display() const { return entry(kCoreCrypto, kind).text; }
std::string CoreCryptoError::debug(bool alternate) const {
  return debug_form(entry(kCoreCrypto, kind).name, alternate);
}

// Only the offending MTU is stored. The floor in the message comes from kLinkMtuFloor when the
// text is built.
LinkError LinkError::mtu_below_floor(std::uint32_t mtu) {
  LinkError e(Kind::MtuBelowFloor);
  e.mtu = mtu;
  return e;
}

// The value is a point in time, not a length of wait, which is why the message says "until".
LinkError LinkError::pacing_delay(std::uint64_t ready_at_ms) {
  LinkError e(Kind::PacingDelay);
  e.ready_at_ms = ready_at_ms;
  return e;
}

// Here max is the configured cap that was reached, and it is the one number the message shows.
LinkError LinkError::table_full(std::uint64_t max) {
  LinkError e(Kind::TableFull);
  e.max = max;
  return e;
}

std::string LinkError::display() const {
  const auto& k = entry(kLink, kind);
  switch (kind) {
    case Kind::MtuBelowFloor:
      // The message names both the MTU and the floor, while debug() shows the mtu field alone.
      return fill(k.text, {num(mtu), num(kLinkMtuFloor)});
    case Kind::PacingDelay:
      return fill(k.text, {num(ready_at_ms)});
    case Kind::TableFull:
      return fill(k.text, {num(max)});
    default:
      return k.text;
  }
}

std::string LinkError::debug(bool alternate) const {
  // Fields are shown under their member names, so a cap of 64 gives "TableFull { max: 64 }".
  const auto plain = [&]() -> std::string {
    const auto& k = entry(kLink, kind);
    switch (kind) {
      case Kind::MtuBelowFloor:
        return one_field(k.name, "mtu", mtu);
      case Kind::PacingDelay:
        return one_field(k.name, "ready_at_ms", ready_at_ms);
      case Kind::TableFull:
        return one_field(k.name, "max", max);
      default:
        return k.name;
    }
  };
  return debug_form(plain(), alternate);
}

SendError SendError::pacing_delay(std::uint64_t ready_at_ms) {
  SendError e(Kind::PacingDelay);
  e.ready_at_ms = ready_at_ms;
  return e;
}

std::string SendError::display() const {
  const auto& k = entry(kSend, kind);
  // PacingDelay is the one kind in kSend with a placeholder. The plain text in the other branch
  // converts to std::string, the type both branches share.
  return kind == Kind::PacingDelay ? fill(k.text, {num(ready_at_ms)}) : k.text;
}

std::string SendError::debug(bool alternate) const {
  const auto plain = [&]() -> std::string {
    const auto& k = entry(kSend, kind);
    return kind == Kind::PacingDelay ? one_field(k.name, "ready_at_ms", ready_at_ms) : k.name;
  };
  return debug_form(plain(), alternate);
}

std::string RequestError::display() const { return entry(kRequest, kind).text; }
std::string RequestError::debug(bool alternate) const {
  return debug_form(entry(kRequest, kind).name, alternate);
}

std::string ResourceSourceError::display() const { return entry(kResourceSource, kind).text; }
std::string ResourceSourceError::debug(bool alternate) const {
  return debug_form(entry(kResourceSource, kind).name, alternate);
}

// Records which source error ended the transfer, so that both text forms can show the cause after
// the outer name.
ResourceError ResourceError::source_failed(ResourceSourceError error) {
  ResourceError e(Kind::SourceFailed);
  e.source = error;
  return e;
}

std::string ResourceError::display() const {
  const auto& k = entry(kResource, kind);
  // An Unavailable source gives "resource source failed: resource source unavailable".
  return kind == Kind::SourceFailed ? fill(k.text, {source.display()}) : k.text;
}

std::string ResourceError::debug(bool alternate) const {
  const auto plain = [&]() -> std::string {
    const auto& k = entry(kResource, kind);
    // The same error in debug form is "SourceFailed(Unavailable)".
    return kind == Kind::SourceFailed ? wrapped(k.name, source.debug()) : k.name;
  };
  return debug_form(plain(), alternate);
}

// Like the other pacing errors, this carries the time at which sending may resume, in
// milliseconds.
TransportSendError TransportSendError::pacing_delay(std::uint64_t ready_at_ms) {
  TransportSendError e(Kind::PacingDelay);
  e.ready_at_ms = ready_at_ms;
  return e;
}

TransportSendError TransportSendError::packet_error(bravindle::PacketError error) {
  TransportSendError e(Kind::PacketError);
  e.packet = error;
  return e;
}

// The wrapped announce error may itself wrap a packet error, so the text can nest two levels deep.
TransportSendError TransportSendError::announce_error(bravindle::AnnounceError error) {
  TransportSendError e(Kind::AnnounceError);
  e.announce = error;
  return e;
}

std::string TransportSendError::display() const {
  const auto& k = entry(kTransport, kind);
  switch (kind) {
    case Kind::PacingDelay:
      return fill(k.text, {num(ready_at_ms)});
    case Kind::PacketError:
      return fill(k.text, {packet.display()});
    case Kind::AnnounceError:
      // For an announce that failed to pack because the packet was too short, this gives "announce
      // error: Failed to pack announce packet: packet too short".
      return fill(k.text, {announce.display()});
    default:
      return k.text;
  }
}

std::string TransportSendError::debug(bool alternate) const {
  const auto plain = [&]() -> std::string {
    const auto& k = entry(kTransport, kind);
    switch (kind) {
      case Kind::PacingDelay:
        return one_field(k.name, "ready_at_ms", ready_at_ms);
      case Kind::PacketError:
        return wrapped(k.name, packet.debug());
      case Kind::AnnounceError:
        // The same nested case reads "AnnounceError(Pack(TooShort))" here.
        return wrapped(k.name, announce.debug());
      default:
        return k.name;
    }
  };
  return debug_form(plain(), alternate);
}

}  // namespace bravindle
