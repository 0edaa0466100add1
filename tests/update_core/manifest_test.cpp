/*
 * Pins down how the manifest of a layered update is parsed, validated, read and written. The
 * validation cases start from one small accepted manifest, apply a change and compare the
 * resulting code with the expected one, where "ok" stands for acceptance. Several of them come in
 * pairs around a limit: the value at the limit must pass and the next one must fail. The reading
 * cases work on JSON text instead and cover its form, such as key sets and number types. A last
 * round trip ties the writer to the reader.
 */
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "update_core/fixture.h"
#include "update_core/lib.h"

namespace tavolet::update_core {
namespace {

using testing::entry_for;
using testing::layer_of;
using testing::manifest_of;

using testing::code_of;

// Built anew for each case, so changes cannot pile up. The cases reach into it by index: layers[0]
// is the app layer, with "tavolet" as files[0] and at least one part in its full package.
Manifest base_manifest() {
  return testing::app_manifest("0.2.18", {{"tavolet", "binary"}});
}

// The digest has the accepted form, 64 lower-case hexadecimal digits, but is not computed from any
// content. That is enough here because the cases judge the manifest alone and download nothing.
Part part(const std::string& name, std::uint64_t bytes = 10) {
  return {name, "https://updates.example/" + name, bytes, std::string(64, 'b')};
}

// Accepted as it stands, because its file lies in the folder that conversion-ffmpeg owns. Two
// calls give the same id, path and part name, so a case that adds it twice must change whatever it
// does not mean to repeat.
Layer ffmpeg_layer() {
  return layer_of("conversion-ffmpeg", {entry_for("components/conversion/ffmpeg/bin/ff", "ff")}, "ff.zip");
}

TEST(UpdateVersion, ParsesThreeNumbersAndComparesNumerically) {
  // The last text shows how wide a number may be: 9999999999 has ten digits and is above
  // 4294967295, so 32 bits cannot hold what the parser accepts.
  for (const char* good : {"0.2.18", "10.0.0", "0.0.0", "4294967295.9999999999.1"}) {
    EXPECT_TRUE(parse_update_version(good)) << good;
  }
  // The refusals cover too few and too many numbers, an empty one, a leading zero, signs, a
  // letter, a suffix, a trailing space and a number of eleven digits.
  for (const char* bad : {"0.2", "0.2.18.1", "0..1", "01.2.3", "+1.2.3", "-1.2.3", "1.2.x", "1.2.3-beta",
                          "12345678901.0.0", "", "1.2.3 "}) {
    auto parsed = parse_update_version(bad);
    // error() is read next and belongs to a failed result, so a wrongly accepted text has to end
    // the test here.
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error().code(), "update_version_invalid");
  }
  // As text, 0.2.9 would sort after 0.2.18 because '9' follows '1'; as numbers, 9 is less than 18.
  EXPECT_LT(*parse_update_version("0.2.9"), *parse_update_version("0.2.18"));
  // The first number that differs decides: 0 against 1 settles it, whatever 9 and 99 say.
  EXPECT_LT(*parse_update_version("0.9.99"), *parse_update_version("1.0.0"));
}

TEST(UpdatePathOwner, OnlyKnownPathsHaveAnOwner) {
  struct Case {
    std::string path;
    std::optional<std::string> owner;
  };
  // A component file's owner is "conversion-" plus the folder name after components/conversion/.
  // Matching is case-sensitive, so license.txt and FFmpeg own nothing, and the folder must be a
  // known one. The component folder itself, with or without its final slash, has no owner because
  // no file name follows.
  const std::vector<Case> cases = {
      {"tavolet", "app"},
      {"LICENSE.txt", "app"},
      {"license.txt", std::nullopt},
      {"licenses/THIRD_PARTY_OCR_NOTICES.txt", "app"},
      {"components/conversion/ffmpeg/bin/ffmpeg", "conversion-ffmpeg"},
      {"components/conversion/7zip/7z", "conversion-7zip"},
      {"components/conversion/FFmpeg/bin/ffmpeg", std::nullopt},
      {"components/conversion/unknown/x", std::nullopt},
      {"components/conversion/ffmpeg", std::nullopt},
      {"components/conversion/ffmpeg/", std::nullopt},
      {"other.dll", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(update_path_owner(c.path), c.owner) << c.path;
}

// The error codes tell the rules apart, so a change has to keep the other rules satisfied.
// Otherwise the case could be refused for a different reason than its name says.
TEST(ValidateManifest, AppliesEveryRuleInOrder) {
  struct Case {
    std::string name;
    std::function<void(Manifest&)> change;
    std::string expected;
  };
  // The notes limit counts bytes, not characters: 15,999 letters plus a two-byte UTF-8 character
  // are 16,000 characters but 16,001 bytes, and are refused. A part may hold 80 MiB, which is 80 *
  // 1,048,576 = 83,886,080 bytes, and must hold at least one.
  const std::vector<Case> cases = {
      {"base", [](Manifest&) {}, "ok"},
      {"component layer", [](Manifest& m) { m.layers.push_back(ffmpeg_layer()); }, "ok"},
      {"bad version", [](Manifest& m) { m.version = "0.2"; }, "update_version_invalid"},
      {"schema 2", [](Manifest& m) { m.schema_version = 2; }, "update_manifest_invalid"},
      {"layout", [](Manifest& m) { m.layout = "tavolet-layers-v2"; }, "update_manifest_invalid"},
      {"notes at limit", [](Manifest& m) { m.notes = std::string(16'000, 'n'); }, "ok"},
      {"notes over limit in bytes", [](Manifest& m) { m.notes = std::string(15'999, 'n') + "\xc3\xa9"; },
       "update_manifest_invalid"},
      {"no layers", [](Manifest& m) { m.layers.clear(); }, "update_manifest_invalid"},
      {"12 layers",
       [](Manifest& m) {
         // Eleven components and the app layer make twelve layers, the largest accepted count.
         const char* names[] = {"jre",     "core",      "rhwp",       "7zip",        "ffmpeg",     "pandoc",
                                "calibre", "vcruntime", "h2orestart", "libreoffice", "ghostscript"};
         for (const char* n : names) {
           // Id, folder and archive name all derive from the same name, so each path belongs to
           // its layer and no part name repeats.
           std::string c = n;
           m.layers.push_back(
               layer_of("conversion-" + c, {entry_for("components/conversion/" + c + "/f", c)}, c + ".zip"));
         }
       },
       "ok"},
      {"13 layers",
       [](Manifest& m) {
         // One app layer and twelve more make thirteen, one above the limit.
         for (int i = 0; i < 12; ++i) m.layers.push_back(ffmpeg_layer());
       },
       "update_manifest_invalid"},
      {"duplicate layer id",
       [](Manifest& m) {
         m.layers.push_back(ffmpeg_layer());
         Layer again = ffmpeg_layer();
         // With its own part name the second layer does not run into the rule on reused part
         // names, which answers update_package_invalid instead.
         again.full.parts[0].name = "other.zip";
         m.layers.push_back(again);
       },
       "update_manifest_invalid"},
      {"optional app", [](Manifest& m) { m.layers[0].optional = true; }, "update_manifest_invalid"},
      {"optional component",
       [](Manifest& m) {
         m.layers.push_back(ffmpeg_layer());
         // The same flag that is refused on the app layer is accepted on a component.
         m.layers[1].optional = true;
       },
       "ok"},
      {"component file in app layer",
       [](Manifest& m) {
         // The path is added to the files and to the full package alike. If only one list had it,
         // the two would disagree and the package rule would be broken too.
         m.layers[0].files.push_back(entry_for("components/conversion/ffmpeg/bin/ff", "x"));
         m.layers[0].full.files.push_back("components/conversion/ffmpeg/bin/ff");
       },
       "update_manifest_invalid"},
      {"file without owner",
       [](Manifest& m) {
         // The owner lookup knows LICENSE.txt but not this lower-case spelling, so the path
         // belongs to no layer.
         m.layers[0].files.push_back(entry_for("license.txt", "x"));
         m.layers[0].full.files.push_back("license.txt");
       },
       "update_manifest_invalid"},
      {"path syntax", [](Manifest& m) { m.layers[0].files[0].path = "a/../tavolet"; },
       "update_path_invalid"},
      {"paths differing in case",
       [](Manifest& m) {
         // Both paths belong to conversion-core and differ as bytes, yet they would name one file
         // on a file system that ignores case.
         m.layers.push_back(layer_of("conversion-core",
                                     {entry_for("components/conversion/core/A.dll", "a"),
                                      entry_for("components/conversion/core/a.dll", "b")},
                                     "c.zip"));
       },
       "update_manifest_invalid"},
      {"digest in upper case",
       [](Manifest& m) {
         // The digest still denotes the same hash; it is the spelling that is refused.
         for (char& c : m.layers[0].files[0].sha256) c = static_cast<char>(std::toupper(c));
       },
       "update_manifest_invalid"},
      {"file of 4 GiB", [](Manifest& m) { m.layers[0].files[0].bytes = 4'294'967'296ULL; }, "ok"},
      {"file over 4 GiB", [](Manifest& m) { m.layers[0].files[0].bytes = 4'294'967'297ULL; },
       "update_manifest_invalid"},
      {"total over 16 GiB",
       [](Manifest& m) {
         m.layers.push_back(layer_of("conversion-core", {}, "c.zip"));
         // Each file is exactly at the 4 GiB limit for one file, so none fails alone. Together
         // they make 16 GiB, and the app layer's own file takes the sum past it.
         for (int i = 0; i < 4; ++i) {
           FileEntry f{"components/conversion/core/f" + std::to_string(i), 4'294'967'296ULL,
                       std::string(64, 'c')};
           m.layers[1].files.push_back(f);
           m.layers[1].full.files.push_back(f.path);
         }
       },
       "update_manifest_invalid"},
      {"no main executable",
       [](Manifest& m) {
         // LICENSE.txt belongs to the app layer and the package list is changed to match, so what
         // remains to refuse is the absence of "tavolet".
         m.layers[0].files[0] = entry_for("LICENSE.txt", "l");
         m.layers[0].full.files = {"LICENSE.txt"};
       },
       "update_manifest_invalid"},
      {"full package missing a file", [](Manifest& m) { m.layers[0].full.files.clear(); },
       "update_package_invalid"},
      {"package names a foreign path", [](Manifest& m) { m.layers[0].full.files = {"LICENSE.txt"}; },
       "update_package_invalid"},
      {"package names a file twice",
       [](Manifest& m) {
         // As a set, this list equals the layer's files; the repetition itself has to be noticed.
         m.layers[0].full.files = {"tavolet", "tavolet"};
       },
       "update_package_invalid"},
      {"part of 80 MiB", [](Manifest& m) { m.layers[0].full.parts = {part("p1", 83'886'080)}; }, "ok"},
      {"part over 80 MiB", [](Manifest& m) { m.layers[0].full.parts = {part("p1", 83'886'081)}; },
       "update_package_invalid"},
      {"empty part", [](Manifest& m) { m.layers[0].full.parts = {part("p1", 0)}; }, "update_package_invalid"},
      {"no parts", [](Manifest& m) { m.layers[0].full.parts.clear(); }, "update_package_invalid"},
      {"128 parts",
       [](Manifest& m) {
         m.layers[0].full.parts.clear();
         // The names p0 to p127 are distinct because a repeated part name is refused as well.
         for (int i = 0; i < 128; ++i) m.layers[0].full.parts.push_back(part("p" + std::to_string(i)));
       },
       "ok"},
      {"129 parts",
       [](Manifest& m) {
         m.layers[0].full.parts.clear();
         for (int i = 0; i < 129; ++i) m.layers[0].full.parts.push_back(part("p" + std::to_string(i)));
       },
       "update_package_invalid"},
      {"part name with slash", [](Manifest& m) { m.layers[0].full.parts = {part("a/b")}; },
       "update_package_invalid"},
      {"part name reserved", [](Manifest& m) { m.layers[0].full.parts = {part("com1.zip")}; },
       "update_path_invalid"},
      {"part digest form", [](Manifest& m) { m.layers[0].full.parts[0].sha256 = "abc"; },
       "update_package_invalid"},
      {"part name reused across layers",
       [](Manifest& m) {
         m.layers.push_back(ffmpeg_layer());
         // Part names must be unique over the whole manifest, not just within one package.
         m.layers[1].full.parts[0].name = m.layers[0].full.parts[0].name;
       },
       "update_package_invalid"},
      {"delta with lower base",
       [](Manifest& m) {
         // The base must be lower than the manifest's version by number: 9 is below 18. The empty
         // file list is accepted, whereas a full package has to name each file of its layer.
         m.layers[0].delta = DeltaPackage{"0.2.9", {{part("d1")}, {}}};
       },
       "ok"},
      {"delta base equal",
       [](Manifest& m) {
         // An equal base is refused, so the comparison is strict.
         m.layers[0].delta = DeltaPackage{"0.2.18", {{part("d1")}, {}}};
       },
       "update_delta_invalid"},
      {"delta base malformed",
       [](Manifest& m) {
         // A malformed base gets the code of the version parser, not the one for deltas.
         m.layers[0].delta = DeltaPackage{"0.2", {{part("d1")}, {}}};
       },
       "update_version_invalid"},
      {"delta reusing the full part name",
       [](Manifest& m) {
         // The full package and the delta of one layer share the same space of part names.
         m.layers[0].delta = DeltaPackage{"0.2.9", {{m.layers[0].full.parts[0]}, {}}};
       },
       "update_package_invalid"},
  };
  for (const Case& c : cases) {
    Manifest m = base_manifest();
    c.change(m);
    EXPECT_EQ(code_of(validate_manifest(m)), c.expected) << c.name;
  }
}

TEST(ValidateManifest, FileCountLimitOfALayer) {
  for (std::size_t count : {std::size_t{100'000}, std::size_t{100'001}}) {
    Manifest m = base_manifest();
    Layer layer = layer_of("conversion-core", {}, "core.zip");
    layer.files.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      // One byte per file keeps the sum near 100 KB, far below the 16 GiB limit, so the count
      // decides.
      layer.files.push_back({"components/conversion/core/f" + std::to_string(i), 1, std::string(64, 'd')});
      // The full package must list each file, or the manifest of 100,000 files would be refused as
      // well.
      layer.full.files.push_back(layer.files.back().path);
    }
    m.layers.push_back(std::move(layer));
    EXPECT_EQ(code_of(validate_manifest(m)), count == 100'000 ? "ok" : "update_manifest_invalid") << count;
  }
}

TEST(ReadManifest, ReadsObjectAndArrayFormsStrictly) {
  const std::string sha(64, 'a');
  const std::string file = R"({"path":"tavolet","bytes":6,"sha256":")" + sha + R"("})";
  const std::string part = R"({"name":"p1","url":"u","bytes":6,"sha256":")" + sha + R"("})";
  const std::string package = R"({"parts":[)" + part + R"(],"files":["tavolet"]})";
  // Extra text goes in right after the notes and has to bring its own leading comma, as in
  // ,"extra":1.
  auto manifest_with = [&](const std::string& layer, const std::string& top_extra = "") {
    return R"({"schemaVersion":1,"layout":"tavolet-layers-v1","version":"0.2.18","notes":"n")" + top_extra +
           R"(,"layers":[)" + layer + "]}";
  };
  // Leaves out "optional" and "delta", the two keys an object layer may omit. The array form goes
  // by position, so there even an absent delta must be written as null.
  const std::string plain_layer = R"({"id":"app","files":[)" + file + R"(],"full":)" + package + "}";
  struct Case {
    std::string name;
    std::string text;
    bool valid;
  };
  // Sizes must be plain non-negative integers that fit 64 bits: 1e3 is refused although it equals
  // 1000, and 18446744073709551616 is 2^64, one more than the largest value. An unknown or
  // repeated key is refused, and only white space may follow the document.
  const std::vector<Case> cases = {
      {"no optional, no delta", manifest_with(plain_layer), true},
      {"explicit null delta",
       manifest_with(R"({"id":"app","optional":false,"files":[)" + file + R"(],"full":)" + package +
                     R"(,"delta":null})"),
       true},
      {"array forms",
       R"([1,"tavolet-layers-v1","0.2.18","n",[["app",false,[["tavolet",6,")" + sha +
           R"("]],[[["p1","u",6,")" + sha + R"("]],["tavolet"]],null]]])",
       true},
      {"trailing white space", manifest_with(plain_layer) + " \n", true},
      {"array layer missing delta",
       R"([1,"tavolet-layers-v1","0.2.18","n",[["app",false,[["tavolet",6,")" + sha +
           R"("]],[[["p1","u",6,")" + sha + R"("]],["tavolet"]]]]])",
       false},
      {"unknown key", manifest_with(plain_layer, R"(,"extra":1)"), false},
      {"duplicate key", manifest_with(plain_layer, R"(,"notes":"again")"), false},
      {"unknown key in a file",
       manifest_with(R"({"id":"app","files":[{"path":"tavolet","bytes":6,"sha256":")" + sha +
                     R"(","mode":1}],"full":)" + package + "}"),
       false},
      {"missing notes",
       R"({"schemaVersion":1,"layout":"tavolet-layers-v1","version":"0.2.18","layers":[)" + plain_layer +
           "]}",
       false},
      {"schema as 1.0",
       R"({"schemaVersion":1.0,"layout":"tavolet-layers-v1","version":"0.2.18","notes":"n","layers":[)" +
           plain_layer + "]}",
       false},
      {"schema as text",
       R"({"schemaVersion":"1","layout":"tavolet-layers-v1","version":"0.2.18","notes":"n","layers":[)" +
           plain_layer + "]}",
       false},
      {"size as 1e3",
       manifest_with(R"({"id":"app","files":[{"path":"tavolet","bytes":1e3,"sha256":")" + sha +
                     R"("}],"full":)" + package + "}"),
       false},
      {"negative size",
       manifest_with(R"({"id":"app","files":[{"path":"tavolet","bytes":-6,"sha256":")" + sha +
                     R"("}],"full":)" + package + "}"),
       false},
      {"size beyond 64 bits",
       manifest_with(R"({"id":"app","files":[{"path":"tavolet","bytes":18446744073709551616,"sha256":")" +
                     sha + R"("}],"full":)" + package + "}"),
       false},
      {"optional as text",
       manifest_with(R"({"id":"app","optional":"no","files":[)" + file + R"(],"full":)" + package + "}"),
       false},
      {"trailing text", manifest_with(plain_layer) + " x", false},
      {"syntax error", manifest_with(plain_layer).substr(10), false},
  };
  for (const Case& c : cases) {
    auto read = read_manifest(c.text);
    EXPECT_EQ(read.has_value(), c.valid) << c.name;
    // Whatever is wrong with the form, the caller gets the same code.
    if (!read) {
      EXPECT_EQ(read.error().code(), "update_manifest_invalid") << c.name;
    }
  }
  // The two forms read to the same record.
  EXPECT_EQ(*read_manifest(cases[0].text), *read_manifest(cases[2].text));
}

TEST(ReadManifest, WrittenFormReadsBack) {
  Manifest m = base_manifest();
  m.layers.push_back(ffmpeg_layer());
  // The flag and the delta are the members that may be absent from the JSON, so both get values
  // here that a writer or reader could lose unnoticed otherwise.
  m.layers[1].optional = true;
  m.layers[1].delta = DeltaPackage{"0.2.9", {{part("d1")}, {"components/conversion/ffmpeg/bin/ff"}}};
  auto read = read_manifest(manifest_to_json(m).dump());
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, m);
}

}  // namespace
}  // namespace tavolet::update_core
