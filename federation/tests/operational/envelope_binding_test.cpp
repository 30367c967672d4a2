// Column binding of operational rows: each binder against the envelope shapes that bind and
// the ones that refuse, with the refusal's detail; and the partner record's binding order.

#include "operational/envelope_binding.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "fenra/base/json/reader.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::operational {
namespace {

namespace json = base::json;
using records::FederationError;
using Unbound = records::federation_error::OperationalEnvelopeUnbound;

// Parses the column side of a case. Offsets and fractions are read too, so a case can write the
// same moment in different ways.
base::Instant at(std::string_view text) { return base::parse_rfc3339(text); }

// The detail of the refusal `bind` throws, or "bound".
std::string outcome(const std::function<void()>& bind, std::string* field = nullptr) {
  // A refusal of another kind comes back marked "other: ", so it cannot pass for an expected
  // detail. The field is written only for an unbound refusal and otherwise keeps its old value.
  try {
    bind();
  } catch (const FederationError& e) {
    const Unbound* unbound = e.get<Unbound>();
    if (unbound == nullptr) return std::string("other: ") + e.what();
    if (field) *field = unbound->field;
    return unbound->detail;
  }
  return "bound";
}

// The three constants are the full details for a column named f. Text, instant and unsigned
// columns each word the lack of a usable value in their own way.
const std::string kNoText =
    "signed envelope carries no `f`, so the column is authored by whoever wrote the row rather "
    "than by whoever signed it";
const std::string kNoInstant =
    "signed envelope carries no RFC-3339 `f` string. This column orders the merge, and an "
    "unbound ordering key is a replay waiting to happen";
const std::string kNoUnsigned =
    "signed envelope carries no unsigned-integer `f`, so the column is authored by whoever wrote "
    "the row rather than by whoever signed it";

TEST(EnvelopeBinding, EachColumnTypeAgainstItsEnvelopeShapes) {
  struct Case {
    // Each case pairs an envelope with a binder that already holds its column value, so a single
    // loop can run every column type.
    const char* envelope;
    std::function<void(const json::Value&)> bind;
    std::string expected;
  };
  // The inner lambda outlives this call, so it captures the column by value; a reference to the
  // parameter would dangle. The plane "p" and row id "id" do not appear in the details, which
  // speak of the field and the values.
  const auto text = [](std::string column) {
    return [column](const json::Value& e) { bind_text_column(e, "p", "id", "f", column); };
  };
  // For an optional column a null member, a missing one and an envelope that is not an object all
  // count as None. A number is still refused, even when its digits match the column, as with 3 and
  // "3".
  const auto opt_text = [](std::optional<std::string> column) {
    return [column](const json::Value& e) { bind_optional_text_column(e, "p", "id", "f", column); };
  };
  // Moments are compared, not texts: 12:00 at +02:00 binds to 10:00Z. A signed value with 100
  // nanoseconds is refused for its precision, although it also differs from the column.
  const auto instant = [](const char* column) {
    return [column](const json::Value& e) { bind_instant_column(e, "p", "id", "f", at(column)); };
  };
  // The column is given as optional text and parsed only when present, so nullopt reaches the
  // binder as an empty column. Null in the envelope binds to it, but true is refused as neither a
  // string nor nothing.
  const auto opt_instant = [](std::optional<const char*> column) {
    return [column](const json::Value& e) {
      bind_optional_instant_column(e, "p", "id", "f",
                                   column ? std::optional(at(*column)) : std::nullopt);
    };
  };
  // The envelope must write a plain unsigned integer. 7.0 and 1e1 are refused although their
  // values are whole, 18446744073709551615 still binds, and one more is refused because it does
  // not fit 64 bits.
  const auto unsigned_ = [](std::uint64_t column) {
    return [column](const json::Value& e) { bind_unsigned_column(e, "p", "id", "f", column); };
  };
  // Only a JSON boolean counts; the number 1 is not taken as true.
  const auto boolean = [](bool column) {
    return [column](const json::Value& e) { bind_bool_column(e, "p", "id", "f", column); };
  };
  const Case cases[] = {
      {R"({"f":"active"})", text("active"), "bound"},
      {R"({"f":"Active"})", text("active"),
       R"(column is "active", the signed envelope says "Active")"},
      {R"({"f":"a\"b"})", text("a\nb"), R"(column is "a\nb", the signed envelope says "a\"b")"},
      {R"({"f":null})", text("x"), "signed envelope carries a non-string value for this field"},
      {R"({})", text("x"), kNoText},
      {R"(["f"])", text("x"), kNoText},
      {R"({"f":null})", opt_text(std::nullopt), "bound"},
      {R"("string envelope")", opt_text(std::nullopt), "bound"},
      {R"({})", opt_text("a"), R"(column is Some("a"), the signed envelope says None)"},
      {R"({"f":"b"})", opt_text(std::nullopt),
       R"(column is None, the signed envelope says Some("b"))"},
      {R"({"f":3})", opt_text("3"), "signed envelope carries a non-string value for this field"},
      {R"({"f":"2024-05-01T12:00:00+02:00"})", instant("2024-05-01T10:00:00Z"), "bound"},
      {R"({"f":"2024-05-01T10:00:00.000001Z"})", instant("2024-05-01T10:00:00Z"),
       "column is 2024-05-01T10:00:00+00:00, the signed envelope says "
       "2024-05-01T10:00:00.000001+00:00"},
      {R"({"f":"2024-05-01T10:00:00.0000001Z"})", instant("2024-05-01T10:00:00Z"),
       "signed instant 2024-05-01T10:00:00.000000100+00:00 carries sub-microsecond precision, "
       "which postgres TIMESTAMPTZ cannot store — the row would fail its own binding after a "
       "round-trip. Truncate to microseconds at the producer"},
      {R"({"f":"yesterday"})", instant("2024-05-01T10:00:00Z"),
       R"(signed envelope value "yesterday" is not RFC-3339: premature end of input)"},
      {R"({"f":17})", instant("2024-05-01T10:00:00Z"), kNoInstant},
      {R"({"f":null})", instant("2024-05-01T10:00:00Z"), kNoInstant},
      {R"({"f":null})", opt_instant(std::nullopt), "bound"},
      {R"({"f":true})", opt_instant(std::nullopt),
       "signed envelope must carry an RFC-3339 string or nothing at all"},
      {R"({})", opt_instant("2024-05-01T10:00:00.5Z"),
       R"(column is Some("2024-05-01T10:00:00.500+00:00"), the signed envelope says None)"},
      {R"({"f":7})", unsigned_(7), "bound"},
      {R"({"f":18446744073709551615})", unsigned_(18446744073709551615ull), "bound"},
      {R"({"f":8})", unsigned_(7), "column is 7, the signed envelope says 8"},
      {R"({"f":7.0})", unsigned_(7), kNoUnsigned},
      {R"({"f":-7})", unsigned_(7), kNoUnsigned},
      {R"({"f":1e1})", unsigned_(10), kNoUnsigned},
      {R"({"f":"7"})", unsigned_(7), kNoUnsigned},
      {R"({"f":18446744073709551616})", unsigned_(0), kNoUnsigned},
      {R"({"f":true})", boolean(true), "bound"},
      {R"({"f":false})", boolean(true), "column is true, the signed envelope says false"},
      {R"({"f":1})", boolean(true), "signed envelope carries no boolean `f`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.envelope);
    // Parsed into a named value because the binder takes it by reference while it runs inside
    // outcome.
    const json::Value envelope = json::parse(c.envelope);
    // Success is compared through the same string, as "bound", so a case that should refuse but
    // binds fails with both texts shown.
    EXPECT_EQ(outcome([&] { c.bind(envelope); }), c.expected);
  }
}

TEST(EnvelopeBinding, PartnerRecordBindsInOrderAndReportsTheFirstFault) {
  // Every column of this record gets a value that the envelope below repeats, so each check can
  // start from a record that binds and spoil one part.
  records::SignedPartnerRecord record;
  records::PartnerRecord& r = record.partner_record;
  r.attestation_id = "pr";
  r.license_id = "lic";
  r.partner_id = "pt";
  r.org_id = "o";
  r.license_type = "std";
  r.max_autonomy_tier = "t";
  r.status = "active";
  r.requires_supervisor = false;
  r.deployment_limit = 1;
  r.offline_grace_hours = 2;
  r.revision = 3;
  // The threshold belongs to the signed record around the partner record, but it is bound against
  // the same envelope as the other columns.
  record.threshold = 2;
  r.issued_at = at("2026-01-01T00:00:00Z");
  r.expires_at = at("2027-01-01T00:00:00Z");
  r.asserted_at = at("2026-01-01T00:00:01Z");
  const std::string full =
      R"({"attestation_id":"pr","license_id":"lic","partner_id":"pt","org_id":"o",)"
      R"("license_type":"std","max_autonomy_tier":"t","status":"active",)"
      R"("requires_supervisor":false,"deployment_limit":1,"offline_grace_hours":2,"revision":3,)"
      R"("threshold":2,"issued_at":"2026-01-01T00:00:00Z","expires_at":"2027-01-01T00:00:00Z",)"
      R"("asserted_at":"2026-01-01T00:00:01Z"})";
  // withdrawn_at is unset in the row and absent from the envelope, which is how an optional column
  // agrees.
  r.signed_envelope = json::parse(full);
  // Establishes that the untouched record binds, so the refusals below come from the changes made
  // to its copies.
  EXPECT_EQ(outcome([&] { bind_partner_record_columns(record); }), "bound");

  std::string field;
  // Two faults (status and revision): the first in the list is the one reported.
  records::SignedPartnerRecord faulty = record;
  // The envelope still says "active" and revision 3, so both columns now disagree with it.
  faulty.partner_record.status = "revoked";
  faulty.partner_record.revision = 9;
  EXPECT_EQ(outcome([&] { bind_partner_record_columns(faulty); }, &field),
            R"(column is "revoked", the signed envelope says "active")");
  // Binding stops at the first column that fails, so the revision never shows up in the report.
  EXPECT_EQ(field, "status");

  // An envelope that is not an object refuses at the first column; withdrawn_at set in the
  // row but not in the envelope is the last binding.
  faulty = record;
  faulty.partner_record.signed_envelope = json::parse("[1]");
  // An array has no members, so the first required column finds nothing, and the detail names that
  // column in the usual wording for missing text.
  EXPECT_EQ(outcome([&] { bind_partner_record_columns(faulty); }, &field),
            "signed envelope carries no `attestation_id`, so the column is authored by whoever "
            "wrote the row rather than by whoever signed it");
  EXPECT_EQ(field, "attestation_id");
  faulty = record;
  // The other columns agree with the envelope, so the check gets as far as this one. The instant
  // is printed with an explicit +00:00 offset in place of the Z.
  faulty.partner_record.withdrawn_at = at("2026-06-01T00:00:00Z");
  EXPECT_EQ(outcome([&] { bind_partner_record_columns(faulty); }, &field),
            R"(column is Some("2026-06-01T00:00:00+00:00"), the signed envelope says None)");
  EXPECT_EQ(field, "withdrawn_at");

  // The whole message names the plane and the quoted row id.
  try {
    // Binds the same faulty record again, this time to read the full message, since outcome
    // returns only the detail.
    bind_partner_record_columns(faulty);
  } catch (const FederationError& e) {
    // A prefix check: the message opens with the plane, the quoted row id and the column. The
    // detail after the dash was compared above.
    EXPECT_EQ(std::string(e.what()).rfind(
                  "partner_record row \"pr\": typed column `withdrawn_at` is not bound to the "
                  "signed envelope — ",
                  0),
              0u);
    EXPECT_EQ(e.kind_token(), "federation_operational_envelope_unbound");
  }
}

}  // namespace
}  // namespace fenra::federation::operational
