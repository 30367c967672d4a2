/*
 * Checks the JSON codecs for CohortScope and KeyBoundaryScope, both objects tagged by `kind` with
 * at most one string member beside it. Small helpers run one text through a reader and return the
 * scope, and the tests drive them from tables of accepted and refused inputs. Refusals are
 * compared by their whole message, position included, so a change in wording or in the moment a
 * fault is noticed shows up here. CohortScope is also read from and written to a parsed value, and
 * its label and default choice are checked at the end.
 */
#include "fenra/codecs/scope.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "test_support.hpp"

namespace fenra::codecs {
namespace {

namespace json = base::json;
using records::CohortScope;
using records::KeyBoundaryScope;
using test_support::error_of;

// The result is optional because the text `null` reads as no scope. Calling finish() after the
// read makes anything left behind the scope an error, so a case cannot pass on a valid prefix
// alone.
std::optional<CohortScope> cohort(const std::string& text) {
  json::Reader reader(text);
  auto scope = read_cohort_scope(reader);
  reader.finish();
  return scope;
}

// Same steps as cohort(): read one scope, then require the text to end. A refusal leaves as an
// exception for error_of to turn into text.
std::optional<KeyBoundaryScope> boundary(const std::string& text) {
  json::Reader reader(text);
  auto scope = read_key_boundary_scope(reader);
  reader.finish();
  return scope;
}

std::string text_of(const CohortScope& scope) {
  std::string out;
  write_cohort_scope(scope, out);
  return out;
}

// Each scope is accepted as an object with its members in any order, or as an array with the
// variant name first and its member after it, so `["cohort","c-9"]` equals
// `{"kind":"cohort","cohort_id":"c-9"}`. An empty cohort id is accepted as given.
TEST(CohortScopeCodec, AcceptedForms) {
  struct Case {
    const char* text;
    std::optional<CohortScope> scope;
  };
  const Case cases[] = {
      {R"({"kind":"public"})", CohortScope::public_scope()},
      {R"({"kind":"self"})", CohortScope::self_only()},
      {R"({"kind":"family"})", CohortScope::family()},
      {R"({"kind":"cohort","cohort_id":"c-1"})", CohortScope::cohort("c-1")},
      {R"({"cohort_id":"c-1","kind":"cohort"})", CohortScope::cohort("c-1")},
      {R"({"kind":"cohort","cohort_id":""})", CohortScope::cohort("")},
      // A member-less variant ignores whatever else the object holds.
      {R"({"kind":"public","cohort_id":"stray","x":[1,{}]})", CohortScope::public_scope()},
      {R"({"tenant_id":5,"kind":"cohort","cohort_id":"c"})", CohortScope::cohort("c")},
      {R"(["self"])", CohortScope::self_only()},
      {R"(["family"])", CohortScope::family()},
      {R"(["cohort","c-9"])", CohortScope::cohort("c-9")},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(cohort(c.text), c.scope);
    // Reading from a parsed value yields a plain scope, with no result for null. The `null` row is
    // therefore swapped for `{"kind":"self"}` and expected to give self_only(), which lets one
    // table serve both readers.
    EXPECT_EQ(read_cohort_scope(
                  json::parse(c.text == std::string("null") ? R"({"kind":"self"})" : c.text)),
              c.scope ? *c.scope : CohortScope::self_only());
  }
}

TEST(CohortScopeCodec, RefusedForms) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The columns show when a fault is found. A second `kind` is refused at its name, column 21, but
  // a second `cohort_id` only at the closing brace, column 49, once the whole object has been
  // read. A null `cohort_id` is likewise reported at the brace, column 34. In the array form the
  // length counts only what follows the variant name, so `["family",1]` has length 1 and
  // `["cohort"]` length 0.
  const Case cases[] = {
      {R"({"kind":"cohort"})", "missing field `cohort_id` at line 1 column 17"},
      {R"({"kind":"cohort","cohort_id":null})",
       "invalid type: null, expected a string at line 1 column 34"},
      {R"({"kind":"Public"})",
       "unknown variant `Public`, expected one of `public`, `self`, `family`, `cohort` at line 1 "
       "column 16"},
      {R"({"kind":"self_only"})",
       "unknown variant `self_only`, expected one of `public`, `self`, `family`, `cohort` at line "
       "1 column 19"},
      {R"({"kind":"self","kind":"self"})", "duplicate field `kind` at line 1 column 21"},
      {R"({"kind":"cohort","cohort_id":"a","cohort_id":"b"})",
       "duplicate field `cohort_id` at line 1 column 49"},
      {R"({"cohort_id":"a"})", "missing field `kind` at line 1 column 17"},
      {R"({"kind":5})",
       "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {R"("self")",
       "invalid type: string \"self\", expected internally tagged enum CohortScope at "
       "line 1 column 6"},
      {"[]", "missing field `kind` at line 1 column 2"},
      {R"(["family",1])",
       "invalid length 1, expected unit variant CohortScope::Family at line 1 "
       "column 12"},
      {R"(["cohort"])",
       "invalid length 0, expected struct variant CohortScope::Cohort with 1 element at line 1 "
       "column 10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of([&] { cohort(c.text); }), c.error);
  }
}

TEST(CohortScopeCodec, WritesKindFirstAndReadsItsOwnOutput) {
  EXPECT_EQ(text_of(CohortScope::self_only()), R"({"kind":"self"})");
  // The quote inside the id must come out escaped, or the written text would not parse again.
  EXPECT_EQ(text_of(CohortScope::cohort("c\"1")), R"({"kind":"cohort","cohort_id":"c\"1"})");
  for (const auto& scope : {CohortScope::public_scope(), CohortScope::self_only(),
                            CohortScope::family(), CohortScope::cohort("x")}) {
    // Both outputs are read back, the text by the text reader and the value tree by the value
    // reader, so neither writer can drift from its reader.
    EXPECT_EQ(cohort(text_of(scope)), scope);
    EXPECT_EQ(read_cohort_scope(cohort_scope_value(scope)), scope);
  }
  // The value tree orders members by name: cohort_id sorts before kind.
  EXPECT_EQ(json::write_compact(cohort_scope_value(CohortScope::cohort("x"))),
            R"({"cohort_id":"x","kind":"cohort"})");
}

// A parsed value has no positions, so these messages end without line and column. Null is an error
// here, although cohort() gives nullopt for the same input as text.
TEST(CohortScopeCodec, ValueReaderRefusesWhatTheTextReaderRefuses) {
  EXPECT_EQ(error_of([] { read_cohort_scope(json::parse("null")); }),
            "invalid type: null, expected internally tagged enum CohortScope");
  EXPECT_EQ(error_of([] { read_cohort_scope(json::parse(R"({"kind":"cohort"})")); }),
            "missing field `cohort_id`");
}

// An absent scope has a label of its own, "federation", distinct from "public". For a cohort the
// label stays "cohort" whatever the id is, so the id cannot leak through it.
TEST(CohortScopeLabel, NamesTheVariantNeverTheId) {
  EXPECT_EQ(records::cohort_scope_label(std::nullopt), "federation");
  EXPECT_EQ(records::cohort_scope_label(CohortScope::public_scope()), "public");
  EXPECT_EQ(records::cohort_scope_label(CohortScope::self_only()), "self");
  EXPECT_EQ(records::cohort_scope_label(CohortScope::family()), "family");
  EXPECT_EQ(records::cohort_scope_label(CohortScope::cohort("anything")), "cohort");
}

// A cohort id decides first, even with the flag set. Without an id the flag chooses between family
// and self, so an audience that is not known to be wider gets the narrowest scope.
TEST(CohortScopeDefault, NeverPublic) {
  EXPECT_EQ(CohortScope::default_for_audience(std::string("c"), true), CohortScope::cohort("c"));
  EXPECT_EQ(CohortScope::default_for_audience(std::nullopt, true), CohortScope::family());
  EXPECT_EQ(CohortScope::default_for_audience(std::nullopt, false), CohortScope::self_only());
}

// KeyBoundaryScope keeps one string for whichever member its kind carries, and leaves it empty for
// Process. The member's name depends on the kind: DataClass writes `class`, not `data_class`. The
// texts have `kind` first because the output must match them byte for byte.
TEST(KeyBoundaryScopeCodec, EveryVariantRoundTrips) {
  struct Case {
    const char* text;
    KeyBoundaryScope scope;
  };
  const Case cases[] = {
      {R"({"kind":"process"})", {KeyBoundaryScope::Kind::Process, ""}},
      {R"({"kind":"tenant","tenant_id":"t"})", {KeyBoundaryScope::Kind::Tenant, "t"}},
      {R"({"kind":"channel","channel_id":"ch"})", {KeyBoundaryScope::Kind::Channel, "ch"}},
      {R"({"kind":"cohort","cohort_id":"co"})", {KeyBoundaryScope::Kind::Cohort, "co"}},
      {R"({"kind":"data_class","class":"pii"})", {KeyBoundaryScope::Kind::DataClass, "pii"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(boundary(c.text), c.scope);
    std::string out;
    write_key_boundary_scope(c.scope, out);
    EXPECT_EQ(out, c.text);
  }
  EXPECT_EQ(boundary(R"(["tenant","t"])"), (KeyBoundaryScope{KeyBoundaryScope::Kind::Tenant, "t"}));
}

// A member belonging to another kind does not stand in for the right one. With kind `tenant`, a
// `channel_id` is passed over and the error is the missing `tenant_id`, reported at the closing
// brace.
TEST(KeyBoundaryScopeCodec, RefusedForms) {
  EXPECT_EQ(error_of([] { boundary(R"({"kind":"data_class","data_class":"pii"})"); }),
            "missing field `class` at line 1 column 40");
  EXPECT_EQ(error_of([] { boundary(R"({"kind":"tenant","channel_id":"c"})"); }),
            "missing field `tenant_id` at line 1 column 34");
  EXPECT_EQ(error_of([] { boundary(R"({"kind":"team"})"); }),
            "unknown variant `team`, expected one of `process`, `tenant`, `channel`, `cohort`, "
            "`data_class` at line 1 column 14");
  // Each variant that carries a member names itself when its positional form is too short.
  const struct {
    const char* text;
    const char* message;
  } short_forms[] = {
      {R"(["tenant"])", "invalid length 0, expected struct variant KeyBoundaryScope::Tenant with "
                        "1 element at line 1 column 10"},
      {R"(["channel"])", "invalid length 0, expected struct variant KeyBoundaryScope::Channel "
                         "with 1 element at line 1 column 11"},
      {R"(["cohort"])", "invalid length 0, expected struct variant KeyBoundaryScope::Cohort with "
                        "1 element at line 1 column 10"},
      {R"(["data_class"])", "invalid length 0, expected struct variant "
                            "KeyBoundaryScope::DataClass with 1 element at line 1 column 14"},
  };
  for (const auto& c : short_forms) {
    EXPECT_EQ(error_of([&] { boundary(c.text); }), c.message);
  }
  EXPECT_EQ(error_of([] { boundary("7"); }),
            "invalid type: integer `7`, expected internally tagged enum KeyBoundaryScope at line 1 "
            "column 1");
}

}  // namespace
}  // namespace fenra::codecs
