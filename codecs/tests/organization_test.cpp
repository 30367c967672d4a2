/*
 * Checks the JSON codecs for organizations and organization memberships, from text and from parsed
 * values. Several spellings of one organization must read to the same record and write to one
 * text, which fixes the defaults and the member order. A full record then has to survive reading
 * and writing unchanged. Refusals are compared with their exact message and column, and
 * memberships get a shorter pass over the same ground.
 */
#include "fenra/codecs/organization.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fenra/base/json/reader.hpp"

namespace fenra::codecs {
namespace {

namespace json = base::json;
using records::Organization;
using records::OrgMembership;

// The nine required members of an organization, in table order.
const std::string kRequired =
    R"("attestation_id":"a1","org_id":"o","name":"Org","org_type":"partner","status":"active",)"
    R"("asserted_at":"2026-01-01T10:00:00Z","attesting_key_id":"k","signed_envelope":null,)"
    R"("ed25519_signature_base64":"e")";

// Gives the full message with its position, or an empty string when the read succeeds.
std::string read_error(const std::string& text) {
  try {
    read_organization_bytes(text);
  } catch (const json::ParseError& e) {
    return e.what();
  }
  return "";
}

TEST(OrganizationCodec, RequiredOnlyGainsAnEmptyRowHash) {
  // An absent row hash is written as an empty string, while absent optional members are left out.
  const std::string written = "{" + kRequired + R"(,"persist_row_hash":""})";
  // The array form stops at the twelfth of fifteen elements, the last required one. Its
  // 12:00:00+02:00 is the same instant as 10:00:00Z, so it too must write the common text.
  const std::string forms[] = {
      "{" + kRequired + "}",
      "{" + kRequired + R"(,"parent_org_id":null,"extra":{"x":[1]}})",
      R"(["a1","o","Org","partner",null,null,"active","2026-01-01T12:00:00+02:00",null,"k",null,)"
      R"("e"])",
  };
  for (const std::string& text : forms) {
    SCOPED_TRACE(text);
    const Organization org = read_organization_bytes(text);
    EXPECT_FALSE(org.parent_org_id || org.partner_id || org.valid_until ||
                 org.mldsa65_signature_base64 || org.withdrawn_at);
    // The envelope is required, yet null is a valid value for it and is kept as JSON null.
    EXPECT_TRUE(org.signed_envelope.is_null());
    EXPECT_EQ(write_organization(org), written);
    EXPECT_EQ(read_organization(json::parse(text)), org);
  }

  // Fractions are written in groups of three digits: .500 and .123456 need one and two groups,
  // while .123456700 needs three and so keeps its zeros.
  const std::string full =
      R"({"attestation_id":"a1","org_id":"o","name":"Org","org_type":"partner",)"
      R"("parent_org_id":"p","partner_id":"pt","status":"active",)"
      R"("asserted_at":"2026-01-01T10:00:00.500Z","valid_until":"2027-01-01T00:00:00.123456Z",)"
      R"("attesting_key_id":"k","signed_envelope":{"a":1,"b":[]},"ed25519_signature_base64":"e",)"
      R"("mldsa65_signature_base64":"m","withdrawn_at":"2026-06-01T00:00:00.123456700Z",)"
      R"("persist_row_hash":"h"})";
  const Organization org = read_organization_bytes(full);
  EXPECT_EQ(write_organization(org), full);
  EXPECT_EQ(organization_value(org), json::parse(full));
}

TEST(OrganizationCodec, RefusalsKeepTheirTexts) {
  struct Case {
    std::string text;
    const char* error;
  };
  // The row hash may be absent but not null: the shared members take 200 characters, so that null
  // ends at column 225. With several members missing, the first in table order is named, at the
  // closing brace. A time without an offset is refused at its closing quote, and eleven elements
  // fall one short of the required twelve.
  const Case cases[] = {
      {"{" + kRequired + R"(,"persist_row_hash":null})",
       "invalid type: null, expected a string at line 1 column 225"},
      {R"({"attestation_id":"a1","name":"n"})", "missing field `org_id` at line 1 column 34"},
      {R"({"attestation_id":"a1","org_id":"o","name":"n","org_type":"t","status":"s",)"
       R"("asserted_at":"2026-01-01T10:00:00","attesting_key_id":"k","signed_envelope":{},)"
       R"("ed25519_signature_base64":"e"})",
       "premature end of input at line 1 column 110"},
      {R"(["a1","o","n","t",null,null,"s","2026-01-01T10:00:00Z",null,"k",{}])",
       "invalid length 11, expected struct Organization with 15 elements at line 1 column 67"},
      {R"(["a1","o","n","t",null,null,"s","2026-01-01T10:00:00Z",null,"k",{},"e",null,null,"",)"
       R"(1])",
       "trailing characters at line 1 column 85"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_error(c.text), c.error);
  }
}

TEST(OrgMembershipCodec, RoundTripsAndKeepsItsRequiredOrder) {
  const std::string written =
      R"({"attestation_id":"a2","user_id":"u","org_id":"o","role":"viewer","status":"active",)"
      R"("asserted_at":"2026-01-01T10:00:00Z","attesting_key_id":"k",)"
      R"("signed_envelope":{"role":"viewer"},"ed25519_signature_base64":"e",)"
      R"("persist_row_hash":""})";
  // Ten elements suffice, the row hash being left off; it comes back as an empty string in the
  // written form.
  const OrgMembership m = read_org_membership_bytes(
      R"(["a2","u","o","viewer","active","2026-01-01T10:00:00Z",null,"k",{"role":"viewer"},"e"])");
  EXPECT_EQ(write_org_membership(m), written);
  EXPECT_EQ(read_org_membership_bytes(written), m);
  EXPECT_EQ(org_membership_value(m), json::parse(written));
  try {
    read_org_membership_bytes(R"({"attestation_id":"a","org_id":"o"})");
    // Fails the test if the read returns normally, since the catch block would then never run its
    // check.
    ADD_FAILURE();
  } catch (const json::ParseError& e) {
    // org_id is present and user_id is not, so the gap is reported by the record's order, at the
    // brace in column 35.
    EXPECT_STREQ(e.what(), "missing field `user_id` at line 1 column 35");
  }
}

}  // namespace
}  // namespace fenra::codecs
