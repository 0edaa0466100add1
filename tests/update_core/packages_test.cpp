/*
 * Exercises the staging of a downloaded package: its parts are checked and joined into one ZIP
 * archive, whose entries are compared with the package's list and the layer's files and then
 * extracted. The fixture makes archives with the real zip tool, cuts them into parts and describes
 * them as a package. Archives the tool would not write are obtained by patching bytes of a
 * finished one. The folders for parts and content are shared by all runs within a test, so loops
 * empty them before they stage again. The remaining tests cover hard links left in those folders
 * and the file modes after installation.
 */
#include <cstdlib>
#include <functional>

#include <gtest/gtest.h>

#include "update_core/fixture.h"
#include "update_core/packages.h"

namespace tavolet::update_core {
namespace {

using testing::read_file;
using testing::write_file;
namespace fs = std::filesystem;

using Entries = std::vector<std::pair<std::string, std::string>>;

using testing::code_of;

// Replaces every occurrence of `from` by `to` (same length) in the archive: local and central names.
void patch_bytes(std::string& archive, const std::string& from, const std::string& to) {
  // Another length would shift the data behind the name, and the offsets recorded in the archive
  // would no longer fit.
  ASSERT_EQ(from.size(), to.size());
  std::size_t found = 0;
  for (std::size_t at = archive.find(from); at != std::string::npos; at = archive.find(from, at + 1)) {
    archive.replace(at, to.size(), to);
    ++found;
  }
  // One entry's name occurs in its local header and again in the central directory. Fewer than two
  // hits mean that the patch missed one of them.
  ASSERT_GE(found, 2u) << from;
}

// Sets the recorded uncompressed size of the first entry in its local and its central header.
void patch_first_size(std::string& archive, std::uint32_t size) {
  // ZIP stores numbers with the lowest byte first, so byte i takes the bits from 8 * i upwards.
  auto put = [&](std::size_t at) {
    for (int i = 0; i < 4; ++i) archive[at + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
  };
  ASSERT_EQ(archive.compare(0, 4, "PK\x03\x04"), 0);
  // The uncompressed size lies 22 bytes into a local header and 24 bytes into a central one. Both
  // get the same value, so the headers still agree with each other.
  put(22);
  std::size_t central = archive.find("PK\x01\x02");
  ASSERT_NE(central, std::string::npos);
  put(central + 24);
}

// Writes the lowest byte first: the value 6 in four bytes becomes 06 00 00 00. The range is
// checked beforehand, so the archive never grows.
void put_le(std::string& archive, std::size_t at, std::uint64_t value, int bytes) {
  ASSERT_LE(at + bytes, archive.size());
  for (int i = 0; i < bytes; ++i) archive[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}
// Walks from the highest byte down, shifting as it goes: the bytes 1E 00 give 0, then 30. at()
// throws if the range leaves the archive.
std::uint64_t get_le(const std::string& archive, std::size_t at, int bytes) {
  std::uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(archive.at(at + i));
  return value;
}

// Where the ZIP64 extra field of the first local header holds its uncompressed size.
std::size_t first_local_zip64_size(const std::string& archive) {
  // A local header has 30 fixed bytes, followed by the name and the extra fields. The lengths of
  // these two are stored at 26 and 28.
  const std::size_t name_end = 30 + get_le(archive, 26, 2);
  const std::size_t extra_end = name_end + get_le(archive, 28, 2);
  // Each extra field starts with a two-byte id and a two-byte length, so its data begins at +4 and
  // the next field follows that data. In the ZIP64 field, id 1, the uncompressed size comes first.
  for (std::size_t at = name_end; at + 4 <= extra_end; at += 4 + get_le(archive, at + 2, 2))
    if (get_le(archive, at, 2) == 0x0001) return at + 4;
  ADD_FAILURE() << "no ZIP64 extra field";
  return 0;
}

// Each test gets its own temporary folder. A typical run goes from make_zip through split to
// stage_package, which reads the parts from one folder and writes the files to the other.
class StagingTest : public ::testing::Test {
 protected:
  // A failure or skip raised here keeps the test body from running, so the tests need no check of
  // their own.
  void SetUp() override {
    if (!fs::exists(TAVOLET_ZIP_TOOL)) {
      if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true") FAIL() << "zip tool missing";
      GTEST_SKIP() << "zip tool missing";
    }
  }

  // Makes an archive with Debian's zip tool from the entries (folders created as needed).
  std::string make_zip(const Entries& entries, const std::string& options = "-D", std::string names = "") {
    // A new number for each call keeps files of an earlier archive out of this one.
    fs::path source = dir_ / ("source" + std::to_string(++made_));
    // Has to be settled before the loop, which fills the names itself. A caller that passes names
    // replaces the list and must begin with a space, as the text is appended directly to the
    // command.
    const bool listed = names.empty();
    for (const auto& [name, content] : entries) {
      write_file(source / name, content);
      if (listed) names += " '" + name + "'";
    }
    // The name is new as well, because the zip tool adds to an archive that already exists.
    fs::path archive = dir_ / ("archive" + std::to_string(made_) + ".zip");
    // -X leaves out extra file attributes, and the default -D leaves out folder entries, which
    // staging refuses.
    std::string command = "cd '" + source.string() + "' && '" + TAVOLET_ZIP_TOOL + "' -q -X " + options +
                          " '" + archive.string() + "'" + names;
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return read_file(archive);
  }

  // An archive whose one entry is a symbolic link named like a listed file.
  std::string make_link_zip() {
    fs::path source = dir_ / "link-source";
    fs::create_directories(source / "components/conversion/core");
    // The target "abcdefg" has seven characters, like the listed content "read me", so the
    // recorded size fits and the entry's type has to give it away. The zip option -y stores the
    // link itself instead of the file it points to.
    fs::create_symlink("abcdefg", source / "components/conversion/core/readme.txt");
    fs::path archive = dir_ / "link.zip";
    std::string command = "cd '" + source.string() + "' && '" + TAVOLET_ZIP_TOOL + "' -q -X -y '" +
                          archive.string() + "' components/conversion/core/readme.txt";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return read_file(archive);
  }

  // Cuts the archive into parts of at most `part_bytes` in the parts folder; answers the package.
  Package split(const std::string& archive, std::size_t part_bytes, const std::vector<std::string>& files) {
    Package package;
    package.files = files;
    // Part numbers start at 1 and follow the order in the archive. An empty archive would give no
    // parts at all.
    for (std::size_t at = 0, n = 1; at < archive.size(); at += part_bytes, ++n) {
      // substr stops at the end of the archive, so the last piece may be shorter.
      std::string piece = archive.substr(at, part_bytes);
      std::string name = "pkg.zip." + std::to_string(n);
      write_file(parts / name, piece);
      package.parts.push_back(testing::part_for(name, piece));
    }
    return package;
  }

  static std::vector<FileEntry> layer_files(const Entries& entries) {
    std::vector<FileEntry> files;
    for (const auto& [name, content] : entries) files.push_back(testing::entry_for(name, content));
    return files;
  }

  // Members are initialised in the order of their declaration, so this has to stand before the two
  // paths built from it.
  testing::TempDir dir_;
  const fs::path parts = dir_ / "downloads-conversion-core";
  const fs::path content = dir_ / "content";
  int made_ = 0;
};

// The first file is 20,003 bytes long and compresses well, the second has seven bytes, and the
// third has a UTF-8 name outside ASCII.
const Entries kFiles = {{"components/conversion/core/bin/worker", std::string(20'000, 'w') + "end"},
                        {"components/conversion/core/readme.txt", "read me"},
                        {"components/conversion/core/data/\xe6\x95\xb0\xe6\x8d\xae.bin", "data"}};

std::vector<std::string> names_of(const Entries& entries) {
  std::vector<std::string> names;
  for (const auto& [name, content] : entries) names.push_back(name);
  return names;
}

TEST_F(StagingTest, JoinsPartsAndExtractsTheListedFiles) {
  // Deflated, stored, and with the ZIP64 records forced.
  for (const std::string& options : {std::string("-D"), std::string("-D -0"), std::string("-D -fz")}) {
    // Files from the previous round would otherwise satisfy the checks below.
    fs::remove_all(content);
    fs::remove_all(parts);
    std::string archive = make_zip(kFiles, options);
    // A third of the size, rounded down, plus one gives three parts: 300 bytes are cut into 101,
    // 101 and 98.
    Package package = split(archive, archive.size() / 3 + 1, names_of(kFiles));
    ASSERT_EQ(package.parts.size(), 3u);
    ASSERT_EQ(code_of(stage_package(package, layer_files(kFiles), parts, content)), "ok") << options;
    for (const auto& [name, bytes] : kFiles) EXPECT_EQ(read_file(content / name), bytes) << name;
    // After success the joined archive is gone, while the downloaded parts stay.
    EXPECT_FALSE(fs::exists(parts / "joined.zip"));
    EXPECT_TRUE(fs::exists(parts / "pkg.zip.1"));
  }
}

TEST_F(StagingTest, DeltaPackageExtractsOnlyItsSubset) {
  // The layer lists three files but the package names one, as a delta may, and just that one must
  // appear in the content folder.
  Entries carried = {kFiles[1]};
  Package package = split(make_zip(carried), 1 << 20, names_of(carried));
  ASSERT_EQ(code_of(stage_package(package, layer_files(kFiles), parts, content)), "ok");
  EXPECT_EQ(testing::snapshot(content).size(), 1u);
}

TEST_F(StagingTest, EmptyPackageWithEmptyArchiveStages) {
  // A ZIP archive without entries is just its 22-byte end record: four bytes of signature and 18
  // zero bytes.
  const std::string empty_archive = std::string("PK\x05\x06", 4) + std::string(18, '\0');
  Package package = split(empty_archive, 1 << 20, {});
  EXPECT_EQ(code_of(stage_package(package, layer_files(kFiles), parts, content)), "ok");
}

TEST_F(StagingTest, DamagedPartsAreRefusedBeforeJoining) {
  std::string archive = make_zip(kFiles);
  struct Case {
    std::string name;
    std::function<void(Package&)> damage;
  };
  // The damage is always in the second part. In the last case the length stays right, so the
  // digest has to reveal it.
  const std::vector<Case> cases = {
      {"missing part", [&](Package&) { fs::remove(parts / "pkg.zip.2"); }},
      {"part one byte short",
       [&](Package& p) {
         write_file(parts / "pkg.zip.2", read_file(parts / "pkg.zip.2").substr(0, p.parts[1].bytes - 1));
       }},
      {"part with other bytes",
       [&](Package& p) { write_file(parts / "pkg.zip.2", std::string(p.parts[1].bytes, 'x')); }},
  };
  for (const Case& c : cases) {
    fs::remove_all(parts);
    // Half the size plus one gives two parts: 101 bytes are cut into 51 and 50.
    Package package = split(archive, archive.size() / 2 + 1, names_of(kFiles));
    c.damage(package);
    EXPECT_EQ(code_of(stage_package(package, layer_files(kFiles), parts, content)),
              "update_content_hash_mismatch")
        << c.name;
    // Only the first part reached the joined file.
    EXPECT_EQ(fs::file_size(parts / "joined.zip"), package.parts[0].bytes) << c.name;
  }
}

TEST_F(StagingTest, RefusesArchivesThatDoNotHoldExactlyTheListedFiles) {
  const std::string worker = kFiles[0].first;
  const std::string readme = kFiles[1].first;
  struct Case {
    std::string name;
    std::function<std::string()> archive;
    std::vector<std::string> package_files;
    std::string expected;
    bool extracted_nothing;  // also: the failing entry left nothing of itself
  };
  // Most cases keep the number of entries equal to the number of listed files, so the count alone
  // does not decide them. Where extracted_nothing is false, an acceptable entry may already be in
  // the content folder when a later one is refused.
  const std::vector<Case> cases = {
      {"one file more than listed",
       [&] { return make_zip(kFiles); },
       {worker, readme},
       "update_archive_contents_invalid",
       true},
      {"file not in the layer",
       [&] {
         // Size and content are those of the listed readme, so the name alone is wrong.
         return make_zip({kFiles[0], {"components/conversion/core/extra.txt", "read me"}});
       },
       {worker, readme},
       "update_archive_contents_invalid",
       false},
      {"same name twice",
       [&] {
         // The tool will not store one name twice, so the first entry gets a name of equal length
         // that is then patched to the second's.
         std::string a =
             make_zip({{"components/conversion/core/aaaaaa.txt", "read me"}, {readme, "read me"}});
         patch_bytes(a, "core/aaaaaa.txt", "core/readme.txt");
         return a;
       },
       {readme, "components/conversion/core/bin/worker"},
       "update_archive_contents_invalid",
       false},
      {"recorded size differs",
       [&] {
         return make_zip({{worker, "short"}, kFiles[1]});
       },
       {worker, readme},
       "update_archive_contents_invalid",
       true},
      {"folder entry",
       [&] {
         // Dropping -D lets the tool store the folder, and the given name puts nothing but that
         // folder into the archive.
         return make_zip({{"components/conversion/core/bin/x", "x"}}, "", " components/conversion/core/bin/");
       },
       {worker},
       "update_path_invalid",
       true},
      {"parent segment",
       [&] {
         // "zz" holds the place of ".." because the patch may not change the length.
         std::string a = make_zip({{"zz/readme.txt", "read me"}});
         patch_bytes(a, "zz/readme.txt", "../readme.txt");
         return a;
       },
       {readme},
       "update_path_invalid",
       true},
      {"leading slash",
       [&] {
         // The leading x becomes the slash, which makes the path absolute.
         std::string a = make_zip({{"xcomponents/readme.txt", "read me"}});
         patch_bytes(a, "xcomponents/readme.txt", "/components/readme.txt");
         return a;
       },
       {readme},
       "update_path_invalid",
       true},
      {"backslash",
       [&] {
         std::string a = make_zip({{"components/conversion/core_readme.txt", "read me"}});
         patch_bytes(a, "core_readme.txt", "core\\readme.txt");
         return a;
       },
       {readme},
       "update_path_invalid",
       true},
      {"symbolic link", [&] { return make_link_zip(); }, {readme}, "update_archive_contents_invalid", true},
      {"other compression method",
       [&] { return make_zip({kFiles[0]}, "-D -Z bzip2"); },
       {worker},
       "update_archive_invalid",
       true},
      {"encrypted entry",
       [&] { return make_zip({kFiles[1]}, "-D -P secret"); },
       {readme},
       "update_archive_invalid",
       true},
      {"not an archive", [] { return std::string(100, 'z'); }, {readme}, "update_archive_invalid", true},
      {"inflates past its recorded size",
       [&] {
         // The data is 20,004 bytes long and the patched headers say 20,003, the size the layer
         // lists. The surplus byte shows up only while inflating.
         std::string a = make_zip({{worker, kFiles[0].second + "!"}});
         patch_first_size(a, static_cast<std::uint32_t>(kFiles[0].second.size()));
         return a;
       },
       {worker},
       "update_archive_contents_invalid",
       true},
      {"digest differs",
       [&] {
         // Seven bytes, as listed, so only the digest can tell the difference.
         return make_zip({{readme, "read mE"}});
       },
       {readme},
       "update_content_hash_mismatch",
       true},
  };
  for (const Case& c : cases) {
    fs::remove_all(parts);
    fs::remove_all(content);
    Package package = split(c.archive(), 1 << 20, c.package_files);
    EXPECT_EQ(code_of(stage_package(package, layer_files(kFiles), parts, content)), c.expected) << c.name;
    if (c.extracted_nothing) {
      EXPECT_TRUE(testing::snapshot(content).empty()) << c.name;
    }
    // After a refusal the joined archive stays, unlike after success.
    EXPECT_TRUE(fs::exists(parts / "joined.zip")) << c.name;
  }
}

TEST_F(StagingTest, RefusesArchivesWhoseLocalHeadersDisagreeWithTheCentralDirectory) {
  // Each archive stages as made; the patched copy is one the extraction alone would have let through.
  const Entries one = {{"components/xevil.txt", "read me"}};
  // Both contents are equal, so reading one record for both names would still give the right sizes
  // and digests.
  const Entries two = {{"components/conversion/core/a.txt", "same"},
                       {"components/conversion/core/b.txt", "same"}};
  struct Case {
    std::string name;
    Entries entries;
    std::string options;
    std::function<void(std::string&)> patch;
  };
  const std::vector<Case> cases = {
      {"local name climbing out beside a harmless central name", one, "-D -0",
       [](std::string& a) {
         // The name starts after the 30 fixed bytes. Four times "../" and "evil.txt" make 12 + 8 =
         // 20 bytes, the length of the old name, and the central directory keeps that old name.
         ASSERT_EQ(a.compare(30, 20, "components/xevil.txt"), 0);
         a.replace(30, 20, "../../../../evil.txt");
       }},
      {"local size differs", one, "-D -0", [](std::string& a) { put_le(a, 22, 6, 4); }},
      {"local ZIP64 size differs", one, "-D -0 -fz",
       [](std::string& a) { put_le(a, first_local_zip64_size(a), 6, 8); }},
      {"two names sharing one local record", two, "-D -0",
       [](std::string& a) {
         // Starting four bytes past the first central signature finds the second entry's header.
         std::size_t second = a.find("PK\x01\x02", a.find("PK\x01\x02") + 4);
         ASSERT_NE(second, std::string::npos);
         // Offset 42 of a central header holds the position of the local record; 0 points it at
         // the first entry's.
         put_le(a, second + 42, 0, 4);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string archive = make_zip(c.entries, c.options);
    // The unpatched archive must stage first, which shows that the patch causes the refusal. The
    // patch then changes the same archive and is applied once.
    for (bool patched : {false, true}) {
      fs::remove_all(parts);
      fs::remove_all(content);
      if (patched) c.patch(archive);
      Package package = split(archive, 1 << 20, names_of(c.entries));
      EXPECT_EQ(code_of(stage_package(package, layer_files(c.entries), parts, content)),
                patched ? "update_archive_invalid" : "ok");
    }
    EXPECT_TRUE(testing::snapshot(content).empty());
  }
}

TEST_F(StagingTest, WritesNoFileThroughAHardLinkLeftInItsFolders) {
  const fs::path outside = dir_ / "outside.txt";
  const std::string readme = kFiles[1].first;
  // The two places are an extracted file and the joined archive, the two kinds of file that
  // staging writes.
  for (const fs::path& place : {content / readme, parts / std::string(kJoinedArchiveName)}) {
    SCOPED_TRACE(place.string());
    fs::remove_all(content);
    fs::remove_all(parts);
    write_file(outside, "keep me");
    Package package = split(make_zip(kFiles), 1 << 20, names_of(kFiles));
    fs::create_directories(place.parent_path());
    // Both names now share one file, so writing to the place without removing the link first would
    // overwrite outside.txt.
    fs::create_hard_link(outside, place);
    ASSERT_EQ(code_of(stage_package(package, layer_files(kFiles), parts, content)), "ok");
    EXPECT_EQ(read_file(outside), "keep me");
    // A count of 1 shows that the link was removed, not merely left unwritten.
    EXPECT_EQ(fs::hard_link_count(outside), 1u);
    EXPECT_EQ(read_file(content / readme), kFiles[1].second);
  }
}

}  // namespace
}  // namespace tavolet::update_core

namespace tavolet::update_core {
namespace {

TEST_F(StagingTest, ProgramsStayRunnableAndOtherFilesStayPlain) {
  // The archive's Unix modes: a file its owner may execute is installed 0755, any other file 0644.
  struct Case {
    std::string name;
    fs::perms mode;
    fs::perms installed;
  };
  // Only the owner's execute bit counts: 0700 becomes 0755, while 0654, where just the group may
  // execute, becomes 0644. Write permission for others is dropped, so 0666 becomes 0644.
  const std::vector<Case> cases = {
      {"components/conversion/core/bin/program", fs::perms(0755), fs::perms(0755)},
      {"components/conversion/core/bin/owner-only", fs::perms(0700), fs::perms(0755)},
      {"components/conversion/core/lib/library.so", fs::perms(0644), fs::perms(0644)},
      {"components/conversion/core/share/group-exec", fs::perms(0654), fs::perms(0644)},
      {"components/conversion/core/share/everyone", fs::perms(0666), fs::perms(0644)},
  };
  Entries entries;
  for (const auto& c : cases) entries.emplace_back(c.name, "bytes of " + c.name);
  // make_zip writes the sources; their modes are set before the archive is made again over them.
  make_zip(entries);
  // made_ still has the number of the call above, so this is the folder it filled.
  const fs::path source = dir_ / ("source" + std::to_string(made_));
  for (const auto& c : cases) fs::permissions(source / c.name, c.mode);
  // A new archive is needed because the one from make_zip recorded the modes from before the
  // change. -X does not remove the modes, which are kept in the central directory.
  const fs::path archive = dir_ / "modes.zip";
  std::string names;
  for (const auto& c : cases) names += " '" + c.name + "'";
  const std::string command =
      "cd '" + source.string() + "' && '" + TAVOLET_ZIP_TOOL + "' -q -X -D '" + archive.string() + "'" + names;
  ASSERT_EQ(std::system(command.c_str()), 0);
  Package package = split(read_file(archive), 1 << 20, names_of(entries));
  ASSERT_EQ(code_of(stage_package(package, layer_files(entries), parts, content)), "ok");
  for (const auto& c : cases) {
    // The mask also covers the set-user-ID, set-group-ID and sticky bits, so none of them may be
    // set either.
    const auto mode = fs::status(content / c.name).permissions() & fs::perms::mask;
    EXPECT_EQ(static_cast<int>(mode), static_cast<int>(c.installed)) << c.name;
  }
}

}  // namespace
}  // namespace tavolet::update_core
