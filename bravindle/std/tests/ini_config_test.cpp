/*
 * Feeds literal config texts to parse_ini_config and checks what comes back: the fields of the
 * IniConfig record, the text of a refusal, or the log messages written on the way. The fixture
 * raises the log level and owns a capture, so a warning or debug line counts as a result just as a
 * field value does. Small helpers unwrap the result, wrap a few keys into one UDP interface, and
 * filter the capture by level. The capture keeps growing during a test, so a test that expects an
 * exact list for each row clears it first. The last test calls the value readers directly and
 * needs no fixture.
 */
#include "bravindle/std/ini_config.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "fenra/base/log.hpp"

namespace bravindle::interfaces {
namespace {

namespace flog = fenra::base::log;

// The level is set through a free function and so outlives the test object; the destructor puts it
// to kInfo, not to whatever it was before. capture_ is a member, so it already exists when the
// constructor body raises the level.
class IniConfigTest : public ::testing::Test {
 protected:
  // Several tests compare kDebug messages, so the level has to let them through.
  IniConfigTest() { flog::set_level(flog::Level::kTrace); }
  ~IniConfigTest() override { flog::set_level(flog::Level::kInfo); }

  // Fails softly: a refused text records a failure with the parser's error and yields a default
  // record, so the calling test runs on and may report follow-up mismatches. A fatal ASSERT cannot
  // be used here, because it returns void and this method returns a value.
  IniConfig parse(std::string_view text) {
    auto r = parse_ini_config(text);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? std::move(r).value() : IniConfig{};
  }
  // An accepted text gives the marker "(accepted)", so a missing refusal shows up as a plain
  // string mismatch in the caller's EXPECT_EQ.
  std::string refusal(std::string_view text) {
    auto r = parse_ini_config(text);
    return r.ok() ? "(accepted)" : r.error();
  }
  // Returns the texts in the order they were captured. Both level and target must match, so lines
  // logged by other components cannot disturb the exact comparisons made with the result.
  std::vector<std::string> messages(flog::Level level) const {
    std::vector<std::string> out;
    for (const auto& e : capture_.events()) {
      if (e.level == level && e.target == "bravindle_std::ini_config") out.push_back(e.message);
    }
    return out;
  }
  // One UDP interface "u" with `body` as its keys.
  InterfaceConfig one_interface(const std::string& body) {
    // The body lands inside [[u]] after a valid type, so a row may hold just the key under test. A
    // body that repeats "type" competes with the line given here.
    auto c = parse("[interfaces]\n[[u]]\ntype = UDPInterface\n" + body);
    EXPECT_EQ(c.interfaces.count("u"), 1u);
    // operator[] inserts a default record if "u" is absent. The count check above has then already
    // reported the loss, and the test goes on without touching a missing element.
    return c.interfaces["u"];
  }

  flog::Capture capture_;
};

TEST_F(IniConfigTest, EmptyAndCommentOnlyTextsGiveTheDefaults) {
  // Three ways to say nothing: no text, bare line feeds, and comments mixed with blanks, a tab and
  // a CR LF ending.
  for (std::string_view text : {"", "\n\n", "# a note\n   \n\t# another\r\n"}) {
    const IniConfig c = parse(text);
    // Comparing with IniConfig{} shows that the parser changed nothing. The literal values below
    // pin the defaults themselves, which this comparison alone would let drift.
    EXPECT_EQ(c, IniConfig{});
    EXPECT_EQ(c.instance_name, "default");
    EXPECT_TRUE(c.enable_transport);
    EXPECT_TRUE(c.use_implicit_proof);
    EXPECT_TRUE(c.discover_interfaces);
    EXPECT_EQ(c.flush_interval_secs, 3600u);
    EXPECT_EQ(c.control_channel_capacity, 256u);
    EXPECT_EQ(c.data_channel_capacity, 128u);
    EXPECT_EQ(c.discovery_job_interval_secs, 60u);
  }
  EXPECT_TRUE(messages(flog::Level::kWarn).empty());
}

// Each row: the lines under [reticulum] (or a section of their own) and a check of the record.
TEST_F(IniConfigTest, NodeKeysReadAsTheirTablesSay) {
  // Each row holds the key lines and a predicate on the whole record. The predicates take auto&,
  // so they bind to the const record that std::function passes on.
  struct Case {
    std::string lines;
    std::function<bool(const IniConfig&)> holds;
  };
  // Repeated keys show how a bad value is treated, and it differs by key. A port of 70000 after 1
  // clears the port, and loglevel 256 after 4 clears the level, while "keepalive_interval = x"
  // after 30 keeps 30 and an empty storage_path keeps "/a". Booleans have no bad value: what is
  // not a known word for true reads as false, so "enabled" turns transport off although its
  // default is on. For max_links, zero, a negative number and a value past 64 bits leave the field
  // unset.
  const std::vector<Case> cases = {
      {"enable_transport = Yes", [](auto& c) { return c.enable_transport; }},
      {"enable_transport = enabled", [](auto& c) { return !c.enable_transport; }},
      {"use_implicit_proof =", [](auto& c) { return !c.use_implicit_proof; }},
      {"share_instance = ON\nrespond_to_probes = 1\npath_entries_dump = true",
       [](auto& c) { return c.share_instance && c.respond_to_probes && c.path_entries_dump; }},
      {"enable_remote_management = yes", [](auto& c) { return c.remote_management_enabled; }},
      {"remote_management_enabled = yes\nremote_management_enabled = no",
       [](auto& c) { return !c.remote_management_enabled; }},
      {"discover_interfaces = off", [](auto& c) { return !c.discover_interfaces; }},
      {"instance_name = \" spaced \"", [](auto& c) { return c.instance_name == "spaced"; }},
      {"instance_name =", [](auto& c) { return c.instance_name.empty(); }},
      {"storage_path = /var/node   # where", [](auto& c) { return c.storage_path == "/var/node"; }},
      {"storage_path = /a\nstorage_path = ''", [](auto& c) { return c.storage_path == "/a"; }},
      {"network_identity = ~/id", [](auto& c) { return c.network_identity == "~/id"; }},
      {"storage_profile = Desktop", [](auto& c) { return c.storage_profile == "desktop"; }},
      {"storage_profile = compact\nstorage_profile = mobile",
       [](auto& c) { return c.storage_profile == "compact"; }},
      {"shared_instance_type = UNIX\nshared_instance_socket = /run/s",
       [](auto& c) {
         // The type is compared without regard to case and stored in lower case, so "UNIX" becomes
         // "unix", and with that type the socket path is kept.
         return c.shared_instance_type == "unix" && c.shared_instance_socket == "/run/s";
       }},
      // The socket means nothing to a TCP shared instance and is dropped.
      {"shared_instance_type = tcp\nshared_instance_socket = /run/s",
       [](auto& c) { return c.shared_instance_type == "tcp" && !c.shared_instance_socket; }},
      {"remote_management_allowed = a, ,b ,, c",
       [](auto& c) {
         // Entries are trimmed and blank ones dropped: "a, ,b ,, c" has five parts between its
         // commas, of which three remain.
         return c.remote_management_allowed == std::vector<std::string>{"a", "b", "c"};
       }},
      {"shared_instance_port = 37428", [](auto& c) { return c.shared_instance_port == 37428; }},
      {"shared_instance_port = 1\nshared_instance_port = 70000",
       [](auto& c) { return !c.shared_instance_port; }},
      {"instance_control_port = +37429", [](auto& c) { return c.instance_control_port == 37429; }},
      {"max_links = 0", [](auto& c) { return !c.max_links; }},
      {"max_links = -5", [](auto& c) { return !c.max_links; }},
      {"max_links = +12", [](auto& c) { return c.max_links == 12u; }},
      {"max_links = 1 2", [](auto& c) { return !c.max_links; }},
      {"max_links = 18446744073709551616", [](auto& c) { return !c.max_links; }},
      {"path_table_cap = 18446744073709551615\nreverse_table_cap = 2\nlink_table_cap = 3\n"
       "announce_table_cap = 4\ndestination_cap = 5",
       [](auto& c) {
         // 18446744073709551615 is the largest 64-bit value and is accepted. The max_links row
         // above uses the number one higher, which no longer fits and leaves its field unset.
         return c.path_table_cap == UINT64_MAX && c.reverse_table_cap == 2u &&
                c.link_table_cap == 3u && c.announce_table_cap == 4u && c.destination_cap == 5u;
       }},
      {"flush_interval = 60", [](auto& c) { return c.flush_interval_secs == 60u; }},
      {"flush_interval = soon", [](auto& c) { return c.flush_interval_secs == 3600u; }},
      {"flush_interval = 1.5", [](auto& c) { return c.flush_interval_secs == 3600u; }},
      {"keepalive_interval = 30\nkeepalive_interval = x",
       [](auto& c) { return c.keepalive_interval == 30u; }},
      {"autoconnect_discovered_interfaces = -3",
       [](auto& c) { return c.autoconnect_discovered_interfaces == 0u; }},
      {"autoconnect_discovered_interfaces = 4\nautoconnect_discovered_interfaces = -",
       [](auto& c) { return c.autoconnect_discovered_interfaces == 4u; }},
      {"no_such_key = 1", [](auto& c) { return c == IniConfig{}; }},
      {"[logging]\nloglevel = 255", [](auto& c) { return c.loglevel == 255; }},
      {"[logging]\nloglevel = 4\nloglevel = 256", [](auto& c) { return !c.loglevel; }},
      {"[logging]\nenable_transport = no", [](auto& c) { return c.enable_transport; }},
      // The section comes back; its keys keep applying to the one record.
      {"max_links = 7\n[logging]\n[reticulum]\nflush_interval = 9",
       [](auto& c) { return c.max_links == 7u && c.flush_interval_secs == 9u; }},
  };
  for (const auto& k : cases) {
    // The prefix opens [reticulum] for each row. Rows that begin with [logging] leave it again at
    // once, which is how "enable_transport = no" ends up in a section where it has no effect.
    const IniConfig c = parse("[reticulum]\n" + k.lines + "\n");
    EXPECT_TRUE(k.holds(c)) << k.lines;
  }
  // Looks back over the whole table: neither the unknown key no_such_key nor a [reticulum] key
  // placed under [logging] produces a warning, and neither do the rejected numbers.
  EXPECT_TRUE(messages(flog::Level::kWarn).empty());
}

TEST_F(IniConfigTest, ValuesLoseCommentsAndOuterQuotes) {
  // A value loses one pair of outer quotes, and only if the same quote character stands at both
  // ends; a lone quote or a mixed pair stays as written. A "#" starts a comment only outside
  // quotes, so an apostrophe that is never closed keeps the rest of the line. Blanks inside the
  // removed quotes survive, since trimming comes before the quotes go.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\"a # b\"", "a # b"},
      {"abc   # note", "abc"},
      {"it's # note", "it's # note"},  // the apostrophe opens a quote that never closes
      {"'quoted'", "quoted"},
      {"\"a \"inner\" b\"", "a \"inner\" b"},
      {"\"  kept blanks  \"", "  kept blanks  "},
      {"\"", "\""},
      {"\"mixed'", "\"mixed'"},
      {"a=b=c", "a=b=c"},                    // only the first "=" splits
      {"\xC2\xA0wide\xE3\x80\x80", "wide"},  // Unicode blanks are trimmed too
      {"wide\xC0\xA0", "wide\xC0\xA0"},      // an overlong space is no blank
  };
  for (const auto& [raw, want] : cases) {
    // device serves as the probe because it is stored as plain text, so what arrives is the
    // cleaned value with no number or word reading on top.
    EXPECT_EQ(one_interface("device = " + raw + "\n").device, want) << raw;
  }
  // CR LF lines read as LF lines; a lone CR inside a line is an ordinary character.
  const IniConfig crlf = parse("[reticulum]\r\ninstance_name = a\rb\r\nmax_links = 3\r\n");
  // Had the lone CR ended the line, the value would be "a" and the leftover "b" would be refused
  // as neither section nor key.
  EXPECT_EQ(crlf.instance_name, "a\rb");
  EXPECT_EQ(crlf.max_links, 3u);
}

TEST_F(IniConfigTest, RefusedLinesNameTheirLineNumber) {
  // Comment and blank lines count towards the number: the bad line is the fourth of the text
  // though only the second with content.
  EXPECT_EQ(refusal("# one\n\n[reticulum]\nnot a key line\n"),
            "Invalid line 4 ('not a key line'): matched as neither section nor keyword");
  // Two opening brackets and one closing bracket are no header.
  EXPECT_EQ(refusal("[interfaces]\n  [[half]  \n"),
            "Invalid line 2 ('[[half]'): matched as neither section nor keyword");
  // Brackets with nothing between them are no header. A single blank inside, as in "[ ]", is taken
  // as one, as the test of keys outside known sections shows.
  EXPECT_EQ(refusal("[]\n"), "Invalid line 1 ('[]'): matched as neither section nor keyword");
  // A semicolon does not start a comment. Without "=" the line is refused; with one it is read as
  // a key named "; k", as the end of this test shows.
  EXPECT_EQ(refusal("; semicolon\n"),
            "Invalid line 1 ('; semicolon'): matched as neither section nor keyword");
  // Four brackets get a refusal of their own, which quotes the line with its trailing comment,
  // whereas a line matching neither shape gets the general text.
  EXPECT_EQ(refusal("[interfaces]\n[[[[deep]]]] # four\n"),
            "Section nested 4 deep ('[[[[deep]]]] # four') at line 2. A Reticulum config nests "
            "three at most: [section], [[interface]], [[[vport]]].");
  // The same half header with an "=" is a key line of the open interface.
  const auto c = parse("[interfaces]\n[[u]]\ntype = UDPInterface\n[[half] = x\n; k = v\n");
  // The odd key lines did no harm to the interface: it is still there, and the two keys show up as
  // debug messages instead of refusals.
  EXPECT_EQ(c.interfaces.count("u"), 1u);
  EXPECT_EQ(messages(flog::Level::kDebug),
            (std::vector<std::string>{"Ignoring unknown interface key '[[half]' = 'x'",
                                      "Ignoring unknown interface key '; k' = 'v'"}));
}

// Each row: one line after "[logging]" and then "max_links = 6"; the row says whether the
// line was taken as a header of the [reticulum] section (the count lands), refused, or left
// the place as it was (the count is ignored under [logging]).
TEST_F(IniConfigTest, HeaderShapesAreTakenOrFallThroughToTheKeyTest) {
  // kReticulum means that max_links took effect, kStays that it did not, and kRefused that the
  // text as a whole was turned down.
  enum class Then { kReticulum, kStays, kRefused };
  const std::vector<std::pair<std::string, Then>> cases = {
      {"[reticulum]", Then::kReticulum},
      {"[ reticulum\t]", Then::kReticulum},            // the name is trimmed
      {"[reticulum]   # a note", Then::kReticulum},     // a comment after the header is cut
      {"\xC2\xA0[reticulum]\xE3\x80\x80", Then::kReticulum},  // Unicode blanks around it
      {"[reticulum] x", Then::kRefused},                // a header followed by a word
      {"[reticulum]]", Then::kRefused},                 // bracket counts differ
      {"[reticulum] x = 1", Then::kStays},              // no header, but a key line
      {"[reti#culum]", Then::kStays},                   // a "#" before the "]" stays in the name
      {"\xC2\xA0# note", Then::kStays},                 // a comment after a Unicode blank
  };
  for (const auto& [line, then] : cases) {
    // The text starts in [logging], where max_links is not read, so the count can only land if the
    // tested line opened [reticulum]. The closing key line has no line feed, which also exercises
    // an unterminated last line.
    auto r = parse_ini_config("[logging]\n" + line + "\nmax_links = 6");
    if (then == Then::kRefused) {
      EXPECT_FALSE(r.ok()) << line;
      // A refused text has no record, so value() below must not be reached for it.
      continue;
    }
    ASSERT_TRUE(r.ok()) << line << ": " << r.error();
    // An unset count cannot tell "still in [logging]" from "in some other section that is not
    // read". That suffices for "[reti#culum]", which is accepted but must not pass as [reticulum].
    EXPECT_EQ(r.value().max_links.has_value(), then == Then::kReticulum) << line;
  }
  // The last line counts without its line feed.
  EXPECT_EQ(refusal("[reticulum]\r\nmax_links = 1\r\nlast"),
            "Invalid line 3 ('last'): matched as neither section nor keyword");
}

TEST_F(IniConfigTest, KeysOutsideKnownSectionsAreWarnedAboutAndIgnored) {
  // Four keys stand where they are not read: before any header, under a header with a blank name,
  // under a section name in the wrong case, and directly under [interfaces] with no [[name]] open.
  // The last line shows that a correct header afterwards works as usual.
  const IniConfig c = parse(
      "# top\n\nmax_links = 3\n[ ]\nmax_links = 4\n[Reticulum]\nmax_links = 5\n"
      "[interfaces]\nenable_transport = no\n[reticulum]\nflush_interval = 1 # fine\n");
  EXPECT_FALSE(c.max_links);
  EXPECT_TRUE(c.enable_transport);
  EXPECT_EQ(c.flush_interval_secs, 1u);
  // The messages come in file order and carry the line number of the key, not of the header. The
  // blank name "[ ]" gets the same text as no header at all, while "[Reticulum]" is quoted back
  // with a hint.
  EXPECT_EQ(messages(flog::Level::kWarn),
            (std::vector<std::string>{
                "config line 3: 'max_links' stands before any [section] and is ignored (a "
                "[reticulum] or [interfaces] header is missing above it)",
                "config line 5: 'max_links' stands before any [section] and is ignored (a "
                "[reticulum] or [interfaces] header is missing above it)",
                "config line 7: 'max_links' is in section '[Reticulum]', which bnsd does not "
                "read, and is ignored (did you mean [reticulum], [logging] or [interfaces]?)",
                "config line 9: 'enable_transport' is in section '[interfaces]', which bnsd does "
                "not read, and is ignored (did you mean [reticulum], [logging] or "
                "[interfaces]?)"}));
}

TEST_F(IniConfigTest, InterfaceKeysReadAsTheirTablesSay) {
  // As in the node key table, but the predicate sees the one interface built from the row.
  struct Case {
    std::string lines;
    std::function<bool(const InterfaceConfig&)> holds;
  };
  // Three number rules meet here. ifac_size is given in bits and stored in whole bytes: 12 gives
  // 1, 128 gives 16, and 7 gives no full byte, so the field is cleared even after a good value.
  // bitrate must be at least 5, and a smaller one leaves an earlier 9600 in place. announce_cap
  // must lie above 0 and not above 100 and refuses NaN, while the other decimal keys tried here
  // take negative, infinite and NaN values but no hexadecimal and no unfinished exponent.
  const std::vector<Case> cases = {
      {"",
       [](auto& i) {
         // The empty row pins the defaults of an interface that has only a type: switched on,
         // outgoing, not discoverable, with no mode and no port.
         return i.name == "u" && i.enabled && i.outgoing && !i.discoverable && !i.mode &&
                !i.listen_port && i.subinterfaces.empty();
       }},
      {"mode = boundary", [](auto& i) { return i.mode == "boundary"; }},
      {"interface_mode = roaming", [](auto& i) { return i.mode == "roaming"; }},
      {"listen_on = 0.0.0.0\nremote = h.example",
       [](auto& i) { return i.listen_ip == "0.0.0.0" && i.target_host == "h.example"; }},
      {"network_name = net\npass_phrase = pw",
       [](auto& i) { return i.networkname == "net" && i.passphrase == "pw"; }},
      {"device =", [](auto& i) { return i.device == ""; }},
      {"peers = a:1, b:2,",
       [](auto& i) {
         // The comma after "b:2" adds no empty third entry.
         return i.peers == std::vector<std::string>{"a:1", "b:2"};
       }},
      {"enabled = no", [](auto& i) { return !i.enabled; }},
      {"interface_enabled = maybe", [](auto& i) { return !i.enabled; }},
      {"outgoing = false\nprefer_ipv6 = yes\nflow_control = nope",
       [](auto& i) { return !i.outgoing && i.prefer_ipv6 == true && i.flow_control == false; }},
      {"bitrate = 4", [](auto& i) { return !i.bitrate; }},
      {"bitrate = 9600\nbitrate = 4", [](auto& i) { return i.bitrate == 9600u; }},
      {"bitrate = 5", [](auto& i) { return i.bitrate == 5u; }},
      {"ifac_size = 12", [](auto& i) { return i.ifac_size == 1u; }},
      {"ifac_size = 128", [](auto& i) { return i.ifac_size == 16u; }},
      {"ifac_size = 128\nifac_size = 7", [](auto& i) { return !i.ifac_size; }},
      {"ifac_size = 0", [](auto& i) { return !i.ifac_size; }},
      {"announce_cap = 100", [](auto& i) { return i.announce_cap == 100.0f; }},
      {"announce_cap = 2.5e1", [](auto& i) { return i.announce_cap == 25.0f; }},
      {"announce_cap = 100.5", [](auto& i) { return !i.announce_cap; }},
      {"announce_cap = 0", [](auto& i) { return !i.announce_cap; }},
      {"announce_cap = nan", [](auto& i) { return !i.announce_cap; }},
      {"respawn_delay = -1.5", [](auto& i) { return i.respawn_delay == -1.5; }},
      {"respawn_delay = .5", [](auto& i) { return i.respawn_delay == 0.5; }},
      {"airtime_limit_long = INFINITY", [](auto& i) { return std::isinf(*i.airtime_limit_long); }},
      {"discovery_interval = NaN", [](auto& i) { return std::isnan(*i.discovery_interval); }},
      {"discovery_interval = 1e", [](auto& i) { return !i.discovery_interval; }},
      {"discovery_interval = 0x10", [](auto& i) { return !i.discovery_interval; }},
      {"respawn_delay = \" 2\"", [](auto& i) { return !i.respawn_delay; }},
      {"listen_port = 4242\nlisten_port = 65536", [](auto& i) { return !i.listen_port; }},
      {"target_port = +80\nforward_port = 81\ndiscovery_port = 82\ndata_port = 83",
       [](auto& i) {
         // Ports accept a leading plus sign. Four different numbers make sure that no key writes
         // into another's field.
         return i.target_port == 80 && i.forward_port == 81 && i.discovery_port == 82 &&
                i.data_port == 83;
       }},
      // A quoted number with blanks inside the quotes is no number: values are not trimmed again.
      {"listen_port = \" 4242\"", [](auto& i) { return !i.listen_port; }},
      {"speed = 115200\nbaudrate = 9600", [](auto& i) { return i.speed == 9600u; }},
      {"bandwidth = 4294967296", [](auto& i) { return !i.bandwidth; }},
      {"min_rssi = -32768", [](auto& i) { return i.min_rssi == -32768; }},
      {"min_rssi = -32769", [](auto& i) { return !i.min_rssi; }},
      {"tx_power = -128\nspreadingfactor = 200\ncodingrate = 5",
       [](auto& i) {
         // -128 is the lowest value of the signed 8-bit field; the next row tries 128, one past
         // its top, which leaves it unset. spreadingfactor and codingrate are spelled here without
         // the underscore that the field names have.
         return i.tx_power == -128 && i.spreading_factor == 200 && i.coding_rate == 5;
       }},
      {"txpower = 128", [](auto& i) { return !i.tx_power; }},
      {"databits = -1", [](auto& i) { return !i.databits; }},
      {"frequency = 1\nmax_connections = 3\nbuffer_size = 9\nreconnect_interval = 4",
       [](auto& i) {
         return i.frequency == 1u && i.max_connections == 3u && i.buffer_size == 9u &&
                i.reconnect_interval_secs == 4u;
       }},
  };
  for (const auto& k : cases) {
    // Each row is parsed afresh, so a value from one row cannot carry over into the next.
    EXPECT_TRUE(k.holds(one_interface(k.lines + "\n"))) << k.lines;
  }
}

TEST_F(IniConfigTest, UnknownInterfaceKeysAreLoggedAtDebug) {
  // Key names are matched with their case: "Type" is not "type", so the interface keeps the
  // UDPInterface that one_interface wrote.
  const auto i = one_interface("Type = X\ncolour = \"blue\" # sky\n");
  EXPECT_EQ(i.type, "UDPInterface");
  // The logged values are already cleaned: the quotes around "blue" and the comment behind it are
  // gone.
  EXPECT_EQ(messages(flog::Level::kDebug),
            (std::vector<std::string>{"Ignoring unknown interface key 'Type' = 'X'",
                                      "Ignoring unknown interface key 'colour' = 'blue'"}));
}

TEST_F(IniConfigTest, SubInterfacesTakeTheKeysBelowThemInFileOrder) {
  // A [[[vport]]] header before any [[interface]] opens a place whose keys are read and then lost:
  // vport = 9 disappears silently and only the unknown "bogus" is logged. Inside a real vport,
  // "type" and "port" are unknown keys and must not reach the interface above.
  const IniConfig c = parse(
      "[[[orphan]]]\nvport = 9\nbogus = 1\n"
      "[interfaces]\n"
      "[[multi]]\ntype = RNodeMultiInterface\nport = /dev/ttyACM0\n"
      "[[[high]]]\nvport = 1\nfrequency = 868000000\nbandwidth = 125000\nspreadingfactor = 7\n"
      "codingrate = 5\ntxpower = -3\nairtime_limit_short = 1.5\nenabled = no\n"
      "[[[low]]]\nvport = 0\noutgoing = no\nairtime_limit_long = 0.25\ntype = UDPInterface\n"
      "port = /dev/other\n");
  ASSERT_EQ(c.interfaces.size(), 1u);
  const InterfaceConfig& m = c.interfaces.at("multi");
  EXPECT_EQ(m.port, "/dev/ttyACM0");  // the keys after the last port filled that port
  ASSERT_EQ(m.subinterfaces.size(), 2u);
  // The expected record is built whole and compared as one, so a key that landed in the wrong
  // field, or in the other vport, breaks the equality as well.
  SubinterfaceConfig high;
  high.name = "high";
  high.vport = 1;
  high.frequency = 868000000;
  high.bandwidth = 125000;
  high.spreading_factor = 7;
  high.coding_rate = 5;
  high.tx_power = -3;
  high.airtime_limit_short = 1.5;
  high.enabled = false;
  EXPECT_EQ(m.subinterfaces[0], high);
  SubinterfaceConfig low;
  low.name = "low";
  low.vport = 0;
  low.outgoing = false;
  low.airtime_limit_long = 0.25;
  EXPECT_EQ(m.subinterfaces[1], low);
  // "bogus" from the orphaned vport comes first because messages follow the text. vport = 9 is
  // missing from the list because it is a known key.
  EXPECT_EQ(messages(flog::Level::kDebug),
            (std::vector<std::string>{"Ignoring unknown subinterface key 'bogus' = '1'",
                                      "Ignoring unknown subinterface key 'type' = 'UDPInterface'",
                                      "Ignoring unknown subinterface key 'port' = '/dev/other'"}));
}

TEST_F(IniConfigTest, ARepeatedInterfaceNameKeepsOnlyTheLastSubsection) {
  // The second [[x]] replaces the first instead of merging with it. The [[...]] headers also work
  // here without an [interfaces] line above them.
  const IniConfig c = parse(
      "[[x]]\ntype = RNodeMultiInterface\nlisten_port = 1\n[[[p]]]\nvport = 1\n"
      "[[y]]   # a note\ntype = PipeInterface\ncommand = cat\n"
      "[[x]]\ntype = UDPInterface\n");
  ASSERT_EQ(c.interfaces.size(), 2u);
  EXPECT_EQ(c.interfaces.at("x").type, "UDPInterface");
  // The port and the vport of the first [[x]] must be gone, or settings from a replaced section
  // would live on in the new one.
  EXPECT_FALSE(c.interfaces.at("x").listen_port);
  EXPECT_TRUE(c.interfaces.at("x").subinterfaces.empty());
  EXPECT_EQ(c.interfaces.at("y").command, "cat");
  EXPECT_EQ(c.interfaces.at("y").name, "y");
}

TEST_F(IniConfigTest, BackboneInterfacesBecomeTcpInterfaces) {
  // The variants differ in what decides the direction: BackboneInterface becomes a server unless a
  // remote host is given, while BackboneClientInterface becomes a client even without one. The
  // quoted " 4242 " is still read as a port here, although listen_port refuses a quoted number
  // with blanks.
  const IniConfig c = parse(
      "[interfaces]\n"
      "[[server]]\ntype = BackboneInterface\nport = \" 4242 \"\n"
      "[[client]]\ntype = BackboneInterface\nport = 4243\nremote = peer.example\n"
      "[[named]]\ntype = BackboneClientInterface\n"
      "[[word]]\ntype = BackboneInterface\nport = eth0\n");
  const auto& s = c.interfaces.at("server");
  EXPECT_EQ(s.type, "TCPServerInterface");
  // A numeric port is moved: it fills listen_port and target_port alike, and the text field it
  // came from is emptied.
  EXPECT_EQ(s.listen_port, 4242);
  EXPECT_EQ(s.target_port, 4242);
  EXPECT_FALSE(s.port);
  EXPECT_EQ(c.interfaces.at("client").type, "TCPClientInterface");
  EXPECT_EQ(c.interfaces.at("client").target_port, 4243);
  EXPECT_EQ(c.interfaces.at("named").type, "TCPClientInterface");
  const auto& w = c.interfaces.at("word");
  EXPECT_EQ(w.type, "TCPServerInterface");
  // A port that is no number stays where it was and sets neither numeric field.
  EXPECT_EQ(w.port, "eth0");
  EXPECT_FALSE(w.listen_port);
  EXPECT_FALSE(w.target_port);
}

TEST_F(IniConfigTest, UnsupportedTypesAreDroppedWithAWarning) {
  // An interface without a type is treated as having the empty type, and type names are matched
  // with their case, so "udpinterface" is unsupported.
  const IniConfig c = parse(
      "[interfaces]\n[[none]]\nlisten_port = 1\n[[lower]]\ntype = udpinterface\n"
      "[[ok]]\ntype = AX25KISSInterface\n");
  EXPECT_EQ(c.interfaces.size(), 1u);
  EXPECT_EQ(c.interfaces.count("ok"), 1u);
  auto warns = messages(flog::Level::kWarn);
  // Sorting frees the check from the order in which the interfaces are visited.
  std::sort(warns.begin(), warns.end());
  EXPECT_EQ(warns, (std::vector<std::string>{"Skipping unsupported interface type '' for 'none'",
                                             "Skipping unsupported interface type 'udpinterface' "
                                             "for 'lower'"}));
}

TEST_F(IniConfigTest, AccessCodeSettingsWithoutEffectAreWarnedAbout) {
  const std::string size_alone =
      "interface 'u': ifac_size is set without network_name or passphrase -- IFAC needs one of "
      "those to be enabled, so ifac_size alone has no effect.";
  const std::string publish_alone =
      "interface 'u': publish_ifac is set without network_name or passphrase -- the discovery "
      "announce has no access code to publish.";
  const std::string invalid =
      "interface 'u': IFAC (network_name/passphrase) is configured but the derived access code "
      "is INVALID (check ifac_size) -- this interface will run UNAUTHENTICATED and cannot join "
      "the IFAC-protected network.";
  // An access code needs a name or a passphrase; ifac_size and publish_ifac without either are
  // each warned about, in that order when both are set. In the last row 520 bits are 65 bytes, one
  // more than the 64 of a signature.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"networkname = net\nifac_size = 128", {}},
      {"passphrase = pw", {}},
      {"ifac_size = 16", {size_alone}},
      {"publish_ifac = yes", {publish_alone}},
      {"ifac_size = 16\npublish_ifac = yes", {size_alone, publish_alone}},
      // 65 bytes is more than a signature holds: no access code can be derived.
      {"networkname = net\nifac_size = 520", {invalid}},
  };
  for (const auto& [lines, want] : cases) {
    // The capture would otherwise still hold the warnings of earlier rows, and the exact
    // comparison would fail.
    capture_.clear();
    // The helper also expects "u" to be present, so each row shows that these warnings do not drop
    // the interface, not even the one about an invalid access code.
    one_interface(lines + "\n");
    EXPECT_EQ(messages(flog::Level::kWarn), want) << lines;
  }
  // The check runs before the type filter: a dropped interface still warns.
  capture_.clear();
  parse("[[u]]\ntype = Nothing\nifac_size = 16\n");
  EXPECT_EQ(messages(flog::Level::kWarn),
            (std::vector<std::string>{size_alone,
                                      "Skipping unsupported interface type 'Nothing' for 'u'"}));
}

TEST_F(IniConfigTest, DiscoverableInterfacesWithoutAModeGetOne) {
  // Four combinations: a radio gets access_point, a UDP interface gets gateway, a mode already set
  // is kept whatever its text, and an interface that is not discoverable stays without one.
  IniConfig c = parse(
      "[interfaces]\n[[radio]]\ntype = RNodeInterface\ndiscoverable = yes\n"
      "[[udp]]\ntype = UDPInterface\ndiscoverable = yes\n"
      "[[own]]\ntype = UDPInterface\ndiscoverable = yes\nmode = anything\n"
      "[[quiet]]\ntype = UDPInterface\n");
  EXPECT_EQ(c.interfaces.at("radio").mode, "access_point");
  EXPECT_EQ(c.interfaces.at("udp").mode, "gateway");
  EXPECT_EQ(c.interfaces.at("own").mode, "anything");
  EXPECT_FALSE(c.interfaces.at("quiet").mode);
  auto infos = messages(flog::Level::kInfo);
  std::sort(infos.begin(), infos.end());
  EXPECT_EQ(infos, (std::vector<std::string>{
                       "Discovery enabled on interface radio without gateway or AP mode. "
                       "Auto-configured to AP mode.",
                       "Discovery enabled on interface udp without gateway or AP mode. "
                       "Auto-configured to gateway mode."}));
  // A second application finds every mode set.
  capture_.clear();
  const auto before = c.interfaces;
  // The record is changed in place, which is why c is not const. Running the step again must
  // neither alter a mode nor log anything.
  apply_discovery_mode_defaults(c.interfaces);
  EXPECT_EQ(c.interfaces, before);
  EXPECT_TRUE(messages(flog::Level::kInfo).empty());
}

TEST(IniValueReaders, BooleansCountsAndLists) {
  // Words are trimmed, including tab and line feed, and compared without regard to case.
  for (std::string_view t : {"1", "on", " Yes ", "TRUE", "\ttrue\n"})
    EXPECT_TRUE(parse_config_bool(t)) << t;
  for (std::string_view t : {"", "0", "no", "y", "enabled", "true!"})
    EXPECT_FALSE(parse_config_bool(t)) << t;
  EXPECT_EQ(parse_positive_count(" 42 "), 42u);
  EXPECT_EQ(parse_positive_count("+1"), 1u);
  // 18446744073709551616 is one more than 64 bits can hold. It has to be refused, not wrapped
  // round to 0 or cut to the maximum.
  for (std::string_view t : {"0", "+", "-", "-1", "1 2", "1.0", "", "18446744073709551616", "++1"})
    EXPECT_FALSE(parse_positive_count(t)) << t;
  // An empty text gives a list with no entries, not a list holding one empty string.
  EXPECT_EQ(parse_comma_list(""), std::vector<std::string>{});
  EXPECT_EQ(parse_comma_list(" x ,,y, "), (std::vector<std::string>{"x", "y"}));
}

}  // namespace
}  // namespace bravindle::interfaces
