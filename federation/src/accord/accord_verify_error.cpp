#include "fenra/federation/accord/accord_verify_error.hpp"

#include <string_view>
#include <utility>

#include "fenra/base/text.hpp"

namespace fenra::federation::accord {

namespace {

namespace e = accord_verify_error;

std::string quoted(std::string_view text) {
  return base::quoted_debug(text, base::DebugEscapes::kUnicodeControls);
}

// ["a", "b"]: the plain debug form of a list of texts, which the recovery text embeds too.
std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += quoted(items[i]);
  }
  return out + "]";
}

std::string display(const AccordVerifyFailure& failure) {
  struct Render {
    std::string operator()(const e::ProposalMismatch& v) const {
      return "participation binds proposal " + v.got + " but was verified against " + v.expected +
             " (C1/C3)";
    }
    std::string operator()(const e::FamilyMismatch& v) const {
      return "family mismatch: proposal " + v.proposal + " vs participation " + v.participation +
             " (M5)";
    }
    std::string operator()(const e::MemberMismatch& v) const {
      return "member_id mismatch: object " + v.participation + " / sig " + v.signature +
             " / pinned " + v.pinned + " (M3)";
    }
    std::string operator()(const e::NotInStandingRoster& v) const {
      return "participant " + v.member_id + " is not in the pinned standing roster (C3)";
    }
    std::string operator()(const e::DuplicateParticipant& v) const {
      return "member " + v.member_id + " participated twice in one tally (M3)";
    }
    std::string operator()(const e::WrongAction& v) const {
      return "wrong proposal action: expected " + v.expected + ", got " + v.got;
    }
    std::string operator()(const e::Structure& v) const {
      return "roster-change structure invalid: " + v.text;
    }
    std::string operator()(const e::PayloadMismatch& v) const {
      return "proposal payload_sha256 " + v.got + " != proposed new-envelope digest " + v.expected;
    }
    std::string operator()(const e::AnchorMismatch& v) const {
      return "proposal prior_family_digest " + v.got + " != standing envelope digest " +
             v.expected + " (C3)";
    }
    std::string operator()(const e::RosterTooSmall& v) const {
      return "proposed roster has " + std::to_string(v.size) + " members; N_min is 2 (H5)";
    }
    std::string operator()(const e::RemovedAbsentMember& v) const {
      return "standing member " + v.member_id + " removed without proving life \u2209 L (H5)";
    }
    std::string operator()(const e::HaltMismatch& v) const {
      return "resumption payload " + v.got + " != active-halt commitment " + v.expected + " (H2)";
    }
    std::string operator()(const e::RecoveryNotKnownGood& v) const {
      return "recovery roster " + quoted_list(v.recovered) + " is not the known-good snapshot " +
             quoted_list(v.known_good) + " \u2014 stewards may restore, never install novel (H7)";
    }
    std::string operator()(const e::Signature& v) const {
      return "participation signature invalid: " + v.error;
    }
  };
  return std::visit(Render{}, failure);
}

// One field's value: rendered text, or a list of rendered elements.
struct Value {
  std::string text;
  std::vector<std::string> elements;
  bool list = false;
};
Value text_value(std::string_view v) { return {quoted(v), {}, false}; }
Value raw_value(std::string v) { return {std::move(v), {}, false}; }
Value list_value(const std::vector<std::string>& items) {
  Value out;
  out.list = true;
  for (const std::string& item : items) out.elements.push_back(quoted(item));
  return out;
}

// The standard debug layout of one variant, plain or alternate; a nested value's later lines
// are indented one more level in the alternate form.
class Layout {
 public:
  explicit Layout(bool alternate) : alternate_(alternate) {}

  std::string structure(std::string_view name,
                        const std::vector<std::pair<std::string_view, Value>>& fields) const {
    std::vector<std::string> parts;
    for (const auto& [field, value] : fields)
      parts.push_back(std::string(field) + ": " + render(value));
    std::string out(name);
    if (!alternate_) {
      out += " { ";
      for (std::size_t i = 0; i < parts.size(); ++i) out += (i > 0 ? ", " : "") + parts[i];
      return out + " }";
    }
    return out + " " + block("{", parts, "}");
  }

  std::string tuple(std::string_view name, const Value& value) const {
    const std::string inner = render(value);
    if (!alternate_) return std::string(name) + "(" + inner + ")";
    return std::string(name) + block("(", {inner}, ")");
  }

 private:
  std::string render(const Value& value) const {
    if (!value.list) return value.text;
    if (value.elements.empty()) return "[]";
    if (!alternate_) {
      std::string out = "[";
      for (std::size_t i = 0; i < value.elements.size(); ++i)
        out += (i > 0 ? ", " : "") + value.elements[i];
      return out + "]";
    }
    return block("[", value.elements, "]");
  }

  static std::string block(std::string_view open, const std::vector<std::string>& parts,
                           std::string_view close) {
    std::string out(open);
    out += "\n";
    for (const std::string& item : parts) {
      out += "    ";
      for (const char c : item) {
        out += c;
        if (c == '\n') out += "    ";
      }
      out += ",\n";
    }
    return out + std::string(close);
  }

  bool alternate_;
};

}  // namespace

AccordVerifyError::AccordVerifyError(AccordVerifyFailure failure, int)
    : base::Error(display(failure)), failure_(std::move(failure)) {}

std::string debug_text(const AccordVerifyError& error, bool alternate) {
  const Layout d(alternate);
  struct Render {
    const Layout& d;
    std::string operator()(const e::ProposalMismatch& v) const {
      return d.structure("ProposalMismatch",
                         {{"expected", text_value(v.expected)}, {"got", text_value(v.got)}});
    }
    std::string operator()(const e::FamilyMismatch& v) const {
      return d.structure("FamilyMismatch", {{"proposal", text_value(v.proposal)},
                                            {"participation", text_value(v.participation)}});
    }
    std::string operator()(const e::MemberMismatch& v) const {
      return d.structure("MemberMismatch", {{"participation", text_value(v.participation)},
                                            {"signature", text_value(v.signature)},
                                            {"pinned", text_value(v.pinned)}});
    }
    std::string operator()(const e::NotInStandingRoster& v) const {
      return d.structure("NotInStandingRoster", {{"member_id", text_value(v.member_id)}});
    }
    std::string operator()(const e::DuplicateParticipant& v) const {
      return d.structure("DuplicateParticipant", {{"member_id", text_value(v.member_id)}});
    }
    std::string operator()(const e::WrongAction& v) const {
      return d.structure("WrongAction",
                         {{"expected", text_value(v.expected)}, {"got", text_value(v.got)}});
    }
    std::string operator()(const e::Structure& v) const {
      return d.tuple("Structure", text_value(v.text));
    }
    std::string operator()(const e::PayloadMismatch& v) const {
      return d.structure("PayloadMismatch",
                         {{"expected", text_value(v.expected)}, {"got", text_value(v.got)}});
    }
    std::string operator()(const e::AnchorMismatch& v) const {
      return d.structure("AnchorMismatch",
                         {{"expected", text_value(v.expected)}, {"got", text_value(v.got)}});
    }
    std::string operator()(const e::RosterTooSmall& v) const {
      return d.structure("RosterTooSmall", {{"size", raw_value(std::to_string(v.size))}});
    }
    std::string operator()(const e::RemovedAbsentMember& v) const {
      return d.structure("RemovedAbsentMember", {{"member_id", text_value(v.member_id)}});
    }
    std::string operator()(const e::HaltMismatch& v) const {
      return d.structure("HaltMismatch",
                         {{"expected", text_value(v.expected)}, {"got", text_value(v.got)}});
    }
    std::string operator()(const e::RecoveryNotKnownGood& v) const {
      return d.structure("RecoveryNotKnownGood", {{"recovered", list_value(v.recovered)},
                                                  {"known_good", list_value(v.known_good)}});
    }
    // The held text is itself a debug form: it prints unquoted.
    std::string operator()(const e::Signature& v) const {
      return d.tuple("Signature", raw_value(v.error));
    }
  };
  return std::visit(Render{d}, error.failure());
}

}  // namespace fenra::federation::accord
