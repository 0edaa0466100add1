/*
 * Checks that a manifest is accepted only with a valid minisign signature whose trusted comment
 * names the manifest's version. An envelope holds two base64 texts, the manifest and the signature
 * file; the cases build one with a fresh key, alter it and compare the code that verification
 * returns. Size limits are applied first, then the signature, and a manifest whose signature holds
 * can still be refused for its content. One test uses the real minisign tool so that the fixture's
 * own signing is not the only reference.
 */
#include <cstdlib>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/encoding.h"
#include "update_core/fixture.h"
#include "update_core/minisign.h"

namespace tavolet::update_core {
namespace {

using testing::MinisignKey;

// The result is the exact text that gets signed. The layout can be changed so that a case can sign
// a manifest that validation refuses.
std::string manifest_json(const std::string& version = "0.2.18",
                          const std::string& layout = "tavolet-layers-v1") {
  Manifest m = testing::app_manifest(version, {{"tavolet", "binary"}});
  m.layout = layout;
  return manifest_to_json(m).dump();
}

using testing::code_of;

// Replaces one line (0-based) of a base64-wrapped minisign file.
std::string with_line(const std::string& file_base64, std::size_t index, const std::string& line) {
  // The result is used without a check, so the argument has to be valid base64.
  auto decoded = core::base64_decode(file_base64);
  std::string text(decoded->begin(), decoded->end());
  std::vector<std::string> lines;
  std::size_t start = 0;
  // A line counts once its '\n' is found, and text after the last one is dropped. Joining adds one
  // '\n' per line, so a file that ends in a newline keeps its shape.
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  // at() throws when the file has too few lines, so a wrong index cannot pass unnoticed.
  lines.at(index) = line;
  std::string joined;
  for (const std::string& l : lines) joined += l + "\n";
  return core::base64_encode(joined);
}

TEST(SignedManifest, VerifiesAndReturnsTheValidatedManifest) {
  MinisignKey key;
  const std::string json = manifest_json();
  auto verified =
      verify_signed_manifest(key.envelope(json, "timestamp:1\tversion:0.2.18"), key.public_key_text());
  ASSERT_TRUE(verified) << verified.error().code();
  EXPECT_EQ(verified->version, "0.2.18");
  // Verification must return the same record as reading the signed text directly.
  EXPECT_EQ(*verified, *read_manifest(json));
}

TEST(SignedManifest, RefusesTamperedOrForeignEnvelopes) {
  MinisignKey key;
  MinisignKey other;
  const std::string json = manifest_json();
  const std::string comment = "version:0.2.18";
  struct Case {
    std::string name;
    std::function<SignedManifest()> make;
    std::string expected;
  };
  // The last two cases carry valid signatures, so they get past the signature check. One manifest
  // lacks its closing brace and the other names an unknown layout, and the code then comes from
  // the manifest.
  const std::vector<Case> cases = {
      {"another key", [&] { return other.envelope(json, comment); }, "update_signature_invalid"},
      {"legacy signature",
       [&] {
         // Key, text and comment are the right ones, so the legacy form alone causes the refusal.
         return SignedManifest{core::base64_encode(json), key.sign(json, comment, /*legacy=*/true)};
       },
       "update_signature_invalid"},
      {"manifest bytes changed after signing",
       [&] {
         // The signature covers version 0.2.18 while the envelope carries the text for 0.2.19.
         return SignedManifest{core::base64_encode(manifest_json("0.2.19")), key.sign(json, comment)};
       },
       "update_signature_invalid"},
      {"trusted comment changed after signing",
       [&] {
         SignedManifest e = key.envelope(json, comment);
         // Index 2 is the third line, the trusted comment. Its new text still names 0.2.18 in one
         // tab-separated field, so the version rule would accept it; the refusal comes from
         // minisign's second signature, which covers the comment.
         e.signature = with_line(e.signature, 2, "trusted comment: version:0.2.18\tx");
         return e;
       },
       "update_signature_invalid"},
      {"manifest base64 without padding",
       [&] {
         // Three spaces leave the text one byte short of a multiple of three, so its base64 is padded.
         SignedManifest e = key.envelope(json + "   ", comment);
         while (e.manifest.back() == '=') e.manifest.pop_back();
         return e;
       },
       "update_signature_invalid"},
      {"manifest base64 wrapped in lines",
       [&] {
         SignedManifest e = key.envelope(json, comment);
         // Position 8 lies between two groups of four characters, so no group is broken up, and
         // the line break is still refused.
         e.manifest.insert(8, "\n");
         return e;
       },
       "update_signature_invalid"},
      {"signature file of three lines",
       [&] {
         SignedManifest e = key.envelope(json, comment);
         auto decoded = core::base64_decode(e.signature);
         std::string text(decoded->begin(), decoded->end());
         // The search starts before the final newline and so finds the one that ends the third
         // line. For "a\nb\nc\nd\n", of size 8, it starts at 6, finds 5 and keeps the first six
         // characters, "a\nb\nc\n".
         e.signature = core::base64_encode(text.substr(0, text.rfind('\n', text.size() - 2) + 1));
         return e;
       },
       "update_signature_invalid"},
      {"good signature over bad JSON", [&] { return key.envelope(json.substr(0, json.size() - 1), comment); },
       "update_manifest_invalid"},
      {"signed manifest with unknown layout",
       [&] { return key.envelope(manifest_json("0.2.18", "tavolet-layers-v2"), comment); },
       "update_manifest_invalid"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(code_of(verify_signed_manifest(c.make(), key.public_key_text())), c.expected) << c.name;
  // An unusable public key.
  EXPECT_EQ(code_of(verify_signed_manifest(key.envelope(json, comment), core::base64_encode("not a key"))),
            "update_signature_invalid");
}

TEST(SignedManifest, TrustedCommentMustNameTheVersionOnce) {
  MinisignKey key;
  const std::string json = manifest_json();
  struct Case {
    std::string comment;
    bool accepted;
  };
  // Fields are separated by tabs, and exactly one must read version:0.2.18, with the same case and
  // no spaces. In the last text a space stands where the tab belongs, so the whole comment is a
  // single field.
  const std::vector<Case> cases = {
      {"timestamp:1700000000\tversion:0.2.18", true},
      {"version:0.2.18", true},
      {"version:0.2.18\tfile:update.layers.json", true},
      {"timestamp:1", false},
      {"version:0.2.18\tversion:0.2.18", false},
      {"Version:0.2.18", false},
      {" version:0.2.18", false},
      {"version: 0.2.18", false},
      {"version:0.2.19", false},
      {"timestamp:1 version:0.2.18", false},
  };
  for (const Case& c : cases) {
    // Each comment is properly signed, so the refusal has its own code instead of the one for a
    // bad signature.
    EXPECT_EQ(code_of(verify_signed_manifest(key.envelope(json, c.comment), key.public_key_text())),
              c.accepted ? "ok" : "update_signed_version_mismatch")
        << c.comment;
  }
}

TEST(SignedManifest, SizeLimitsComeBeforeDecoding) {
  MinisignKey key;
  SignedManifest good = key.envelope(manifest_json(), "version:0.2.18");
  struct Case {
    // Zero leaves that text of the good envelope as it is, so each case stretches one of the two.
    std::size_t manifest_length;
    std::size_t signature_length;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {kMaxManifestText, 0, "update_signature_invalid"},
      {kMaxManifestText + 1, 0, "update_manifest_too_large"},
      {0, kMaxSignatureText, "update_signature_invalid"},
      {0, kMaxSignatureText + 1, "update_manifest_too_large"},
  };
  for (const Case& c : cases) {
    SignedManifest e = good;
    // A text exactly at the limit passes the size check and fails later as a bad signature. One
    // character more must be refused for its size, which tells the two steps apart.
    if (c.manifest_length) e.manifest = std::string(c.manifest_length, 'A');
    if (c.signature_length) e.signature = std::string(c.signature_length, 'A');
    EXPECT_EQ(code_of(verify_signed_manifest(e, key.public_key_text())), c.expected)
        << c.manifest_length << " " << c.signature_length;
  }
}

// Signatures made by the minisign tool itself, prehashed (its default) and legacy.
TEST(SignedManifest, AcceptsTheMinisignToolsPrehashedSignaturesOnly) {
  // Without the tool the test is skipped on a developer's machine but fails where CI is "true", so
  // the check cannot drop out of CI silently.
  if (!std::filesystem::exists(TAVOLET_MINISIGN_TOOL)) {
    if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true")
      FAIL() << "minisign tool missing";
    GTEST_SKIP() << "minisign tool missing";
  }
  testing::TempDir dir;
  const std::string tool = TAVOLET_MINISIGN_TOOL;
  const std::string json = manifest_json();
  testing::write_file(dir / "update.layers.json", json);
  // Runs inside the temporary folder, so the file names can stay relative, and returns 0 on
  // success. The paths stand in single quotes and therefore must not contain one.
  auto run = [&](const std::string& arguments) {
    std::string command =
        "cd '" + dir.path().string() + "' && '" + tool + "' " + arguments + " >/dev/null 2>&1";
    return std::system(command.c_str());
  };
  // -W makes a key without a password; otherwise the tool would ask for one and the test could not
  // run unattended.
  ASSERT_EQ(run("-G -W -p key.pub -s key.sec"), 0);
  // -t sets the trusted comment, which has to name the version for verification to accept it.
  ASSERT_EQ(run("-S -s key.sec -m update.layers.json -x prehashed.sig -t version:0.2.18"), 0);
  ASSERT_EQ(run("-S -l -s key.sec -m update.layers.json -x legacy.sig -t version:0.2.18"), 0);
  // The whole key file is encoded, including its comment line. A length of 152 is 38 groups of
  // four characters, which stand for 112 to 114 bytes.
  const std::string key = core::base64_encode(testing::read_file(dir / "key.pub"));
  EXPECT_EQ(key.size(), 152u);
  auto envelope = [&](const std::string& signature_file) {
    return SignedManifest{core::base64_encode(json),
                          core::base64_encode(testing::read_file(dir / signature_file))};
  };
  EXPECT_EQ(code_of(verify_signed_manifest(envelope("prehashed.sig"), key)), "ok");
  EXPECT_EQ(code_of(verify_signed_manifest(envelope("legacy.sig"), key)), "update_signature_invalid");
}

TEST(SignedManifest, EnvelopeReadsStrictly) {
  struct Case {
    std::string text;
    bool valid;
  };
  // Both the object and the array form are accepted, and white space may follow. An unknown,
  // repeated or absent key, a value that is not text, and other trailing text are refused.
  const std::vector<Case> cases = {
      {R"({"manifest":"bQ==","signature":"cw=="})", true},
      {R"(["bQ==","cw=="] )", true},
      {R"({"manifest":"bQ==","signature":"cw==","extra":1})", false},
      {R"({"manifest":"bQ==","manifest":"bQ=="})", false},
      {R"({"manifest":"bQ=="})", false},
      {R"(["bQ=="])", false},
      {R"({"manifest":1,"signature":"cw=="})", false},
      {R"({"manifest":"bQ==","signature":"cw=="} x)", false},
  };
  for (const Case& c : cases) EXPECT_EQ(read_signed_manifest(c.text).has_value(), c.valid) << c.text;
  SignedManifest envelope{"bQ==", "cw=="};
  // Writing uses the object form even though reading takes both.
  EXPECT_EQ(signed_manifest_to_json(envelope).dump(), R"({"manifest":"bQ==","signature":"cw=="})");
}

}  // namespace
}  // namespace tavolet::update_core
