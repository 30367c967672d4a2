/*
 * Runs the renaming of key files left by an earlier install, and the probe for existing key
 * material, against real temporary directories. The archive tests put files under chosen names,
 * call archive_prior_install_keys with an alias, a directory and a backend name, and compare the
 * returned pairs of old and new paths with what is on disk. Where logging matters, a Capture is
 * created before the call so that its events can be counted and read back. Each test has its own
 * TempDir, so none depends on another's files.
 */
#include "fenra/keyring/prior_install_archive.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fenra/base/log.hpp"
#include "temp_dir.hpp"

namespace fenra::keyring {
namespace {

using base::log::Capture;
using base::log::EventField;
using base::log::Level;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

// The content is derived from the length of the name, so a test can work out later what a file
// held: 15 bytes for node.master.key. Names of equal length get equal content.
void touch(const test::TempDir& dir, std::string_view name) {
  test::write_bytes(dir / name, test::pattern(name.size(), 1));
}

// Keeps just the original file names, so a test can compare which files were chosen without
// spelling out directories or archive names.
std::vector<std::string> legacy_names(const std::vector<ArchiveEntry>& entries) {
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.legacy.filename().string());
  return names;
}

TEST(ArchivePriorInstallKeys, MovesThePriorKeyFilesAsideAndLogsEach) {
  test::TempDir dir;
  touch(dir, "node.master.key");
  touch(dir, "node.wallet.blob");
  // Carries the alias but must stay where it is: it is missing from the returned list and keeps
  // its name in the listing below.
  touch(dir, "node.tpmplugin_seal");
  Capture capture;

  const auto moved = archive_prior_install_keys("node", dir.path(), "fenra-tpm-plugin");
  // The order of the returned list is left open here; the log check further down then holds the
  // events to that same order.
  EXPECT_THAT(
      moved,
      UnorderedElementsAre(
          ArchiveEntry{dir / "node.master.key", dir / "node.master.key.superseded-pre-v8"},
          ArchiveEntry{dir / "node.wallet.blob", dir / "node.wallet.blob.superseded-pre-v8"}));
  EXPECT_THAT(test::names_in(dir.path()),
              ElementsAre("node.master.key.superseded-pre-v8", "node.tpmplugin_seal",
                          "node.wallet.blob.superseded-pre-v8"));
  // The content moved with the name.
  EXPECT_EQ(test::read_bytes(dir / "node.master.key.superseded-pre-v8"),
            test::pattern(std::string_view("node.master.key").size(), 1));

  const auto events = capture.events();
  // Two events for three files: the file that stays produces none. Stops the test here on a
  // mismatch, since the loop uses the event index on moved.
  ASSERT_EQ(events.size(), 2u);
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].level, Level::kWarn);
    EXPECT_EQ(events[i].target, "fenra_keyring::prior_install");
    EXPECT_THAT(events[i].message,
                StartsWith("KEY SUPERSEDED — a higher-tier backend minted a FRESH key for this "
                           "alias and the mint landed in that tier; a prior-install key was found "
                           "and ARCHIVED (not deleted, not silently orphaned). The fresh key is "
                           "the active one."));
    // Logged in the order of the returned list.
    EXPECT_THAT(events[i].fields,
                ElementsAre(EventField{"alias", "node"}, EventField{"backend", "fenra-tpm-plugin"},
                            EventField{"legacy", moved[i].legacy.string()},
                            EventField{"archived", moved[i].archived.string()}));
  }

  // A second run finds only archived names.
  EXPECT_TRUE(archive_prior_install_keys("node", dir.path(), "fenra-tpm-plugin").empty());
}

TEST(ArchivePriorInstallKeys, ArchivesExactlyTheKeyMaterialNamesOfTheAlias) {
  test::TempDir dir;
  // The .blob names show that the part between alias and suffix may be missing, as in node.blob,
  // or empty, as in node..blob.
  const std::vector<std::string> archived = {"node.master.key",
                                             "node.tpm_seal",
                                             "node.tpm_softfallback",
                                             "node.mldsa65.seed.blob",
                                             "node.blob",
                                             "node.legacy.tpm_blob",
                                             "node..blob"};
  // Near misses: another alias, an alias that merely begins with the same letters (nodeX), no
  // alias at all, and key names with something added after them, such as .bak or .old.
  const std::vector<std::string> kept = {
      "node.tpmplugin_seal", "node.k.tpmp_blob", "node.k.blob.tmp",     "other.master.key",
      "other.k.blob",        "nodeX.k.blob",     "node.master.key.bak", "node.tpm_seal.old",
      "master.key",          "node.key"};
  for (const auto& name : archived) touch(dir, name);
  for (const auto& name : kept) touch(dir, name);
  // The byte 0xff never occurs in UTF-8. The dot after it also ends the hex escape; a letter from
  // a to f there would be read as part of it.
  touch(dir, "node.\xff.blob");  // not UTF-8: skipped

  const auto moved = archive_prior_install_keys("node", dir.path(), "secure-enclave");
  // An exact match in both directions: a missing name fails, and so does an extra one.
  EXPECT_THAT(legacy_names(moved), UnorderedElementsAreArray(archived));
  for (const auto& name : kept) EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
  EXPECT_TRUE(std::filesystem::exists(dir / "node.\xff.blob"));
}

TEST(ArchivePriorInstallKeys, NeverOverwritesAnEarlierArchive) {
  test::TempDir dir;
  // The two files get different patterns, so the content checks below can tell the earlier archive
  // from the new one.
  test::write_bytes(dir / "node.master.key.superseded-pre-v8", test::pattern(4, 1));
  test::write_bytes(dir / "node.master.key", test::pattern(4, 2));

  auto moved = archive_prior_install_keys("node", dir.path(), "fenra-tpm-plugin");
  ASSERT_EQ(moved.size(), 1u);
  // The counter starts at 2 and goes before the suffix, so a numbered archive still ends in
  // .superseded-pre-v8.
  EXPECT_EQ(moved[0].archived, dir / "node.master.key.2.superseded-pre-v8");
  EXPECT_EQ(test::read_bytes(dir / "node.master.key.superseded-pre-v8"), test::pattern(4, 1));
  EXPECT_EQ(test::read_bytes(moved[0].archived), test::pattern(4, 2));

  // With the plain name and number 2 both taken, a third key has to move on to 3.
  test::write_bytes(dir / "node.master.key", test::pattern(4, 3));
  moved = archive_prior_install_keys("node", dir.path(), "fenra-tpm-plugin");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].archived, dir / "node.master.key.3.superseded-pre-v8");
}

TEST(ArchivePriorInstallKeys, AnUnreadableDirectoryArchivesNothing) {
  test::TempDir dir;
  Capture capture;
  // A missing directory and a path that is a regular file behave alike: an empty result, no
  // exception and no log event.
  EXPECT_TRUE(archive_prior_install_keys("node", dir / "absent", "secure-enclave").empty());
  touch(dir, "not-a-dir");
  EXPECT_TRUE(archive_prior_install_keys("node", dir / "not-a-dir", "secure-enclave").empty());
  EXPECT_TRUE(capture.events().empty());
}

TEST(ArchivePriorInstallKeys, AFileThatCannotBeMovedIsLeftInPlaceAndLogged) {
  test::TempDir dir;
  // 250 characters: with the archive suffix the name exceeds what the file system allows.
  const std::string name = "node." + std::string(240, 'a') + ".blob";
  // The name itself fits the usual limit of 255 bytes, so the file can be created; the
  // 18-character suffix would make it 268, so the rename fails.
  touch(dir, name);
  Capture capture;
  // The result lists only files that were really moved, so a failed rename shows up in the log and
  // not here.
  EXPECT_TRUE(archive_prior_install_keys("node", dir.path(), "secure-enclave").empty());
  EXPECT_TRUE(std::filesystem::exists(dir / name));
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, Level::kWarn);
  EXPECT_EQ(events[0].message,
            "Found a prior-install key but could not archive it (left in place).");
  // The error text is the system's own wording for ENAMETOOLONG, so this check depends on the
  // platform's C library. Unlike the success event, this one has no backend field.
  EXPECT_THAT(events[0].fields,
              ElementsAre(EventField{"alias", "node"}, EventField{"legacy", (dir / name).string()},
                          EventField{"error", "File name too long"}));
}

TEST(HasKeyMaterial, ProbesTheThreeKeyFilesOfTheAlias) {
  test::TempDir dir;
  // A missing directory counts as having no key material and does not throw.
  EXPECT_FALSE(has_key_material(dir / "absent", "node"));
  EXPECT_FALSE(has_key_material(dir.path(), "node"));

  // Files that are archived but not probed, and other aliases' key files, do not count.
  for (const char* name : {"node.wallet.blob", "node.tpm_seal", "other.master.key",
                           "node.master.key.superseded-pre-v8"}) {
    touch(dir, name);
  }
  // Archiving and probing use different name sets: node.tpm_seal is archived but not probed, while
  // node.tpmplugin_seal is probed but not archived.
  EXPECT_FALSE(has_key_material(dir.path(), "node"));

  for (const char* name : {"node.tpmplugin_seal", "node.master.key", "node.mldsa65.seed.blob"}) {
    SCOPED_TRACE(name);
    touch(dir, name);
    EXPECT_TRUE(has_key_material(dir.path(), "node"));
    // Removing the file before the next round shows that each of the three names is enough by
    // itself, and that the answer follows the directory's current content.
    std::filesystem::remove(dir / name);
    EXPECT_FALSE(has_key_material(dir.path(), "node"));
  }
}

}  // namespace
}  // namespace fenra::keyring
