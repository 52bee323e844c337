#include "qt/side_by_side.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace qen::desktop {
namespace {

TEST(SideBySide, TitleNamesTheProfileOnlyInTheLocalRun) {
  EXPECT_EQ(window_title(std::nullopt).toStdString(), "Qen Desktop");
  EXPECT_EQ(window_title(SideBySide{}).toStdString(), "Qen Desktop");
  SideBySide named;
  named.profile_name = "profile-b";
  EXPECT_EQ(window_title(named).toStdString(), "Qen Desktop — profile-b");
}

TEST(SideBySide, WindowsShareTheScreenInRowsOfThree) {
  const QSize wanted{1100, 720}, minimum{760, 520};
  struct Case {
    QRect screen;
    int place, count;
    QRect at;
  };
  const Case cases[] = {
      // Two on a wide screen: each at its own size, one beside the other.
      {{0, 0, 2560, 1440}, 0, 2, {0, 0, 1100, 720}},
      {{0, 0, 2560, 1440}, 1, 2, {1280, 0, 1100, 720}},
      // A screen's available area may not start at its corner (a panel).
      {{0, 32, 1920, 1048}, 1, 2, {960, 32, 960, 720}},
      // Narrower than two minimum widths: one above the other, overlapping
      // least, rather than shrunk or run off the screen's edge.
      {{0, 0, 1280, 1024}, 1, 2, {0, 504, 1100, 520}},
      // Three or four on a screen too small for rows of three: two by two,
      // the second row raised so that it ends at the screen's bottom.
      {{0, 0, 1600, 900}, 1, 3, {800, 0, 800, 520}},
      {{0, 0, 1600, 900}, 2, 3, {0, 380, 800, 520}},
      {{0, 27, 1600, 873}, 3, 4, {800, 380, 800, 520}},
      // Four: three in the first row, the fourth below the first.
      {{0, 0, 3000, 1600}, 3, 4, {0, 800, 1000, 720}},
      {{0, 0, 3000, 1600}, 2, 4, {2000, 0, 1000, 720}},
      // One alone, and a place outside the count, stay on the screen.
      {{0, 0, 2560, 1440}, 0, 1, {0, 0, 1100, 720}},
      {{0, 0, 2560, 1440}, 5, 2, {1280, 0, 1100, 720}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(side_by_side_geometry(c.screen, c.place, c.count, wanted, minimum), c.at)
        << c.place << " of " << c.count << " on " << c.screen.width() << "x" << c.screen.height();
  }
}

// However many windows on whatever screen: each lies within it, and where
// they can tile at their minimum size they do not cover each other.
TEST(SideBySide, EveryWindowLiesWithinTheScreen) {
  const QSize wanted{1100, 720}, minimum{760, 520};
  struct Screen {
    QRect available;
    int tiles_up_to;  // how many windows tile without covering each other
  };
  const Screen screens[] = {{{0, 0, 1366, 768}, 1},  {{0, 0, 1600, 900}, 2},  {{0, 27, 1600, 873}, 2},
                            {{0, 0, 1920, 1080}, 4}, {{0, 0, 2560, 1440}, 6}, {{1920, 0, 1280, 1024}, 1}};
  for (const Screen& screen : screens) {
    for (int count = 1; count <= 6; ++count) {
      std::vector<QRect> placed;
      for (int place = 0; place < count; ++place) {
        const QRect at = side_by_side_geometry(screen.available, place, count, wanted, minimum);
        EXPECT_TRUE(screen.available.contains(at)) << place << " of " << count << " at " << at.x() << "," << at.y()
                                                   << " " << at.width() << "x" << at.height();
        placed.push_back(at);
      }
      if (count > screen.tiles_up_to) continue;
      for (std::size_t i = 0; i < placed.size(); ++i) {
        for (std::size_t j = i + 1; j < placed.size(); ++j) {
          EXPECT_FALSE(placed[i].intersects(placed[j])) << i << " and " << j << " of " << count << " on "
                                                        << screen.available.width() << "x" << screen.available.height();
        }
      }
    }
  }
}

}  // namespace
}  // namespace qen::desktop
