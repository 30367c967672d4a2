/*
 * Pins the three text forms of StorageDescriptor by exact comparison: compact JSON, the one-line
 * debug form and the indented debug form. Each case builds a descriptor from one variant and
 * compares the output with a literal, so field names, field order and spacing are all fixed. The
 * forms differ in how they treat a path that is not valid UTF-8: JSON replaces the bad bytes,
 * while the debug form shows them as hex escapes.
 */
#include "fenra/keyring/storage_descriptor.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fenra/base/json/value.hpp"

namespace fenra::keyring {
namespace {

namespace json = base::json;
using SD = StorageDescriptor;

// One descriptor with its expected kind and JSON. The kind is listed separately because kind() is
// checked on its own as well as inside the JSON.
struct Case {
  const char* label;
  StorageDescriptor descriptor;
  std::string kind;
  std::string json;
};

TEST(StorageDescriptor, SerializesKindFirstThenTheVariantsFields) {
  // An absent blob_path is written as null, not left out, so a reader finds the same fields for
  // each hardware descriptor. An empty backend likewise stays as an empty string.
  const std::vector<Case> cases = {
      {"secure enclave",
       {SD::Hardware{HardwareType::MacOsSecureEnclave, std::nullopt}},
       "hardware",
       R"({"kind":"hardware","hardware_type":"MacOsSecureEnclave","blob_path":null})"},
      {"tpm wrapped",
       {SD::Hardware{HardwareType::TpmFirmware, "/k/node.tpm"}},
       "hardware",
       R"({"kind":"hardware","hardware_type":"TpmFirmware","blob_path":"/k/node.tpm"})"},
      {"key file",
       {SD::SoftwareFile{"/x"}},
       "software_file",
       R"({"kind":"software_file","path":"/x"})"},
      {"relative key file",
       {SD::SoftwareFile{"keys/node.key"}},
       "software_file",
       R"({"kind":"software_file","path":"keys/node.key"})"},
      {"user keyring",
       {SD::SoftwareOsKeyring{"secret-service", KeyringScope::User}},
       "software_os_keyring",
       R"({"kind":"software_os_keyring","backend":"secret-service","scope":"user"})"},
      {"system keyring",
       {SD::SoftwareOsKeyring{"kwallet", KeyringScope::System}},
       "software_os_keyring",
       R"({"kind":"software_os_keyring","backend":"kwallet","scope":"system"})"},
      {"unknown scope",
       {SD::SoftwareOsKeyring{"", KeyringScope::Unknown}},
       "software_os_keyring",
       R"({"kind":"software_os_keyring","backend":"","scope":"unknown"})"},
      {"in memory", {SD::InMemory{}}, "in_memory", R"({"kind":"in_memory"})"},
  };
  for (const Case& c : cases) {
    // Names the failing row, since the two comparisons alone would not tell which descriptor was
    // meant.
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.descriptor.kind(), c.kind);
    EXPECT_EQ(c.descriptor.serialize(), c.json);
  }
}

TEST(StorageDescriptor, PathsAreWrittenAsJsonText) {
  // Quotes and backslashes are escaped, other UTF-8 is kept.
  EXPECT_EQ((SD{SD::SoftwareFile{"/keys/clé \"a\\b\".key"}}.serialize()),
            R"({"kind":"software_file","path":"/keys/clé \"a\\b\".key"})");
  // Bytes that are not UTF-8 become U+FFFD, one per maximal ill-formed subpart, so the text
  // stays valid JSON whatever the file name holds.
  const std::vector<std::pair<std::string, std::string>> lossy = {
      {"/k\xff.key", "/k\xef\xbf\xbd.key"},                          // never a UTF-8 byte
      {"/k\xe2\x82.key", "/k\xef\xbf\xbd.key"},                      // truncated 3-byte sequence
      {"/k\xc0\xaf", "/k\xef\xbf\xbd\xef\xbf\xbd"},                  // overlong: two bad bytes
      {"/k\xed\xa0\x80", "/k\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
      {"/k\xe2\x82\xac\xf0\x9f\x94\x91", "/k\xe2\x82\xac\xf0\x9f\x94\x91"},  // valid, kept
      {"/k\xe2\x82", "/k\xef\xbf\xbd"},                                      // truncated at the end
  };
  // The count of replacements follows the decoder: E2 82 is the valid start of a three-byte
  // sequence and becomes one U+FFFD, while ED cannot be followed by A0, so ED A0 80 gives three.
  for (const auto& [raw, text] : lossy) {
    // Reads the value tree instead of the serialized text, which shows that the replacement is
    // already done in to_json and not left to the writer.
    const json::Value v = SD{SD::Hardware{HardwareType::TpmDiscrete, raw}}.to_json();
    const json::Value* blob_path = v.find("blob_path");
    // Leaves the test if the field is missing, because the next line dereferences the pointer.
    ASSERT_NE(blob_path, nullptr);
    EXPECT_EQ(blob_path->as_string(), text);
  }
}

TEST(StorageDescriptor, DebugFormNamesTheVariantAndItsFieldsInOrder) {
  SD::SoftwareOsKeyring keyring;
  keyring.scope = KeyringScope::System;  // set first, still printed after the backend
  keyring.backend = "kwallet";
  struct DebugCase {
    const char* label;
    StorageDescriptor descriptor;
    std::string plain;
    std::string pretty;
  };
  // In the indented form each level adds four spaces and each field ends with a comma, the last
  // one too. A present blob_path sits one level deeper, inside Some(...), and a variant without
  // fields reads the same in both forms. Bytes that are not UTF-8 stay visible one by one: FF E2
  // 82 prints as \xFF\xE2\x82, where the JSON form would have two replacement characters.
  const std::vector<DebugCase> cases = {
      {"secure enclave, no blob",
       {SD::Hardware{HardwareType::MacOsSecureEnclave, std::nullopt}},
       "Hardware { hardware_type: MacOsSecureEnclave, blob_path: None }",
       "Hardware {\n    hardware_type: MacOsSecureEnclave,\n    blob_path: None,\n}"},
      {"tpm wrapped",
       {SD::Hardware{HardwareType::TpmFirmware, "/k/node.tpm"}},
       R"(Hardware { hardware_type: TpmFirmware, blob_path: Some("/k/node.tpm") })",
       "Hardware {\n    hardware_type: TpmFirmware,\n    blob_path: Some(\n        "
       "\"/k/node.tpm\",\n    ),\n}"},
      {"key file, quotes and controls escaped",
       {SD::SoftwareFile{"/keys/cl\xc3\xa9 \"a\\b\"\t.key"}},
       "SoftwareFile { path: \"/keys/cl\xc3\xa9 \\\"a\\\\b\\\"\\t.key\" }",
       "SoftwareFile {\n    path: \"/keys/cl\xc3\xa9 \\\"a\\\\b\\\"\\t.key\",\n}"},
      {"key file, bytes that are not UTF-8",
       {SD::SoftwareFile{"/k\xff\xe2\x82.key"}},
       R"(SoftwareFile { path: "/k\xFF\xE2\x82.key" })",
       "SoftwareFile {\n    path: \"/k\\xFF\\xE2\\x82.key\",\n}"},
      {"keyring",
       {keyring},
       R"(SoftwareOsKeyring { backend: "kwallet", scope: System })",
       "SoftwareOsKeyring {\n    backend: \"kwallet\",\n    scope: System,\n}"},
      {"unknown scope",
       {SD::SoftwareOsKeyring{"", KeyringScope::Unknown}},
       R"(SoftwareOsKeyring { backend: "", scope: Unknown })",
       "SoftwareOsKeyring {\n    backend: \"\",\n    scope: Unknown,\n}"},
      {"in memory", {SD::InMemory{}}, "InMemory", "InMemory"},
  };
  for (const DebugCase& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.descriptor.debug_string(), c.plain);
    // The argument selects the indented form; without it the result is a single line.
    EXPECT_EQ(c.descriptor.debug_string(true), c.pretty);
  }
  EXPECT_EQ(debug_name(KeyringScope::User), "User");
}

}  // namespace
}  // namespace fenra::keyring
