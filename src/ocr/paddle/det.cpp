/*
 * Finds text lines in an image by running the detection model and turning its probability map into
 * four-cornered boxes. The image is shrunk, padded and normalised, and the model runs while the
 * engine's detection lock is held. The map is then thresholded and its contours traced. Each
 * contour becomes a smallest enclosing rectangle, which is scored against the map, grown outwards
 * and scaled back to image pixels. Boxes keep the order in which the contour scan met them, and
 * corners run top-left, top-right, bottom-right, bottom-left from one step to the next.
 */
#include "ocr/paddle/det.h"

#include <polyclipping/clipper.hpp>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <limits>

namespace tavolet::ocr {
namespace {

constexpr float kMaxSide = 960.0f;
constexpr float kMean[3] = {0.485f, 0.456f, 0.406f};
constexpr float kStd[3] = {0.229f, 0.224f, 0.225f};
constexpr float kThreshold = 0.3f;
constexpr std::size_t kMaxContours = 1000;
// This limit and kMinEnlargedSide are in map pixels, while kMinFinalSide is in pixels of the
// original image.
constexpr float kMinCandidateSide = 3.0f;
constexpr float kBoxScoreThreshold = 0.6f;
constexpr float kUnclipRatio = 2.0f;
constexpr double kArcStep = 0.2;
constexpr float kMinEnlargedSide = 5.0f;
constexpr float kMinFinalSide = 3.0f;
// Polygon offsetting works on integers; this many steps per map pixel keep the error far below rounding.
constexpr double kClipperScale = 1024.0;

// The negated comparison sends NaN to 0 along with zero and negative values. The upper bound is
// tested first because converting a float that does not fit the integer type is undefined.
std::uint32_t saturate_u32(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 4294967295.0f) return UINT32_MAX;
  return std::uint32_t(v);
}

// 8 neighbours, index increasing counter-clockwise on screen (y grows downwards).
constexpr int kDx[8] = {1, 1, 0, -1, -1, -1, 0, 1};
constexpr int kDy[8] = {0, -1, -1, -1, 0, 1, 1, 1};

// Inverse of the two tables above: (-1, 0) gives 4, the left neighbour. The offset must be that of
// a direct neighbour, because anything else falls through to 0, which also means right.
int direction_of(int dx, int dy) {
  for (int d = 0; d < 8; ++d)
    if (kDx[d] == dx && kDy[d] == dy) return d;
  return 0;
}

double cross(double ax, double ay, double bx, double by) {
  return ax * by - ay * bx;
}

struct PointD {
  double x, y;
};

// Sorts the points by x then y, removes duplicates, and builds one chain forwards and the other
// backwards. Popping on a turn of zero also drops points in the middle of a straight edge. The
// result can have fewer than three points: (0,0), (1,0), (2,0) leaves just the two ends, and an
// empty input stays empty.
std::vector<PointD> convex_hull(std::vector<PointD> points) {
  std::sort(points.begin(), points.end(),
            [](const PointD& a, const PointD& b) { return a.x < b.x || (a.x == b.x && a.y < b.y); });
  points.erase(std::unique(points.begin(), points.end(),
                           [](const PointD& a, const PointD& b) { return a.x == b.x && a.y == b.y; }),
               points.end());
  if (points.size() < 3) return points;
  std::vector<PointD> hull(points.size() * 2);
  std::size_t k = 0;
  auto turn = [](const PointD& o, const PointD& a, const PointD& b) {
    return cross(a.x - o.x, a.y - o.y, b.x - o.x, b.y - o.y);
  };
  for (const auto& p : points) {
    while (k >= 2 && turn(hull[k - 2], hull[k - 1], p) <= 0) --k;
    hull[k++] = p;
  }
  // Starts at the last point but one, since the last already ends the forward chain. The lower
  // bound on k stops the backward chain from popping that shared end.
  for (std::size_t i = points.size() - 1, lower = k + 1; i-- > 0;) {
    while (k >= lower && turn(hull[k - 2], hull[k - 1], points[i]) <= 0) --k;
    hull[k++] = points[i];
  }
  // The backward chain finishes on the starting point again, so the repeated entry is cut off.
  hull.resize(k - 1);
  return hull;
}

float distance(const Point2f& a, const Point2f& b) {
  return std::hypot(a.x - b.x, a.y - b.y);
}

bool on_segment(long px, long py, long ax, long ay, long bx, long by) {
  // The cross product is zero exactly when the point lies on the line through both ends. Integer
  // coordinates make this test exact, and the range check below then limits the line to the
  // segment.
  if ((bx - ax) * (py - ay) - (by - ay) * (px - ax) != 0) return false;
  return px >= std::min(ax, bx) && px <= std::max(ax, bx) && py >= std::min(ay, by) && py <= std::max(ay, by);
}

// Mean of the map under the quadrilateral (edges included); none when the mask is empty.
std::optional<double> box_score(std::span<const float> map, std::uint32_t width, std::uint32_t height,
                                const Quad& box) {
  float min_x = box[0].x, max_x = box[0].x, min_y = box[0].y, max_y = box[0].y;
  for (const auto& p : box) {
    min_x = std::min(min_x, p.x), max_x = std::max(max_x, p.x);
    min_y = std::min(min_y, p.y), max_y = std::max(max_y, p.y);
  }
  // The window is clamped to the map, so a box reaching past the border is averaged over existing
  // pixels only.
  const long w1 = long(width) - 1, h1 = long(height) - 1;
  const long x0 = std::clamp(long(std::floor(min_x)), 0L, w1),
             x1 = std::clamp(long(std::ceil(max_x)), 0L, w1);
  const long y0 = std::clamp(long(std::floor(min_y)), 0L, h1),
             y1 = std::clamp(long(std::ceil(max_y)), 0L, h1);
  long qx[4], qy[4];
  // Corners become whole pixels relative to the window, with the fraction cut off, so the tests
  // below need no floating point. With x0 = 10, a corner at 12.7 becomes 2.
  for (int i = 0; i < 4; ++i) qx[i] = long(box[i].x - float(x0)), qy[i] = long(box[i].y - float(y0));
  double sum = 0;
  std::size_t count = 0;
  for (long y = 0; y <= y1 - y0; ++y) {
    for (long x = 0; x <= x1 - x0; ++x) {
      bool inside = false, edge = false;
      // Even-odd rule: each edge lying to the right of the pixel flips the state, so an odd number
      // of crossings means inside. j trails i and starts at 3, which brings in the closing edge
      // from the last corner to the first.
      for (int i = 0, j = 3; i < 4; j = i++) {
        if (on_segment(x, y, qx[j], qy[j], qx[i], qy[i])) {
          edge = true;
          break;
        }
        // One side of the comparison is strict and the other is not, so a corner shared by two
        // edges at height y is not counted twice when the outline merely passes through it.
        if ((qy[i] > y) != (qy[j] > y)) {
          // Exact crossing test: is x left of the edge at height y?
          const long num = (qx[j] - qx[i]) * (y - qy[i]);
          // Cannot be zero, because the two ends lie on different sides of y. The division is
          // multiplied out to stay in integers, so the sign of den decides which way the
          // comparison goes.
          const long den = qy[j] - qy[i];
          const bool left = den > 0 ? (x - qx[i]) * den < num : (x - qx[i]) * den > num;
          if (left) inside = !inside;
        }
      }
      if (edge || inside) {
        sum += map[std::size_t(y + y0) * width + std::size_t(x + x0)];
        ++count;
      }
    }
  }
  if (count == 0) return std::nullopt;
  return sum / double(count);
}

// The outward round-join offset of the quadrilateral by d; the ring of the largest resulting polygon.
std::optional<std::vector<PointD>> unclip(const Quad& box, double d) {
  ClipperLib::Path path;
  for (const auto& p : box)
    path.emplace_back(ClipperLib::cInt(std::llround(double(p.x) * kClipperScale)),
                      ClipperLib::cInt(std::llround(double(p.y) * kClipperScale)));
  // The distance arrives in map pixels and has to be scaled like the path, or the offset would be
  // far too small.
  const double delta = d * kClipperScale;
  // Chords of at most kArcStep radians: the sagitta of a chord of that angle.
  ClipperLib::ClipperOffset offset(2.0, delta * (1.0 - std::cos(kArcStep / 2.0)));
  offset.AddPath(path, ClipperLib::jtRound, ClipperLib::etClosedPolygon);
  ClipperLib::PolyTree tree;
  offset.Execute(tree, delta);
  const ClipperLib::PolyNode* best = nullptr;
  double best_area = 0;
  for (const ClipperLib::PolyNode* node = tree.GetFirst(); node; node = node->GetNext()) {
    if (node->IsHole()) continue;
    double area = std::fabs(ClipperLib::Area(node->Contour));
    // Holes are subtracted so that polygons compete by the area they really cover.
    for (const auto* hole : node->Childs) area -= std::fabs(ClipperLib::Area(hole->Contour));
    if (!best || area >= best_area) best = node, best_area = area;
  }
  if (!best || best->Contour.empty()) return std::nullopt;
  std::vector<PointD> ring;
  for (const auto& p : best->Contour)
    ring.push_back({double(p.X) / kClipperScale, double(p.Y) / kClipperScale});
  return ring;
}

}  // namespace

// Compares floats as integers. For a negative value the lower 31 bits are flipped, so that a
// larger magnitude gives a smaller key: -0 becomes -1 and +0 stays 0. NaN gets a fixed place too,
// which keeps the ordering consistent for a sort, where a plain < would not.
bool float_total_less(float a, float b) {
  auto key = [](float f) {
    auto bits = std::bit_cast<std::int32_t>(f);
    return bits < 0 ? std::int32_t(bits ^ 0x7FFFFFFF) : bits;
  };
  return key(a) < key(b);
}

// Splits the corners into a left and a right pair by x, then orders each pair by y. For (0,5),
// (10,0), (10,6), (0,1) the left pair gives top-left (0,1) and bottom-left (0,5), and the right
// pair gives (10,0) and (10,6).
Quad order_box_corners(const Quad& points) {
  Quad sorted = points;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Point2f& a, const Point2f& b) { return float_total_less(a.x, b.x); });
  Point2f tl, bl, tr, br;
  if (sorted[1].y > sorted[0].y)
    tl = sorted[0], bl = sorted[1];
  else
    tl = sorted[1], bl = sorted[0];
  if (sorted[3].y > sorted[2].y)
    tr = sorted[2], br = sorted[3];
  else
    tr = sorted[3], br = sorted[2];
  return {tl, tr, br, bl};
}

// Tries each hull edge as one side of the rectangle, which is enough because a smallest enclosing
// rectangle shares a side with the convex hull. Among equal areas the first edge wins. With no
// points, or only one distinct point, the box stays all zero. Points on one line give a flat box
// with a short side of 0 or close to it, which the size limits of extract_text_boxes then reject.
MinAreaBox minimum_area_box(std::span<const Point2f> points) {
  std::vector<PointD> pts;
  pts.reserve(points.size());
  for (const auto& p : points) pts.push_back({double(p.x), double(p.y)});
  const auto hull = convex_hull(std::move(pts));
  MinAreaBox result{};
  if (hull.empty()) return result;
  const PointD o = hull[0];
  bool found = false;
  double best = 0, best_ux = 0, best_uy = 0, a_min = 0, a_max = 0, b_min = 0, b_max = 0;
  for (std::size_t i = 0; i < hull.size(); ++i) {
    const PointD& p = hull[i];
    const PointD& q = hull[(i + 1) % hull.size()];
    const double len = std::hypot(q.x - p.x, q.y - p.y);
    if (len == 0) continue;
    const double ux = (q.x - p.x) / len, uy = (q.y - p.y) / len;
    // Starting the extents at zero is right because o is itself a hull point and projects to (0,
    // 0).
    double lo_a = 0, hi_a = 0, lo_b = 0, hi_b = 0;
    for (const auto& h : hull) {
      // a is the position along the edge direction and b the position across it, both measured
      // from o.
      const double a = (h.x - o.x) * ux + (h.y - o.y) * uy;
      const double b = cross(h.x - o.x, h.y - o.y, ux, uy);
      lo_a = std::min(lo_a, a), hi_a = std::max(hi_a, a);
      lo_b = std::min(lo_b, b), hi_b = std::max(hi_b, b);
    }
    const double area = (hi_a - lo_a) * (hi_b - lo_b);
    if (!found || area < best) {
      found = true;
      best = area, best_ux = ux, best_uy = uy;
      a_min = lo_a, a_max = hi_a, b_min = lo_b, b_max = hi_b;
    }
  }
  if (!found) return result;
  // The normal n satisfies (p - o) x u = (p - o) . n.
  const double nx = best_uy, ny = -best_ux;
  auto corner = [&](double a, double b) {
    return Point2f{float(o.x + a * best_ux + b * nx), float(o.y + a * best_uy + b * ny)};
  };
  result.corners = order_box_corners(
      {corner(a_min, b_min), corner(a_max, b_min), corner(a_max, b_max), corner(a_min, b_max)});
  result.short_side = std::min(distance(result.corners[0], result.corners[1]),
                               distance(result.corners[1], result.corners[2]));
  return result;
}

// Scans for border starts and follows each border once, using f as working memory. There 0 is
// background, 1 is foreground not yet traced, and any other value is the label of a border through
// that pixel. A negative label means the pixel's right neighbour was found to be background, so no
// further border may start on that side.
std::vector<Contour> find_contours(const std::vector<std::uint8_t>& foreground, int width, int height) {
  // A frame of background one pixel wide lets the neighbour lookups run without bounds checks.
  const int pw = width + 2, ph = height + 2;
  std::vector<int> f(std::size_t(pw) * ph, 0);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      f[std::size_t(y + 1) * pw + x + 1] = foreground[std::size_t(y) * width + x] ? 1 : 0;
  auto at = [&](int x, int y) -> int& { return f[std::size_t(y) * pw + x]; };

  std::vector<Contour> contours;
  // Raised before each border, so the first label is 2 and cannot be mistaken for the 1 of an
  // untraced pixel.
  int nbd = 1;
  for (int y = 1; y <= height && contours.size() < kMaxContours; ++y) {
    for (int x = 1; x <= width && contours.size() < kMaxContours; ++x) {
      const int v = at(x, y);
      int from;
      // Background on the left of an untraced pixel starts an outer border, searched from
      // direction 4. Background on the right starts a hole border, searched from direction 0. The
      // second test accepts positive labels too, since a pixel of an outer border can also lie on
      // a hole.
      if (v == 1 && at(x - 1, y) == 0)
        from = 4;
      else if (v >= 1 && at(x + 1, y) == 0)
        from = 0;
      else
        continue;
      ++nbd;
      Contour contour;
      // Clockwise from the background neighbour for the last pixel of the border.
      int d1 = -1;
      for (int k = 0; k < 8; ++k) {
        const int d = ((from - k) % 8 + 8) % 8;
        if (at(x + kDx[d], y + kDy[d]) != 0) {
          d1 = d;
          break;
        }
      }
      // An isolated pixel has no neighbour to follow. The negative label keeps the scan from
      // starting there again.
      if (d1 < 0) {
        at(x, y) = -nbd;
        contour.push_back({x - 1, y - 1});
        contours.push_back(std::move(contour));
        continue;
      }
      const int x1 = x + kDx[d1], y1 = y + kDy[d1];
      int x2 = x1, y2 = y1, x3 = x, y3 = y;
      // (x3, y3) is the current pixel and (x2, y2) the one before it. The search turns
      // counter-clockwise from just past the previous pixel and reaches that pixel last, at k = 8,
      // so a line one pixel wide is followed to its end and back.
      while (true) {
        const int d2 = direction_of(x2 - x3, y2 - y3);
        bool right_zero_examined = false;
        int x4 = x3, y4 = y3;
        for (int k = 1; k <= 8; ++k) {
          const int d = (d2 + k) % 8;
          const int nx = x3 + kDx[d], ny = y3 + kDy[d];
          if (at(nx, ny) != 0) {
            x4 = nx, y4 = ny;
            break;
          }
          if (d == 0) right_zero_examined = true;
        }
        // The negative label takes precedence over an existing one. Otherwise only an untraced
        // pixel is labelled, so marks left by earlier borders survive.
        if (right_zero_examined)
          at(x3, y3) = -nbd;
        else if (at(x3, y3) == 1)
          at(x3, y3) = nbd;
        contour.push_back({x3 - 1, y3 - 1});
        // Returning to the start pixel is not enough to stop, because a border can pass through it
        // several times. The trace ends when it is about to repeat its first step, arriving from
        // the same neighbour.
        if (x4 == x && y4 == y && x3 == x1 && y3 == y1) break;
        x2 = x3, y2 = y3, x3 = x4, y3 = y4;
      }
      contours.push_back(std::move(contour));
    }
  }
  return contours;
}

// Shrinks the image so that its longer side is at most 960, but does not enlarge it, then pads
// both sides to multiples of 32. A 1920 x 1080 image gets scale 0.5, becomes 960 x 540 and is
// padded to 960 x 544.
DetInput prepare_detection_input(const Image3& image) {
  DetInput input;
  const float longest = float(std::max(image.width, image.height));
  input.scale = std::min(kMaxSide / longest, 1.0f);
  input.resized_width = saturate_u32(std::floor(float(image.width) * input.scale));
  input.resized_height = saturate_u32(std::floor(float(image.height) * input.scale));
  const Image3 resized = resize_triangle(image, input.resized_width, input.resized_height);
  // The outer remainder turns a padding of 32 into 0 when the size is already a multiple.
  input.tensor_width = input.resized_width + ((32 - input.resized_width % 32) % 32);
  input.tensor_height = input.resized_height + ((32 - input.resized_height % 32) % 32);
  const std::size_t plane = std::size_t(input.tensor_width) * input.tensor_height;
  // The new image starts out black and the picture goes to its top-left corner. Map coordinates
  // therefore need only the scale undone, with no offset.
  Image3 padded(input.tensor_width, input.tensor_height);
  for (std::uint32_t y = 0; y < resized.height; ++y)
    std::copy_n(resized.at(0, y), std::size_t(resized.width) * 3, padded.at(0, y));
  input.tensor.resize(plane * 3);
  for (std::size_t i = 0; i < plane; ++i)
    for (int c = 0; c < 3; ++c)
      input.tensor[c * plane + i] = (float(padded.pixels[i * 3 + c]) / 255.0f - kMean[c]) / kStd[c];
  return input;
}

// Works through the contours one by one and drops a candidate at the first limit it misses. The
// map must hold at least map_width * map_height values, which detect_text_boxes checks beforehand,
// and scale must be above zero because its inverse is used.
std::vector<TextBox> extract_text_boxes(std::span<const float> map, std::uint32_t map_width,
                                        std::uint32_t map_height, std::uint32_t image_width,
                                        std::uint32_t image_height, float scale) {
  std::vector<TextBox> boxes;
  if (map_width == 0 || map_height == 0) return boxes;
  std::vector<std::uint8_t> foreground(std::size_t(map_width) * map_height);
  for (std::size_t i = 0; i < foreground.size(); ++i) foreground[i] = map[i] > kThreshold ? 1 : 0;
  const auto contours = find_contours(foreground, int(map_width), int(map_height));
  const float inverse = 1.0f / scale;
  // The zero check keeps the unsigned subtraction from wrapping around to a huge limit.
  const float max_x = float(image_width > 0 ? image_width - 1 : 0);
  const float max_y = float(image_height > 0 ? image_height - 1 : 0);

  for (const Contour& contour : contours) {
    if (contour.size() < 4) continue;
    std::vector<Point2f> points;
    points.reserve(contour.size());
    for (const auto& p : contour) points.push_back({float(p[0]), float(p[1])});
    const MinAreaBox candidate = minimum_area_box(points);
    if (candidate.short_side < kMinCandidateSide) continue;
    const auto score = box_score(map, map_width, map_height, candidate.corners);
    if (!score || float(*score) < kBoxScoreThreshold) continue;

    const Quad& c = candidate.corners;
    float area = 0, perimeter = 0;
    for (int i = 0; i < 4; ++i) {
      const Point2f& p = c[i];
      const Point2f& q = c[(i + 1) % 4];
      // Shoelace formula: the sum is twice the signed area, so the sign is dropped and the value
      // halved below.
      area += p.x * q.y - q.x * p.y;
      perimeter += distance(p, q);
    }
    area = std::fabs(area) / 2.0f;
    // The growth depends on area over perimeter, so thickness counts more than length. A 100 x 20
    // box has area 2000 and perimeter 240, which gives d = 2000 * 2 / 240, about 16.7 pixels
    // outwards on each side.
    const float d = area * kUnclipRatio / std::max(perimeter, 1.0f);
    // Written as a negation so that NaN is skipped as well as zero.
    if (!(d > 0.0f)) continue;
    const auto ring = unclip(c, double(d));
    if (!ring) continue;
    std::vector<Point2f> ring_points;
    for (const auto& p : *ring) ring_points.push_back({float(p.x), float(p.y)});
    const MinAreaBox grown = minimum_area_box(ring_points);
    const MinAreaBox enlarged = minimum_area_box(order_box_corners(grown.corners));
    if (enlarged.short_side < kMinEnlargedSide) continue;

    Quad mapped;
    for (int i = 0; i < 4; ++i) {
      // With scale 0.5, a map position of 100.3 becomes 200.6 and rounds to 201. Clamping keeps
      // grown boxes within the image.
      mapped[i].x = std::clamp(std::round(enlarged.corners[i].x * inverse), 0.0f, max_x);
      mapped[i].y = std::clamp(std::round(enlarged.corners[i].y * inverse), 0.0f, max_y);
    }
    // Rounding and clamping can move corners onto each other or change their order, so they are
    // sorted again before the sides are measured.
    mapped = order_box_corners(mapped);
    if (distance(mapped[0], mapped[1]) <= kMinFinalSide || distance(mapped[0], mapped[3]) <= kMinFinalSide)
      continue;
    boxes.push_back({mapped, float(*score)});
  }
  return boxes;
}

// Holds the detection lock from preparing the input until the boxes are extracted, so calls on one
// engine take turns. Cancellation is checked between the steps and reported as its own error,
// separate from runtime failures.
PipelineResult<std::vector<TextBox>> detect_text_boxes(OcrEngine& engine, const Image3& image,
                                                       const ort::RunOptions& run_options,
                                                       const std::atomic<bool>& cancelled) {
  if (cancelled.load()) return std::unexpected(OcrPipelineError::cancelled());
  std::unique_lock lock(engine.det_lock, std::try_to_lock);
  // Waiting in slices of 10 ms lets a queued call notice cancellation while another one holds the
  // lock.
  while (!lock.owns_lock()) {
    if (cancelled.load()) return std::unexpected(OcrPipelineError::cancelled());
    (void)lock.try_lock_for(std::chrono::milliseconds(10));
  }
  if (cancelled.load()) return std::unexpected(OcrPipelineError::cancelled());
  DetInput input = prepare_detection_input(image);
  if (cancelled.load()) return std::unexpected(OcrPipelineError::cancelled());
  const std::vector<std::int64_t> shape{1, 3, input.tensor_height, input.tensor_width};
  auto output = ort::run_single(*engine.api, engine.det_session.get(), run_options, engine.det_input_name,
                                engine.det_output_name, input.tensor, shape, &cancelled);
  if (!output) return std::unexpected(OcrPipelineError::runtime(output.error()));
  if (cancelled.load()) return std::unexpected(OcrPipelineError::cancelled());
  // Negative sizes are refused before the conversion below, which would turn them into huge
  // unsigned ones.
  if (output->dims.size() < 4 || output->dims[2] < 0 || output->dims[3] < 0)
    return std::unexpected(OcrPipelineError::runtime("detection output is not a [1, 1, H, W] map"));
  const auto map_height = std::uint32_t(output->dims[2]), map_width = std::uint32_t(output->dims[3]);
  if (output->values.size() < std::size_t(map_width) * map_height)
    return std::unexpected(OcrPipelineError::runtime("detection output holds fewer values than its map"));
  return extract_text_boxes(output->values, map_width, map_height, image.width, image.height, input.scale);
}

}  // namespace tavolet::ocr
