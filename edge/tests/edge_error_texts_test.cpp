// The display texts of the edge's transport and operation errors, for the values whose rendering
// is easy to get wrong: nested errors, empty texts and lists, the duration of a timeout.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "fenra/edge/blob_swarm/swarm.hpp"
#include "fenra/edge/content.hpp"
#include "fenra/edge/error.hpp"
#include "fenra/edge/inbound.hpp"
#include "fenra/edge/sends.hpp"

namespace fenra::edge {
namespace {

using std::chrono::milliseconds;

// The word a refusal record names an audience by: the cohort's id is not part of it.
TEST(EdgeErrorTexts, TheScopeKindWordLeavesTheCohortIdOut) {
  // A refusal text elsewhere in these tests spells the same scopes in their debug form, SelfOnly
  // or Family, so the lower-case words here are a separate vocabulary and the two cannot be
  // swapped.
  EXPECT_EQ(scope_kind_word(records::CohortScope::public_scope()), "public");
  EXPECT_EQ(scope_kind_word(records::CohortScope::self_only()), "self");
  EXPECT_EQ(scope_kind_word(records::CohortScope::family()), "family");
  EXPECT_EQ(scope_kind_word(records::CohortScope::cohort("com-1")), "cohort");
  // An empty id still gives "cohort": the word follows the kind of the scope and does not depend
  // on whether an id is set.
  EXPECT_EQ(scope_kind_word(records::CohortScope::cohort("")), "cohort");
}

// Each row builds an error, takes its display at once and compares it with a literal, so a changed
// word, blank or bracket in a text fails here. The rows for timeouts also fix how duration_text
// picks its unit: 30'000 ms becomes 30s, 1'500 ms becomes 1.5s, and 250 ms stays 250ms because it
// is under a second.
TEST(EdgeErrorTexts, TransportAndEdgeDisplays) {
  const struct {
    // Owns a copy of the text. The errors in the table are temporaries that are gone once it is
    // built, so a pointer kept from what() would dangle by the time the loop reads it.
    std::string shown;
    // A std::string because the digest row computes its text: the first byte 0xab gives "ab", and
    // the 31 zero bytes after it give 62 zeros, 64 hex digits in all.
    std::string text;
  } cases[] = {
      {TransportError::body_too_large(70000, 65536).what(),
       "envelope too large: 70000 bytes > 65536"},
      {TransportError::timeout(duration_text(milliseconds(30'000))).what(),
       "transport timeout after 30s"},
      {TransportError::timeout(duration_text(milliseconds(1'500))).what(),
       "transport timeout after 1.5s"},
      {TransportError::timeout(duration_text(milliseconds(250))).what(),
       "transport timeout after 250ms"},
      // The link-confirmation wait of the mesh transport times out after its configured
      // 10 000 ms, shown in seconds like every other timeout.
      {TransportError::timeout(duration_text(milliseconds(10'000))).what(),
       "transport timeout after 10s"},
      {TransportError::peer_blackholed("[1, 2]", "None", "None").what(),
       "peer blackholed: identity_hash=[1, 2] reason=None until=None"},
      {TransportError::no_route_to_peer("k", "ab", false, {}).what(),
       "no route to peer: key_id=k target_dest=ab has_path=false known_paths=[] "
       "(FenraEdge#336)"},
      {EdgeError::transport(TransportError::io("reset")).what(),
       "transport error: transport-level i/o error: reset"},
      {EdgeError::persist("").what(), "persist error: "},
      {EdgeError::no_handler("OpaqueEvent").what(),
       "no handler registered for message type: OpaqueEvent"},
      {EdgeError::no_stewards("StewardClass").what(),
       "no stewards registered for FederationPriority::StewardClass (federation_keys directory "
       "has zero identity_type=\"steward\" rows)"},
      {EdgeError::cohort_scope_refused_recipient("k-2", records::CohortScope::self_only()).what(),
       "cohort_scope SelfOnly refused: recipient k-2 is not authorized for this scope "
       "(FenraEdge#48-A)"},
      {VerifyError::unsupported_schema_version("v3_0_0").what(),
       "unsupported schema version: v3_0_0"},
      {blob_swarm::SwarmError::manifest_fetch_failed(records::Digest32{0xab}, "peer timed out")
           .what(),
       "manifest fetch failed for blob ab" + std::string(62, '0') + ": peer timed out"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.shown, c.text);

  // Wrapping must lose nothing: the inner error can be taken back out with its kind, and its text
  // can be read without the outer prefix.
  const EdgeError wrapped = EdgeError::transport(TransportError::io("reset"));
  // An assertion that ends the test, since the next line dereferences the optional.
  ASSERT_TRUE(wrapped.transport_error().has_value());
  EXPECT_EQ(wrapped.transport_error()->kind(), TransportError::Kind::Io);
  // The table above shows what() of the same error with "transport error: " in front; text() is
  // the part after that prefix, which is the inner error's own display.
  EXPECT_EQ(wrapped.text(), "transport-level i/o error: reset");
}

// The debug form quotes and escapes free text but leaves type and class names bare, and one error
// can mix both: DeliveryClassMismatch shows VoteCast bare and its two classes quoted. In the
// Config row the four characters a, quote, b, newline come out as six between the outer quotes,
// because the quote and the newline each gain a backslash.
TEST(EdgeErrorTexts, EdgeErrorDebugFormsNestAndQuote) {
  const struct {
    std::string shown;
    const char* text;
  } cases[] = {
      {EdgeError::verify("bad sig").debug_text(), R"(Verify("bad sig"))"},
      // The transport error nests in its own debug form, never as its display text.
      {EdgeError::transport(TransportError::io("reset")).debug_text(), R"(Transport(Io("reset")))"},
      {EdgeError::transport(TransportError::body_too_large(9, 8)).debug_text(),
       "Transport(BodyTooLarge { actual: 9, limit: 8 })"},
      {EdgeError::destination_unreachable("k").debug_text(), R"(Unreachable("k"))"},
      {EdgeError::persist("").debug_text(), R"(Persist(""))"},
      {EdgeError::config("a\"b\n").debug_text(), R"(Config("a\"b\n"))"},
      {EdgeError::handler(HandlerError::persist("boom")).debug_text(),
       R"(Handler(Persist("boom")))"},
      {EdgeError::no_handler("OpaqueEvent").debug_text(), "NoHandler(OpaqueEvent)"},
      {EdgeError::delivery_class_mismatch("VoteCast", "mandatory", "ephemeral").debug_text(),
       R"(DeliveryClassMismatch(VoteCast, "mandatory", "ephemeral"))"},
      {EdgeError::no_stewards("StewardClass").debug_text(), "NoStewards(StewardClass)"},
      {EdgeError::cohort_scope_refused_federation(records::CohortScope::family()).debug_text(),
       "CohortScopeRefusedFederation { cohort_scope: Family }"},
      {EdgeError::cohort_scope_refused_mandatory(records::CohortScope::cohort("c\"1")).debug_text(),
       R"(CohortScopeRefusedMandatory { cohort_scope: Cohort { cohort_id: "c\"1" } })"},
      {EdgeError::cohort_scope_refused_recipient("k-2", records::CohortScope::self_only())
           .debug_text(),
       R"(CohortScopeRefusedRecipient { cohort_scope: SelfOnly, recipient_key_id: "k-2" })"},
      {EdgeError::cohort_scope_violation("s", "Family", "None").debug_text(),
       R"(CohortScopeViolation { sender_key_id: "s", claimed_scope: Family, directory_scope: None })"},
      {EdgeError::trust_short_circuit("k", 0.25, 1.0).debug_text(),
       R"(TrustShortCircuit { signing_key_id: "k", score: 0.25, threshold: 1.0 })"},
  };
  // The debug form writes a whole float with its decimal, so the threshold 1.0 stays 1.0 here,
  // while the display checked below shortens it to 1.
  for (const auto& c : cases) EXPECT_EQ(c.shown, c.text);
  // The display keeps the shortest form of a float.
  EXPECT_EQ(std::string(EdgeError::trust_short_circuit("k", 0.25, 1.0).what()),
            "trust short-circuit: sender k scored 0.25 below threshold 1 (FenraEdge#48-B)");
}

// The display appends the text raw after the prefix, and the debug form quotes and escapes it, so
// the Panicked row, whose text itself holds quotes, is the one that tells the two apart.
TEST(EdgeErrorTexts, HandlerErrorsShowTheirTextAfterTheirKindsPrefix) {
  const struct {
    // The row keeps the error itself, so both forms are read from one object that is still alive
    // in the loop.
    HandlerError error;
    const char* display;
    const char* debug;
  } cases[] = {
      {HandlerError::schema_invalid("missing `v`"), "schema invalid: missing `v`",
       R"(SchemaInvalid("missing `v`"))"},
      {HandlerError::application_rejected("not yours"), "application rejected: not yours",
       R"(ApplicationRejected("not yours"))"},
      // An empty text leaves the prefix with its blank.
      {HandlerError::persist(""), "persist error: ", R"(Persist(""))"},
      {HandlerError::panicked("say \"hi\""), "handler panicked: say \"hi\"",
       R"(Panicked("say \"hi\""))"},
  };
  for (const auto& c : cases) {
    // Made a std::string so that the contents are compared; EXPECT_EQ on two char pointers would
    // compare addresses.
    EXPECT_EQ(std::string(c.error.what()), c.display);
    EXPECT_EQ(c.error.debug_text(), c.debug);
  }
  // Prefixes stack from the outside in, "handler error: " then "persist error: ", and text() takes
  // off just the outermost one.
  const EdgeError wrapped = EdgeError::handler(HandlerError::persist("disk full"));
  EXPECT_EQ(std::string(wrapped.what()), "handler error: persist error: disk full");
  EXPECT_EQ(wrapped.text(), "persist error: disk full");
}

}  // namespace
}  // namespace fenra::edge
