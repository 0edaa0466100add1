// Files dropped on the pet reach the pet page alone, as the desktop reported them.
#include <gtest/gtest.h>

#include "surfaces/pet_file_drops.h"
#include "surfaces/pet_fixture.h"

namespace tavolet::surfaces {
namespace {

using testing::PetFixture;

class PetFileDropTest : public PetFixture {
 protected:
  void SetUp() override {
    start();
    fake.web_views->set_file_drop_handler(
        [this](std::string_view label, const std::vector<std::filesystem::path>& paths) {
          hand_dropped_files_to_pet(*app, label, paths);
        });
  }
};

TEST_F(PetFileDropTest, ThePetPageAloneGetsThePathsInTheDragsOrder) {
  fake.web_views->drop_files("pet", {"/home/u/会议 1.MP3", "/tmp/b.wav"});
  fake.web_views->drop_files("launcher", {"/tmp/c.wav"});
  fake.web_views->drop_files("pet", {});
  // A name that is not UTF-8 still counts as a file, with U+FFFD where its bytes do not read.
  fake.web_views->drop_files("pet", {std::filesystem::path(std::string("/tmp/a\xff.wav"))});
  const auto records = events->named(kPetFilesDroppedEvent);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].label, std::optional<std::string>("pet"));
  EXPECT_EQ(records[0].event, "pet-files-dropped");
  EXPECT_EQ(records[0].payload.dump(), R"({"paths":["/home/u/会议 1.MP3","/tmp/b.wav"]})");
  EXPECT_EQ(records[1].label, std::optional<std::string>("pet"));
  EXPECT_EQ(records[1].payload["paths"][0], "/tmp/a\xEF\xBF\xBD.wav");
}

}  // namespace
}  // namespace tavolet::surfaces
