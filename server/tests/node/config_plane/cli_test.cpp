// The configuration command line's argument scan: options in any order, an option's value taken
// whatever it looks like, and the exact refusal texts an operator reads.

#include "fenra/server/config_cli.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fenra/server/error.hpp"
#include "fenra/server/serve.hpp"

namespace fenra::server {
namespace {

using Args = std::vector<std::string>;

// Returns the NodeError's text, or an empty string when `fn` throws nothing, so a missing refusal
// shows as a mismatch with the expected text. Any other exception passes through and fails the
// test.
template <typename F>
std::string refusal_of(F&& fn) {
  try {
    fn();
  } catch (const NodeError& e) {
    return e.what();
  }
  return "";
}

TEST(ConfigCliArgs, RefusalsCarryTheExactTexts) {
  struct Case {
    bool set;
    Args args;
    std::string text;
  };
  // An option consumes its value, so `--home /h` alone still lacks a key. Options are known by the
  // exact word: `--home=/x` and a bare `--` are both unknown.
  const std::vector<Case> cases = {
      {false, {}, "config get requires <key> (e.g. net.announce_ownership)"},
      {false, {"--home", "/h"}, "config get requires <key> (e.g. net.announce_ownership)"},
      {false, {"a", "b"}, "unexpected extra config-get arg: b"},
      {false, {"--reason", "x"}, "unknown config-get arg: --reason"},
      {false, {"--"}, "unknown config-get arg: --"},
      {false, {"--home=/x", "k"}, "unknown config-get arg: --home=/x"},
      {false, {"k", "--home"}, "--home needs a path"},
      {false, {"k", "--key-id"}, "--key-id needs a name"},
      {true, {}, "config set requires <key> (e.g. net.announce_ownership)"},
      {true, {"k"}, "config set requires <json-value> (e.g. true or '[\"203.0.113.7:4242\"]')"},
      {true, {"k", "v", "w"}, "unexpected extra config-set arg: w"},
      {true, {"k", "v", "--reason"}, "--reason needs a value"},
      {true, {"k", "v", "--verbose"}, "unknown config-set arg: --verbose"},
  };
  for (const Case& c : cases) {
    const std::string got = c.set ? refusal_of([&] { parse_config_set_args(c.args); })
                                  : refusal_of([&] { parse_config_get_args(c.args); });
    EXPECT_EQ(got, c.text) << (c.set ? "set" : "get") << " with " << c.args.size() << " args";
  }
}

TEST(ConfigCliArgs, OptionsTakeTheNextWordAndTheLastRepeatWins) {
  // The words pair up as home "a", key "-x", home "b", key id "n"; the second home replaces the
  // first.
  const ConfigGetArgs get =
      parse_config_get_args({"--home", "a", "-x", "--home", "b", "--key-id", "n"});
  EXPECT_EQ(get.home, "b");
  EXPECT_EQ(get.key, "-x");  // a single dash is no option
  EXPECT_EQ(get.key_id, "n");

  // `--home` takes `--key-id` as its path, which leaves "k" as the key and the key id at its
  // default.
  const ConfigGetArgs odd = parse_config_get_args({"--home", "--key-id", "k"});
  EXPECT_EQ(odd.home, "--key-id");
  EXPECT_EQ(odd.key, "k");
  EXPECT_EQ(odd.key_id, "fenra-server");

  // Positional words keep their order around the options: "k" is the key and "1" the value. A
  // reason given as empty stays empty and does not fall back to "console-cli".
  const ConfigSetArgs set = parse_config_set_args({"--reason", "", "k", "--home", "/h", "1"});
  EXPECT_EQ(set.key, "k");
  EXPECT_EQ(set.value_text, "1");
  EXPECT_EQ(set.reason, "");
  EXPECT_EQ(set.home, "/h");
  const ConfigSetArgs defaults = parse_config_set_args({"k", "hello"});
  EXPECT_EQ(defaults.reason, "console-cli");
  EXPECT_FALSE(defaults.home);
}

TEST(ConfigCliArgs, TheEntryRecognisesConfigGetAndSetAndRefusesOtherWords) {
  const MainCommand get = parse_main_args({"fenra-server", "config", "get", "k", "--home", "/h"});
  // An ASSERT, because `std::get` throws when another alternative is held.
  ASSERT_TRUE(std::holds_alternative<ConfigSubcommand>(get));
  EXPECT_FALSE(std::get<ConfigSubcommand>(get).set);
  // The program name and the two command words are gone; the rest is handed on unparsed.
  EXPECT_EQ(std::get<ConfigSubcommand>(get).args, (Args{"k", "--home", "/h"}));
  // Ends right before the part that varies: `None)` without a third word, `Some("list"))` with an
  // unknown one.
  const std::string usage =
      "usage: fenra-server config set <key> <json-value> [--home <path>] [--key-id <name>]\n"
      "       fenra-server config get <key> [--home <path>] [--key-id <name>] (got ";
  EXPECT_EQ(refusal_of([] { parse_main_args({"fenra-server", "config"}); }), usage + "None)");
  EXPECT_EQ(refusal_of([] {
              parse_main_args({"fenra-server", "config", "list"});
            }),
            usage + "Some(\"list\"))");
}

}  // namespace
}  // namespace fenra::server
