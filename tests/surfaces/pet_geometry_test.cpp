/*
 * Checks the pet surface's calculations on plain values, with no window, clock or task, so a
 * failure points at the arithmetic itself. The tables cover scaling and rounding, the window
 * region for modes and motions, placement inside a work area, and the JSON snapshot. Regions and
 * places are in physical pixels, while the snapshot divides them by the scale. Two small builders
 * make the field sets that the region and snapshot tests then vary.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "surfaces/pet_surface.h"

namespace tavolet::surfaces {
namespace {

using platform::PhysicalRect;

// The sides are 120, 150 and 190 logical pixels times the scale, with halves rounded up: 150 *
// 1.25 = 187.5 gives 188, and 190 * 1.25 = 237.5 gives 238.
TEST(PetGeometry, MarginsHandlesAndPresetSidesFollowTheScale) {
  struct Case {
    double scale;
    std::uint32_t margin, small, standard, large;
  };
  for (const auto& c :
       {Case{1.0, 120, 120, 150, 190}, Case{1.25, 150, 150, 188, 238}, Case{1.5, 180, 180, 225, 285}}) {
    EXPECT_EQ(canvas_margin_for_scale(c.scale), c.margin) << c.scale;
    EXPECT_EQ(pet_preset_side("small", c.scale), c.small) << c.scale;
    EXPECT_EQ(pet_preset_side("standard", c.scale), c.standard) << c.scale;
    EXPECT_EQ(pet_preset_side("large", c.scale), c.large) << c.scale;
  }
  // Conversions saturate instead of wrapping: a negative number or NaN becomes 0, and 1e12 becomes
  // the largest 32-bit value. A half goes away from zero, so -2.5 gives -3.
  EXPECT_EQ(round_to_u32(-3.5), 0u);
  EXPECT_EQ(round_to_u32(std::nan("")), 0u);
  EXPECT_EQ(round_to_u32(1e12), 4294967295u);
  EXPECT_EQ(round_to_i32(-2.5), -3);
}

PetMotion motion_of(PetMotionKind kind, PetMotionPhase phase) {
  PetMotion m;
  m.kind = kind;
  m.phase = phase;
  return m;
}

// The figure stays 150 x 150 whatever the margin, so the margin alone carries the scale: 150 / 120
// = 1.25 turns the 32 x 56 handle into 40 x 70.
PetSurfaceFields fields_with(std::uint32_t margin) {
  PetSurfaceFields f;
  f.geometry = PetGeometry{150, 150, margin};
  return f;
}

TEST(PetGeometry, RegionShowsOnlyWhatTheModeNeeds) {
  auto docked = fields_with(150);
  docked.mode = PetSurfaceMode::docked;
  docked.restore_rect = PetRect{0, 0, 150, 150};
  docked.handle_position = PetPoint{30, 190};
  auto docked_at_1 = fields_with(120);
  docked_at_1.mode = PetSurfaceMode::docked;
  docked_at_1.handle_position = PetPoint{10, 20};
  // The reveal copies keep the docked mode and handle position, which shows that a running motion
  // outranks the mode.
  auto reveal_prepare = docked;
  reveal_prepare.motion = motion_of(PetMotionKind::reveal, PetMotionPhase::prepare);
  auto reveal_animate = docked;
  reveal_animate.motion = motion_of(PetMotionKind::reveal, PetMotionPhase::animate);
  auto docking = fields_with(120);
  docking.handle_position = PetPoint{-120, 200};
  docking.motion = motion_of(PetMotionKind::dock, PetMotionPhase::animate);
  // An open menu widens the region by the margin in both directions, 150 + 120 = 270. Side and
  // direction left unset mean left and above.
  auto menu_right_above = fields_with(120);
  menu_right_above.mode = PetSurfaceMode::menu;
  menu_right_above.side = PetSide::right;
  auto menu_left_below = fields_with(120);
  menu_left_below.mode = PetSurfaceMode::menu;
  menu_left_below.below = true;

  struct Case {
    const char* name;
    PetSurfaceFields fields;
    std::vector<PhysicalRect> region;
  };
  const Case cases[] = {
      {"no geometry: nothing", PetSurfaceFields{}, {}},
      {"at rest: the figure", fields_with(120), {{120, 120, 150, 150}}},
      {"docked at 1.25: a 40 x 70 handle", docked, {{30, 190, 40, 70}}},
      {"docked at 1: a 32 x 56 handle", docked_at_1, {{10, 20, 32, 56}}},
      {"reveal in prepare: empty", reveal_prepare, {}},
      {"reveal in animate: the figure", reveal_animate, {{150, 150, 150, 150}}},
      {"docking: figure and handle", docking, {{120, 120, 150, 150}, {-120, 200, 32, 56}}},
      {"menu to the right, above", menu_right_above, {{120, 0, 270, 270}}},
      {"menu to the left, below", menu_left_below, {{0, 120, 270, 270}}},
  };
  for (const auto& c : cases) EXPECT_EQ(pet_window_region(c.fields), c.region) << c.name;
}

// Only the horizontal place keeps the inset: 1920 - 150 - 64 = 1706 on the right. Vertically the
// figure is just kept inside, so y = 1000 becomes 1040 - 150 = 890.
TEST(PetGeometry, RevealedPositionStandsInsideTheDockingEdge) {
  const PhysicalRect work{0, 0, 1920, 1040};
  struct Case {
    PetRect r;
    PetSide side;
    std::uint32_t inset;
    PetPoint expected;
  };
  const Case cases[] = {
      {{1850, 300, 150, 150}, PetSide::right, 64, {1706, 300}},
      {{-100, 300, 150, 150}, PetSide::left, 64, {64, 300}},
      {{-100, 1000, 150, 150}, PetSide::left, 96, {96, 890}},
      {{0, -50, 150, 150}, PetSide::right, 64, {1706, 0}},
      {{0, 0, 2000, 150}, PetSide::right, 64, {0, 0}},  // wider than the work area: at its left edge
  };
  for (const auto& c : cases)
    EXPECT_EQ(revealed_pet_position(c.r, work, c.side, c.inset), c.expected) << c.r.x << "," << c.r.y;
  // The inset counts from the work area's own left edge, 1920 + 64, not from the desktop's origin.
  EXPECT_EQ(revealed_pet_position({0, 0, 150, 150}, {1920, 0, 1920, 1040}, PetSide::left, 64),
            (PetPoint{1984, 0}));
}

// Here the inset holds on both axes, so the largest place is (1706, 826). A 1900 x 1000 figure
// leaves 20 and 40 pixels spare, hence (10, 20).
TEST(PetGeometry, ClampKeepsTheInsetOrHalfTheSpareRoom) {
  const PhysicalRect work{0, 0, 1920, 1040};
  struct Case {
    PetRect r;
    PetRect expected;
  };
  const Case cases[] = {
      {{800, 400, 150, 150}, {800, 400, 150, 150}},
      {{-500, -500, 150, 150}, {64, 64, 150, 150}},
      {{5000, 5000, 150, 150}, {1706, 826, 150, 150}},
      {{500, 500, 1900, 1000}, {10, 20, 1900, 1000}},  // less room than the inset: half the spare room
  };
  for (const auto& c : cases) EXPECT_EQ(clamp_pet_rect_to_work_area(c.r, work, 64), c.expected) << c.r.x;
}

TEST(PetGeometry, SnapshotIsInLogicalPixels) {
  auto f = fields_with(180);
  f.revision = 7;
  f.mode = PetSurfaceMode::menu;
  f.side = PetSide::right;
  // Without a restore place the size comes from the rectangle passed in, 225 / 1.5 = 150, and
  // without a handle position handleX falls back to the margin.
  auto snapshot = pet_surface_snapshot(f, 1.5, {0, 0, 225, 225});
  EXPECT_EQ(snapshot["revision"], 7);
  EXPECT_EQ(snapshot["mode"], "menu");
  EXPECT_EQ(snapshot["petWidth"], 150.0);
  EXPECT_TRUE(snapshot["motion"].is_null());
  EXPECT_EQ(snapshot["layout"]["petX"], 120.0);
  EXPECT_EQ(snapshot["layout"]["menuX"], 120.0);  // right: the margin
  EXPECT_EQ(snapshot["layout"]["menuY"], 0.0);    // above: margin - 120
  EXPECT_EQ(snapshot["layout"]["handleX"], 120.0);

  PetSurfaceFields bare;
  bare.restore_rect = PetRect{0, 0, 100, 50};
  bare.motion = PetMotion{PetMotionKind::dock, PetMotionPhase::prepare, {0, 0, 100, 50}, {0, 0, 100, 50},
                          {0, 20, 32, 56},     {0, 0, 100, 50},         {0, 20, 32, 56}, 260};
  // With no geometry there is no layout, and the width comes from the restore place: 100 / 1.25 =
  // 80.
  auto docking = pet_surface_snapshot(bare, 1.25, {});
  EXPECT_TRUE(docking["layout"].is_null());
  EXPECT_EQ(docking["petWidth"], 80.0);
  EXPECT_EQ(docking["motion"]["kind"], "dock");
  EXPECT_EQ(docking["motion"]["durationMs"], 260);
  EXPECT_EQ(docking["motion"]["petTargetY"], -16.0);
  EXPECT_EQ(docking["motion"]["slideX"], -27.2);  // ((32 - 100) / 2 + 0) / 1.25
  EXPECT_EQ(docking["motion"]["slideY"], 18.4);   // ((56 - 50) / 2 + 20) / 1.25
  // A scale of zero cannot be divided by, so the size is null instead of infinite.
  EXPECT_TRUE(pet_surface_snapshot(bare, 0.0, {})["petWidth"].is_null());
}

}  // namespace
}  // namespace tavolet::surfaces
