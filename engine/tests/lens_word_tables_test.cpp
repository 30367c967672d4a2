// The ticket status and certificate words: what the record codecs read and write, and what the
// stores parse from their columns, word for word in index order.

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/codecs/detail/walk.hpp"
#include "fenra/engine/lens/ticket.hpp"
#include "fenra/engine/lens/wa_cert.hpp"

namespace fenra::engine::lens {
namespace {

namespace json = base::json;

template <typename E>
E read_word(const std::string& text) {
  json::Reader reader(text);
  return codecs::detail::read_kind(reader, codecs::Word<E>{});
}

template <typename E>
std::string refusal(const std::string& text) {
  try {
    read_word<E>(text);
  } catch (const json::ParseError& e) {
    const std::string what = e.what();
    return what.substr(0, what.find(" at line "));
  }
  return "";
}

// Every word reads in both word forms to its index, writes back as itself, and parses from a
// column to the same value; a word in another case, or an object whose member holds anything
// but null, is refused naming the word and listing the accepted ones.
template <typename E, typename Parse, typename Display>
void expect_words(const std::vector<std::string_view>& words, Parse parse, Display display,
                  const std::string& listed) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string word(words[i]);
    const E value = static_cast<E>(i);
    EXPECT_EQ(read_word<E>("\"" + word + "\""), value) << word;
    EXPECT_EQ(read_word<E>("{\"" + word + "\":null}"), value) << word;
    std::string written;
    codecs::detail::write_kind(written, codecs::Word<E>{}, value);
    EXPECT_EQ(written, "\"" + word + "\"");
    EXPECT_EQ(parse(word), value) << word;
    EXPECT_EQ(display(value), word);
    std::string upper = word;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(refusal<E>("\"" + upper + "\""),
              "unknown variant `" + upper + "`, expected one of " + listed);
    EXPECT_EQ(parse(upper), std::nullopt) << upper;
    EXPECT_EQ(parse(" " + word), std::nullopt) << word;
    EXPECT_EQ(refusal<E>("{\"" + word + "\":1}"), "invalid type: integer `1`, expected unit variant");
  }
  EXPECT_EQ(parse(""), std::nullopt);
}

TEST(LensWordTables, TicketStatus) {
  expect_words<TicketStatus>(
      {"proposed", "pending", "assigned", "in_progress", "blocked", "deferred", "completed",
       "cancelled", "failed"},
      [](std::string_view w) { return parse_ticket_status(w); },
      [](TicketStatus s) { return store::lens::ticket_status_word(s); },
      "`proposed`, `pending`, `assigned`, `in_progress`, `blocked`, `deferred`, `completed`, "
      "`cancelled`, `failed`");
}

TEST(LensWordTables, CertificateRoleAndTokenType) {
  expect_words<WaRole>(
      {"root", "authority", "observer"}, [](std::string_view w) { return parse_wa_role(w); },
      [](WaRole r) { return store::lens::wa_role_word(r); }, "`root`, `authority`, `observer`");
  expect_words<WaTokenType>(
      {"standard", "session", "api_key", "oauth", "service"},
      [](std::string_view w) { return parse_wa_token_type(w); },
      [](WaTokenType t) { return store::lens::wa_token_type_word(t); },
      "`standard`, `session`, `api_key`, `oauth`, `service`");
}

TEST(LensWordTables, AnythingButAWordIsRefused) {
  EXPECT_EQ(refusal<TicketStatus>("1"), "invalid type: integer `1`, expected enum TicketStatus");
  EXPECT_EQ(refusal<WaRole>("null"), "invalid type: null, expected enum WaRole");
  EXPECT_EQ(refusal<WaTokenType>("{}"), "invalid length 0, expected map with a single key");
  EXPECT_EQ(refusal<WaRole>(R"({"root":null,"observer":null})"),
            "invalid length 2, expected map with a single key");
}

}  // namespace
}  // namespace fenra::engine::lens
