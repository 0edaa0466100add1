/*
 * Runs the format wheel that opens beside the cursor when files are dragged with Ctrl held. A
 * polling pass watches the mouse and opens a session, whose phase goes from "probe" over
 * "inspecting" and "choosing" to "running" and then "done" or "error"; an empty phase means that
 * none is open. Drop callbacks, recognition threads, progress messages and page actions all meet
 * in one locked donut, where the session number and phase decide whether a late caller still
 * counts. Publishing takes that lock itself, so callers let go of it first. Window changes are
 * posted to the UI thread.
 */
#include "conversion/donut.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "conversion/format_inspection.h"
#include "core/log.h"
#include "platform/platform.h"
#include "shell/event_sink.h"
#include "platform/window_labels.h"
#include "settings/single_key_shortcut.h"
#include "shell/app_context.h"
#include "surfaces/pet_surface.h"
#include "surfaces/primary_surface/workbench.h"

namespace tavolet::conversion {

using nlohmann::json;
using platform::PhysicalPoint;
using platform::PhysicalRect;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kLabel = platform::kConversionDonutLabel;
constexpr std::string_view kStateFailed = "conversion_donut_state_failed";
constexpr std::string_view kModule = "conversion_gesture";
// The pass closes a session by these limits: a probe that no files entered, a button seen up for a
// while in a phase that takes files, and a result card shown long enough. An error stays longer
// than a success.
constexpr auto kProbeLimit = 400ms;
constexpr auto kReleaseLimit = 180ms;
constexpr auto kDoneLimit = 4s;
constexpr auto kErrorLimit = 10s;

std::shared_ptr<ConversionGestureState> gesture_of(shell::AppContext& app) {
  return app.find<ConversionGestureState>();
}

// The phases before a format is chosen: the drop layer stays up and letting go of the button ends
// the session.
bool selecting(std::string_view phase) { return phase == "probe" || phase == "inspecting" || phase == "choosing"; }
// The phases drawn as a card instead of a wheel. They take no files, and the page may open the
// workbench from them.
bool card(std::string_view phase) { return phase == "running" || phase == "done" || phase == "error"; }

// Window and web view calls run on the UI thread: at once when already there, posted otherwise.
void on_ui(shell::AppContext& app, std::function<void()> work) {
  auto& ui = *app.platform().ui;
  if (ui.is_ui_thread()) {
    work();
    return;
  }
  core::ignore_error(ui.post(std::move(work)), "a lost post leaves the donut as it was");
}

// Only ASCII letters change, whatever the locale, so the bytes of a UTF-8 name pass through
// untouched.
std::string lower_ascii(std::string text) {
  for (auto& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::string upper_ascii(std::string text) {
  for (auto& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// The lower-case extension after the last dot of the file name; none without one or with only a leading one.
std::string extension_of(const std::filesystem::path& file) {
  const std::string name = file.filename().string();
  const auto dot = name.rfind('.');
  // "a.tar.gz" gives "gz", while ".profile" and "name." give nothing.
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {};
  return lower_ascii(name.substr(dot + 1));
}

// Narrower than the image list of ranking_for: gif, bmp and avif are ranked as images, but do not
// bring in the formats that gather_donut_formats offers without the component.
bool is_image_file(const std::filesystem::path& file) {
  const std::string ext = extension_of(file);
  return ext == "png" || ext == "jpg" || ext == "jpeg" || ext == "webp" || ext == "ico";
}

// The order in which targets are offered for a source of this kind. An extension in none of the
// sets, or no extension, gets the document order. The lists are static, so the returned reference
// stays valid.
const std::vector<std::string_view>& ranking_for(std::string_view ext) {
  static const std::vector<std::string_view> images{"png", "jpg", "webp", "gif", "avif", "pdf", "bmp", "ico"};
  static const std::vector<std::string_view> video{"mp4", "webm", "mov", "mkv", "gif", "mp3", "wav"};
  static const std::vector<std::string_view> audio{"mp3", "wav", "flac", "m4a", "ogg", "aac"};
  static const std::vector<std::string_view> archives{"zip", "7z", "tar", "gz"};
  static const std::vector<std::string_view> documents{"pdf", "docx", "txt", "md", "html", "xlsx", "pptx"};
  auto in = [ext](std::initializer_list<std::string_view> set) {
    return std::find(set.begin(), set.end(), ext) != set.end();
  };
  if (in({"png", "jpg", "jpeg", "gif", "bmp", "ico", "webp", "avif"})) return images;
  if (in({"mp4", "mkv", "mov", "avi", "webm"})) return video;
  if (in({"wav", "mp3", "m4a", "ogg", "aac", "flac"})) return audio;
  if (in({"zip", "rar", "tar", "7z", "gz"})) return archives;
  return documents;
}

void log_gesture_error(std::string_view code) {
  core::log::warn(kModule).kv("target", "conversion").kv("action", "gesture").kv("code", code);
}

bool busy_desktop(shell::AppContext& app) {
  auto neighbours = app.find<surfaces::PetSurfaceNeighbours>();
  return neighbours && neighbours->busy();
}

// The pointer owns nothing: it is good for as long as the app's DonutDesktop keeps its layer. Null
// means that there is no layer, which both callers take as nothing to do.
platform::DropLayer* layer_of(shell::AppContext& app) {
  auto desktop = app.find<DonutDesktop>();
  return desktop && desktop->layer ? desktop->layer.get() : nullptr;
}

// Shows the layer over the donut while the phase takes files.
core::Status place_donut_drop_layer(shell::AppContext& app) {
  auto state = gesture_of(app);
  auto* layer = layer_of(app);
  if (!state || !layer) return core::ok();
  PhysicalRect bounds;
  {
    // The bounds are copied under the lock and the layer is placed after it is released. Outside
    // the selecting phases this succeeds without placing anything.
    auto donut = state->donut.lock();
    if (!donut || !selecting((*donut)->phase)) return core::ok();
    const auto side = static_cast<std::uint32_t>(std::lround(kDonutSide * (*donut)->scale));
    bounds = {(*donut)->x, (*donut)->y, side, side};
  }
  return layer->place(bounds);
}

// Leaves the layer alone while the phase still takes files, so the phase has to change before this
// is called. Called too early it does nothing, and called late it cannot take the layer from a
// newer session that is still selecting.
void hide_donut_drop_layer(shell::AppContext& app) {
  auto state = gesture_of(app);
  auto* layer = layer_of(app);
  if (!state || !layer) return;
  {
    auto donut = state->donut.lock();
    if (donut && selecting((*donut)->phase)) return;
  }
  layer->hide();
}

std::optional<std::size_t> hover_index_at(const DonutSession& d, PhysicalPoint offset) {
  return donut_segment_at(offset.x, offset.y, d.scale, d.formats.size());
}

}  // namespace

// Reads the session without locking, so the caller holds the donut's lock. The position, the
// dropped paths and the cancel flag are not part of the view.
json donut_view_json(const DonutSession& d) {
  json formats = json::array();
  for (const auto& f : d.formats) formats.push_back({{"id", f.id}, {"name", f.name}, {"advanced", f.advanced}});
  json view = json::object();
  view["session"] = d.session;
  view["revision"] = d.revision;
  view["phase"] = d.phase;
  view["filename"] = d.filename;
  view["count"] = d.count;
  view["formats"] = std::move(formats);
  view["hover"] = d.hover ? json(*d.hover) : json(nullptr);
  view["message"] = d.message;
  view["progress"] = d.progress && std::isfinite(*d.progress) ? json(*d.progress) : json(nullptr);
  return view;
}

// The segment under a point given in physical pixels from the window's top left corner. Segment 0
// is centred at the top and the numbers grow clockwise. With 4 formats a point straight right of
// the centre has the angle 0; adding 90 and 45 degrees gives 135, and 135 / 90 rounds down to
// segment 1.
std::optional<std::size_t> donut_segment_at(double dx, double dy, double scale, std::size_t formats) {
  const double lx = dx / scale, ly = dy / scale;
  // A scale of zero makes these infinite or not a number, which ends here as no segment.
  if (!std::isfinite(lx) || !std::isfinite(ly)) return std::nullopt;
  const double u = lx - kDonutSide / 2, v = ly - kDonutSide / 2;
  const double r = std::sqrt(u * u + v * v);
  // Both edges of the band count as hits. The test for no formats has to come before the division
  // below.
  if (r < kBandInner || r > kBandOuter || formats == 0) return std::nullopt;
  const double sector = 2 * std::numbers::pi / static_cast<double>(formats);
  // y grows downwards, so the angle already runs clockwise; the quarter turn moves its zero to the
  // top and the half sector centres segment 0 there.
  double m = std::fmod(std::atan2(v, u) + std::numbers::pi / 2 + sector / 2, 2 * std::numbers::pi);
  // atan2 is negative above the centre and fmod keeps the sign. With 4 formats a point at -170
  // degrees gives -35, which becomes 325 and so segment 3.
  if (m < 0) m += 2 * std::numbers::pi;
  const double index = std::floor(m / sector);
  const auto whole = index >= static_cast<double>(std::numeric_limits<std::size_t>::max())
                         ? std::numeric_limits<std::size_t>::max()
                         : static_cast<std::size_t>(std::max(0.0, index));
  // Rounding just below a full turn can yield an index equal to the count; the remainder folds it
  // back to segment 0.
  return whole % formats;
}

namespace {

// Drops the fraction towards zero. The clamp comes before the cast because converting a double
// outside the range of the integer is undefined.
std::int32_t cut(double value) {
  if (!std::isfinite(value)) return 0;
  return static_cast<std::int32_t>(std::clamp(std::trunc(value), -2147483648.0, 2147483647.0));
}

// Consecutive rows of equal span become one rectangle.
void push_row(std::vector<PhysicalRect>& rows, std::int32_t x0, std::int32_t x1, std::int32_t y) {
  // A row whose insets meet or cross covers nothing and is left out.
  if (x1 <= x0) return;
  if (!rows.empty()) {
    auto& last = rows.back();
    // Only the last rectangle is compared, so rows have to come from top to bottom. Two rows from
    // 0 to 10 at y 5 and 6 end as one rectangle of height 2, which keeps the shape short.
    if (last.x == x0 && last.x + static_cast<std::int32_t>(last.width) == x1 &&
        last.y + static_cast<std::int32_t>(last.height) == y) {
      ++last.height;
      return;
    }
  }
  rows.push_back({x0, y, static_cast<std::uint32_t>(x1 - x0), 1});
}

}  // namespace

// `corner` is the diameter of the rounding, not its radius. With 24 the radius is 12: the first
// row's centre lies 11.5 above the corner's centre, its inset is 12 - sqrt(144 - 132.25), about
// 8.57, and so the row starts 9 pixels in on both sides.
std::vector<PhysicalRect> rounded_rect_rows(double left, double top, double right, double bottom, double corner) {
  const std::int32_t x0 = cut(left), y0 = cut(top), x1 = cut(right), y1 = cut(bottom);
  const double r = std::max(0, cut(corner)) / 2.0;
  std::vector<PhysicalRect> rows;
  for (std::int32_t y = y0; y < y1; ++y) {
    // Rows are measured at their pixel centre, which makes the top and bottom corners mirror each
    // other.
    const double centre = y + 0.5;
    double dy = 0;
    if (centre < y0 + r) dy = y0 + r - centre;
    if (centre > y1 - r) dy = centre - (y1 - r);
    const double inset = dy > 0 ? r - std::sqrt(std::max(0.0, r * r - dy * dy)) : 0;
    const auto step = static_cast<std::int32_t>(std::lround(inset));
    push_row(rows, x0 + step, x1 - step, y);
  }
  return rows;
}

std::vector<PhysicalRect> donut_card_region(double s) {
  return rounded_rect_rows(22 * s, 90 * s, 338 * s, 270 * s, 24 * s);
}

std::vector<PhysicalRect> donut_wheel_region(double s) {
  // The band reaches radius 154; two pixels more keep its anti-aliased edge. The line under the wheel
  // carries the message.
  const double cx = kDonutSide / 2 * s, radius = (kBandOuter + 2) * s;
  std::vector<PhysicalRect> rows;
  // The end is one row further because cut drops the fraction, which could lose the last row of
  // the disc.
  const std::int32_t top = cut(cx - radius), bottom = cut(cx + radius) + 1;
  for (std::int32_t y = top; y < bottom; ++y) {
    const double d = y + 0.5 - cx;
    // Rows whose centre lies outside the circle are skipped, which also keeps the root below from
    // a negative number. The disc is filled, so the hole inside the band belongs to the window's
    // shape too.
    if (std::abs(d) > radius) continue;
    const double half = std::sqrt(radius * radius - d * d);
    push_row(rows, cut(std::round(cx - half)), cut(std::round(cx + half)), y);
  }
  const auto line = rounded_rect_rows(30 * s, 336 * s, 330 * s, 360 * s, 24 * s);
  rows.insert(rows.end(), line.begin(), line.end());
  return rows;
}

// The text shown on the card for an error code. A code not listed here gets the general text, so
// callers can pass on whatever code they received.
std::string conversion_error_message(std::string_view code) {
  if (code == "conversion_busy") return "有任务正在处理，请稍后再试";
  if (code == "conversion_cancelled") return "已取消，原文件已保留";
  if (code == "conversion_file_missing") return "文件已移动或无法读取";
  if (code == "conversion_input_invalid") return "请拖入本机文件，暂不支持文件夹";
  if (code == "conversion_too_many_files") return "每批最多100个文件";
  return "未能完成，请到文件转换中重试";
}

core::Result<std::vector<DonutFormat>> gather_donut_formats(
    const Paths& files, bool core_installed, const std::function<core::Result<json>()>& inspect) {
  // Two sources are merged: PNG, JPG and WEBP, offered for pictures even without the component,
  // and what the component's inspection reports. `files` must not be empty when the component is
  // installed, because its first file sets the ranking.
  const bool all_images = !files.empty() && std::all_of(files.begin(), files.end(), is_image_file);
  std::vector<DonutFormat> images;
  if (all_images) {
    for (auto [id, name] : {std::pair{"png", "PNG"}, {"jpg", "JPG"}, {"webp", "WEBP"}}) {
      // A format is left out only when every file already has it: a.jpg with b.jpeg drops JPG, but
      // a.png with b.jpg keeps all three.
      const bool every_is = std::all_of(files.begin(), files.end(), [id = std::string(id)](const auto& f) {
        auto ext = extension_of(f);
        return (ext == "jpeg" ? "jpg" : ext) == id;
      });
      if (!every_is) images.push_back({id, name, false});
    }
  }
  // `inspect` is not called without the component. Files that are not all pictures then get an
  // empty list, not an error.
  if (!core_installed) return all_images ? images : std::vector<DonutFormat>{};
  std::vector<DonutFormat> list;
  auto inspected = inspect();
  if (!inspected) {
    // A failed inspection is an error only for files that have nothing else to offer; pictures go
    // on with their own three formats.
    if (!all_images) return std::unexpected(inspected.error());
  } else if (inspected->is_array()) {
    const std::string first = extension_of(files.front());
    const auto& ranking = ranking_for(first);
    for (const auto& element : *inspected) {
      if (!element.is_object() || !element.contains("id") || !element["id"].is_string()) continue;
      const std::string id = element["id"].get<std::string>();
      // The first file stands for the whole batch here: its own format is not offered as a target,
      // and jpeg counts as jpg.
      if (id == first || (first == "jpeg" && id == "jpg")) continue;
      list.push_back({id, upper_ascii(id), true});
    }
    // Ids missing from the ranking share the place 100, behind the ranked ones, and are ordered by
    // name among themselves.
    auto position = [&ranking](const std::string& id) -> std::size_t {
      auto it = std::find(ranking.begin(), ranking.end(), id);
      return it == ranking.end() ? 100 : static_cast<std::size_t>(it - ranking.begin());
    };
    std::stable_sort(list.begin(), list.end(), [&](const DonutFormat& a, const DonutFormat& b) {
      const auto pa = position(a.id), pb = position(b.id);
      return pa != pb ? pa < pb : a.id < b.id;
    });
    if (list.size() > kMaxDonutFormats) list.resize(kMaxDonutFormats);
  }
  if (all_images) {
    for (const auto& image : images) {
      // An id that both sources offer keeps its place but becomes the picture entry, whose
      // `advanced` is false. One that the inspection did not report goes to the front, where the
      // second cut to kMaxDonutFormats reaches it last.
      auto it = std::find_if(list.begin(), list.end(), [&](const DonutFormat& f) { return f.id == image.id; });
      if (it != list.end())
        *it = image;
      else
        list.insert(list.begin(), image);
    }
    if (list.size() > kMaxDonutFormats) list.resize(kMaxDonutFormats);
  }
  return list;
}

// Raises the revision and copies the view under one lock, so each view sent has its own number,
// then sends after the lock is released. A caller still holding the donut's lock would block here.
void publish_conversion_donut(shell::AppContext& app) {
  auto state = gesture_of(app);
  if (!state) return;
  json view;
  {
    auto donut = state->donut.lock();
    if (!donut) return;
    ++(*donut)->revision;
    view = donut_view_json(**donut);
  }
  core::ignore_error(app.events().emit_to_checked(kLabel, kDonutEvent, view), "the page asks again at load");
}

core::Result<json> get_conversion_donut(shell::AppContext& app) {
  auto state = gesture_of(app);
  if (!state) return core::fail(std::string(kStateFailed));
  // The page's first request marks it as ready; until then the gesture pass opens no session.
  state->donut_ready.store(true);
  auto donut = TRY(state->donut.lock());
  return donut_view_json(*donut);
}

// Closes the wheel for one session. When end_donut_session refuses the number, nothing is hidden
// or published. The session is ended before the layer is hidden, since hide_donut_drop_layer reads
// the phase. The posted work refers to the app, which has to outlive it.
void hide_conversion_donut(shell::AppContext& app, std::uint64_t session) {
  auto state = gesture_of(app);
  if (!state || !end_donut_session(*state, session)) return;
  hide_donut_drop_layer(app);
  on_ui(app, [&app] {
    if (app.platform().windows->has_window(kLabel))
      core::ignore_error(app.platform().windows->hide_passive(kLabel), "a hide that fails leaves it shown");
  });
  publish_conversion_donut(app);
}

void set_donut_result(shell::AppContext& app, std::uint64_t session, std::string_view phase,
                      std::string_view message) {
  auto state = gesture_of(app);
  if (!state) return;
  {
    auto donut = state->donut.lock();
    // A result that comes after its session was closed or replaced is dropped. For a live one
    // phase_started is set anew, and the pass counts the display time of the card from there.
    if (!donut || (*donut)->session != session || (*donut)->phase.empty()) return;
    (*donut)->phase = std::string(phase);
    (*donut)->message = std::string(message);
    (*donut)->phase_started = app.clock().now();
  }
  schedule_donut_input_region(app);
  publish_conversion_donut(app);
}

// Shapes the window for the phase found when it runs, not the one at the time of posting, so
// several posts in a row all end at the latest phase. The lock is released before the layer and
// the window are touched.
void apply_donut_input_region(shell::AppContext& app) {
  auto state = gesture_of(app);
  if (!state) return;
  std::string phase;
  double scale = 1;
  {
    auto donut = state->donut.lock();
    if (!donut || (*donut)->phase.empty()) return;
    phase = (*donut)->phase;
    scale = (*donut)->scale;
  }
  std::vector<PhysicalRect> shape;
  if (card(phase)) {
    // Turns off the escape interception that open_donut_session turned on: the part of the session
    // that it served ends with the card.
    settings::right_alt_hook_flags().escape_intercept_active.store(false);
    hide_donut_drop_layer(app);
    shape = donut_card_region(scale);
  } else if (phase != "probe") {
    // In "probe" nothing is drawn: the layer above takes the drag and no pixel of the window shows.
    shape = donut_wheel_region(scale);
  }
  auto& windows = *app.platform().windows;
  if (!windows.has_window(kLabel)) return;
  if (auto set = windows.set_shape(kLabel, std::move(shape)); !set)
    core::log::warn(kModule)
        .kv("target", "conversion")
        .kv("action", "input_region")
        .kv("code", "apply_failed");
}

// Posts even from the UI thread, unlike on_ui, so callers on any thread never shape the window in
// the middle of their own work.
void schedule_donut_input_region(shell::AppContext& app) {
  core::ignore_error(app.platform().ui->post([&app] { apply_donut_input_region(app); }),
                     "a lost post leaves the previous shape");
}

void update_donut_hover(shell::AppContext& app, PhysicalPoint offset) {
  auto state = gesture_of(app);
  if (!state) return;
  {
    auto donut = state->donut.lock();
    if (!donut || (*donut)->phase != "choosing") return;
    auto& d = **donut;
    const auto index = hover_index_at(d, offset);
    // A move within the same segment publishes nothing; without this each mouse move would send
    // the page a view.
    if (index == d.hover) return;
    d.hover = index;
  }
  publish_conversion_donut(app);
}

// Whether a release at this screen point would choose a format. It needs the "choosing" phase and
// a point on the band, and so is false over the centre and while formats are still being
// recognized.
bool drop_effect_at(shell::AppContext& app, PhysicalPoint screen) {
  auto state = gesture_of(app);
  if (!state) return false;
  auto donut = state->donut.lock();
  if (!donut || (*donut)->phase != "choosing" || (*donut)->formats.empty()) return false;
  const auto& d = **donut;
  return hover_index_at(d, {screen.x - d.x, screen.y - d.y}).has_value();
}

namespace {

PhysicalPoint donut_offset(shell::AppContext& app, PhysicalPoint screen) {
  auto state = gesture_of(app);
  if (!state) return screen;
  auto donut = state->donut.lock();
  if (!donut) return screen;
  return {screen.x - (*donut)->x, screen.y - (*donut)->y};
}

void drag_enter(shell::AppContext& app, const Paths& files) {
  auto state = gesture_of(app);
  auto conversion = app.find<ConversionState>();
  if (!state || !conversion || files.empty()) return;
  std::uint64_t session = 0;
  CancelFlag cancel;
  {
    auto donut = state->donut.lock();
    // Only the first entry of a session counts. Dragging out and in again finds a later phase and
    // starts no second recognition.
    if (!donut || (*donut)->phase != "probe") return;
    auto& d = **donut;
    d.phase = "inspecting";
    d.count = files.size();
    d.filename = path_text(files.front().filename());
    d.message = "正在识别格式…";
    d.files = files;
    session = d.session;
    cancel = d.cancel;
  }
  publish_conversion_donut(app);
  schedule_donut_input_region(app);
  // Recognition may start the worker, so it runs on a thread of its own with copies of the paths,
  // the session number and the cancel flag. If no thread starts, the card reports it, as the phase
  // would otherwise stay at "inspecting".
  if (!conversion->threads->start([&app, files, session, cancel] {
        recognize_dropped_formats(app, files, session, cancel);
      }))
    set_donut_result(app, session, "error", conversion_error_message(""));
}

// Leaving only clears the highlight. The session stays open for a return and is closed by the pass
// once the button is up.
void drag_leave(shell::AppContext& app) {
  auto state = gesture_of(app);
  if (!state) return;
  {
    auto donut = state->donut.lock();
    if (!donut) return;
    (*donut)->hover.reset();
  }
  publish_conversion_donut(app);
}

void run_donut_drop(shell::AppContext& app, const Paths& files, PhysicalPoint screen) {
  auto state = gesture_of(app);
  auto conversion = app.find<ConversionState>();
  if (!state || !conversion) return;
  std::uint64_t session = 0;
  DonutFormat chosen;
  bool hit = false;
  {
    auto donut = state->donut.lock();
    if (!donut) return;
    auto& d = **donut;
    session = d.session;
    // The formats were gathered for the files that entered, so a drop counts only with the same
    // paths in the same order.
    const bool same = d.phase == "choosing" && d.files.size() == files.size() &&
                      std::equal(files.begin(), files.end(), d.files.begin());
    const auto index = same ? hover_index_at(d, {screen.x - d.x, screen.y - d.y}) : std::nullopt;
    hit = index.has_value();
    // Copied out, because the lock is released before the choice is used.
    if (hit) chosen = d.formats[*index];
  }
  if (!hit) {
    // A second drag's other files, or a release on the centre disc (the cancel gesture).
    hide_conversion_donut(app, session);
    return;
  }
  {
    auto donut = state->donut.lock();
    // The lock was free for a moment, in which the pass may have closed the session or another one
    // may have begun; both end the drop here.
    if (!donut || (*donut)->session != session || (*donut)->phase != "choosing") return;
    auto& d = **donut;
    // From "running" on the release limit no longer applies, so the pass does not close the wheel
    // although the button is now up.
    d.phase = "running";
    d.hover.reset();
    d.message = "正在转换为 " + chosen.name;
    d.phase_started = app.clock().now();
  }
  // The extra segment starts no conversion. The files are staged for the workbench first, then its
  // page is opened on the UI thread, and the wheel closes only if that worked; otherwise it shows
  // the error.
  if (chosen.id == "__more") {
    app.spawn_blocking([&app, conversion, files, session] {
      if (auto staged = stage_conversion_selection(*conversion->job, files); !staged) {
        set_donut_result(app, session, "error", conversion_error_message(staged.error().code()));
        return;
      }
      on_ui(app, [&app, session] {
        if (auto opened = open_conversion_page(app); !opened)
          set_donut_result(app, session, "error", conversion_error_message(opened.error().code()));
        else
          hide_conversion_donut(app, session);
      });
    });
    return;
  }
  publish_conversion_donut(app);
  schedule_donut_input_region(app);
  // The task holds the conversion state and its own copies of the files and choice. Progress comes
  // back through a channel tied to this session; an error returned by the start is put on the card
  // here.
  app.spawn_blocking([&app, conversion, files, session, chosen] {
    ConversionState copy = *conversion;
    if (auto started = start_file_conversion(copy, files, chosen.id, chosen.advanced,
                                             new_donut_progress_channel(app, session));
        !started)
      set_donut_result(app, session, "error", conversion_error_message(started.error().code()));
    on_ui(app, [&app] {
      core::ignore_error(surfaces::emit_to_workbench(app, kConversionChangedEvent), "the page reads it later");
    });
  });
}

}  // namespace

// The callbacks refer to the app, which has to outlive the handler.
platform::DropHandler donut_drop_handler(shell::AppContext& app) {
  platform::DropHandler handler;
  handler.enter = [&app](const Paths& files) { drag_enter(app, files); };
  handler.over = [&app](PhysicalPoint screen) {
    update_donut_hover(app, donut_offset(app, screen));
    return drop_effect_at(app, screen);
  };
  handler.leave = [&app] { drag_leave(app); };
  handler.drop = [&app](const Paths& files, PhysicalPoint screen) {
    // Asked before the drop is run, because run_donut_drop moves the phase on to "running" and the
    // answer would then be false.
    const bool copy = drop_effect_at(app, screen) && !files.empty();
    run_donut_drop(app, files, screen);
    return copy;
  };
  return handler;
}

void recognize_dropped_formats(shell::AppContext& app, const Paths& files, std::uint64_t session,
                               const CancelFlag& cancel) {
  auto state = gesture_of(app);
  auto conversion = app.find<ConversionState>();
  if (!state || !conversion) return;
  // The checks run from cheap to costly, and only files that pass them while no job is busy reach
  // the inspection. No donut lock is held meanwhile, so the wheel can still be closed.
  core::Result<std::vector<DonutFormat>> formats = std::vector<DonutFormat>{};
  if (auto valid = validate_conversion_inputs(files); !valid)
    formats = std::unexpected(valid.error());
  else if (is_conversion_busy(*conversion->job))
    formats = core::fail("conversion_busy");
  else
    formats = gather_donut_formats(files, is_core_component_installed(*conversion),
                                   [&] { return inspect_conversion_formats(*conversion, files, cancel); });
  {
    auto donut = state->donut.lock();
    // The inspection can outlast its session; its formats or error are then dropped.
    if (!donut || (*donut)->session != session || (*donut)->phase != "inspecting") return;
    auto& d = **donut;
    if (formats) {
      d.formats = std::move(*formats);
      // Added after the list was cut to its limit, so the wheel may hold one segment more than
      // kMaxDonutFormats. It also gives the wheel a segment when no format was found.
      d.formats.push_back({"__more", "更多格式", false});
      d.phase = "choosing";
      d.message = "拖到格式上松手";
    } else {
      d.phase = "error";
      d.message = conversion_error_message(formats.error().code());
      d.phase_started = app.clock().now();
    }
  }
  schedule_donut_input_region(app);
  publish_conversion_donut(app);
}

void on_donut_progress(shell::AppContext& app, std::uint64_t session, const json& message) {
  auto state = gesture_of(app);
  if (!state || !message.is_string()) return;
  // The message is a string that itself holds JSON. Parsing without exceptions gives a discarded
  // value for damaged text, which is ignored.
  json body = json::parse(message.get<std::string>(), nullptr, false);
  if (body.is_discarded() || !body.is_object()) return;
  const std::string kind = body.contains("kind") && body["kind"].is_string() ? body["kind"].get<std::string>() : "";
  {
    auto donut = state->donut.lock();
    if (!donut) return;
    auto& d = **donut;
    // An error may still replace "done", so a failure reported after the completion is not hidden;
    // any other message needs the "running" phase.
    const bool live = d.session == session && (d.phase == "running" || (d.phase == "done" && kind == "error"));
    if (!live) return;
    // Kept within 0 to 1, so 1.7 becomes 1. A message without a number clears the earlier progress
    // instead of leaving it standing.
    if (body.contains("progress") && body["progress"].is_number())
      d.progress = std::clamp(body["progress"].get<double>(), 0.0, 1.0);
    else
      d.progress.reset();
  }
  if (kind == "error") {
    const std::string code =
        body.contains("code") && body["code"].is_string() ? body["code"].get<std::string>() : "";
    set_donut_result(app, session, "error", conversion_error_message(code));
  } else if (kind == "complete") {
    // One failed file turns the whole batch into an error card, even when the others were saved.
    bool failed = false;
    if (body.contains("files") && body["files"].is_array())
      for (const auto& f : body["files"])
        if (f.is_object() && f.contains("state") && f["state"] == "failed") failed = true;
    if (failed)
      set_donut_result(app, session, "error", "部分文件未完成，点击查看详情");
    else
      set_donut_result(app, session, "done", "已保存到原文件旁");
  } else {
    publish_conversion_donut(app);
  }
  on_ui(app, [&app] {
    core::ignore_error(surfaces::emit_to_workbench(app, kConversionChangedEvent), "the page reads it later");
  });
}

// The callback uses the session number captured here, so messages of an old conversion are turned
// away by on_donut_progress after a new session has begun.
shell::ProgressChannel new_donut_progress_channel(shell::AppContext& app, std::uint64_t session) {
  return shell::ProgressChannel(std::string(kLabel), session,
                                [&app, session](const std::string&, std::uint64_t, const json& message) {
                                  on_donut_progress(app, session, message);
                                });
}

core::Status open_conversion_page(shell::AppContext& app) {
  if (!surfaces::emit_to_workbench(app, kConversionChangedEvent))
    return core::fail("conversion_donut_publish_failed");
  return surfaces::present_workbench_page(app, surfaces::WorkbenchPage::conversion, true, true);
}

// Runs an action of the page. The session number must match the open session, which turns away a
// click on an outdated view. An unknown action, or one that the phase does not allow, falls
// through to the last error.
core::Status conversion_donut_action(shell::AppContext& app, std::uint64_t session, std::string_view action) {
  auto state = gesture_of(app);
  if (!state) return core::fail(std::string(kStateFailed));
  std::string phase;
  {
    auto donut = TRY(state->donut.lock());
    if (donut->session != session || donut->phase.empty()) return core::fail("conversion_donut_session_expired");
    phase = donut->phase;
  }
  if (action == "open" && card(phase)) {
    TRY(open_conversion_page(app));
    hide_conversion_donut(app, session);
    return core::ok();
  }
  // Only asks the job to stop. The session stays open, and its card changes when the job reports
  // back.
  if (action == "cancel" && phase == "running") {
    auto conversion = app.find<ConversionState>();
    if (!conversion) return core::fail("conversion_state_unavailable");
    return cancel_conversion_job(*conversion->job);
  }
  if (action == "dismiss") {
    hide_conversion_donut(app, session);
    return core::ok();
  }
  return core::fail("conversion_donut_action_invalid");
}

// Opens a session around the cursor; it touches the window directly, so it is posted to the UI
// thread. The steps are one lambda so that a failure at any of them reaches the same clean-up at
// the end.
void open_donut_session(shell::AppContext& app, PhysicalPoint cursor) {
  auto state = gesture_of(app);
  if (!state) return;
  auto& windows = *app.platform().windows;
  std::uint64_t id = 0;
  auto started = [&]() -> core::Status {
    if (!windows.has_window(kLabel)) return core::fail("conversion_donut_window_missing");
    auto monitor = windows.monitor_at(cursor);
    if (!monitor || !*monitor) return core::fail("conversion_donut_monitor_failed");
    const auto area = (*monitor)->work_area;
    // The wheel is square and shrinks to the shorter side of the work area when that is smaller.
    // The upper bound of at least 1 keeps the clamp's range valid for an empty area.
    const double wanted = std::round((*monitor)->scale_factor * kDonutSide);
    const auto size = static_cast<std::uint32_t>(
        std::clamp<double>(wanted, 1, std::max<std::uint32_t>(1, std::min(area.width, area.height))));
    const auto half = static_cast<std::int32_t>(size / 2);
    // Computed in 64 bits so that the sum cannot overflow. With an area from 0 to 1000 and a size
    // of 400, max_x is 600: a cursor at 900 would start the window at 700 and is moved back to
    // 600, one at 50 to 0.
    const std::int64_t max_x = static_cast<std::int64_t>(area.x) + area.width - size;
    const std::int64_t max_y = static_cast<std::int64_t>(area.y) + area.height - size;
    const auto x = static_cast<std::int32_t>(std::clamp<std::int64_t>(cursor.x - half, area.x, std::max<std::int64_t>(area.x, max_x)));
    const auto y = static_cast<std::int32_t>(std::clamp<std::int64_t>(cursor.y - half, area.y, std::max<std::int64_t>(area.y, max_y)));
    {
      auto donut = TRY(state->donut.lock());
      auto& d = *donut;
      // Another posted opening may have come first; its session is left as it is.
      if (!d.phase.empty()) return core::ok();
      d.hover.reset();
      d.progress.reset();
      d.phase = "probe";
      d.filename.clear();
      d.message.clear();
      d.formats.clear();
      d.files.clear();
      d.count = 0;
      // The new number is what makes late results of earlier sessions fall away.
      id = ++d.session;
      d.x = x;
      d.y = y;
      // Taken from the final size, not from the monitor, so hit tests and shapes also fit a wheel
      // that had to shrink.
      d.scale = static_cast<double>(size) / kDonutSide;
      d.phase_started = app.clock().now();
      d.released_at.reset();
      // A fresh flag for each session, so setting the one of an earlier recognition does not stop
      // this one.
      d.cancel = std::make_shared<std::atomic<bool>>(false);
    }
    settings::right_alt_hook_flags().escape_intercept_active.store(true);
    publish_conversion_donut(app);
    if (!windows.set_inner_size(kLabel, {size, size}) || !windows.set_outer_position(kLabel, {x, y}))
      return core::fail("conversion_donut_layout_failed");
    // Shaped before it is mapped, so that the last session's card never flashes up.
    apply_donut_input_region(app);
    TRY(windows.show_passive(kLabel));
    if (auto placed = place_donut_drop_layer(app); !placed)
      return core::fail("conversion_donut_drop_registration_failed");
    return core::ok();
  }();
  if (!started) {
    log_gesture_error(started.error().code());
    // An id of 0 means that the failure came before a session was numbered; the number after the
    // current one is passed on instead.
    if (id == 0) {
      auto donut = state->donut.lock();
      if (donut) id = (*donut)->session + 1;
    }
    hide_conversion_donut(app, id);
  }
}

// One look at the mouse and the session; the answer tells the tracker how long to wait. The
// session is copied under the lock and judged afterwards, so the calls made from here check the
// session or phase again. `memory` carries the press from one pass to the next.
TrackerNext conversion_gesture_pass(shell::AppContext& app, platform::GestureInput& input, TrackerMemory& memory) {
  auto state = gesture_of(app);
  if (!state) return TrackerNext::kEnd;
  auto sample = input.sample();
  if (!sample) return TrackerNext::kLong;
  const bool down = sample->left_down;
  // Ctrl alone: with Alt or Shift held as well, the drag is not taken as this gesture.
  const bool modifiers = sample->ctrl && !sample->alt && !sample->shift;
  std::uint64_t session = 0;
  std::string phase;
  std::size_t formats = 0;
  core::MonoTime phase_started;
  std::optional<core::MonoTime> released_at;
  PhysicalPoint origin;
  {
    auto donut = state->donut.lock();
    if (!donut) return TrackerNext::kEnd;
    const auto& d = **donut;
    session = d.session;
    phase = d.phase;
    formats = d.formats.size();
    phase_started = d.phase_started;
    released_at = d.released_at;
    origin = {d.x, d.y};
  }
  if (down) {
    // The anchor is set at the press whether Ctrl is held or not, so Ctrl may also be pressed in
    // the middle of a drag.
    if (!memory.was_down) memory.anchor = sample->cursor;
    memory.was_down = true;
    // More than 8 pixels on one axis: from 100, 108 is still a click and 109 a drag.
    const bool moved = std::abs(sample->cursor.x - memory.anchor.x) > 8 || std::abs(sample->cursor.y - memory.anchor.y) > 8;
    if (modifiers && !memory.handled && moved) {
      // A press is used once, even if nothing may open now; the next try needs the button to go up
      // first.
      memory.handled = true;
      if (phase.empty()) {
        if (state->enabled.load() && state->donut_ready.load() && !busy_desktop(app)) {
          const PhysicalPoint cursor = sample->cursor;
          core::ignore_error(app.platform().ui->post([&app, cursor] { open_donut_session(app, cursor); }),
                             "a lost post opens nothing; the next press tries again");
        }
        return TrackerNext::kShort;
      }
    }
  } else {
    memory.was_down = false;
    memory.handled = false;
  }
  // Without a session a held button is polled quickly, as it may become a drag; with the button up
  // there is nothing to do before the next press.
  if (phase.empty()) return down ? TrackerNext::kShort : TrackerNext::kUntilPress;

  const auto now = app.clock().now();
  // Read and cleared in one step, so one key press closes one session.
  const bool escape = settings::right_alt_hook_flags().escape_seen.exchange(false);
  // These reasons close the wheel in every phase, "running" included; the time limits below depend
  // on the phase, and "running" has none.
  bool hide = escape || sample->escape || !state->enabled.load() || busy_desktop(app);
  if (!hide) {
    // The release is noted in one pass and measured in later ones. The 180 ms leave the drop
    // callback time to arrive and move the phase to "running" before the wheel is closed.
    const bool released_long = !down && released_at && now - *released_at > kReleaseLimit;
    if (phase == "probe")
      hide = now - phase_started > kProbeLimit || released_long;
    else if (phase == "inspecting" || phase == "choosing")
      hide = released_long;
    else if (phase == "done")
      hide = now - phase_started > kDoneLimit;
    else if (phase == "error")
      hide = now - phase_started > kErrorLimit;
  }
  if (hide) {
    hide_conversion_donut(app, session);
  } else if (!down && !released_at) {
    auto donut = state->donut.lock();
    if (!donut) return TrackerNext::kEnd;
    // Checked again because the lock was released since the copy; a newer session must not inherit
    // this release.
    if ((*donut)->session == session) (*donut)->released_at = now;
  }
  // The highlight also follows the polled cursor, besides the layer's own drag callbacks;
  // update_donut_hover drops the repeats.
  if (!hide && phase == "choosing" && down && formats > 0)
    update_donut_hover(app, {sample->cursor.x - origin.x, sample->cursor.y - origin.y});
  return TrackerNext::kShort;
}

// Repeats the pass until a stop is requested or the gesture state cannot be reached. The memory
// lives here, across passes, because a drag is recognized only by comparing one pass with an
// earlier one.
void run_conversion_gesture_tracker(shell::AppContext& app, platform::GestureInput& input, std::stop_token stop) {
  TrackerMemory memory;
  auto& clock = app.clock();
  while (!stop.stop_requested()) {
    switch (conversion_gesture_pass(app, input, memory)) {
      case TrackerNext::kEnd:
        return;
      case TrackerNext::kShort:
        clock.sleep_for(25ms, stop);
        break;
      case TrackerNext::kLong:
        clock.sleep_for(80ms, stop);
        break;
      case TrackerNext::kUntilPress:
        // Nothing can start until a button goes down, and the wait ends at once when the thread is stopped:
        // an idle pet's tracker wakes once a minute, not twice a second.
        if (!input.wait_for_press(60s, stop)) clock.sleep_for(80ms, stop);
        break;
    }
  }
}

}  // namespace tavolet::conversion
