/*
 * Reads the text inside one quadrilateral of an image. recognize_text_line drives the rest: the
 * corners are put in order, and only then tested and warped, because both steps rely on
 * neighbouring indexes being neighbouring corners. The upright crop is scaled and laid out as a
 * float tensor before a session is taken, so the shared pool is drawn on just for the model run.
 * Threads share engine.rec_pool under its mutex; the cancel flag is read between the stages and
 * while waiting. Failures come back as OcrPipelineError values.
 */
#include "ocr/paddle/rec.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>

#include "ocr/paddle/log.h"

namespace tavolet::ocr {
namespace {

constexpr float kMinArea = 10.0f;
constexpr float kMinCornerRatio = 0.01f;
constexpr float kRotateRatio = 1.5f;
constexpr std::uint32_t kMinScaledWidth = 4;

// Converting an out-of-range float to an integer is undefined, so both ends are cut first. The
// negated test also sends NaN to 0.
std::uint32_t saturate_u32(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 4294967295.0f) return UINT32_MAX;
  return std::uint32_t(v);
}

float length(const Point2f& a, const Point2f& b) {
  return std::hypot(a.x - b.x, a.y - b.y);
}

using Matrix3 = std::array<double, 9>;

// The homography taking the four source points onto the four targets, by solving the 8x8 system.
std::optional<Matrix3> homography(const std::array<Point2f, 4>& from, const std::array<Point2f, 4>& to) {
  // Each point pair gives two rows, one for u and one for v, with the ninth entry fixed at 1: u =
  // (h0x + h1y + h2) / (h6x + h7y + 1), multiplied out so that it is linear in h. Column 8 holds
  // the right-hand side.
  double a[8][9] = {};
  for (int i = 0; i < 4; ++i) {
    const double x = from[i].x, y = from[i].y, u = to[i].x, v = to[i].y;
    double* r1 = a[2 * i];
    double* r2 = a[2 * i + 1];
    r1[0] = x, r1[1] = y, r1[2] = 1, r1[6] = -u * x, r1[7] = -u * y, r1[8] = u;
    r2[3] = x, r2[4] = y, r2[5] = 1, r2[6] = -v * x, r2[7] = -v * y, r2[8] = v;
  }
  // Gauss-Jordan elimination with row pivoting: clearing each column above and below the pivot
  // leaves a diagonal matrix, so the solution is one division per row. A pivot near zero means the
  // points fix no unique mapping, for example when three of them lie on a line.
  for (int col = 0; col < 8; ++col) {
    int pivot = col;
    for (int r = col + 1; r < 8; ++r)
      if (std::fabs(a[r][col]) > std::fabs(a[pivot][col])) pivot = r;
    if (std::fabs(a[pivot][col]) < 1e-12) return std::nullopt;
    if (pivot != col)
      for (int k = 0; k < 9; ++k) std::swap(a[col][k], a[pivot][k]);
    for (int r = 0; r < 8; ++r) {
      if (r == col) continue;
      const double f = a[r][col] / a[col][col];
      for (int k = col; k < 9; ++k) a[r][k] -= f * a[col][k];
    }
  }
  Matrix3 h{};
  for (int i = 0; i < 8; ++i) h[i] = a[i][8] / a[i][i];
  h[8] = 1;
  for (double v : h)
    if (!std::isfinite(v)) return std::nullopt;
  return h;
}

// Adjugate over determinant. The last entry need not come out as 1, so whoever applies the result
// has to divide by the third coordinate.
std::optional<Matrix3> invert(const Matrix3& m) {
  const double det = m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                     m[2] * (m[3] * m[7] - m[4] * m[6]);
  if (!std::isfinite(det) || std::fabs(det) < 1e-12) return std::nullopt;
  Matrix3 r{};
  r[0] = (m[4] * m[8] - m[5] * m[7]) / det;
  r[1] = (m[2] * m[7] - m[1] * m[8]) / det;
  r[2] = (m[1] * m[5] - m[2] * m[4]) / det;
  r[3] = (m[5] * m[6] - m[3] * m[8]) / det;
  r[4] = (m[0] * m[8] - m[2] * m[6]) / det;
  r[5] = (m[2] * m[3] - m[0] * m[5]) / det;
  r[6] = (m[3] * m[7] - m[4] * m[6]) / det;
  r[7] = (m[1] * m[6] - m[0] * m[7]) / det;
  r[8] = (m[0] * m[4] - m[1] * m[3]) / det;
  return r;
}

// Expects w between 0 and 1, and truncates: 10 and 13 at 0.5 give 11.
std::uint8_t blend(std::uint8_t a, std::uint8_t b, float w) {
  return std::uint8_t(float(a) * (1.0f - w) + float(b) * w);
}

}  // namespace

// Top-left has the smallest x + y, bottom-right the largest; of the other two, top-right has the
// larger x - y. For (0,0), (100,0), (100,20), (0,20) the sums are 0, 100, 120, 20, which picks
// indexes 0 and 2, and the differences 100 and -20 make index 1 top-right.
Quad assign_line_corners(const Quad& c) {
  float s[4], d[4];
  for (int i = 0; i < 4; ++i) s[i] = c[i].x + c[i].y, d[i] = c[i].x - c[i].y;
  int tl = 0, br = 0;
  for (int i = 1; i < 4; ++i) {
    if (s[i] < s[tl]) tl = i;
    if (s[i] >= s[br]) br = i;
  }
  // rest has room for two indexes, so tl and br must differ. A NaN in s[0] fails every comparison
  // and leaves both at 0; br then becomes 3.
  if (tl == br) br = tl == 3 ? 2 : 3;  // all sums equal: keep two distinct corners
  int rest[2], n = 0;
  for (int i = 0; i < 4; ++i)
    if (i != tl && i != br) rest[n++] = i;
  int tr, bl;
  if (d[rest[1]] >= d[rest[0]])
    tr = rest[1], bl = rest[0];
  else
    tr = rest[0], bl = rest[1];
  return {c[tl], c[tr], c[br], c[bl]};
}

bool is_degenerate_quad(const Quad& q) {
  // Has to come first: NaN makes the comparisons below false and would pass as a usable quad.
  for (const auto& p : q)
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) return true;
  // The shoelace sum is twice the signed area; the absolute value makes the winding direction
  // irrelevant. A 100 by 20 box sums to 4000, so 2000 px².
  float area = 0;
  for (int i = 0; i < 4; ++i) area += q[i].x * q[(i + 1) % 4].y - q[(i + 1) % 4].x * q[i].y;
  if (std::fabs(area) / 2.0f < kMinArea) return true;
  float largest = 0, smallest = INFINITY;
  for (int i = 0; i < 4; ++i) {
    const Point2f& prev = q[(i + 3) % 4];
    const Point2f& here = q[i];
    const Point2f& next = q[(i + 1) % 4];
    // The cross product of the two edges meeting here, near zero when they are almost in line or
    // one has no length. Comparing smallest with largest keeps the test independent of the quad's
    // size.
    const float c = std::fabs((prev.x - here.x) * (next.y - here.y) - (prev.y - here.y) * (next.x - here.x));
    largest = std::max(largest, c), smallest = std::min(smallest, c);
  }
  return largest > 0 && smallest / largest < kMinCornerRatio;
}

PipelineResult<LineCrop> rectify_line(const Image3& image, const Quad& q) {
  // The longer of two opposite sides sets each dimension, so the shorter one is stretched rather
  // than detail lost; at least 1 keeps later divisions by w and h valid.
  const std::uint32_t w =
      std::max(1u, saturate_u32(std::ceil(std::max(length(q[0], q[1]), length(q[3], q[2])))));
  const std::uint32_t h =
      std::max(1u, saturate_u32(std::ceil(std::max(length(q[0], q[3]), length(q[1], q[2])))));
  const auto forward =
      homography(q, {Point2f{0, 0}, Point2f{float(w), 0}, Point2f{float(w), float(h)}, Point2f{0, float(h)}});
  // The inverse is what the loop needs: walking the crop's pixels and looking each up in the image
  // leaves no holes.
  const auto inverse = forward ? invert(*forward) : std::nullopt;
  if (!inverse) return std::unexpected(OcrPipelineError::projection_failed());
  const Matrix3& m = *inverse;

  Image3 crop(w, h);
  // The image must have at least one pixel each way, since std::clamp requires an upper bound not
  // below 0.
  const long max_x = long(image.width) - 1, max_y = long(image.height) - 1;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const double z = m[6] * x + m[7] * y + m[8];
      const float sx = float((m[0] * x + m[1] * y + m[2]) / z);
      const float sy = float((m[3] * x + m[4] * y + m[5]) / z);
      const float fx = std::floor(sx), fy = std::floor(sy);
      const float wx = sx - fx, wy = sy - fy;
      auto clamp_x = [&](float v) { return std::uint32_t(std::clamp(long(v), 0L, max_x)); };
      auto clamp_y = [&](float v) { return std::uint32_t(std::clamp(long(v), 0L, max_y)); };
      // A z of zero gives infinity or NaN, which must not reach the conversion to long in the
      // clamp lambdas. Such a pixel keeps the value the crop was constructed with.
      if (!std::isfinite(sx) || !std::isfinite(sy)) continue;
      // Positions beyond the border repeat the edge pixel.
      const std::uint32_t left = clamp_x(fx), right = clamp_x(fx + 1), top = clamp_y(fy),
                          bottom = clamp_y(fy + 1);
      std::uint8_t* out = crop.at(x, y);
      for (int c = 0; c < 3; ++c) {
        const std::uint8_t upper = blend(image.at(left, top)[c], image.at(right, top)[c], wx);
        const std::uint8_t lower = blend(image.at(left, bottom)[c], image.at(right, bottom)[c], wx);
        out[c] = blend(upper, lower, wy);
      }
    }
  }
  LineCrop result;
  // A crop 20 wide and 30 high is turned, one 20 by 29 is not. The top row becomes the right
  // column: in a 20 by 100 crop, pixel (0, 0) moves to (99, 0).
  if (float(h) / float(w) >= kRotateRatio) {
    Image3 turned(h, w);
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x) std::copy_n(crop.at(x, y), 3, turned.at(h - 1 - y, x));
    result.image = std::move(turned);
    result.rotated = true;
  } else {
    result.image = std::move(crop);
  }
  return result;
}

// Keeps the aspect ratio unless a fixed width is too narrow for it. With input height 48, a 200 by
// 32 crop gets 300; a fixed width of 320 leaves 20 columns of padding, while a 400 by 32 crop
// would need 600 and is squeezed to 320. crop_height must not be 0.
RecWidths rec_widths(std::uint32_t crop_width, std::uint32_t crop_height, std::uint32_t input_height,
                     std::optional<std::uint32_t> fixed_width) {
  const std::uint32_t target =
      saturate_u32(std::ceil(float(input_height) * float(crop_width) / float(crop_height)));
  if (fixed_width)
    return {std::min(std::max(*fixed_width, kMinScaledWidth), std::max(target, 1u)), *fixed_width};
  const std::uint32_t scaled = std::max(target, kMinScaledWidth);
  return {scaled, scaled};
}

std::vector<float> build_rec_tensor(const Image3& crop, std::uint32_t input_height, const RecWidths& widths) {
  const std::size_t plane = std::size_t(input_height) * widths.tensor;
  // One whole plane per channel, not interleaved. Bytes 0 to 255 map to -1 to 1, so the zero fill
  // to the right of a narrow crop equals mid-grey. Columns beyond the tensor width are cut off,
  // which happens when a fixed width is below kMinScaledWidth.
  std::vector<float> tensor(plane * 3, 0.0f);
  const std::uint32_t columns = std::min(crop.width, widths.tensor);
  for (std::uint32_t y = 0; y < std::min(crop.height, input_height); ++y)
    for (std::uint32_t x = 0; x < columns; ++x)
      for (int c = 0; c < 3; ++c)
        tensor[c * plane + std::size_t(y) * widths.tensor + x] =
            (float(crop.at(x, y)[c]) / 255.0f - 0.5f) * 2.0f;
  return tensor;
}

PipelineResult<RecognizedText> recognize_text_line(OcrEngine& engine, const Image3& image,
                                                   const Quad& corners, const ort::RunOptions& run_options,
                                                   const std::atomic<bool>& cancelled) {
  if (cancelled.load()) return std::unexpected(OcrPipelineError::cancelled());
  const Quad ordered = assign_line_corners(corners);
  if (is_degenerate_quad(ordered)) {
    pipeline_log(PipelineLogLevel::warning, "paddle_ocr::rec",
                 "target:local_ocr;action:preprocess;code:local_ocr_region_invalid");
    return std::unexpected(OcrPipelineError::degenerate_region());
  }
  auto crop = rectify_line(image, ordered);
  if (!crop) return std::unexpected(crop.error());
  const RecWidths widths =
      rec_widths(crop->image.width, crop->image.height, engine.rec_input_height, engine.rec_input_width);
  const Image3 scaled = resize_triangle(crop->image, widths.scaled, engine.rec_input_height);
  std::vector<float> tensor = build_rec_tensor(scaled, engine.rec_input_height, widths);
  if (cancelled.load()) return std::unexpected(OcrPipelineError::cancelled());

  // Owned by this call from the pop until it is pushed back, so no other thread can run the same
  // session meanwhile.
  ort::Session session;
  {
    std::unique_lock lock(engine.rec_pool.mutex);
    while (true) {
      if (cancelled.load()) return std::unexpected(OcrPipelineError::cancelled());
      if (!engine.rec_pool.queue.empty()) {
        session = std::move(engine.rec_pool.queue.front());
        engine.rec_pool.queue.pop_front();
        break;
      }
      // Releases the mutex while waiting. The timeout is there because setting the cancel flag
      // need not signal this condition variable; the loop looks at it again about every 10 ms.
      engine.rec_pool.returned.wait_for(lock, std::chrono::milliseconds(10));
    }
  }
  const std::vector<std::int64_t> shape{1, 3, engine.rec_input_height, widths.tensor};
  auto output = ort::run_single(*engine.api, session.get(), run_options, engine.rec_input_name,
                                engine.rec_output_name, tensor, shape, &cancelled);
  {
    // The session goes back before the output is examined, so the error returns below cannot
    // shrink the pool. An early return added between the run and this push would.
    std::lock_guard lock(engine.rec_pool.mutex);
    engine.rec_pool.queue.push_back(std::move(session));
  }
  engine.rec_pool.returned.notify_one();
  if (!output) return std::unexpected(OcrPipelineError::runtime(output.error()));
  // Negative dimensions would turn into huge sizes in the casts below.
  if (output->dims.size() < 3 || output->dims[1] < 0 || output->dims[2] < 0)
    return std::unexpected(OcrPipelineError::runtime("recognition output is not a [1, T, C] tensor"));
  const auto steps = std::size_t(output->dims[1]), classes = std::size_t(output->dims[2]);
  // Guards the iterator ranges below: row t takes values t * classes up to (t + 1) * classes, so
  // with 3 classes row 1 is values 3 to 5.
  if (output->values.size() < steps * classes)
    return std::unexpected(OcrPipelineError::runtime("recognition output holds fewer values than T x C"));
  std::vector<std::vector<float>> rows(steps);
  for (std::size_t t = 0; t < steps; ++t)
    rows[t].assign(output->values.begin() + std::ptrdiff_t(t * classes),
                   output->values.begin() + std::ptrdiff_t((t + 1) * classes));
  if (cancelled.load()) return std::unexpected(OcrPipelineError::cancelled());
  return ctc_greedy_decode(rows, engine.keys);
}

}  // namespace tavolet::ocr
