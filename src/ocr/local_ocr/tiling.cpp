/*
 * Turns one RGBA image into sorted text lines by running detection and recognition on overlapping
 * tiles. Boxes travel from tile coordinates to image coordinates; those close to an inner tile
 * edge are set aside without being recognised, the rest become lines unless blank or already found
 * by another tile. After the last tile, each box set aside must be matched by a line from a
 * different tile, or the whole recognition fails rather than returning cut text. The cancel token
 * is checked between the model calls, and the first failure ends the run with no partial result.
 */
#include "ocr/local_ocr/tiling.h"

#include <algorithm>
#include <cmath>

#include "core/text.h"
#include "ocr/paddle/rec.h"

namespace tavolet::ocr {
namespace {

constexpr std::uint64_t kMaxImagePixels = 100'000'000;
constexpr std::uint32_t kTileSide = 960;
// 960 - 832 leaves neighbouring tiles at least 128 pixels in common, so a small box cut by one
// tile's edge can lie whole in the next.
constexpr std::uint32_t kTileStep = 832;
constexpr std::size_t kMaxTiles = 64;
constexpr std::size_t kMaxBoxesPerTile = 256;
constexpr std::size_t kMaxBoxesPerImage = 2048;
constexpr double kMaxCropPixels = 4'194'304;
constexpr float kMaxRecWidth = 4096;
constexpr float kRecHeight = 48;
constexpr float kSeamZone = 16;
constexpr float kSeamPadding = 4;
constexpr float kSeamSlack = 8;
// Share of a seam box's area that a padded line from another tile has to cover.
constexpr float kSeamCover = 0.9f;
constexpr float kDuplicateOverlap = 0.65f;

// The last start is pulled back so that its tile ends exactly at the image edge and stays full
// size. For 2000 the starts are 0, 832 and 1040, since 1664 would run past the edge; a size up to
// 960 gives the single start 0.
std::vector<std::uint32_t> plan_axis(std::uint32_t size) {
  std::vector<std::uint32_t> starts{0};
  while (std::uint64_t(starts.back()) + kTileSide < size)
    starts.push_back(std::min(starts.back() + kTileStep, size - kTileSide));
  return starts;
}

// Two BMP ranges only: kana, hangul and ideographs above U+FFFF do not count, so spaces beside
// them are kept.
bool is_ideograph(char32_t c) {
  return (c >= 0x3400 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF);
}
bool is_ocr_space(char32_t c) {
  return c == 0x09 || c == 0x20 || c == 0xA0 || c == 0x3000;
}

struct CodePoint {
  char32_t value;
  std::size_t begin, end;  // bytes of the text
};

// Decodes UTF-8; an ill-formed byte stands for itself (as a value no rule matches).
std::vector<CodePoint> decode(std::string_view text) {
  std::vector<CodePoint> out;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = s[i];
    // The lead byte gives the length; 0 marks a continuation byte or another byte that cannot
    // start a sequence.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    char32_t value = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    // Testing the length first keeps the loop below from reading past the end when the text stops
    // inside a sequence. E4 B8 AD gives 0x4, then 0x138, then 0x4E2D.
    bool ok = len > 0 && i + len <= text.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) ok = false;
      value = (value << 6) | (s[i + k] & 0x3F);
    }
    if (!ok) {
      // Advancing by one byte lets decoding pick up again at the next byte, and the recorded range
      // lets the caller copy the bad byte through unchanged.
      out.push_back({0xFFFFFFFF, i, i + 1});
      ++i;
      continue;
    }
    out.push_back({value, i, i + len});
    i += len;
  }
  return out;
}

float edge(const Point2f& a, const Point2f& b) {
  return std::ceil(std::hypot(a.x - b.x, a.y - b.y));
}

}  // namespace

core::Result<std::vector<Tile>> plan_ocr_tiles(std::uint32_t width, std::uint32_t height) {
  // The product is taken in 64 bits, as two 32-bit sides could wrap and slip under the limit.
  if (width == 0 || height == 0 || std::uint64_t(width) * height > kMaxImagePixels)
    return core::fail("local_ocr_image_limit");
  const auto columns = plan_axis(width);
  const auto rows = plan_axis(height);
  std::vector<Tile> tiles;
  for (std::uint32_t y : rows) {
    for (std::uint32_t x : columns) {
      // Checked before adding, so exactly 64 tiles pass. A 6784 x 6784 image needs 8 x 8 = 64; one
      // more pixel on a side needs a ninth start and fails.
      if (tiles.size() == kMaxTiles) return core::fail("local_ocr_tile_limit");
      tiles.push_back({x, y, std::min(width - x, kTileSide), std::min(height - y, kTileSide)});
    }
  }
  return tiles;
}

std::string normalize_ocr_text(std::string_view text) {
  const auto cps = decode(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < cps.size()) {
    if (!is_ocr_space(cps[i].value)) {
      out.append(text.substr(cps[i].begin, cps[i].end - cps[i].begin));
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < cps.size() && is_ocr_space(cps[j].value)) ++j;
    // A run at the start or end of the text has no neighbour on one side and is kept. The bounds
    // tests must come first, as they guard the two lookups.
    const bool between_ideographs =
        i > 0 && j < cps.size() && is_ideograph(cps[i - 1].value) && is_ideograph(cps[j].value);
    if (!between_ideographs) out.append(text.substr(cps[i].begin, cps[j - 1].end - cps[i].begin));
    i = j;
  }
  return out;
}

void sort_ocr_lines(std::vector<OcrTextLine>& lines) {
  // Top then left alone would put the cells of one table row, or the pieces of one line, out of order when
  // their boxes differ in top by a pixel. So lines are first gathered into rows, then rows go by top and the
  // lines of a row by left. A row keeps the band of the line that opened it (its topmost line), and a line
  // joins the row whose band it overlaps most, when that overlap is at least half of the taller of the two.
  // Measured against the band and the taller height, one tall box (a multi-line block, an icon, a column)
  // neither joins the short rows beside it nor pulls them into one row, as matching any member would.
  std::stable_sort(lines.begin(), lines.end(), [](const OcrTextLine& a, const OcrTextLine& b) {
    // Sorting by top first makes the line that opens a row its topmost one and leaves the rows
    // themselves in top order, so they need no sort of their own.
    if (float_total_less(a.y, b.y)) return true;
    if (float_total_less(b.y, a.y)) return false;
    return float_total_less(a.x, b.x);
  });
  struct Row {
    float top = 0;
    float bottom = 0;
    std::vector<OcrTextLine> members;
  };
  std::vector<Row> rows;
  for (auto& line : lines) {
    Row* best = nullptr;
    float best_share = 0;
    for (auto& row : rows) {
      const float overlap = std::min(row.bottom, line.y + line.height) - std::max(row.top, line.y);
      const float taller = std::max(row.bottom - row.top, line.height);
      // Written as negations so that a NaN is refused as well, and a zero height never reaches the
      // division. With a band of 10 to 30, a line at 14 of height 20 overlaps by 16 of 20 and
      // joins; a box at 10 of height 100 overlaps by 20, under the 50 needed, and opens its own
      // row.
      if (!(taller > 0) || !(overlap >= 0.5f * taller)) continue;
      const float share = overlap / taller;
      if (!best || share > best_share) best = &row, best_share = share;
    }
    if (best) {
      best->members.push_back(std::move(line));
    } else {
      rows.push_back({line.y, line.y + line.height, {}});
      rows.back().members.push_back(std::move(line));
    }
  }
  lines.clear();
  for (auto& row : rows) {
    std::stable_sort(row.members.begin(), row.members.end(),
                     [](const OcrTextLine& a, const OcrTextLine& b) { return float_total_less(a.x, b.x); });
    for (auto& line : row.members) lines.push_back(std::move(line));
  }
}

core::Result<OcrTextLine> ocr_line_from_box(std::string text, const Quad& box, std::uint32_t tile_x,
                                            std::uint32_t tile_y, std::uint32_t image_width,
                                            std::uint32_t image_height) {
  // Has to precede the bounds: the min and max below would silently pass over a NaN corner, and
  // clamping would turn an infinite one into an image edge.
  for (const auto& p : box)
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) return core::fail("local_ocr_region_invalid");
  float left = INFINITY, top = INFINITY, right = -INFINITY, bottom = -INFINITY;
  for (const auto& p : box) {
    const float x = std::clamp(p.x + float(tile_x), 0.0f, float(image_width));
    const float y = std::clamp(p.y + float(tile_y), 0.0f, float(image_height));
    left = std::min(left, x), right = std::max(right, x);
    top = std::min(top, y), bottom = std::max(bottom, y);
  }
  // A box lying wholly outside the image collapses to zero width or height once clamped and is
  // refused here.
  if (right <= left || bottom <= top) return core::fail("local_ocr_region_invalid");
  return OcrTextLine{std::move(text), left, top, right - left, bottom - top};
}

float line_overlap(const OcrTextLine& a, const OcrTextLine& b) {
  const float w = std::max(0.0f, std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x));
  const float h = std::max(0.0f, std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y));
  const float inter = w * h;
  const float uni = a.width * a.height + b.width * b.height - inter;
  return uni > 0 ? inter / uni : 0.0f;
}

bool is_seam_box(const Tile& tile, const OcrTextLine& b, std::uint32_t image_width,
                 std::uint32_t image_height) {
  const float tx = float(tile.x), ty = float(tile.y);
  const float right = float(tile.x) + float(tile.width), bottom = float(tile.y) + float(tile.height);
  // Edges on the image border are exempt, since no neighbour could see more there. For a tile at x
  // = 832, a box starting at 848 or less is a seam box.
  return (tile.x > 0 && b.x <= tx + kSeamZone) || (tile.y > 0 && b.y <= ty + kSeamZone) ||
         (tile.x + tile.width < image_width && b.x + b.width >= right - kSeamZone) ||
         (tile.y + tile.height < image_height && b.y + b.height >= bottom - kSeamZone);
}

bool find_uncovered_seam_box(const std::vector<SeamBox>& seams, const std::vector<TiledLine>& lines) {
  for (const SeamBox& s : seams) {
    const bool covered = std::any_of(lines.begin(), lines.end(), [&](const TiledLine& entry) {
      const OcrTextLine& l = entry.line;
      if (entry.tile == s.tile) return false;
      // Area alone would let a long cut box pass: 200 wide against a line of 180, the padded 188
      // cover 94 percent, yet 200 exceeds 180 + 8 and the line is refused.
      if (s.width > l.width + kSeamSlack || s.height > l.height + kSeamSlack) return false;
      const float w = std::max(
          0.0f, std::min(s.x + s.width, l.x + l.width + kSeamPadding) - std::max(s.x, l.x - kSeamPadding));
      const float h = std::max(
          0.0f, std::min(s.y + s.height, l.y + l.height + kSeamPadding) - std::max(s.y, l.y - kSeamPadding));
      return w * h >= kSeamCover * s.width * s.height;
    });
    if (!covered) return true;
  }
  return false;
}

Image3 bgr_tile(const core::RgbaImage& image, const Tile& tile) {
  Image3 out(tile.width, tile.height);
  for (std::uint32_t y = 0; y < tile.height; ++y) {
    // The tile must lie inside the image, as nothing here checks bounds. Alpha is dropped.
    const std::uint8_t* row = &image.pixels[(std::size_t(tile.y + y) * image.width + tile.x) * 4];
    std::uint8_t* dst = out.at(0, y);
    for (std::uint32_t x = 0; x < tile.width; ++x) {
      dst[x * 3 + 0] = row[x * 4 + 2];
      dst[x * 3 + 1] = row[x * 4 + 1];
      dst[x * 3 + 2] = row[x * 4 + 0];
    }
  }
  return out;
}

core::Result<OcrRecognitionView> recognize_tiled_image(OcrEngine& engine, const core::RgbaImage& image,
                                                       OcrCancelToken& token) {
  const std::uint32_t W = image.width, H = image.height;
  auto tiles = TRY(plan_ocr_tiles(W, H));
  TRY(check_local_ocr_deadline(token));

  std::shared_ptr<ort::RunOptions> options =
      TRY_OR(ort::RunOptions::create(*engine.api), "local_ocr_runtime_failed");
  {
    // The token shares ownership of the run options. Cancellation and deadline are read again
    // under the lock, so options are not stored for a run that is already over.
    auto guard = TRY_OR(token.run_options().lock(), "local_ocr_state_failed");
    if (token.cancelled() || token.clock().now() >= token.deadline())
      return core::fail("local_ocr_cancelled");
    *guard = options;
  }

  std::vector<TiledLine> lines;
  std::vector<SeamBox> seams;
  std::size_t total_boxes = 0;
  for (std::size_t index = 0; index < tiles.size(); ++index) {
    const Tile& tile = tiles[index];
    TRY(check_local_ocr_deadline(token));
    const Image3 bgr = bgr_tile(image, tile);
    auto boxes = detect_text_boxes(engine, bgr, *options, token.cancelled_flag());
    // Comes before the result is examined, so a detection cut short by cancellation is reported as
    // that and not as an inference failure.
    TRY(check_local_ocr_deadline(token));
    if (!boxes) return core::fail("local_ocr_inference_failed");
    // Counts boxes as detected, including seam boxes and those seen twice in an overlap.
    total_boxes += boxes->size();
    if (boxes->size() > kMaxBoxesPerTile || total_boxes > kMaxBoxesPerImage)
      return core::fail("local_ocr_region_limit");

    for (const TextBox& box : *boxes) {
      TRY(check_local_ocr_deadline(token));
      const Quad& p = box.points;
      for (const auto& point : p) {
        const bool inside = std::isfinite(point.x) && std::isfinite(point.y) && point.x >= 0.0f &&
                            point.y >= 0.0f && point.x < float(tile.width) && point.y < float(tile.height);
        if (!inside) return core::fail("local_ocr_region_invalid");
      }
      // Corners run around the box, so opposite edges are p0-p1 with p3-p2 and p1-p2 with p0-p3.
      // The floor of 1 keeps the divisions below defined.
      const double crop_width = std::max(1.0f, std::max(edge(p[0], p[1]), edge(p[3], p[2])));
      const double crop_height = std::max(1.0f, std::max(edge(p[1], p[2]), edge(p[0], p[3])));
      if (crop_width * crop_height > kMaxCropPixels) return core::fail("local_ocr_tensor_limit");
      const float tall = float(crop_height / crop_width);
      // A crop at least 1.5 times as tall as wide is measured as if turned on its side: 40 x 200
      // gives ratio 5 and width 240. A 900 x 10 crop gives 90, so 4320, and fails the limit before
      // recognition is run.
      const float ratio = tall >= 1.5f ? tall : float(crop_width / crop_height);
      if (std::ceil(kRecHeight * ratio) > kMaxRecWidth) return core::fail("local_ocr_tensor_limit");

      const OcrTextLine bounds = TRY(ocr_line_from_box({}, p, tile.x, tile.y, W, H));
      if (is_seam_box(tile, bounds, W, H)) {
        // Only the bounds are kept; the text is expected from another tile, which the check after
        // the loop enforces.
        seams.push_back({index, bounds.x, bounds.y, bounds.width, bounds.height});
        continue;
      }
      auto recognized = recognize_text_line(engine, bgr, p, *options, token.cancelled_flag());
      TRY(check_local_ocr_deadline(token));
      if (!recognized) return core::fail("local_ocr_inference_failed");
      std::string text = normalize_ocr_text(recognized->text);
      // A line of nothing but spaces has no text to show.
      if (core::trim_white_space(text).empty()) continue;
      OcrTextLine line = TRY(ocr_line_from_box(std::move(text), p, tile.x, tile.y, W, H));
      // Equal text within one tile is kept, as it is really there twice. Between tiles the line
      // found first stays.
      const bool duplicate = std::any_of(lines.begin(), lines.end(), [&](const TiledLine& other) {
        return other.tile != index && other.line.text == line.text &&
               line_overlap(other.line, line) >= kDuplicateOverlap;
      });
      if (!duplicate) lines.push_back({index, std::move(line)});
    }
  }
  TRY(check_local_ocr_deadline(token));
  // Must wait for the last tile, because the covering line may come from a tile processed after
  // the seam box's own.
  if (find_uncovered_seam_box(seams, lines)) return core::fail("local_ocr_seam_unsupported");

  OcrRecognitionView view;
  for (auto& entry : lines) view.lines.push_back(std::move(entry.line));
  sort_ocr_lines(view.lines);
  for (std::size_t i = 0; i < view.lines.size(); ++i) {
    if (i > 0) view.text += '\n';
    view.text += view.lines[i].text;
  }
  return view;
}

}  // namespace tavolet::ocr
