// The codec of the classification matches: the word tables, the field table of a match walked
// by the generic record reader and writers, and the three kinds of its own (the class, the
// span, the address) that the generic walk hands to this file.

#include "fenra/store/common/trace/content_class_match.hpp"

#include <string>
#include <utility>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/detail/value_source.hpp"
#include "fenra/codecs/detail/walk.hpp"
#include "fenra/codecs/learning_state.hpp"
#include "fenra/codecs/match_address.hpp"

namespace fenra::codecs {

using store::trace::ContentClassKind;
using store::trace::MatchMethod;
using store::trace::MatchSensitivity;
using store::trace::ScrubAction;

// These words are used in both directions: cd::read_kind turns a word into a kind and cd::word_of
// turns it back, so renaming one changes the output and stops texts with the former word from
// being read. The specialisations stand ahead of the field tables because C++ wants a template
// specialised before the first use that would instantiate it.
template <>
inline constexpr auto enum_words<ContentClassKind> =
    word_table<ContentClassKind>("ContentClass", EnumForm::external,
                                 {{ContentClassKind::kApiKey, "ApiKey"},
                                  {ContentClassKind::kBearerToken, "BearerToken"},
                                  {ContentClassKind::kPassword, "Password"},
                                  {ContentClassKind::kUrlWithAuth, "UrlWithAuth"},
                                  {ContentClassKind::kPrivateKey, "PrivateKey"},
                                  {ContentClassKind::kCreditCard, "CreditCard"},
                                  {ContentClassKind::kSocialSecurity, "SocialSecurity"},
                                  {ContentClassKind::kAwsAccessKey, "AwsAccessKey"},
                                  {ContentClassKind::kAwsSecretKey, "AwsSecretKey"},
                                  {ContentClassKind::kGithubToken, "GithubToken"},
                                  {ContentClassKind::kSlackToken, "SlackToken"},
                                  {ContentClassKind::kDiscordToken, "DiscordToken"},
                                  {ContentClassKind::kAgentMention, "AgentMention"},
                                  {ContentClassKind::kAgentName, "AgentName"},
                                  {ContentClassKind::kDirectMessage, "DirectMessage"},
                                  {ContentClassKind::kWallOfText, "WallOfText"},
                                  {ContentClassKind::kMessageFlood, "MessageFlood"},
                                  {ContentClassKind::kEmojiSpam, "EmojiSpam"},
                                  {ContentClassKind::kCapsAbuse, "CapsAbuse"},
                                  {ContentClassKind::kPromptInjection, "PromptInjection"},
                                  {ContentClassKind::kMalformedJson, "MalformedJson"},
                                  {ContentClassKind::kExcessiveLength, "ExcessiveLength"},
                                  {ContentClassKind::kPersonName, "PersonName"},
                                  {ContentClassKind::kOrganization, "Organization"},
                                  {ContentClassKind::kLocation, "Location"},
                                  {ContentClassKind::kEmailAddress, "EmailAddress"},
                                  {ContentClassKind::kPhoneNumber, "PhoneNumber"},
                                  {ContentClassKind::kIpAddress, "IpAddress"},
                                  {ContentClassKind::kUserId, "UserId"},
                                  {ContentClassKind::kMessageId, "MessageId"},
                                  {ContentClassKind::kChannelId, "ChannelId"},
                                  {ContentClassKind::kMiscNamedEntity, "MiscNamedEntity"},
                                  {ContentClassKind::kFreeFormText, "FreeFormText"},
                                  {ContentClassKind::kToolArgs, "ToolArgs"},
                                  {ContentClassKind::kObservationContent, "ObservationContent"},
                                  {ContentClassKind::kThoughtContent, "ThoughtContent"},
                                  {ContentClassKind::kCustom, "Custom"}});

// The method, sensitivity and action members name no form in kMatchFields, so their words are
// found through the member's type, in this table and the two after it.
template <>
inline constexpr auto enum_words<MatchMethod> =
    word_table<MatchMethod>("MatchMethod", EnumForm::external,
                            {{MatchMethod::kRegex, "regex"},
                             {MatchMethod::kWalker, "walker"},
                             {MatchMethod::kLength, "length"},
                             {MatchMethod::kCount, "count"},
                             {MatchMethod::kFrequency, "frequency"},
                             {MatchMethod::kCustom, "custom"},
                             {MatchMethod::kSemantic, "semantic"},
                             {MatchMethod::kNer, "ner"}});

template <>
inline constexpr auto enum_words<MatchSensitivity> =
    word_table<MatchSensitivity>("MatchSensitivity", EnumForm::external,
                                 {{MatchSensitivity::kLow, "low"},
                                  {MatchSensitivity::kMedium, "medium"},
                                  {MatchSensitivity::kHigh, "high"},
                                  {MatchSensitivity::kCritical, "critical"}});

template <>
inline constexpr auto enum_words<ScrubAction> =
    word_table<ScrubAction>("ScrubAction", EnumForm::external,
                            {{ScrubAction::kAnnotateOnly, "annotate_only"},
                             {ScrubAction::kScrubReplace, "scrub_replace"},
                             {ScrubAction::kEncryptAndStore, "encrypt_and_store"},
                             {ScrubAction::kHash, "hash"},
                             {ScrubAction::kPseudonymize, "pseudonymize"},
                             {ScrubAction::kDrop, "drop"},
                             {ScrubAction::kReject, "reject"}});

}  // namespace fenra::codecs

namespace fenra::store::trace {

namespace {

namespace json = base::json;
namespace cd = codecs::detail;

// ---- class ----

struct ClassForm {};

// What a `value` member held: a plain class takes none (absent or null), Custom a string.
struct ClassValue {
  // Tells a null member from an absent one, as text is empty in both cases. The duplicate check
  // and the two error messages for Custom depend on the difference.
  bool given = false;
  std::optional<std::string> text;
};

template <typename Src>
ClassValue read_class_value(Src& src) {
  ClassValue out;
  // Set before the null test, so that "value":null counts as present.
  out.given = true;
  if (src.take_null()) return out;
  if (src.peek_value() != json::Token::String) throw src.invalid_type("a string or null");
  // Copied into a string that the result owns, so it does not depend on how long the source keeps
  // the view valid.
  out.text = std::string(src.read_string_view());
  return out;
}

// Holds the rule between kind and value in one place, for the array and the object form alike.
// Custom needs a string, which may be empty; the other kinds accept an absent or null value only.
// So ApiKey with null passes, while ApiKey with "x" throws, and so does ApiKey with "".
template <typename Src>
ContentClass finish_class(Src& src, ContentClassKind kind, const ClassValue& value) {
  ContentClass out;
  out.kind = kind;
  if (kind == ContentClassKind::kCustom) {
    if (!value.given) throw src.error("missing field `value`");
    if (!value.text) throw src.error("invalid type: null, expected the Custom class's text");
    out.value = *value.text;
  } else if (value.text) {
    throw src.error("invalid value: string \"" + *value.text + "\", the class " +
                    std::string(cd::word_of(kind)) + " carries no value");
  }
  return out;
}

// Takes the class as a pair, ["ApiKey",null], or as an object, {"kind":"ApiKey"}. The pair must
// have both elements, so its null has to be written out, whereas the object may leave the value
// away.
template <typename Src>
ContentClass read_kind(Src& src, ClassForm) {
  if (src.peek_value() == json::Token::Array) {
    src.begin_array({});
    if (!src.next_element()) throw src.error("invalid length 0, expected tuple of 2 elements");
    const ContentClassKind kind = cd::read_kind(src, codecs::Word<ContentClassKind>{});
    if (!src.next_element()) throw src.error("invalid length 1, expected tuple of 2 elements");
    const ClassValue value = read_class_value(src);
    cd::end_record_array(src, "tuple of 2 elements");
    return finish_class(src, kind, value);
  }
  if (src.peek_value() != json::Token::Object) throw src.invalid_type("struct ContentClass");
  src.begin_object({});
  std::optional<ContentClassKind> kind;
  ClassValue value;
  // Members may come in either order, so a value can be read before its kind is known. That is why
  // the rule between the two is checked only after the loop.
  while (auto key = src.next_key()) {
    if (*key == "kind") {
      if (kind) throw src.error("duplicate field `kind`");
      kind = cd::read_kind(src, codecs::Word<ContentClassKind>{});
    } else if (*key == "value") {
      // Tests given and not text, so a second value is refused even when the first one was null.
      if (value.given) throw src.error("duplicate field `value`");
      value = read_class_value(src);
    } else {
      // Unknown members are skipped with their whole value, so an object that carries more than
      // these two still reads.
      src.skip_value();
    }
  }
  if (!kind) throw src.error("missing field `kind`");
  return finish_class(src, *kind, value);
}

// Narrower than the reader: the object form is the only one written, and the value appears for
// Custom alone, giving {"kind":"ApiKey"} or {"kind":"Custom","value":"x"}. A value set on another
// kind is left out, as the reader would refuse it.
void write_kind(std::string& out, ClassForm, const ContentClass& value) {
  out += "{\"kind\":";
  json::write_string(cd::word_of(value.kind), out);
  if (value.kind == ContentClassKind::kCustom) {
    out += ",\"value\":";
    json::write_string(value.value, out);
  }
  out.push_back('}');
}

// Keeps the members and the order of the text writer above. Change both together, or the text and
// the value form of a match will differ.
json::Value kind_value(ClassForm, const ContentClass& value) {
  json::Object out;
  out.push_back("kind", std::string(cd::word_of(value.kind)));
  if (value.kind == ContentClassKind::kCustom) out.push_back("value", value.value);
  return json::Value(std::move(out));
}

// ---- span ----

struct SpanForm {};
using Span = std::array<std::uint64_t, 2>;

// Wants two unsigned 64-bit integers. A short array reports the length it reached: [5] fails with
// "invalid length 1, expected a span of 2 offsets". The closing call comes after both offsets are
// read, with the same expected text.
template <typename Src>
Span read_kind(Src& src, SpanForm) {
  constexpr std::string_view kExpected = "a span of 2 offsets";
  src.begin_array(kExpected);
  Span out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (!src.next_element()) {
      throw src.error("invalid length " + std::to_string(i) + ", expected " +
                      std::string(kExpected));
    }
    out[i] = src.template read_integer<std::uint64_t>();
  }
  cd::end_record_array(src, kExpected);
  return out;
}

// Offsets 3 and 17 are written as [3,17], without a space, which is the form the reader takes.
void write_kind(std::string& out, SpanForm, const Span& span) {
  out += '[' + std::to_string(span[0]) + ',' + std::to_string(span[1]) + ']';
}

json::Value kind_value(SpanForm, const Span& span) {
  json::Array out;
  out.emplace_back(span[0]);
  out.emplace_back(span[1]);
  return json::Value(std::move(out));
}

// ---- address ----

struct AddressForm {};

// The address has two plain overloads in place of one template, because the codec offers one
// function for a text reader and another for a parsed value.
records::MatchAddress read_kind(json::Reader& reader, AddressForm) {
  return codecs::read_match_address(reader);
}
// The value source gives up its current value whole, and the address codec does the rest of the
// reading.
records::MatchAddress read_kind(cd::ValueSource& source, AddressForm) {
  return codecs::read_match_address_value(source.read_value());
}
void write_kind(std::string& out, AddressForm, const records::MatchAddress& address) {
  codecs::write_match_address(address, out);
}
json::Value kind_value(AddressForm, const records::MatchAddress& address) {
  return codecs::match_address_value(address);
}

// ---- learning ----

// The learning-state table with `last_triggered` written as null when absent: inside a match all
// eight members are always written.
using L = records::LearningState;
// kMatchFields nests this table for its learning member, so a change here alters the text of
// matches that carry a learning state. The two rates go through Float32, while the counts take the
// form of their member type.
constexpr auto kLearningFields = codecs::table<L>(
    "LearningState", codecs::required("effectiveness", &L::effectiveness, codecs::Float32{}),
    codecs::required("false_positive_rate", &L::false_positive_rate, codecs::Float32{}),
    codecs::required("true_positive_count", &L::true_positive_count),
    codecs::required("false_positive_count", &L::false_positive_count),
    codecs::in_array_required(codecs::optional_null("last_triggered", &L::last_triggered)),
    codecs::required("created_at", &L::created_at), codecs::required("created_by", &L::created_by),
    codecs::required("enabled", &L::enabled));

// ---- the match ----

using M = ContentClassMatch;
// One table drives the reader, the text writer and the value writer, so a member is added here
// once for all three. A member with a form, such as ClassForm{}, goes to the read_kind, write_kind
// and kind_value overloads above; the others are handled by their type. The quoted names are the
// ones in the text: content_class is written as "class".
constexpr auto kMatchFields = codecs::table<M>(
    "ContentClassMatch", codecs::required("class", &M::content_class, ClassForm{}),
    codecs::required("method", &M::method), codecs::required("sensitivity", &M::sensitivity),
    codecs::required("action", &M::action), codecs::required("matcher_id", &M::matcher_id),
    codecs::required("address", &M::address, AddressForm{}),
    codecs::in_array_required(codecs::optional_null("span", &M::span, SpanForm{})),
    codecs::required("confidence", &M::confidence, codecs::Float32{}),
    codecs::in_array_required(
        codecs::optional_null("learning", &M::learning, codecs::record(kLearningFields))),
    codecs::in_array_required(codecs::optional_null("secret_uuid", &M::secret_uuid)));

// The lists nest twice. In a text like [[],[m]] the outer list holds two match lists, the first of
// them empty, and an empty inner list keeps its place.
constexpr auto kMatchList = codecs::list_of(codecs::record(kMatchFields));
constexpr auto kClassifications = codecs::list_of(kMatchList);

}  // namespace

// finish comes after the list has been read, to deal with the end of the text. The value decoder
// below has no such step, since nothing can follow a value that is already parsed.
Classifications decode_classifications_text(std::string_view text) {
  json::Reader reader(text);
  Classifications out = cd::read_kind(reader, kClassifications);
  reader.finish();
  return out;
}

// Walks the same table as the text decoder, so the rules for classes, spans and required members
// hold for parsed values too.
Classifications decode_classifications_value(const json::Value& value) {
  cd::ValueSource source(value);
  return cd::read_kind(source, kClassifications);
}

std::string encode_classifications_text(const Classifications& classifications) {
  std::string out;
  cd::write_kind(out, kClassifications, classifications);
  return out;
}

// Takes one match list, not the list of lists that the text encoder takes, and builds a JSON value
// instead of text.
json::Value match_list_to_json_value(const std::vector<ContentClassMatch>& matches) {
  return cd::kind_value(kMatchList, matches);
}

}  // namespace fenra::store::trace
