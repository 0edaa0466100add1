// The real converter worker over the components the build laid out from Debian's programs: each family of
// formats gives a readable output, names never replace a file, and a cancel leaves neither output nor process.
#include <dirent.h>

#include <algorithm>
#include <cstdlib>

#include "conversion/converter_worker.h"
#include "conversion/format_inspection.h"
#include "conversion_fixture.h"
#include "support/loopback_listener.h"
#include "support/scoped_env.h"

namespace tavolet::conversion {
namespace {

using namespace testing;

const fs::path kLayout = fs::path(TAVOLET_COMPONENTS_FOLDER) / "layout";

struct RealRun {
  test_support::TempDir dir;
  Recorder recorder;
  // The laid-out components serve as the component root; nothing is written under it.
  ConversionState state{dir.path() / "data", ConversionDesktop{std::make_shared<platform::fake::FakeOpener>(),
                                                      platform::posix_child_launcher(), core::system_clock_ptr()}};
  RealRun() { state.root = kLayout; }
  json convert(const fs::path& source, const std::string& target) {
    auto started = start_file_conversion(state, Paths{source}, target, true, recorder.channel());
    EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().text());
    EXPECT_TRUE(wait_idle(*state.job, std::chrono::seconds(120)));
    return (*state.job->lock())->last_status;
  }
};

int sh(const std::string& command) { return std::system(command.c_str()); }

// Processes whose command line names the component layout: the worker and the programs it drives.
std::vector<std::string> layout_processes() {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_bytes(entry.path() / "stat");
    if (stat.find(") Z") != std::string::npos) continue;
    const std::string cmdline = read_bytes(entry.path() / "cmdline");
    if (cmdline.find(kLayout.string()) != std::string::npos) found.push_back(name + " " + cmdline);
  }
  return found;
}

void write_pdf(const fs::path& path) {
  write_bytes(path,
              "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
              "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 100]/Contents 4 0 R>>endobj\n"
              "4 0 obj<</Length 36>>stream\n0 0 1 rg 20 20 160 60 re f\nendstream endobj\n"
              "trailer<</Root 1 0 R>>\n%%EOF\n");
}

TEST(RealConverterWorker, EachFamilyGivesAReadableOutput) {
  ASSERT_TRUE(fs::exists(kLayout / kWorkerProgram)) << "the component layout is missing";
  RealRun run;
  const fs::path dir = run.dir.path();
  ASSERT_EQ(sh("espeak-ng -w '" + (dir / "speech.wav").string() + "' 'hello from the converter' 2>/dev/null"), 0);
  write_bytes(dir / "notes.md", "# 标题\n\nSome *text* here.\n");
  write_pdf(dir / "page.pdf");
  write_bytes(dir / "pack/a.txt", "inside the archive");
  ASSERT_EQ(sh("cd '" + (dir / "pack").string() + "' && zip -q '" + (dir / "pack.zip").string() + "' a.txt"), 0);

  json last = run.convert(dir / "speech.wav", "mp3");
  EXPECT_EQ(last["kind"], "complete") << last.dump();
  EXPECT_EQ(sh("ffmpeg -v error -i '" + (dir / "speech.mp3").string() + "' -f null - 2>/dev/null"), 0);

  last = run.convert(dir / "notes.md", "docx");
  EXPECT_EQ(last["kind"], "complete") << last.dump();
  EXPECT_NE(read_bytes(dir / "notes.docx").find("word/document.xml"), std::string::npos);

  last = run.convert(dir / "page.pdf", "png");
  EXPECT_EQ(last["kind"], "complete") << last.dump();
  const std::string png = read_bytes(dir / "page.png");
  auto decoded = core::decode_png_rgba(std::span(reinterpret_cast<const std::uint8_t*>(png.data()), png.size()));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_GT(decoded->width, 100u);

  last = run.convert(dir / "pack.zip", "7z");
  EXPECT_EQ(last["kind"], "complete") << last.dump();
  EXPECT_EQ(sh("7zz t '" + (dir / "pack.7z").string() + "' >/dev/null"), 0);

  // An existing name is never replaced.
  write_bytes(dir / "a.mp3", "mine");
  ASSERT_EQ(sh("cp '" + (dir / "speech.wav").string() + "' '" + (dir / "a.wav").string() + "'"), 0);
  last = run.convert(dir / "a.wav", "mp3");
  EXPECT_EQ(last["files"][0]["outputs"][0], (dir / "a (2).mp3").string());
  EXPECT_EQ(read_bytes(dir / "a.mp3"), "mine");

  // A file the worker cannot convert is a failed entry: one that is no audio at all says so.
  write_bytes(dir / "broken.wav", "not audio");
  last = run.convert(dir / "broken.wav", "mp3");
  EXPECT_EQ(last["kind"], "complete");
  EXPECT_EQ(last["files"][0]["state"], "failed");
  EXPECT_EQ(last["files"][0]["errorCode"], "conversion_source_mismatch");
  EXPECT_TRUE(layout_processes().empty());
}

// The number of pages of a PDF, read by the system's Ghostscript.
int pdf_pages(const fs::path& pdf) {
  const std::string command = "gs -q -dNODISPLAY -dNOSAFER -c '(" + pdf.string() +
                              ") (r) file runpdfbegin pdfpagecount = quit' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return -1;
  int pages = -1;
  if (std::fscanf(pipe, "%d", &pages) != 1) pages = -1;
  ::pclose(pipe);
  return pages;
}

std::string command_output(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {};
  std::string out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// What each conversion holds, not only that it is readable: every page of a document, every file of an
// archive, a whole page of HTML, and a file that is not what its name says told as such.
TEST(RealConverterWorker, OutputsHoldWhatTheSourceHeld) {
  RealRun run;
  const fs::path dir = run.dir.path();
  write_bytes(dir / "three.ps", "%!PS\n/Helvetica findfont 20 scalefont setfont\n"
                                "72 700 moveto (one) show showpage\n72 700 moveto (two) show showpage\n"
                                "72 700 moveto (three) show showpage\n");
  ASSERT_EQ(sh("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pdfwrite -sOutputFile='" + (dir / "slides.pdf").string() +
               "' '" + (dir / "three.ps").string() + "'"), 0);
  write_bytes(dir / "pack/a.txt", "first file");
  write_bytes(dir / "pack/b.txt", "second file");
  ASSERT_EQ(sh("cd '" + (dir / "pack").string() + "' && tar czf '" + (dir / "pack.tar.gz").string() +
               "' a.txt b.txt"), 0);
  write_bytes(dir / "中文.md", "# 标题\n\n这是一段中文。\n");
  write_bytes(dir / "fake.mp3", "just some text, not audio\n");

  json last = run.convert(dir / "three.ps", "pdf");
  ASSERT_EQ(last["files"][0]["state"], "done") << last.dump();
  EXPECT_EQ(last["files"][0]["outputs"], json({(dir / "three.pdf").string()}));
  EXPECT_EQ(pdf_pages(dir / "three.pdf"), 3);

  last = run.convert(dir / "slides.pdf", "png");
  ASSERT_EQ(last["files"][0]["state"], "done") << last.dump();
  const json pages = last["files"][0]["outputs"];
  ASSERT_EQ(pages.size(), 3u) << last.dump();
  for (int n = 1; n <= 3; ++n) {
    EXPECT_EQ(pages[n - 1], (dir / ("slides-" + std::to_string(n) + ".png")).string());
    const std::string png = read_bytes(pages[n - 1].get<std::string>());
    EXPECT_TRUE(core::decode_png_rgba(std::span(reinterpret_cast<const std::uint8_t*>(png.data()), png.size())))
        << n;
  }

  last = run.convert(dir / "pack.tar.gz", "zip");
  ASSERT_EQ(last["files"][0]["state"], "done") << last.dump();
  EXPECT_EQ(last["files"][0]["outputs"], json({(dir / "pack.zip").string()}));
  EXPECT_EQ(command_output("unzip -Z1 '" + (dir / "pack.zip").string() + "' | sort"), "a.txt\nb.txt\n");
  EXPECT_EQ(command_output("unzip -p '" + (dir / "pack.zip").string() + "' b.txt"), "second file");

  last = run.convert(dir / "中文.md", "html");
  ASSERT_EQ(last["files"][0]["state"], "done") << last.dump();
  const std::string html = read_bytes(dir / "中文.html");
  EXPECT_TRUE(html.starts_with("<!DOCTYPE html>")) << html;
  EXPECT_NE(html.find("<meta charset=\"utf-8\""), std::string::npos) << html;
  EXPECT_NE(html.find("这是一段中文。"), std::string::npos);
  EXPECT_NE(html.find("</html>"), std::string::npos);

  last = run.convert(dir / "fake.mp3", "wav");
  EXPECT_EQ(last["files"][0]["state"], "failed") << last.dump();
  EXPECT_EQ(last["files"][0]["errorCode"], "conversion_source_mismatch");
}

// The progress values of a run's "progress" messages, in order.
std::vector<double> progress_of(const Recorder& recorder) {
  std::vector<double> out;
  for (const auto& message : recorder.messages())
    if (message.value("kind", "") == "progress") out.push_back(message.value("progress", -1.0));
  return out;
}

// A long video and the pages of a document tell how far they have got while the program runs, not only when
// each file is done.
TEST(RealConverterWorker, LongWorkTellsHowFarItHasGot) {
  RealRun run;
  const fs::path dir = run.dir.path();
  ASSERT_EQ(sh("ffmpeg -v error -f lavfi -i testsrc=size=160x120:rate=5 -t 40 '" + (dir / "clip.mp4").string() + "'"), 0);
  json last = run.convert(dir / "clip.mp4", "webm");
  ASSERT_EQ(last["files"][0]["state"], "done") << last.dump();
  std::vector<double> seen = progress_of(run.recorder);
  std::vector<double> inside;
  for (double p : seen)
    if (p > 0 && p < 1) inside.push_back(p);
  EXPECT_GE(inside.size(), 3u) << json(seen).dump();
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << json(seen).dump();

  write_bytes(dir / "three.ps", "%!PS\n72 700 moveto 0 0 1 setrgbcolor 100 0 rlineto stroke showpage\n"
                                "showpage\nshowpage\n");
  ASSERT_EQ(sh("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pdfwrite -sOutputFile='" + (dir / "pages.pdf").string() +
               "' '" + (dir / "three.ps").string() + "'"), 0);
  RealRun pages;
  write_bytes(pages.dir.path() / "pages.pdf", read_bytes(dir / "pages.pdf"));
  last = pages.convert(pages.dir.path() / "pages.pdf", "jpg");
  ASSERT_EQ(last["files"][0]["outputs"].size(), 3u) << last.dump();
  seen = progress_of(pages.recorder);
  EXPECT_NE(std::find_if(seen.begin(), seen.end(), [](double p) { return p > 0.3 && p < 0.4; }), seen.end())
      << json(seen).dump();
  EXPECT_NE(std::find_if(seen.begin(), seen.end(), [](double p) { return p > 0.6 && p < 0.7; }), seen.end())
      << json(seen).dump();
}

// Only what the shipped components can read is offered: 7-Zip here has no RAR codec.
TEST(RealConverterWorker, OffersOnlyWhatTheComponentsCanRead) {
  RealRun run;
  const fs::path dir = run.dir.path();
  write_bytes(dir / "x.rar", "Rar!\x1a\x07\x00");
  write_bytes(dir / "pack.tgz", "x");
  const auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto rar = inspect_conversion_formats(run.state, Paths{dir / "x.rar"}, cancel);
  ASSERT_TRUE(rar) << rar.error().text();
  EXPECT_EQ(*rar, json::array());
  auto tgz = inspect_conversion_formats(run.state, Paths{dir / "pack.tgz"}, cancel);
  ASSERT_TRUE(tgz) << tgz.error().text();
  EXPECT_FALSE(tgz->empty());
}

// Audio and video are read by the demuxer of their kind alone: an "mp3" that is an ID3 tag and then a
// playlist is no MP3, and nothing it names comes of it: not the sound of another file of the same run (one
// the worker can see), nor a request to an address. A raw AAC stream named .m4a is still read as the AAC it
// is.
TEST(RealConverterWorker, AudioIsReadAsItsKindAloneAndNothingItNames) {
  RealRun run;
  const fs::path dir = run.dir.path();
  test_support::LoopbackListener listener;
  ASSERT_NE(listener.port(), 0);
  ASSERT_EQ(sh("espeak-ng -w '" + (dir / "speech.wav").string() + "' 'the other file' 2>/dev/null"), 0);
  ASSERT_EQ(
      sh("ffmpeg -v error -i '" + (dir / "speech.wav").string() + "' '" + (dir / "named.mp3").string() + "'"),
      0);
  ASSERT_EQ(sh("ffmpeg -v error -i '" + (dir / "speech.wav").string() + "' -c:a aac -f adts '" +
               (dir / "adts.m4a").string() + "'"),
            0);
  const auto playlist = [&](const std::string& name, const std::string& entry) {
    write_bytes(dir / name, std::string("ID3\x04\0\0\0\0\0\0", 10) +
                                "#EXTM3U\n#EXT-X-TARGETDURATION:3\n#EXTINF:3.0,\n" + entry +
                                "\n#EXT-X-ENDLIST\n");
    return dir / name;
  };
  const std::vector<std::pair<fs::path, Paths>> cases = {
      {playlist("local.mp3", "file://" + (dir / "named.mp3").string()), {dir / "named.mp3"}},
      {playlist("remote.mp3", "http://127.0.0.1:" + std::to_string(listener.port()) + "/x.mp3"), {}},
  };
  for (const auto& [crafted, beside] : cases) {
    SCOPED_TRACE(crafted.filename().string());
    Paths paths{crafted};
    paths.insert(paths.end(), beside.begin(), beside.end());
    ASSERT_TRUE(start_file_conversion(run.state, paths, "wav", true, run.recorder.channel()));
    ASSERT_TRUE(wait_idle(*run.state.job, std::chrono::seconds(120)));
    const json last = (*run.state.job->lock())->last_status;
    EXPECT_EQ(last["files"][0]["state"], "failed") << last.dump();
    EXPECT_EQ(last["files"][0]["errorCode"], "conversion_source_mismatch");
    EXPECT_FALSE(fs::exists(fs::path(crafted).replace_extension("wav")));
    for (std::size_t i = 1; i < paths.size(); ++i)
      EXPECT_EQ(last["files"][i]["state"], "done") << last.dump();
  }
  EXPECT_FALSE(listener.reached()) << "a request reached the address";
  const json last = run.convert(dir / "adts.m4a", "wav");
  EXPECT_EQ(last["files"][0]["state"], "done") << last.dump();
  EXPECT_EQ(sh("ffmpeg -v error -i '" + (dir / "adts.wav").string() + "' -f null - 2>/dev/null"), 0);
}

TEST(RealConverterWorker, ACancelLeavesNoOutputAndNoProcess) {
  RealRun run;
  const fs::path dir = run.dir.path();
  // Two hours of 8 kHz silence: long enough to be cancelled mid-way.
  ASSERT_EQ(sh("ffmpeg -v error -f lavfi -i anullsrc=r=8000:cl=mono -t 7200 '" + (dir / "long.wav").string() + "'"), 0);
  ASSERT_TRUE(start_file_conversion(run.state, Paths{dir / "long.wav"}, "mp3", true, run.recorder.channel()));
  for (int i = 0; i < 400 && layout_processes().size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(layout_processes().size(), 2u);  // the worker and its ffmpeg
  // The worker runs on the C++ runtime its component ships, found through its RUNPATH.
  std::string worker_maps;
  for (const auto& process : layout_processes())
    if (process.find("pet-converter") != std::string::npos)
      worker_maps = read_bytes(fs::path("/proc") / process.substr(0, process.find(' ')) / "maps");
  EXPECT_NE(worker_maps.find((kLayout / "components/conversion/core/lib/libstdc++.so.6").string()), std::string::npos)
      << worker_maps;
  ASSERT_TRUE(cancel_conversion_job(*run.state.job));
  ASSERT_TRUE(wait_idle(*run.state.job, std::chrono::seconds(30)));
  EXPECT_EQ((*run.state.job->lock())->last_status["code"], "conversion_cancelled");
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir)) left.push_back(entry.path().filename());
  EXPECT_EQ(left, (std::vector<std::string>{"data", "long.wav"}));
  EXPECT_TRUE(fs::is_empty(run.state.work_root));
  EXPECT_TRUE(layout_processes().empty());
}

// A document that names a picture or another file by a path (one the converter can see, one beside the
// source that it cannot, the worker's own environment) or by an address converts without any of them:
// nothing of the files is in any member, no request is made, and the text and the pictures' descriptions
// are there. Markdown and HTML name pictures; reStructuredText's include reads a file while the source is
// read, before any filter sees the document.
TEST(RealConverterWorker, DocumentsCarryNoFileNamedByAPathOrAnAddress) {
  RealRun run;
  const fs::path dir = run.dir.path();
  test_support::LoopbackListener listener;
  ASSERT_NE(listener.port(), 0);
  const std::string address = "http://127.0.0.1:" + std::to_string(listener.port());
  const std::string secret = (dir / "secret.txt").string();
  write_bytes(secret, "PRIVATE-MARKER-7f3a");
  // Every program the worker starts inherits the program's environment, which may hold the person's tokens.
  test_support::ScopedEnv environment("TAVOLET_TEST_PRIVATE", "ENVIRONMENT-MARKER-9c1e");
  // A file every sandbox shows (the system's own), to catch the writer reading a path it can see.
  const std::string visible = "/usr/share/common-licenses/GPL-3";
  ASSERT_TRUE(fs::exists(visible));
  // The sources name $SECRET, $VISIBLE and $ADDRESS.
  const std::vector<std::pair<std::string, std::string>> sources = {
      {"note.md",
       "# Visible heading\n\nVisible "
       "words.\n\n![first-description]($SECRET)\n\n![second-description]($VISIBLE)\n\n"
       "![third-description]($ADDRESS/x.png)\n\n<img src=\"$ADDRESS/y.png\">\n"},
      {"page.html",
       "<html><head><link rel=\"stylesheet\" href=\"$SECRET\"></head><body><h1>Visible heading</h1>"
       "<p>Visible words.</p><p><img src=\"$SECRET\" alt=\"first-description\"></p>"
       "<p><img src=\"$VISIBLE\" alt=\"second-description\"></p>"
       "<p><img src=\"$ADDRESS/x.png\" alt=\"third-description\"></p><video src=\"$ADDRESS/v.mp4\"></video>"
       "<iframe src=\"$SECRET\"></iframe></body></html>\n"},
      {"notes.rst",
       "Visible heading\n===============\n\nVisible words.\n\n.. include:: $SECRET\n\n.. include:: "
       "$VISIBLE\n\n"
       ".. include:: /proc/self/environ\n\n.. figure:: $SECRET\n\n   first-description\n\n"
       ".. figure:: $VISIBLE\n\n   second-description\n\n.. figure:: $ADDRESS/x.png\n\n   "
       "third-description\n"},
  };
  const auto named = [&](std::string text) {
    for (const auto& [word, value] :
         {std::pair{"$SECRET", secret}, {"$VISIBLE", visible}, {"$ADDRESS", address}})
      for (std::size_t at; (at = text.find(word)) != std::string::npos;)
        text.replace(at, std::string_view(word).size(), value);
    return text;
  };
  for (const auto& [name, text] : sources) {
    write_bytes(dir / name, named(text));
    const std::string stem = fs::path(name).stem();
    for (const std::string target : {"docx", "odt", "epub"}) {
      const std::string row = name + " to " + target;
      const json last = run.convert(dir / name, target);
      ASSERT_EQ(last["kind"], "complete") << row << " " << last.dump();
      ASSERT_EQ(last["files"][0]["state"], "done") << row << " " << last.dump();
      const std::string output = last["files"][0]["outputs"][0];
      EXPECT_EQ(output, (dir / (stem + "." + target)).string()) << row;
      const std::string members = dir.string() + "/members-" + stem + "-" + target;
      ASSERT_EQ(sh("mkdir -p '" + members + "' && cd '" + members + "' && unzip -qo '" + output + "'"), 0)
          << row;
      for (const char* foreign :
           {"PRIVATE-MARKER-7f3a", "ENVIRONMENT-MARKER-9c1e", "GNU GENERAL PUBLIC LICENSE"})
        EXPECT_NE(sh("grep -rq '" + std::string(foreign) + "' '" + members + "'"), 0)
            << row << ": " << foreign;
      for (const char* own : {"Visible words", "second-description", "third-description"})
        EXPECT_EQ(sh("grep -rq '" + std::string(own) + "' '" + members + "'"), 0) << row << ": " << own;
      EXPECT_FALSE(listener.reached()) << row << ": a request reached the address";
    }
  }
}

// Office and e-book fixtures, written as their XML parts and zipped with the system's zip (the mimetype
// member first and stored, as the OpenDocument and EPUB readers want it).
void write_zipped(const fs::path& file, const std::vector<std::pair<std::string, std::string>>& members) {
  const fs::path parts = file.parent_path() / (file.filename().string() + ".parts");
  for (const auto& [name, text] : members) write_bytes(parts / name, text);
  std::string command = "cd '" + parts.string() + "' && rm -f '" + file.string() + "'";
  if (fs::exists(parts / "mimetype")) command += " && zip -q -X -0 '" + file.string() + "' mimetype";
  command += " && zip -q -X -r '" + file.string() + "' . -x mimetype";
  ASSERT_EQ(sh(command), 0) << command;
  fs::remove_all(parts);
}

constexpr std::string_view kRelationshipsNs = "http://schemas.openxmlformats.org/package/2006/relationships";

// A Word document of paragraphs; "body" is the inner XML of <w:body>, "links" extra relationships.
void write_docx(const fs::path& file, const std::string& body, const std::string& links = "") {
  write_zipped(file, {
      {"[Content_Types].xml",
       R"(<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>)"},
      {"_rels/.rels", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships xmlns=\"" + std::string(kRelationshipsNs) +
                          "\"><Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
                          "relationships/officeDocument\" Target=\"word/document.xml\"/></Relationships>"},
      {"word/_rels/document.xml.rels",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships xmlns=\"" + std::string(kRelationshipsNs) + "\">" +
           links + "</Relationships>"},
      {"word/document.xml",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><w:document "
       "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
       "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><w:body>" +
           body + "</w:body></w:document>"},
  });
}

std::string docx_paragraph(const std::string& text) { return "<w:p><w:r><w:t>" + text + "</w:t></w:r></w:p>"; }

// A spreadsheet of one sheet with one text cell.
void write_xlsx(const fs::path& file, const std::string& text) {
  const std::string rels = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships xmlns=\"" +
                           std::string(kRelationshipsNs) + "\">";
  write_zipped(file, {
      {"[Content_Types].xml",
       R"(<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/><Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/></Types>)"},
      {"_rels/.rels", rels + "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
                             "relationships/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>"},
      {"xl/_rels/workbook.xml.rels",
       rels + "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
              "worksheet\" Target=\"worksheets/sheet1.xml\"/></Relationships>"},
      {"xl/workbook.xml",
       R"(<?xml version="1.0" encoding="UTF-8"?><workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets><sheet name="Sheet1" sheetId="1" r:id="rId1"/></sheets></workbook>)"},
      {"xl/worksheets/sheet1.xml",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><worksheet "
       "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData><row r=\"1\"><c r=\"A1\" "
       "t=\"inlineStr\"><is><t>" + text + "</t></is></c><c r=\"B1\"><v>42</v></c></row></sheetData></worksheet>"},
  });
}

// A presentation of one slide with one text box.
void write_odp(const fs::path& file, const std::string& text) {
  write_zipped(file, {
      {"mimetype", "application/vnd.oasis.opendocument.presentation"},
      {"META-INF/manifest.xml",
       R"(<?xml version="1.0" encoding="UTF-8"?><manifest:manifest xmlns:manifest="urn:oasis:names:tc:opendocument:xmlns:manifest:1.0" manifest:version="1.2"><manifest:file-entry manifest:full-path="/" manifest:media-type="application/vnd.oasis.opendocument.presentation"/><manifest:file-entry manifest:full-path="content.xml" manifest:media-type="text/xml"/></manifest:manifest>)"},
      {"content.xml",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><office:document-content "
       "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
       "xmlns:draw=\"urn:oasis:names:tc:opendocument:xmlns:drawing:1.0\" "
       "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
       "xmlns:svg=\"urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0\" office:version=\"1.2\"><office:body>"
       "<office:presentation><draw:page draw:name=\"one\"><draw:frame svg:x=\"2cm\" svg:y=\"2cm\" svg:width=\"20cm\" "
       "svg:height=\"3cm\"><draw:text-box><text:p>" + text + "</text:p></draw:text-box></draw:frame></draw:page>"
       "</office:presentation></office:body></office:document-content>"},
  });
}

// An EPUB of one chapter; "chapter" is the whole XHTML text of it.
void write_epub(const fs::path& file, const std::string& chapter) {
  write_zipped(file, {
      {"mimetype", "application/epub+zip"},
      {"META-INF/container.xml",
       R"(<?xml version="1.0"?><container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container"><rootfiles><rootfile full-path="content.opf" media-type="application/oebps-package+xml"/></rootfiles></container>)"},
      {"content.opf",
       R"(<?xml version="1.0" encoding="UTF-8"?><package xmlns="http://www.idpf.org/2007/opf" version="2.0" unique-identifier="id"><metadata xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:title>Book</dc:title><dc:identifier id="id">book-1</dc:identifier><dc:language>zh</dc:language></metadata><manifest><item id="c1" href="chapter.xhtml" media-type="application/xhtml+xml"/></manifest><spine><itemref idref="c1"/></spine></package>)"},
      {"chapter.xhtml", chapter},
  });
}

std::string xhtml(const std::string& body, const std::string& doctype = "") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + doctype +
         "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>Chapter</title></head><body>" + body +
         "</body></html>";
}

std::string pdf_text(const fs::path& pdf) {
  return command_output("pdftotext -enc UTF-8 '" + pdf.string() + "' - 2>/dev/null");
}

// The text of every member of an archive (a converted docx, odt, epub), one after the other.
std::string members_text(const fs::path& archive) {
  return command_output("unzip -p '" + archive.string() + "' 2>/dev/null");
}

// Office documents and e-books convert through LibreOffice and calibre in the sandbox, and what comes out
// holds the words that went in, Chinese included: documents, sheets and slides to PDF and to their sibling
// formats, e-books to PDF, text and Word, and a PDF to an e-book.
TEST(RealConverterWorker, OfficeDocumentsAndEbooksKeepTheirWords) {
  RealRun run;
  const fs::path dir = run.dir.path();
  write_docx(dir / "letter.docx", docx_paragraph("Letter words") + docx_paragraph("信件内容"));
  // A name LibreOffice gets as an escaped address: spaces, Chinese, a percent sign and a hash.
  write_docx(dir / "给 100% #1.docx", docx_paragraph("Named words"));
  write_xlsx(dir / "sheet.xlsx", "Cells");
  write_odp(dir / "deck.odp", "Slide words");
  write_epub(dir / "book.epub", xhtml("<h1>Book heading</h1><p>书中的文字</p>"));
  write_bytes(dir / "three.ps", "%!PS\n/Helvetica findfont 20 scalefont setfont\n"
                                "72 700 moveto (Printed words) show showpage\n");
  ASSERT_EQ(sh("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pdfwrite -sOutputFile='" + (dir / "printed.pdf").string() +
               "' '" + (dir / "three.ps").string() + "'"), 0);

  struct Case {
    std::string source, target, made;
    std::vector<std::string> words;
  };
  // Later cases read what earlier ones made: the pptx from the odp, the doc and xls from their siblings.
  const std::vector<Case> cases = {
      {"letter.docx", "pdf", "letter.pdf", {"Letter words", "信件内容"}},
      {"给 100% #1.docx", "pdf", "给 100% #1.pdf", {"Named words"}},
      {"letter.docx", "odt", "letter.odt", {"Letter words", "信件内容"}},
      {"letter.odt", "doc", "letter.doc", {}},
      {"letter.doc", "pdf", "letter (2).pdf", {"Letter words"}},
      {"sheet.xlsx", "pdf", "sheet.pdf", {"Cells", "42"}},
      {"sheet.xlsx", "ods", "sheet.ods", {"Cells"}},
      {"deck.odp", "pptx", "deck.pptx", {"Slide words"}},
      {"deck.pptx", "pdf", "deck.pdf", {"Slide words"}},
      {"book.epub", "pdf", "book.pdf", {"Book heading", "书中的文字"}},
      {"book.epub", "txt", "book.txt", {"Book heading", "书中的文字"}},
      {"book.epub", "docx", "book.docx", {"Book heading", "书中的文字"}},
      {"printed.pdf", "epub", "printed.epub", {"Printed words"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source + " to " + c.target);
    const json last = run.convert(dir / c.source, c.target);
    ASSERT_EQ(last["kind"], "complete") << last.dump();
    ASSERT_EQ(last["files"][0]["state"], "done") << last.dump();
    ASSERT_EQ(last["files"][0]["outputs"], json({(dir / c.made).string()}));
    const fs::path made = dir / c.made;
    const std::string text = c.target == "pdf"   ? pdf_text(made)
                             : c.target == "txt" ? read_bytes(made)
                                                 : members_text(made);
    EXPECT_FALSE(read_bytes(made).empty());
    for (const auto& word : c.words) EXPECT_NE(text.find(word), std::string::npos) << word << " in " << text;
  }
  // LibreOffice and calibre kept their profiles in the run's work folder, which is gone with the run.
  EXPECT_TRUE(fs::is_empty(run.state.work_root));
  EXPECT_TRUE(layout_processes().empty());
}

// Office documents and e-books that name files and addresses: a picture linked by a path the converter
// can see and by an address, a field that includes a text file, an external entity, a style sheet by path.
// What comes out holds the document's own words, none of those files, and no request is made.
TEST(RealConverterWorker, LinkedFilesAndAddressesStayOutOfOfficeDocumentsAndEbooks) {
  RealRun run;
  const fs::path dir = run.dir.path();
  test_support::LoopbackListener listener;
  ASSERT_NE(listener.port(), 0);
  const std::string address = "http://127.0.0.1:" + std::to_string(listener.port());
  // Files every sandbox shows: the system's own.
  const std::string text_file = "/usr/share/common-licenses/GPL-3";
  const std::string picture = "/usr/share/pixmaps/debian-logo.png";
  ASSERT_TRUE(fs::exists(text_file) && fs::exists(picture));
  // Its width and height as pdfimages prints them ("48    48"), from the PNG header.
  const std::string header = read_bytes(picture).substr(16, 8);
  const auto be32 = [&](std::size_t at) {
    return (std::uint32_t(std::uint8_t(header[at])) << 24) | (std::uint32_t(std::uint8_t(header[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(header[at + 2])) << 8) | std::uint32_t(std::uint8_t(header[at + 3]));
  };
  char size_text[32];
  std::snprintf(size_text, sizeof size_text, "%u %5u", be32(0), be32(4));
  const std::string picture_size = size_text;
  const auto linked_picture = [](const std::string& id) {
    return "<w:p><w:r><w:drawing><wp:inline "
           "xmlns:wp=\"http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing\"><wp:extent "
           "cx=\"952500\" cy=\"952500\"/><wp:docPr id=\"" + id.substr(3) + "\" name=\"picture\"/><a:graphic "
           "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\"><a:graphicData "
           "uri=\"http://schemas.openxmlformats.org/drawingml/2006/picture\"><pic:pic "
           "xmlns:pic=\"http://schemas.openxmlformats.org/drawingml/2006/picture\"><pic:nvPicPr><pic:cNvPr id=\"1\" "
           "name=\"p\"/><pic:cNvPicPr/></pic:nvPicPr><pic:blipFill><a:blip r:link=\"" + id + "\"/><a:stretch>"
           "<a:fillRect/></a:stretch></pic:blipFill><pic:spPr><a:xfrm><a:off x=\"0\" y=\"0\"/><a:ext cx=\"952500\" "
           "cy=\"952500\"/></a:xfrm><a:prstGeom prst=\"rect\"/></pic:spPr></pic:pic></a:graphicData></a:graphic>"
           "</wp:inline></w:drawing></w:r></w:p>";
  };
  const std::string image_type = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/image";
  write_docx(dir / "linked.docx",
             docx_paragraph("Visible words") +
                 "<w:p><w:fldSimple w:instr=' INCLUDETEXT \"" + text_file +
                 "\" '><w:r><w:t>field result</w:t></w:r></w:fldSimple></w:p>" + linked_picture("rId5") +
                 linked_picture("rId6"),
             "<Relationship Id=\"rId5\" Type=\"" + image_type + "\" Target=\"file://" + picture +
                 "\" TargetMode=\"External\"/><Relationship Id=\"rId6\" Type=\"" + image_type + "\" Target=\"" +
                 address + "/x.png\" TargetMode=\"External\"/>");
  write_epub(dir / "linked.epub",
             xhtml("<p>Visible words</p><p>&outside;</p><img src=\"file://" + picture + "\"/><img src=\"" + address +
                       "/y.png\"/><img src=\"" + picture + "\"/><link rel=\"stylesheet\" href=\"" + address +
                       "/z.css\"/>",
                   "<!DOCTYPE html [<!ENTITY outside SYSTEM \"file://" + text_file + "\">]>"));

  for (const auto& [source, target] : std::vector<std::pair<std::string, std::string>>{
           {"linked.docx", "pdf"}, {"linked.docx", "odt"}, {"linked.epub", "pdf"}, {"linked.epub", "docx"}}) {
    SCOPED_TRACE(source + " to " + target);
    const json last = run.convert(dir / source, target);
    ASSERT_EQ(last["kind"], "complete") << last.dump();
    ASSERT_EQ(last["files"][0]["state"], "done") << last.dump();
    const fs::path made = last["files"][0]["outputs"][0].get<std::string>();
    const std::string text = target == "pdf" ? pdf_text(made) : members_text(made);
    EXPECT_NE(text.find("Visible words"), std::string::npos) << text;
    EXPECT_EQ(text.find("GNU GENERAL PUBLIC LICENSE"), std::string::npos);
    if (target == "pdf") {
      // No picture of the linked one's size (a renderer may draw its own small sign for a missing one).
      const std::string pictures = command_output("pdfimages -list '" + made.string() + "' 2>/dev/null");
      EXPECT_EQ(pictures.find(" " + picture_size + " "), std::string::npos) << pictures;
    } else {
      const std::string listing = command_output("unzip -Z1 '" + made.string() + "'");
      EXPECT_EQ(listing.find("Pictures/"), std::string::npos) << listing;
      EXPECT_EQ(listing.find("media/"), std::string::npos) << listing;
    }
    EXPECT_FALSE(listener.reached()) << "a request reached the address";
  }
}

// The built catalogue carries LibreOffice with its Java runtime and calibre, each with the program the
// worker starts, and the worker offers their formats.
TEST(RealConverterWorker, OfficeAndEbookComponentsAreCataloguedAndOffered) {
  auto catalog = parse_conversion_catalog(read_bytes(fs::path(TAVOLET_COMPONENTS_FOLDER) / "catalog.json"));
  ASSERT_TRUE(catalog) << catalog.error().text();
  std::vector<std::string> ids;
  for (const auto& component : *catalog) ids.push_back(component.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"core", "7zip", "calibre", "ffmpeg", "ghostscript", "jre", "libreoffice",
                                           "pandoc"}));
  for (const auto& [id, program] : std::vector<std::pair<std::string, std::string>>{
           {"libreoffice", "program/soffice.bin"}, {"jre", "bin/java"}, {"calibre", "bin/ebook-convert"}}) {
    const auto component = std::find_if(catalog->begin(), catalog->end(), [&](const auto& c) { return c.id == id; });
    ASSERT_NE(component, catalog->end());
    const std::string path = "components/conversion/" + id + "/" + program;
    EXPECT_TRUE(std::any_of(component->layer.files.begin(), component->layer.files.end(),
                            [&](const auto& file) { return file.path == path; }))
        << path;
  }

  RealRun run;
  const fs::path dir = run.dir.path();
  const auto cancel = std::make_shared<std::atomic<bool>>(false);
  const auto offered = [&](const Paths& files) {
    for (const auto& file : files) write_bytes(file, "x");
    auto formats = inspect_conversion_formats(run.state, files, cancel);
    EXPECT_TRUE(formats) << formats.error().text();
    std::vector<std::string> out;
    if (formats)
      for (const auto& format : *formats) out.push_back(format["id"]);
    return out;
  };
  using Ids = std::vector<std::string>;
  EXPECT_EQ(offered({dir / "a.docx"}), (Ids{"pdf", "docx", "odt", "doc", "rtf", "html", "md", "epub"}));
  EXPECT_EQ(offered({dir / "a.xls"}), (Ids{"pdf", "xlsx", "ods", "xls"}));
  EXPECT_EQ(offered({dir / "a.ppt"}), (Ids{"pdf", "pptx", "odp", "ppt"}));
  EXPECT_EQ(offered({dir / "a.mobi"}), (Ids{"pdf", "docx", "txt", "epub"}));
  EXPECT_EQ(offered({dir / "b.pdf"}), (Ids{"png", "jpg", "pdf", "epub", "docx", "txt"}));
  // A mixed selection is offered what every one of its files can become.
  EXPECT_EQ(offered({dir / "c.docx", dir / "c.xlsx", dir / "c.epub"}), (Ids{"pdf"}));
}

}  // namespace
}  // namespace tavolet::conversion
