/*
 * Turns replication messages into JSON bodies and framed bytes, and back. Encoding writes the body
 * and puts a preamble in front: magic and version, plus flags and a round number in version 3.
 * Decoding checks the preamble, then tries a one-pass reader on the body; if that throws or gives
 * up, a second reader starts again on the same text, keeps members as value trees and produces the
 * exact error. What the first reader accepts is final, so it must not accept a body the second
 * would refuse.
 */
#include "fenra/edge/replication/protocol.hpp"

#include <bitset>
#include <cstdio>
#include <utility>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "replication/generated/envelope_kind_facts.hpp"

namespace fenra::edge::replication {

namespace json = base::json;

namespace {

// The order must match the alternatives of ReplicationMessage: message_type_token indexes this
// table with the variant's index, and the switch in read_full uses the same positions, so
// "deliver" has to stay at 3 in all three places.
constexpr std::array<std::string_view, 6> kTypeTokens = {"summary", "diff", "fetch",
                                                         "deliver", "pull", "cursor_pull"};

std::string all_kind_tokens() {
  std::string out;
  // Casting the counter to the enum relies on the kinds being numbered from zero without gaps.
  for (std::size_t i = 0; i < kEnvelopeKindCount; ++i) {
    if (i) out += ", ";
    out += envelope_kind_token(static_cast<EnvelopeKind>(i));
  }
  return out;
}

// serde's unknown-variant text: "unknown variant `x`, expected one of `a`, `b`".
std::string unknown_variant(std::string_view word, auto&& words) {
  std::string out = "unknown variant `" + std::string(word) + "`, expected one of ";
  bool first = true;
  for (std::string_view w : words) {
    if (!first) out += ", ";
    first = false;
    out += "`" + std::string(w) + "`";
  }
  return out;
}

// A byte array as the decimal digits of its bytes, written straight into room made for its
// longest form (four characters a byte and the brackets), then cut to what was written:
// deliveries carry megabytes of these digits and summaries thousands of hashes.
template <typename Bytes>
void write_byte_array(const Bytes& bytes, std::string& out) {
  const std::size_t start = out.size();
  // The writes below go through a raw pointer with no bounds check, so this room must be enough.
  // The bytes 7 and 255 get 10 characters and use 7 of them, as [7,255].
  out.resize(start + bytes.size() * 4 + 2);
  char* at = out.data() + start;
  *at++ = '[';
  bool first = true;
  for (const std::uint8_t b : bytes) {
    if (!first) *at++ = ',';
    first = false;
    // Digits come out without leading zeros, yet a middle zero is kept: 205 writes 2, then 20 % 10
    // = 0, then 5, while 7 skips both tests and writes one digit.
    if (b >= 100) *at++ = static_cast<char>('0' + b / 100);
    if (b >= 10) *at++ = static_cast<char>('0' + (b / 10) % 10);
    *at++ = static_cast<char>('0' + b % 10);
  }
  *at++ = ']';
  // The pointer is still good here because nothing has resized the string since data() was taken.
  out.resize(static_cast<std::size_t>(at - out.data()));
}

void write_hash(const EnvelopeHash& hash, std::string& out) { write_byte_array(hash, out); }
void write_bytes(const std::vector<std::uint8_t>& bytes, std::string& out) {
  write_byte_array(bytes, out);
}

// The token is written without escaping, so a kind's token must not hold a quote, backslash or
// control character.
void write_kind(EnvelopeKind kind, std::string& out) {
  out += "\"kind\":\"";
  out += envelope_kind_token(kind);
  out += '"';
}

// ---- reading ----
//
// The message is read member by member so that a repeated member is seen; the tag may stand
// anywhere, so every other member is kept as a tree until the tag is known. Refusals about the
// object as a whole (a missing or repeated member, an unknown word, a hash of the wrong length)
// are positioned where the reader stands after the object, as the record codecs do.

struct Members {
  std::optional<std::string> type;
  // Members stay in order of arrival, repeats included, because a repeat is refused only when its
  // key is looked up. A repeated member that the message type does not use is therefore let
  // through.
  std::vector<std::pair<std::string, json::Value>> rest;
};

// Turns value trees into typed fields. The reader is held by reference for its position only, so
// the line and column in an error say where the reader stands when the check runs, not where the
// value began.
class BodyReader {
 public:
  BodyReader(json::Reader& reader) : reader_(reader) {}

  json::ParseError error(std::string text) const { return reader_.error(std::move(text)); }

  // The search goes on after a hit, since a second hit is the error. The result points into m.rest
  // and is good only while that list is unchanged. A member that holds null is found; nullptr
  // means it is absent.
  const json::Value* member(const Members& m, std::string_view key) const {
    const json::Value* found = nullptr;
    for (const auto& [k, v] : m.rest) {
      if (k != key) continue;
      if (found) throw error("duplicate field `" + std::string(key) + "`");
      found = &v;
    }
    return found;
  }
  const json::Value& required(const Members& m, std::string_view key) const {
    const json::Value* v = member(m, key);
    if (!v) throw error("missing field `" + std::string(key) + "`");
    return *v;
  }

  std::string describe(const json::Value& v) const {
    switch (v.type()) {
      case json::Type::Null:
        return "null";
      case json::Type::Bool:
        return std::string("boolean `") + (v.as_bool() ? "true" : "false") + "`";
      case json::Type::Number: {
        const std::string& t = v.as_number().text;
        // The written form decides, not the value: 1e3 is a whole number but is described as
        // floating point because of its e.
        const bool integral = t.find_first_of(".eE") == std::string::npos;
        return (integral ? "integer `" : "floating point `") + t + "`";
      }
      case json::Type::String:
        return "string \"" + v.as_string() + "\"";
      case json::Type::Array:
        return "sequence";
      case json::Type::Object:
        return "map";
    }
    return "value";
  }
  json::ParseError invalid_type(const json::Value& v, std::string_view expected) const {
    return json::ParseError(json::ParseError::Kind::InvalidType,
                            "invalid type: " + describe(v) + ", expected " + std::string(expected),
                            reader_.line(), reader_.column());
  }
  json::ParseError invalid_value(const json::Value& v, std::string_view expected) const {
    return json::ParseError(json::ParseError::Kind::InvalidValue,
                            "invalid value: " + describe(v) + ", expected " + std::string(expected),
                            reader_.line(), reader_.column());
  }

  EnvelopeKind kind(const json::Value& v) const {
    if (!v.is_string()) throw invalid_type(v, "variant identifier");
    const auto kind = envelope_kind_from_token(v.as_string());
    if (!kind) {
      // The words are gathered only on the failing path, in enum order, so the error lists them in
      // that order.
      std::array<std::string_view, kEnvelopeKindCount> words{};
      for (std::size_t i = 0; i < kEnvelopeKindCount; ++i)
        words[i] = envelope_kind_token(static_cast<EnvelopeKind>(i));
      throw error(unknown_variant(v.as_string(), words));
    }
    return *kind;
  }

  std::uint8_t byte(const json::Value& v) const {
    if (!v.is_number()) throw invalid_type(v, "u8");
    const std::string& t = v.as_number().text;
    if (t.find_first_of(".eE") != std::string::npos) throw invalid_type(v, "u8");
    // The length test comes before stoi so that at most three characters reach it and it cannot
    // overflow; 256 gets past this line and is refused two lines below. A minus sign makes a wrong
    // value, while a fraction or exponent above makes a wrong type.
    if (t.empty() || t[0] == '-' || t.size() > 3) throw invalid_value(v, "u8");
    const int n = std::stoi(t);
    if (n > 255) throw invalid_value(v, "u8");
    return static_cast<std::uint8_t>(n);
  }

  std::uint64_t u64(const json::Value& v) const {
    if (!v.is_number()) throw invalid_type(v, "u64");
    const std::string& t = v.as_number().text;
    if (t.find_first_of(".eE") != std::string::npos) throw invalid_type(v, "u64");
    if (t.empty() || t[0] == '-') throw invalid_value(v, "u64");
    std::uint64_t n = 0;
    for (char c : t) {
      const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
      // The test comes before the multiplication because unsigned arithmetic would wrap silently.
      // With n = 1844674407370955161, a digit 5 gives a limit equal to n and passes, reaching
      // UINT64_MAX; a digit 6 lowers the limit by one and is refused.
      if (n > (UINT64_MAX - d) / 10) throw invalid_value(v, "u64");
      n = n * 10 + d;
    }
    return n;
  }

  EnvelopeHash hash(const json::Value& v) const {
    if (!v.is_array()) throw invalid_type(v, "an array of length 32");
    const auto& a = v.as_array();
    // The length is settled before the loop below, which indexes the array by position up to 31.
    if (a.size() != 32)
      throw json::ParseError(
          json::ParseError::Kind::InvalidValue,
          "invalid length " + std::to_string(a.size()) + ", expected an array of length 32",
          reader_.line(), reader_.column());
    EnvelopeHash out{};
    for (std::size_t i = 0; i < 32; ++i) out[i] = byte(a[i]);
    return out;
  }

  std::vector<std::uint8_t> bytes(const json::Value& v) const {
    if (!v.is_array()) throw invalid_type(v, "a sequence");
    std::vector<std::uint8_t> out;
    out.reserve(v.as_array().size());
    // Length is not limited here, and an empty array gives an empty body.
    for (const auto& e : v.as_array()) out.push_back(byte(e));
    return out;
  }

  template <typename T, typename Fn>
  std::vector<T> list(const json::Value& v, Fn&& each) const {
    if (!v.is_array()) throw invalid_type(v, "a sequence");
    std::vector<T> out;
    out.reserve(v.as_array().size());
    // An element that is refused throws out of the loop, so one bad element refuses the whole
    // list.
    for (const auto& e : v.as_array()) out.push_back(each(e));
    return out;
  }

  EnvelopeRef ref(const json::Value& v) const {
    if (!v.is_object()) throw invalid_type(v, "struct EnvelopeRef");
    Members m;
    // The members are copied into the same structure the message uses, so that required() serves
    // both. Other members of a reference are ignored, and when both fields are missing the hash is
    // the one named.
    for (const auto& [k, val] : v.as_object()) m.rest.emplace_back(k, val);
    EnvelopeRef out;
    out.envelope_hash = hash(required(m, "envelope_hash"));
    out.seq = u64(required(m, "seq"));
    return out;
  }

 private:
  json::Reader& reader_;
};

}  // namespace

EnvelopeKind message_kind(const ReplicationMessage& message) noexcept {
  // Works only while each alternative has a member called kind; one without it would not compile.
  return std::visit([](const auto& m) { return m.kind; }, message);
}

std::string_view message_type_token(const ReplicationMessage& message) noexcept {
  return kTypeTokens[message.index()];
}

std::string_view envelope_kind_name(EnvelopeKind kind) noexcept { return kinds::facts(kind).name; }

// The token as the refusal shows it: in double quotes, with quotes, backslashes and control
// characters escaped, so an empty or whitespace-only token is still visible in a log line.
namespace {

std::string quoted_token(std::string_view token) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : token) {
    // Where char is signed, a byte such as 0xc3 would be negative and count as less than 0x20. The
    // cast keeps UTF-8 bytes out of the control branch.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          out += "\\u{";
          if (byte >= 0x10) out += kHex[byte >> 4];
          out += kHex[byte & 0xf];
          out += '}';
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

// An unknown token throws base::Error listing the valid ones. The body readers do not come through
// here; they look the token up themselves and word the error differently.
EnvelopeKind parse_envelope_kind(std::string_view token) {
  if (auto kind = envelope_kind_from_token(token)) return *kind;
  throw base::Error("unknown EnvelopeKind: " + quoted_token(token) +
                    " (valid: " + all_kind_tokens() + ")");
}

// Type and kind come first, then the fields of the alternative. Each branch writes its own leading
// comma, so one that writes nothing, such as a cursor pull without a time, still leaves valid
// JSON.
std::string message_to_json(const ReplicationMessage& message) {
  std::string out = "{\"type\":\"";
  out += message_type_token(message);
  out += "\",";
  write_kind(message_kind(message), out);
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, SummaryMessage>) {
          out += ",\"refs\":[";
          for (std::size_t i = 0; i < m.refs.size(); ++i) {
            if (i) out += ',';
            out += "{\"envelope_hash\":";
            write_hash(m.refs[i].envelope_hash, out);
            out += ",\"seq\":" + std::to_string(m.refs[i].seq) + "}";
          }
          out += ']';
        } else if constexpr (std::is_same_v<M, DiffMessage> || std::is_same_v<M, FetchMessage>) {
          out += ",\"want\":[";
          for (std::size_t i = 0; i < m.want.size(); ++i) {
            if (i) out += ',';
            write_hash(m.want[i], out);
          }
          out += ']';
        } else if constexpr (std::is_same_v<M, DeliverMessage>) {
          out += ",\"envelopes\":[";
          for (std::size_t i = 0; i < m.envelopes.size(); ++i) {
            if (i) out += ',';
            write_bytes(m.envelopes[i], out);
          }
          out += ']';
        } else if constexpr (std::is_same_v<M, PullMessage>) {
          out += ",\"subject_key_id\":";
          // This is the one field of free text, so it goes through the JSON string writer; the
          // others are numbers, tokens or a formatted time.
          json::write_string(m.subject_key_id, out);
        } else {
          // An absent time is left out instead of being written as null. Both readers take a
          // missing member and a null one as the same thing.
          if (m.since) out += ",\"since\":\"" + base::format_rfc3339(*m.since) + "\"";
        }
      },
      message);
  out += '}';
  return out;
}

namespace {

// The common case read in one pass, members typed as they come, without a tree. Anything it
// does not take as it stands (a repeated member, a value of another shape, a missing member)
// throws, and the full reader below reads the text again for its exact refusal.
std::optional<ReplicationMessage> read_fast(std::string_view text) {
  json::Reader reader(text, {.check_utf8 = true});
  auto hash = [&] {
    EnvelopeHash h{};
    std::vector<std::uint8_t> compact;
    if (reader.try_read_byte_array(compact)) {
      // The short texts thrown in this function are never shown: message_from_json drops them, and
      // only the fact of the throw counts.
      if (compact.size() != h.size()) throw reader.error(compact.size() < h.size() ? "short" : "long");
      std::copy(compact.begin(), compact.end(), h.begin());
      return h;
    }
    // The element reads rely on a failed compact read leaving the reader in front of the array.
    reader.begin_array();
    for (std::size_t i = 0; i < 32; ++i) {
      if (!reader.next_element()) throw reader.error("short");
      h[i] = reader.read_integer<std::uint8_t>();
    }
    // After 32 elements one more call is needed to reach the end of the array; a true result means
    // there is a 33rd.
    if (reader.next_element()) throw reader.error("long");
    return h;
  };
  std::optional<std::string> type, kind_word, subject;
  std::optional<std::vector<EnvelopeRef>> refs;
  std::optional<std::vector<EnvelopeHash>> want;
  std::optional<std::vector<std::vector<std::uint8_t>>> envelopes;
  // The outer optional tells whether the member was seen, the inner one whether it held a time. A
  // null thus counts as seen, and a second since is still refused.
  std::optional<std::optional<base::Instant>> since;
  auto once = [&](bool seen) {
    if (seen) throw reader.error("repeated");
  };
  if (reader.peek_value() != json::Token::Object) return std::nullopt;
  reader.begin_object();
  // Known members are typed even when the message type turns out not to use them. A pull with a
  // malformed want throws here, but is then accepted by read_full, which looks only at the members
  // its type needs.
  while (auto key = reader.next_key()) {
    if (*key == "type") {
      once(type.has_value());
      type = reader.read_string();
    } else if (*key == "kind") {
      once(kind_word.has_value());
      kind_word = reader.read_string();
    } else if (*key == "refs") {
      once(refs.has_value());
      refs.emplace();
      reader.begin_array();
      while (reader.next_element()) {
        EnvelopeRef ref;
        bool has_hash = false, has_seq = false;
        reader.begin_object();
        while (auto k = reader.next_key()) {
          // A repeated field fails this test and the next one because of the flags, and so reaches
          // the branch that throws.
          if (*k == "envelope_hash" && !has_hash) {
            ref.envelope_hash = hash();
            has_hash = true;
          } else if (*k == "seq" && !has_seq) {
            ref.seq = reader.read_integer<std::uint64_t>();
            has_seq = true;
          } else if (*k == "envelope_hash" || *k == "seq") {
            throw reader.error("repeated");
          } else {
            reader.skip_value();
          }
        }
        // Without this test a reference with a missing field would be accepted with a value that
        // never came from the text.
        if (!has_hash || !has_seq) throw reader.error("missing");
        refs->push_back(ref);
      }
    } else if (*key == "want") {
      once(want.has_value());
      want.emplace();
      reader.begin_array();
      while (reader.next_element()) want->push_back(hash());
    } else if (*key == "envelopes") {
      once(envelopes.has_value());
      envelopes.emplace();
      reader.begin_array();
      while (reader.next_element()) {
        std::vector<std::uint8_t> body;
        // Bodies are written in the compact form, read in one pass; any other form takes the
        // element reads.
        if (!reader.try_read_byte_array(body)) {
          reader.begin_array();
          while (reader.next_element()) body.push_back(reader.read_integer<std::uint8_t>());
        }
        envelopes->push_back(std::move(body));
      }
    } else if (*key == "subject_key_id") {
      once(subject.has_value());
      subject = reader.read_string();
    } else if (*key == "since") {
      once(since.has_value());
      if (reader.take_null()) {
        // Assigning nullopt would empty the outer optional and forget that the member was seen;
        // emplace stores an empty inner one.
        since.emplace(std::nullopt);
      } else {
        since.emplace(base::parse_rfc3339(reader.read_string_view()));
      }
    } else {
      reader.skip_value();
    }
  }
  // Called before a message is returned, so that what follows the object is checked on this path
  // too.
  reader.finish();
  if (!type || !kind_word) return std::nullopt;
  const auto kind = envelope_kind_from_token(*kind_word);
  if (!kind) return std::nullopt;
  // The type is matched only now because it may stand after the other members. When its own member
  // is missing, no test matches, nullopt is returned and read_full names the missing member.
  if (*type == "summary" && refs) return SummaryMessage{*kind, std::move(*refs)};
  if (*type == "diff" && want) return DiffMessage{*kind, std::move(*want)};
  if (*type == "fetch" && want) return FetchMessage{*kind, std::move(*want)};
  if (*type == "deliver" && envelopes) return DeliverMessage{*kind, std::move(*envelopes)};
  if (*type == "pull" && subject) return PullMessage{*kind, std::move(*subject)};
  if (*type == "cursor_pull")
    return CursorPullMessage{*kind, since ? *since : std::optional<base::Instant>()};
  return std::nullopt;
}

ReplicationMessage read_full(std::string_view text);

}  // namespace

ReplicationMessage message_from_json(std::string_view text) {
  try {
    // A throw and an empty result both lead to read_full, so a refused body is read twice. The
    // catch covers whatever derives from std::exception, not parse errors alone.
    if (auto fast = read_fast(text)) return std::move(*fast);
  } catch (const std::exception&) {
    // The full reader gives the refusal its exact text and position.
  }
  return read_full(text);
}

namespace {

ReplicationMessage read_full(std::string_view text) {
  json::Reader reader(text, {.check_utf8 = true});
  BodyReader body(reader);
  if (reader.peek_value() != json::Token::Object)
    throw reader.invalid_type("internally tagged enum ReplicationMessage");
  reader.begin_object("internally tagged enum ReplicationMessage");
  Members m;
  while (auto key = reader.next_key()) {
    if (*key == "type") {
      // The tag is refused as soon as it repeats or is not a string, while the other members are
      // checked for meaning only after the object ends. When both are wrong, the tag's error is
      // reported.
      if (m.type) throw reader.error("duplicate field `type`");
      if (reader.peek_value() != json::Token::String)
        throw reader.invalid_type("variant identifier");
      m.type = reader.read_string();
    } else {
      // The key is copied before the value is read, so it does not depend on what the reader does
      // with its storage meanwhile.
      std::string k(*key);
      m.rest.emplace_back(std::move(k), reader.read_value());
    }
  }
  if (!m.type) throw reader.error("missing field `type`");
  // The table's size is one past the last position, so it can stand for "no match".
  std::size_t index = kTypeTokens.size();
  for (std::size_t i = 0; i < kTypeTokens.size(); ++i)
    if (kTypeTokens[i] == *m.type) index = i;
  if (index == kTypeTokens.size()) throw reader.error(unknown_variant(*m.type, kTypeTokens));

  // Read ahead of the fields of the type, so a message that lacks both its kind and its refs is
  // refused for the kind.
  const EnvelopeKind kind = body.kind(body.required(m, "kind"));
  ReplicationMessage out;
  switch (index) {
    case 0:
      out =
          SummaryMessage{kind, body.list<EnvelopeRef>(body.required(m, "refs"),
                                                      [&](const auto& v) { return body.ref(v); })};
      break;
    case 1:
      out = DiffMessage{kind, body.list<EnvelopeHash>(body.required(m, "want"),
                                                      [&](const auto& v) { return body.hash(v); })};
      break;
    case 2:
      out =
          FetchMessage{kind, body.list<EnvelopeHash>(body.required(m, "want"),
                                                     [&](const auto& v) { return body.hash(v); })};
      break;
    case 3:
      out = DeliverMessage{
          kind, body.list<std::vector<std::uint8_t>>(body.required(m, "envelopes"),
                                                     [&](const auto& v) { return body.bytes(v); })};
      break;
    case 4: {
      const json::Value& s = body.required(m, "subject_key_id");
      if (!s.is_string()) throw body.invalid_type(s, "a string");
      out = PullMessage{kind, s.as_string()};
      break;
    }
    // Only position 5, cursor_pull, arrives here, since unknown words were refused above.
    default: {
      CursorPullMessage c{kind, std::nullopt};
      // Uses member() and not required(), as the time may be absent; a repeated since still throws
      // inside the lookup.
      if (const json::Value* s = body.member(m, "since"); s && !s->is_null()) {
        if (!s->is_string()) throw body.invalid_type(*s, "a string");
        try {
          c.since = base::parse_rfc3339(s->as_string());
        } catch (const base::InstantParseError& e) {
          // The time error becomes a JSON parse error because decode_frame turns only that type
          // into a FrameError.
          throw body.error(e.what());
        }
      }
      out = std::move(c);
      break;
    }
  }
  // Text after the object is looked at last, so an error in the members is reported before it.
  reader.finish();
  return out;
}

}  // namespace

namespace {
std::vector<std::uint8_t> frame_with(std::span<const std::uint8_t> preamble,
                                     const ReplicationMessage& message) {
  const std::string body = message_to_json(message);
  std::vector<std::uint8_t> out;
  out.reserve(preamble.size() + body.size());
  // No length is written between preamble and body; decode_frame takes the body as everything up
  // to the end of the payload.
  out.insert(out.end(), preamble.begin(), preamble.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}
}  // namespace

// The version should be 1 or 2: after a 3, decode_frame expects nine more preamble bytes, and it
// refuses other values.
std::vector<std::uint8_t> encode_frame(const ReplicationMessage& message, std::uint8_t version) {
  const std::array<std::uint8_t, 5> pre = {'F', 'R', 'P', 'L', version};
  return frame_with(pre, message);
}

// Nothing is checked here, so the caller keeps flags at 0 or 1 and round above zero; decode_frame
// refuses the rest.
std::vector<std::uint8_t> encode_frame_v3(const ReplicationMessage& message, std::uint8_t flags,
                                          std::uint64_t round) {
  std::array<std::uint8_t, 14> pre = {'F', 'R', 'P', 'L', 3, flags};
  // The highest byte goes first. Round 258 leaves bytes 6 to 11 at zero and puts 1 and 2 in bytes
  // 12 and 13.
  for (int i = 0; i < 8; ++i) pre[6 + i] = static_cast<std::uint8_t>(round >> (56 - 8 * i));
  return frame_with(pre, message);
}

std::uint8_t legacy_version_for(EnvelopeKind kind) noexcept {
  // Depends on the numbers of the enumerators: 0 to 9 go with version 1, later ones with version
  // 2. Inserting a kind among the first ten would move another one to version 2.
  return static_cast<std::size_t>(kind) <= 9 ? 1 : 2;
}

FrameError FrameError::decode(std::string text) {
  FrameError e(Kind::Decode, "replication message decode failed: " + text);
  // Moved only after the message above has been built from it. The detail keeps the text without
  // the prefix.
  e.detail_ = std::move(text);
  return e;
}

FrameError FrameError::unknown_version(std::uint8_t version) {
  // The longest form, 0xff, takes five bytes with its terminator.
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%x", version);
  FrameError e(Kind::UnknownVersion, std::string("unknown replication wire-protocol version: ") + buf);
  e.version_ = version;
  return e;
}

// An empty result means the magic is absent, which is not an error. Once the magic matches, a bad
// preamble or body is thrown as a FrameError.
std::optional<DecodedFrame> decode_frame(std::span<const std::uint8_t> payload) {
  const std::size_t n = payload.size();
  // The size test must come first, because std::equal reads as many payload bytes as the magic
  // has.
  if (n < 4 || !std::equal(kFrameMagic.begin(), kFrameMagic.end(), payload.begin())) {
    return std::nullopt;
  }
  if (n == 4)
    throw FrameError::decode(
        "replication frame truncated — magic present but version byte missing");
  const std::uint8_t version = payload[4];
  std::size_t body_at = 5;
  // Frames of versions 1 and 2 keep these defaults: an empty reply, not a false one, and round 0.
  // Since version 3 refuses round 0, a zero tells the caller that the frame carried no round.
  DecodedFrame frame{SummaryMessage{}, std::nullopt, 0};
  if (version == 3) {
    if (n < 14)
      throw FrameError::decode("v3 replication frame truncated — FLAGS/ROUND preamble missing");
    const std::uint8_t flags = payload[5];
    if (flags > 1) {
      throw FrameError::decode("v3 replication frame sets reserved FLAGS bits (0b" +
                               std::bitset<8>(flags).to_string() + ") — refused");
    }
    std::uint64_t round = 0;
    // Reverses the byte order of encode_frame_v3: six zeros, then 1 and 2, give (1 << 8) | 2 =
    // 258.
    for (int i = 0; i < 8; ++i) round = (round << 8) | payload[6 + i];
    if (round == 0)
      throw FrameError::decode("v3 replication frame carries ROUND = 0 — a round id is never zero");
    frame.reply = (flags & kFlagReply) != 0;
    frame.round = round;
    body_at = 14;
  } else if (version != 1 && version != 2) {
    throw FrameError::unknown_version(version);
  }
  // The subtraction cannot go below zero, as at least 5 bytes are present here, or 14 for version
  // 3. The view points into the payload and copies nothing; an empty body goes to the readers like
  // another.
  const std::string_view body(reinterpret_cast<const char*>(payload.data()) + body_at, n - body_at);
  try {
    frame.message = message_from_json(body);
  } catch (const json::ParseError& e) {
    throw FrameError::decode(e.what());
  }
  return frame;
}

std::string hash_hex(const EnvelopeHash& hash) { return base::hex_encode(hash); }

}  // namespace fenra::edge::replication
