#include "qt/side_by_side.hpp"

#include <gtest/gtest.h>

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
      // Narrower than two minimum widths: they overlap rather than shrink.
      {{0, 0, 1280, 1024}, 1, 2, {640, 0, 760, 720}},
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

}  // namespace
}  // namespace qen::desktop
