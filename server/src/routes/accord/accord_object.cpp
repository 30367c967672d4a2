/*
 * Turns accord JSON into typed values and back, and decides which roster seats validly signed an
 * invocation. A received document passes through parse_strict, read_signed_object and
 * parse_accord_invocation_object; accord_invocation_status then rebuilds the signed text from the
 * parsed fields and checks it against the seats' keys. rebind_accord_invocation_object goes the
 * other way and packs the parts into an object those readers accept. The readers throw on the
 * first problem, so a caller gets either a complete value or an exception.
 */
#include "routes/accord/accord_object.hpp"

#include <chrono>
#include <set>

#include "fenra/base/encoding.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/records/hybrid_pair.hpp"

namespace fenra::server::routes::accord {

namespace {

namespace json = base::json;

// Recurses through objects and arrays so that the duplicate check holds at every depth, with a
// separate key set per object. Thus {"a":1,"b":{"a":2}} passes, while {"a":1,"a":2} throws at the
// second a, before its value is read.
json::Value read_strict(json::Reader& reader) {
  switch (reader.peek_value()) {
    case json::Token::Object: {
      reader.begin_object();
      json::Object object;
      std::set<std::string, std::less<>> keys;
      while (const std::optional<std::string_view> key = reader.next_key()) {
        // An owned copy, because key is only a view and the name is still needed after the nested
        // read.
        std::string name(*key);
        if (!keys.insert(name).second) throw reader.error("duplicate field `" + name + "`");
        json::Value value = read_strict(reader);
        object.push_back(std::move(name), std::move(value));
      }
      return json::Value(std::move(object));
    }
    case json::Token::Array: {
      reader.begin_array();
      json::Array array;
      while (reader.next_element()) array.push_back(read_strict(reader));
      return json::Value(std::move(array));
    }
    default:
      return reader.read_value();
  }
}

// Being noreturn, it lets callers dereference the pointer straight after their null test.
[[noreturn]] void missing(std::string_view name) {
  throw AccordReadError("missing field `" + std::string(name) + "`");
}

const json::Value* member(const json::Value& object, std::string_view name) {
  const json::Value* v = object.find(name);
  return v;
}

// An absent member is reported as missing, while an explicit null fails as an invalid type. An
// empty string passes, since only the type is checked.
std::string string_member(const json::Value& object, std::string_view name) {
  const json::Value* v = member(object, name);
  if (v == nullptr) missing(name);
  if (!v->is_string()) {
    throw AccordReadError("invalid type: " + json::write_compact(*v) + ", expected a string for `" +
                          std::string(name) + "`");
  }
  return v->as_string();
}

// Absent and null both read as nullopt. Any other value that is not a string throws, so a mistyped
// optional member is not mistaken for an absent one.
std::optional<std::string> optional_string(const json::Value& object, std::string_view name) {
  const json::Value* v = member(object, name);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_string()) {
    throw AccordReadError("invalid type: " + json::write_compact(*v) + ", expected a string for `" +
                          std::string(name) + "`");
  }
  return v->as_string();
}

void require_object(const json::Value& value, std::string_view what) {
  if (!value.is_object()) {
    throw AccordReadError("invalid type: " + json::write_compact(value) + ", expected " +
                          std::string(what));
  }
}

// Exact, case-sensitive inverse of kind_word; the forms from kind_name, such as "Drill", do not
// match. Nullopt leaves the error text to read_invocation.
std::optional<InvocationKind> kind_of(std::string_view word) {
  if (word == "constitutional") return InvocationKind::constitutional;
  if (word == "notify") return InvocationKind::notify;
  if (word == "drill") return InvocationKind::drill;
  if (word == "lifecycle:active") return InvocationKind::lifecycle_active;
  return std::nullopt;
}

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Turns a decoding exception into nullopt, so that malformed key or signature text makes one seat
// fail to verify instead of aborting the whole count.
std::optional<std::vector<std::uint8_t>> decode(std::string_view b64) {
  try {
    return base::base64_decode(b64);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// The word is both the JSON value and a line of the signed text, so it must stay in step with
// kind_of. Respelling one would make signatures over the old word fail.
std::string_view kind_word(InvocationKind kind) noexcept {
  switch (kind) {
    case InvocationKind::constitutional:
      return "constitutional";
    case InvocationKind::notify:
      return "notify";
    case InvocationKind::drill:
      return "drill";
    case InvocationKind::lifecycle_active:
      return "lifecycle:active";
  }
  // Reached only with a value outside the enumerators. The switch has no default, so compilers can
  // warn when a new kind lacks a case.
  return "constitutional";
}

std::string_view kind_name(InvocationKind kind) noexcept {
  switch (kind) {
    case InvocationKind::constitutional:
      return "Constitutional";
    case InvocationKind::notify:
      return "Notify";
    case InvocationKind::drill:
      return "Drill";
    case InvocationKind::lifecycle_active:
      return "LifecycleActive";
  }
  return "Constitutional";
}

json::Value parse_strict(std::string_view text) {
  try {
    json::Reader reader(text);
    json::Value value = read_strict(reader);
    reader.finish();
    return value;
  } catch (const json::ParseError& e) {
    // Syntax errors become the same type as the shape errors of the other readers, so one catch
    // covers both.
    throw AccordReadError(e.what());
  }
}

// Members are checked in the order below and the first problem is the one reported. The times and
// the hash are taken as plain strings; their format and meaning are not examined here.
Invocation read_invocation(const json::Value& value) {
  require_object(value, "an Invocation object");
  Invocation out;
  const std::string word = string_member(value, "invocation_kind");
  const std::optional<InvocationKind> kind = kind_of(word);
  if (!kind) {
    throw AccordReadError("unknown variant `" + word +
                          "`, expected one of `constitutional`, `notify`, `drill`, "
                          "`lifecycle:active`");
  }
  out.invocation_kind = *kind;
  out.invocation_id = string_member(value, "invocation_id");
  out.resumes_halt_id = optional_string(value, "resumes_halt_id");
  out.nonce = string_member(value, "nonce");
  out.asserted_at = string_member(value, "asserted_at");
  out.valid_until = string_member(value, "valid_until");
  out.payload_sha256 = string_member(value, "payload_sha256");
  return out;
}

// Writes exactly what read_invocation accepts, so reading the result back gives an equal
// Invocation.
json::Value invocation_value(const Invocation& invocation) {
  json::Object out;
  out.push_back("invocation_kind", json::Value(std::string(kind_word(invocation.invocation_kind))));
  out.push_back("invocation_id", json::Value(invocation.invocation_id));
  if (invocation.resumes_halt_id) {
    out.push_back("resumes_halt_id", json::Value(*invocation.resumes_halt_id));
  }
  out.push_back("nonce", json::Value(invocation.nonce));
  out.push_back("asserted_at", json::Value(invocation.asserted_at));
  out.push_back("valid_until", json::Value(invocation.valid_until));
  out.push_back("payload_sha256", json::Value(invocation.payload_sha256));
  return json::Value(std::move(out));
}

// A share without its ML-DSA-65 half still parses, but seat_signature_verifies will not accept it.
ThresholdSignature read_threshold_signature(const json::Value& value) {
  require_object(value, "a ThresholdSignature object");
  ThresholdSignature out;
  out.member_id = string_member(value, "member_id");
  out.ed25519_signature_base64 = string_member(value, "ed25519_signature_base64");
  out.mldsa65_signature_base64 = optional_string(value, "mldsa65_signature_base64");
  return out;
}

json::Value threshold_signature_value(const ThresholdSignature& signature) {
  json::Object out;
  out.push_back("member_id", json::Value(signature.member_id));
  out.push_back("ed25519_signature_base64", json::Value(signature.ed25519_signature_base64));
  if (signature.mldsa65_signature_base64) {
    out.push_back("mldsa65_signature_base64", json::Value(*signature.mldsa65_signature_base64));
  }
  return json::Value(std::move(out));
}

ThresholdMember read_threshold_member(const json::Value& value) {
  require_object(value, "a ThresholdMember object");
  ThresholdMember out;
  out.member_id = string_member(value, "member_id");
  out.ed25519_public_key_base64 = string_member(value, "ed25519_public_key_base64");
  out.mldsa65_public_key_base64 = optional_string(value, "mldsa65_public_key_base64");
  // An absent or null role leaves out.role as constructed. A present one must be one of the two
  // words exactly, or the whole member is refused.
  if (const std::optional<std::string> role = optional_string(value, "role")) {
    if (*role == "founder") {
      out.role = records::ThresholdRole::founder;
    } else if (*role == "member") {
      out.role = records::ThresholdRole::member;
    } else {
      throw AccordReadError("unknown variant `" + *role + "`, expected `founder` or `member`");
    }
  }
  return out;
}

// Empty optionals are left out rather than written as null; read_threshold_member treats both the
// same.
json::Value threshold_member_value(const ThresholdMember& member) {
  json::Object out;
  out.push_back("member_id", json::Value(member.member_id));
  if (member.role) {
    out.push_back("role", json::Value(*member.role == records::ThresholdRole::founder ? "founder"
                                                                                      : "member"));
  }
  out.push_back("ed25519_public_key_base64", json::Value(member.ed25519_public_key_base64));
  if (member.mldsa65_public_key_base64) {
    out.push_back("mldsa65_public_key_base64", json::Value(*member.mldsa65_public_key_base64));
  }
  return json::Value(std::move(out));
}

// Works from the parsed fields, not the received JSON, so member order and whitespace in the
// document do not affect a signature. Signer and checker must produce this text byte for byte: a
// changed line order, spelling or trailing newline would make existing signatures fail. A drill,
// for example, begins with the line fenra.accord_invoke.v2, followed by invocation_kind=drill.
std::string invocation_canonical_bytes(const Invocation& invocation) {
  const bool lifecycle = invocation.invocation_kind == InvocationKind::lifecycle_active;
  std::string out = lifecycle ? "fenra.accord_lifecycle.v1" : "fenra.accord_invoke.v2";
  out += "\ninvocation_kind=";
  out += kind_word(invocation.invocation_kind);
  out += "\ninvocation_id=" + invocation.invocation_id;
  if (lifecycle && invocation.resumes_halt_id) {
    out += "\nresumes_halt_id=" + *invocation.resumes_halt_id;
  }
  out += "\nnonce=" + invocation.nonce;
  out += "\nasserted_at=" + invocation.asserted_at;
  out += "\nvalid_until=" + invocation.valid_until;
  out += "\npayload_sha256=" + invocation.payload_sha256;
  return out;
}

// Brings the array and object forms to one object first, so that the member checks below are
// written once and report the same errors for both.
SignedMrgObject read_signed_object(const json::Value& value) {
  static constexpr std::string_view kNames[] = {"schema",     "kind", "key_id",
                                                "created_at", "body", "signatures"};
  json::Object fields;
  if (value.is_array()) {
    const json::Array& array = value.as_array();
    // Five elements are enough because the sixth, signatures, is optional: an array ending at body
    // reads as an unsigned object. Four throw. With seven, the loop stops after index 5 and the
    // extra element is ignored.
    if (array.size() < 5) {
      throw AccordReadError("invalid length " + std::to_string(array.size()) +
                            ", expected struct SignedMrgObject with 6 elements");
    }
    for (std::size_t i = 0; i < array.size() && i < 6; ++i) {
      fields.push_back(std::string(kNames[i]), array[i]);
    }
  } else if (value.is_object()) {
    fields = value.as_object();
  } else {
    throw AccordReadError("invalid type: " + json::write_compact(value) +
                          ", expected struct SignedMrgObject");
  }
  const json::Value object(std::move(fields));
  SignedMrgObject out;
  out.schema = string_member(object, "schema");
  out.kind = string_member(object, "kind");
  out.key_id = string_member(object, "key_id");
  out.created_at = string_member(object, "created_at");
  const json::Value* body = object.find("body");
  if (body == nullptr) missing("body");
  // Any JSON value is taken as the body, even null; whether it has the right shape is left to the
  // parser of the particular kind.
  out.body = *body;
  const json::Value* signatures = object.find("signatures");
  if (signatures != nullptr && !signatures->is_null()) {
    json::Value pair = *signatures;
    // The pair may be positional too. A short array gives a partial object, so one holding a
    // single string ends in the missing field error for ml_dsa_65 rather than an out-of-range
    // access.
    if (pair.is_array()) {
      const json::Array& a = pair.as_array();
      json::Object o;
      if (!a.empty()) o.push_back("ed25519", a[0]);
      if (a.size() > 1) o.push_back("ml_dsa_65", a[1]);
      pair = json::Value(std::move(o));
    }
    require_object(pair, "struct MrgSignatures");
    out.signatures =
        records::MrgSignatures{string_member(pair, "ed25519"), string_member(pair, "ml_dsa_65")};
  }
  return out;
}

json::Value signed_object_value(const SignedMrgObject& object) {
  json::Object out;
  out.push_back("body", object.body);
  out.push_back("created_at", json::Value(object.created_at));
  out.push_back("key_id", json::Value(object.key_id));
  out.push_back("kind", json::Value(object.kind));
  out.push_back("schema", json::Value(object.schema));
  // The name signatures sorts after the other keys, so appending it last keeps the byte order
  // whether or not it is present.
  if (object.signatures) {
    json::Object pair;
    pair.push_back("ed25519", json::Value(object.signatures->ed25519));
    pair.push_back("ml_dsa_65", json::Value(object.signatures->ml_dsa_65));
    out.push_back("signatures", json::Value(std::move(pair)));
  }
  return json::Value(std::move(out));
}

std::string signed_object_file_text(const SignedMrgObject& object) {
  return verify::signed_mrg_object_text(object);
}

SignedMrgObject rebind_accord_invocation_object(std::string family_key_id,
                                                const std::vector<ThresholdMember>& roster,
                                                const Invocation& invocation,
                                                const std::vector<ThresholdSignature>& signatures,
                                                std::string created_at) {
  json::Array seats;
  for (const ThresholdMember& seat : roster) seats.push_back(threshold_member_value(seat));
  json::Array shares;
  for (const ThresholdSignature& share : signatures) {
    shares.push_back(threshold_signature_value(share));
  }
  json::Object body;
  // Copied here because the same string is moved into key_id below; moving it at this point would
  // leave key_id without its value.
  body.push_back("family_key_id", json::Value(family_key_id));
  body.push_back("invocation", invocation_value(invocation));
  body.push_back("roster", json::Value(std::move(seats)));
  body.push_back("signatures", json::Value(std::move(shares)));
  SignedMrgObject out;
  out.schema = std::string(verify::kSignedMrgObjectSchema);
  out.kind = std::string(kInvocationObjectKind);
  out.key_id = std::move(family_key_id);
  out.created_at = std::move(created_at);
  out.body = json::Value(std::move(body));
  return out;
}

// The kind is tested before the body, so a genesis object, for instance, is refused by its kind
// rather than by some missing member. Empty roster and signatures arrays parse, and later simply
// yield no valid signers.
AccordInvocationBody parse_accord_invocation_object(const SignedMrgObject& object) {
  if (object.kind != kInvocationObjectKind) {
    throw AccordReadError("unexpected object kind " + object.kind);
  }
  require_object(object.body, "an accord invocation body");
  AccordInvocationBody out;
  out.family_key_id = string_member(object.body, "family_key_id");
  const json::Value* roster = object.body.find("roster");
  if (roster == nullptr) missing("roster");
  if (!roster->is_array()) throw AccordReadError("invalid type: expected a sequence for `roster`");
  for (const json::Value& seat : roster->as_array()) {
    out.roster.push_back(read_threshold_member(seat));
  }
  const json::Value* invocation = object.body.find("invocation");
  if (invocation == nullptr) missing("invocation");
  out.invocation = read_invocation(*invocation);
  const json::Value* signatures = object.body.find("signatures");
  if (signatures == nullptr) missing("signatures");
  if (!signatures->is_array()) {
    throw AccordReadError("invalid type: expected a sequence for `signatures`");
  }
  for (const json::Value& share : signatures->as_array()) {
    out.signatures.push_back(read_threshold_signature(share));
  }
  return out;
}

// Does not compare member ids; the caller must have paired the share with the seat. Absent or
// undecodable parts give false rather than an exception.
bool seat_signature_verifies(const ThresholdMember& seat, const ThresholdSignature& signature,
                             std::string_view signed_text) {
  // Ed25519 alone is not enough: a seat or share lacking the ML-DSA-65 half fails here, however
  // good its other half is.
  if (!seat.mldsa65_public_key_base64 || !signature.mldsa65_signature_base64) return false;
  const auto ed_key = decode(seat.ed25519_public_key_base64);
  const auto ed_sig = decode(signature.ed25519_signature_base64);
  const auto pq_key = decode(*seat.mldsa65_public_key_base64);
  const auto pq_sig = decode(*signature.mldsa65_signature_base64);
  if (!ed_key || !ed_sig || !pq_key || !pq_sig) return false;
  return records::check_hybrid_pair(bytes_of(signed_text), *ed_key, *ed_sig, *pq_key, *pq_sig) ==
         records::HybridPairCheck::Verified;
}

// Works in two passes. The whole roster is first checked for shared keys, because one key sitting
// in two seats could otherwise reach the quorum of 2 alone; only then are signatures counted. A
// repeated key therefore throws even if no share was made with it.
AccordInvocationStatus accord_invocation_status(const AccordInvocationBody& body) {
  std::set<std::string, std::less<>> ed_keys;
  std::set<std::string, std::less<>> pq_keys;
  for (const ThresholdMember& seat : body.roster) {
    const bool ed_new = ed_keys.insert(seat.ed25519_public_key_base64).second;
    // A seat without an ML-DSA-65 key passes this half, so several such seats do not clash over
    // the missing key.
    const bool pq_new =
        !seat.mldsa65_public_key_base64 || pq_keys.insert(*seat.mldsa65_public_key_base64).second;
    if (!ed_new || !pq_new) {
      throw AccordReadError("founder \"" + seat.member_id +
                            "\" reuses another founder's public key (one key, multiple seats)");
    }
  }
  AccordInvocationStatus status;
  status.family_key_id = body.family_key_id;
  status.invocation_kind = body.invocation.invocation_kind;
  status.invocation_id = body.invocation.invocation_id;
  // Built once, since the seats all sign the same text.
  const std::string text = invocation_canonical_bytes(body.invocation);
  // Take seats s1, s2 and s3, with verifying shares from s3 and s1 and another from x9. The outer
  // loop follows the roster, so valid_signers becomes s1, s3; x9 names no seat and is passed over;
  // and 2 >= 2 sets quorum_met.
  for (const ThresholdMember& seat : body.roster) {
    status.roster_member_ids.push_back(seat.member_id);
    for (const ThresholdSignature& share : body.signatures) {
      if (share.member_id != seat.member_id) continue;
      if (seat_signature_verifies(seat, share, text))
        status.valid_signers.push_back(seat.member_id);
      break;  // only the first share naming a seat is ever tried
    }
  }
  // The threshold is the status struct's default of 2, whatever the roster's size; it is not read
  // from the document.
  status.quorum_met = status.valid_signers.size() >= status.quorum_threshold;
  return status;
}

std::string accord_now_text() { return accord_time_text(base::Instant::now()); }

std::string accord_time_text(const base::Instant& instant) {
  std::string text = base::format_rfc3339(instant);
  // Only a closing Z is rewritten, so 12:00:00.250Z becomes 12:00:00.250+00:00 with its fraction
  // kept.
  if (!text.empty() && text.back() == 'Z') {
    text.pop_back();
    text += "+00:00";
  }
  return text;
}

// The result is 64 characters for input of any length, empty included.
std::string sha256_hex(std::string_view bytes) {
  const std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
  return base::hex_encode(crypto::sha256(data));
}

}  // namespace fenra::server::routes::accord
