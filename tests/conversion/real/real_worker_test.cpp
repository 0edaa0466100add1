// The real converter worker over the components the build laid out from Debian's programs: each family of
// formats gives a readable output, names never replace a file, and a cancel leaves neither output nor process.
#include <dirent.h>

#include <algorithm>
#include <cstdlib>

#include "conversion/converter_worker.h"
#include "conversion/format_inspection.h"
#include "conversion_fixture.h"
#include "support/loopback_listener.h"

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

// A document that names a picture by a path (one the converter can see, one beside it that it cannot) or by
// an address converts without either: nothing of the files is in any member, no request is made, and the
// text and the pictures' descriptions are there.
TEST(RealConverterWorker, DocumentsCarryNoPictureNamedByAPathOrAnAddress) {
  RealRun run;
  const fs::path dir = run.dir.path();
  test_support::LoopbackListener listener;
  ASSERT_NE(listener.port(), 0);
  const std::string port = std::to_string(listener.port());
  write_bytes(dir / "secret.txt", "PRIVATE-MARKER-7f3a");
  // A file every sandbox shows (the system's own), to catch the writer reading a path it can see.
  const std::string visible = "/usr/share/common-licenses/GPL-3";
  ASSERT_TRUE(fs::exists(visible));
  write_bytes(dir / "note.md", "# Visible heading\n\nVisible words.\n\n![first-description](" +
                                   (dir / "secret.txt").string() + ")\n\n![second-description](" + visible +
                                   ")\n\n![third-description](http://127.0.0.1:" + port + "/x.png)\n\n"
                                   "<img src=\"http://127.0.0.1:" + port + "/y.png\">\n");
  for (const std::string target : {"docx", "odt", "epub"}) {
    const json last = run.convert(dir / "note.md", target);
    ASSERT_EQ(last["kind"], "complete") << target << " " << last.dump();
    ASSERT_EQ(last["files"][0]["state"], "done") << target << " " << last.dump();
    const std::string output = last["files"][0]["outputs"][0];
    EXPECT_EQ(output, (dir / ("note." + target)).string());
    const std::string members = dir.string() + "/members-" + target;
    ASSERT_EQ(sh("mkdir -p '" + members + "' && cd '" + members + "' && unzip -qo '" + output + "'"), 0) << target;
    EXPECT_NE(sh("grep -rq 'PRIVATE-MARKER-7f3a' '" + members + "'"), 0) << target;
    EXPECT_NE(sh("grep -rq 'GNU GENERAL PUBLIC LICENSE' '" + members + "'"), 0) << target;
    EXPECT_EQ(sh("grep -rq 'Visible words' '" + members + "'"), 0) << target;
    EXPECT_EQ(sh("grep -rq 'second-description' '" + members + "'"), 0) << target;
    EXPECT_EQ(sh("grep -rq 'third-description' '" + members + "'"), 0) << target;
    EXPECT_FALSE(listener.reached()) << target << ": a request reached the address";
  }
}

}  // namespace
}  // namespace tavolet::conversion
