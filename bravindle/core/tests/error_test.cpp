/*
 * Pins the numbers, names and texts of the stack's errors, together with the printed forms of
 * hashes, link ids, interfaces and modes. Errors have two plain forms: display() gives a sentence
 * for people and debug() the kind's name with its fields. The tests first go through kinds without
 * fields, then kinds that carry values or wrap another error, and finally the pretty form, which
 * spreads the debug text over indented lines. Expected strings are written out in full, so a
 * change of wording, spacing or enum order shows up as a failure here.
 */
#include "bravindle/core/error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bravindle/core/channel.hpp"
#include "bravindle/core/debug_form.hpp"
#include "bravindle/core/types.hpp"

namespace bravindle {
namespace {

// Every kind of a field-less error type: its value, name and text, in declaration order.
template <class E>
void expect_kinds(const std::vector<std::pair<std::string, std::string>>& kinds) {
  // The position in the list is cast to the enum value, so rows must follow the declaration order
  // from 0. A kind inserted in the middle shifts the later ones and fails here, while one added at
  // the end is covered only once it gets a row.
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    const E e(static_cast<typename E::Kind>(i));
    // The index is printed on failure because the name itself is what may be wrong; the text check
    // below can then use the name.
    EXPECT_EQ(e.debug(), kinds[i].first) << i;
    EXPECT_EQ(e.display(), kinds[i].second) << kinds[i].first;
  }
}

TEST(StackErrors, FieldlessKindsHaveTheirNamesAndTextsInOrder) {
  expect_kinds<PacketError>({{"TooShort", "packet too short"},
                             {"TooLong", "packet too long"},
                             {"InvalidFlags", "invalid flags byte"},
                             {"PayloadTooLarge", "payload too large"}});
  // Texts belong to the error type, not to the name of the kind. InvalidSignature reads "Ed25519
  // signature verification failed" here but "Invalid signature" for CoreCryptoError below, so rows
  // cannot be copied between the tables.
  expect_kinds<DestinationError>(
      {{"PlainCannotHaveIdentity", "PLAIN destination type cannot hold an identity"},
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
       {"DotInAspect", "Dots can't be used in aspects"}});
  expect_kinds<CoreCryptoError>({{"InvalidKeyLength", "Invalid key length"},
                                 {"InvalidKeyMaterial", "Invalid key material"},
                                 {"InvalidSignature", "Invalid signature"},
                                 {"DecryptionFailed", "Decryption failed"},
                                 {"NoPrivateKey", "No private key available"},
                                 {"EncryptionFailed", "Encryption failed"}});
  // PayloadTooLarge and EncryptionFailed recur here with wording of their own, about the link MDU
  // and the packet.
  expect_kinds<RequestError>({{"LinkNotFound", "link not found"},
                              {"LinkNotActive", "link not active"},
                              {"PayloadTooLarge", "payload exceeds link MDU"},
                              {"RequestNotFound", "request not found"},
                              {"EncryptionFailed", "packet encryption failed"},
                              {"EncodingFailed", "msgpack encoding failed"}});
  expect_kinds<ResourceSourceError>({{"Unavailable", "resource source unavailable"},
                                     {"LengthChanged", "resource source length changed"}});
  // Spot checks of the long tables: the first, the last and a middle kind keep their places.
  EXPECT_EQ(AnnounceError(AnnounceError::Kind::ExplicitHashCannotAnnounce).display(),
            "Explicit-hash destinations cannot be announced");
  // Checking the number of a late kind guards the ones before it too: adding or removing any of
  // them moves this value.
  EXPECT_EQ(static_cast<int>(AnnounceError::Kind::ExplicitHashCannotAnnounce), 12);
  EXPECT_EQ(AnnounceError(AnnounceError::Kind::WrongDirection).display(),
            "OUT destinations cannot announce");
  EXPECT_EQ(LinkError(LinkError::Kind::UnsupportedMode).display(),
            "unsupported link encryption mode");
  EXPECT_EQ(static_cast<int>(LinkError::Kind::TableFull), 13);
  EXPECT_EQ(SendError(SendError::Kind::TooLarge).display(), "data too large for single packet");
  EXPECT_EQ(static_cast<int>(SendError::Kind::EncryptionFailed), 6);
  EXPECT_EQ(ResourceError(ResourceError::Kind::LinkStateChanged).display(),
            "link state changed during off-lock resource build");
  EXPECT_EQ(static_cast<int>(ResourceError::Kind::SourceFailed), 19);
  EXPECT_EQ(ResourceError(ResourceError::Kind::CryptoError).display(),
            "resource encryption/decryption failed");
}

TEST(StackErrors, KindsWithFieldsFillTheirTemplates) {
  struct Case {
    std::string display, debug, want_display, want_debug;
  };
  // The arguments are packed size, MTU, app_data size and budget. The excess in the text is
  // app_data minus budget, 301 - 300 = 1, although the packet itself is no larger than the MTU.
  const auto over = AnnounceError::packet_too_large(500, 500, 301, 300);
  // Here app_data is 100 bytes below its budget and the text must say 0 B over; an unsigned
  // difference left unclamped would print a huge number.
  const auto under = AnnounceError::packet_too_large(400, 500, 200, 300);
  // Wrapping nests both forms: the display text ends with the inner error's text, and the debug
  // form puts the inner kind's name in parentheses.
  const auto pack = AnnounceError::pack(PacketError::Kind::TooShort);
  // Only the 83 is passed in; the floor of 84 in the text comes from the error itself.
  const auto mtu = LinkError::mtu_below_floor(83);
  const auto link_pacing = LinkError::pacing_delay(15);
  const auto full = LinkError::table_full(64);
  // SendError and TransportSendError share the debug form of a pacing delay but not the sentence:
  // "until 7ms" against "ready at 9 ms", with a space before the unit.
  const auto send_pacing = SendError::pacing_delay(7);
  const auto source = ResourceError::source_failed(ResourceSourceError::Kind::LengthChanged);
  const auto t_pacing = TransportSendError::pacing_delay(9);
  const auto t_packet = TransportSendError::packet_error(PacketError::Kind::TooShort);
  const auto t_announce = TransportSendError::announce_error(AnnounceError::Kind::NotAnnounce);
  // Both strings are produced while the table is built, so errors of different types fit into one
  // list and the loop compares plain text.
  const std::vector<Case> cases = {
      {over.display(), over.debug(),
       "Announce is 500 B against a 500 B MTU: app_data is 301 B of a 300 B budget (1 B over)",
       "PacketTooLarge { packed: 500, mtu: 500, app_data: 301, budget: 300 }"},
      {under.display(), under.debug(),
       "Announce is 400 B against a 500 B MTU: app_data is 200 B of a 300 B budget (0 B over)",
       "PacketTooLarge { packed: 400, mtu: 500, app_data: 200, budget: 300 }"},
      {pack.display(), pack.debug(), "Failed to pack announce packet: packet too short",
       "Pack(TooShort)"},
      {mtu.display(), mtu.debug(), "link MTU 83 is below the floor of 84",
       "MtuBelowFloor { mtu: 83 }"},
      {link_pacing.display(), link_pacing.debug(), "pacing delay until 15ms",
       "PacingDelay { ready_at_ms: 15 }"},
      {full.display(), full.debug(), "link table at its configured cap of 64",
       "TableFull { max: 64 }"},
      {send_pacing.display(), send_pacing.debug(), "pacing delay until 7ms",
       "PacingDelay { ready_at_ms: 7 }"},
      {source.display(), source.debug(), "resource source failed: resource source length changed",
       "SourceFailed(LengthChanged)"},
      {t_pacing.display(), t_pacing.debug(), "pacing delay, ready at 9 ms",
       "PacingDelay { ready_at_ms: 9 }"},
      {t_packet.display(), t_packet.debug(), "packet error: packet too short",
       "PacketError(TooShort)"},
      {t_announce.display(), t_announce.debug(), "announce error: Not an announce packet",
       "AnnounceError(NotAnnounce)"},
      {TransportSendError(TransportSendError::Kind::NoPath).display(),
       TransportSendError(TransportSendError::Kind::NoPath).debug(), "no path to destination",
       "NoPath"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.display, c.want_display);
    EXPECT_EQ(c.debug, c.want_debug);
  }
}

TEST(StackErrors, ChannelErrorsPrintTheirNamesInOrderAndPacingItsReadyTime) {
  const std::vector<std::string> names = {"InvalidMsgType",
                                          "TooLarge",
                                          "EnvelopeTooShort",
                                          "EnvelopeTruncated",
                                          "InvalidStreamId",
                                          "Busy",
                                          "PacingDelay { ready_at_ms: 0 }",
                                          "RxRingFull"};
  // The errors are built from the kind alone. The ready time then defaults to 0, which appears for
  // PacingDelay and stays out of the other kinds' text.
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ((ChannelError{static_cast<ChannelError::Kind>(i)}.debug()), names[i]) << i;
  }
  // The inner parentheses are required: the preprocessor does not group by braces, so the comma in
  // the initializer would otherwise split the macro's arguments.
  EXPECT_EQ((ChannelError{ChannelError::Kind::PacingDelay, 1234}.debug()),
            "PacingDelay { ready_at_ms: 1234 }");
}

TEST(DisplayForms, HashesLinkIdsInterfacesAndModes) {
  // Only the first and last bytes are set; the zeros expected between them rely on a new hash
  // starting out zeroed.
  DestinationHash h;
  h.bytes[0] = 0x05;
  h.bytes[15] = 0xAB;
  // Bytes are printed first to last as two lowercase hex digits each, so 0x05 keeps its leading
  // zero and 16 bytes give 32 characters.
  EXPECT_EQ(to_string(h),
            "05000000000000000000000000000"
            "0ab");
  EXPECT_EQ(debug_string(h), "DestinationHash(" + to_string(h) + ")");
  LinkId id;
  id.bytes = h.bytes;
  EXPECT_EQ(to_string(id), to_string(h));
  // "LinkId(" is 7 characters, the hex 32 and the closing parenthesis 1, together 40.
  EXPECT_EQ(debug_string(id).size(), 40u);
  EXPECT_EQ(debug_string(id), "LinkId(" + to_string(h) + ")");

  const InterfaceNames names{{3, "udp0"}};
  // A known id shows its stored name, an unknown one falls back to "iface:" and its number, and an
  // absent id shows "None".
  EXPECT_EQ(interface_label(names, InterfaceId{3}), "udp0");
  EXPECT_EQ(interface_label(names, InterfaceId{4}), "iface:4");
  EXPECT_EQ(interface_label(names, std::optional<InterfaceId>{}), "None");
  EXPECT_EQ(interface_label(names, std::optional<InterfaceId>{3}), "udp0");

  // Names are shown through the sanitizer: space, control characters, '=' and every character
  // above '~' (one '_' per character, however many bytes it takes) become '_'.
  const InterfaceNames odd{
      {5, "rnode 868=eu"}, {6, ""}, {7, "caf\xC3\xA9\x01\x7F~"}, {8, "\xE2\x82\xAC"}};
  EXPECT_EQ(interface_label(odd, InterfaceId{5}), "rnode_868_eu");
  // An entry with an empty name counts as known, so the label is empty and does not fall back to
  // "iface:6".
  EXPECT_EQ(interface_label(odd, InterfaceId{6}), "");
  // The two-byte é, the control character 0x01 and 0x7F each become one underscore, making three,
  // while '~' is the last character that is kept.
  EXPECT_EQ(interface_label(odd, InterfaceId{7}), "caf___~");
  // The single character takes three bytes in UTF-8 and still yields one underscore.
  EXPECT_EQ(interface_label(odd, InterfaceId{8}), "_");
  EXPECT_EQ(interface_label(odd, InterfaceId{12}), "iface:12");
  EXPECT_EQ(odd.at(5), "rnode 868=eu") << "the stored name is left as it was";

  const std::vector<std::pair<InterfaceMode, std::string>> modes = {
      {InterfaceMode::Full, "Full"},
      {InterfaceMode::PointToPoint, "Point-to-Point"},
      {InterfaceMode::AccessPoint, "Access Point"},
      {InterfaceMode::Roaming, "Roaming"},
      {InterfaceMode::Boundary, "Boundary"},
      {InterfaceMode::Gateway, "Gateway"}};
  // The labels are not always the enumerator names: PointToPoint gains hyphens and AccessPoint a
  // space.
  for (const auto& [mode, text] : modes) EXPECT_EQ(to_string(mode), text);
}

TEST(StackErrors, ThePrettyFormSpreadsEachPayloadAndFieldOverItsOwnLine) {
  struct Case {
    std::string got, want;
  };
  // A kind without a payload stays on one line. Otherwise each level indents by four more spaces,
  // each field or payload ends in a comma, the last one included, and the closing bracket returns
  // to the indentation of its opener. Pack(InvalidFlags) inside AnnounceError thus puts the
  // innermost name at eight spaces.
  const std::vector<Case> cases = {
      {PacketError(PacketError::Kind::TooLong).debug(true), "TooLong"},
      {AnnounceError::pack(PacketError::Kind::TooShort).debug(true), "Pack(\n    TooShort,\n)"},
      {AnnounceError::packet_too_large(600, 500, 420, 400).debug(true),
       "PacketTooLarge {\n    packed: 600,\n    mtu: 500,\n    app_data: 420,\n    budget: "
       "400,\n}"},
      {TransportSendError::announce_error(AnnounceError::pack(PacketError::Kind::InvalidFlags))
           .debug(true),
       "AnnounceError(\n    Pack(\n        InvalidFlags,\n    ),\n)"},
      {TransportSendError::pacing_delay(42).debug(true), "PacingDelay {\n    ready_at_ms: 42,\n}"},
      {ChannelError{ChannelError::Kind::PacingDelay, 7}.debug(true),
       "PacingDelay {\n    ready_at_ms: 7,\n}"},
      {ResourceError::source_failed(ResourceSourceError::Kind::Unavailable).debug(true),
       "SourceFailed(\n    Unavailable,\n)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
  // A wrapped announce error is never shown bare.
  EXPECT_EQ(TransportSendError::announce_error(AnnounceError::packet_too_large(1, 2, 3, 4)).debug(),
            "AnnounceError(PacketTooLarge { packed: 1, mtu: 2, app_data: 3, budget: 4 })");
}

TEST(StackErrors, ThePrettyLayoutReadsTextsWholeAndKeepsEmptyBracketsTogether) {
  // The first two rows test quoted text: commas and brackets inside quotes must not break lines,
  // an escaped quote does not end the text, and the escaped backslash before the last quote does
  // not escape that quote. The Event row sets an empty list, kept as "[]", beside a filled one
  // that gets a line per element.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(Config("a, b { c } (d) [e]"))", "Config(\n    \"a, b { c } (d) [e]\",\n)"},
      {R"(Config("say \"x, y\" \\"))", "Config(\n    \"say \\\"x, y\\\" \\\\\",\n)"},
      {"Event { data: [], hash: [1, 2], peer: None }",
       "Event {\n    data: [],\n    hash: [\n        1,\n        2,\n    ],\n    peer: None,\n}"},
      {"InterfaceDown(3)", "InterfaceDown(\n    3,\n)"},
      {"Unit", "Unit"},
  };
  // pretty_debug works on the finished one-line text and not on the error value, so it has to
  // recognise strings and brackets by reading characters.
  for (const auto& [plain, want] : cases) EXPECT_EQ(pretty_debug(plain), want) << plain;
}

}  // namespace
}  // namespace bravindle
