/*
 * Pins how transport destinations and transport binding signatures are read from JSON and written
 * back. The tests separate members that fall back to a default when absent from those that must be
 * present, and check that object and array forms give equal records. Written text is compared byte
 * for byte, so member order and the choice to omit or emit a member are part of what is fixed.
 * Refusals are compared with their full position.
 */
#include "fenra/codecs/transport_destination.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/reader.hpp"

namespace fenra::codecs {
namespace {

namespace json = base::json;
using records::BindingProvenance;
using records::TransportBindingSignature;
using records::TransportDestination;

// Holds the four members without which a destination is refused, with no braces, so cases can
// append more. It is 110 characters long; with the opening brace, an appended member's comma falls
// on column 112, which the refusal columns depend on.
const std::string kRequired =
    R"("occurrence_key_id":"o","transport_kind":"reticulum","destination":"0a1b",)"
    R"("asserted_at":"2026-01-01T00:00:00Z")";

// Sets just the four required members and leaves the rest to the struct's own defaults, so
// comparing with it shows that the reader's defaults agree with the type's.
TransportDestination required_only() {
  TransportDestination d;
  d.occurrence_key_id = "o";
  d.transport_kind = "reticulum";
  d.destination = "0a1b";
  d.asserted_at = base::parse_rfc3339("2026-01-01T00:00:00Z");
  return d;
}

std::string read_error(const std::string& text) {
  try {
    read_transport_destination_bytes(text);
  } catch (const json::ParseError& e) {
    return e.what();
  }
  return "";
}

TEST(TransportDestinationCodec, DefaultsAreReadFromAbsenceAndAlwaysWritten) {
  const TransportDestination d = required_only();
  // The two defaulted members are written even when they weren't received, while the optional
  // members holding nothing are left out.
  const std::string written = "{" + kRequired + R"(,"binding_provenance":"rooted","epoch":0})";
  // An array may stop after the four required elements or run to all ten, with null standing for
  // an empty optional.
  const std::string forms[] = {
      "{" + kRequired + "}",
      R"(["o","reticulum","0a1b","2026-01-01T00:00:00Z"])",
      R"(["o","reticulum","0a1b","2026-01-01T00:00:00Z",null,null,null,"rooted",0,null])",
      written,
  };
  for (const std::string& text : forms) {
    SCOPED_TRACE(text);
    EXPECT_EQ(read_transport_destination_bytes(text), d);
  }
  EXPECT_EQ(write_transport_destination(d), written);
  EXPECT_EQ(transport_destination_value(d), json::parse(written));
}

TEST(TransportDestinationCodec, FullRecordRoundTripsInTableOrder) {
  const std::string full =
      "{" + kRequired +
      R"(,"last_seen_at":"2026-01-02T00:00:00.120Z","transport_ed25519_pubkey_base64":"e",)"
      R"("transport_x25519_pubkey_base64":"x","binding_provenance":"advisory",)"
      R"("epoch":18446744073709551615,"retired_at":"2026-01-03T00:00:00Z"})";
  const TransportDestination d = read_transport_destination_bytes(full);
  EXPECT_EQ(d.binding_provenance, BindingProvenance::advisory);
  // This is the largest unsigned 64-bit value. A double can't hold it exactly, so the check fails
  // if the number is converted through one.
  EXPECT_EQ(d.epoch, 18446744073709551615u);
  EXPECT_EQ(write_transport_destination(d), full);
  // The one-member object form of the word reads too.
  EXPECT_EQ(read_transport_destination_bytes("{" + kRequired +
                                             R"(,"binding_provenance":{"advisory":null}})")
                .binding_provenance,
            BindingProvenance::advisory);
}

TEST(TransportDestinationCodec, RefusalsKeepTheirTexts) {
  struct Case {
    std::string text;
    const char* error;
  };
  // Null is not the same as absent: epoch and binding_provenance have defaults, yet an explicit
  // null is refused for both. For epoch, 111 characters of opening text, 9 for the comma, key and
  // colon, and 4 for null give column 124.
  const Case cases[] = {
      {"{" + kRequired + R"(,"binding_provenance":"Rooted"})",
       "unknown variant `Rooted`, expected `rooted` or `advisory` at line 1 column 141"},
      {"{" + kRequired + R"(,"binding_provenance":null})",
       "invalid type: null, expected enum BindingProvenance at line 1 column 137"},
      {"{" + kRequired + R"(,"epoch":null})",
       "invalid type: null, expected u64 at line 1 column 124"},
      {"{" + kRequired + R"(,"epoch":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 122"},
      {"{" + kRequired + R"(,"epoch":1.5})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 123"},
      {R"(["o","reticulum","0a1b"])",
       "invalid length 3, expected struct TransportDestination with 10 elements at line 1 column "
       "24"},
      {R"(["o","r","d","2026-01-01T00:00:00Z",null,null,null,"rooted",0,null,1])",
       "trailing characters at line 1 column 68"},
      {R"({"transport_kind":"r","destination":"d","asserted_at":"2026-01-01T00:00:00Z"})",
       "missing field `occurrence_key_id` at line 1 column 77"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_error(c.text), c.error);
  }
}

TEST(TransportBindingSignatureCodec, PqcHalfIsOptionalAndLeftOutWhenNone) {
  const TransportBindingSignature classical{"e", std::nullopt};
  const TransportBindingSignature both{"e", "m"};
  struct Case {
    const char* text;
    TransportBindingSignature expected;
  };
  // A null second half and an array of one element both read as no second signature.
  const Case cases[] = {
      {R"({"ed25519_signature_base64":"e","mldsa65_signature_base64":null})", classical},
      {R"(["e"])", classical},
      {R"(["e","m"])", both},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_transport_binding_signature_bytes(c.text), c.expected);
  }
  // Reading accepts an explicit null, but writing drops the member, so the first case doesn't come
  // back byte for byte.
  EXPECT_EQ(write_transport_binding_signature(classical), R"({"ed25519_signature_base64":"e"})");
  EXPECT_EQ(write_transport_binding_signature(both),
            R"({"ed25519_signature_base64":"e","mldsa65_signature_base64":"m"})");
  try {
    // The second signature can't stand alone; the missing first one is reported at the closing
    // brace, column 32.
    read_transport_binding_signature_bytes(R"({"mldsa65_signature_base64":"m"})");
    ADD_FAILURE();
  } catch (const json::ParseError& e) {
    EXPECT_STREQ(e.what(), "missing field `ed25519_signature_base64` at line 1 column 32");
  }
}

}  // namespace
}  // namespace fenra::codecs
