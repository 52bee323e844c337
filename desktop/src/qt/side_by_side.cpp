#include "qt/side_by_side.hpp"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <algorithm>
#include <utility>

#include "qen/desktop/startup.hpp"

namespace qen::desktop {

namespace {
constexpr int kPerRow = 3;
}  // namespace

QString window_title(const std::optional<SideBySide>& side_by_side) {
  QString product = QString::fromUtf8(kProductName.data(), static_cast<qsizetype>(kProductName.size()));
  if (!side_by_side || side_by_side->profile_name.empty()) return product;
  return product + QStringLiteral(" — ") + QString::fromStdString(side_by_side->profile_name);
}

namespace {

// One way of sharing the screen: `columns` across, as many rows as needed,
// each window at its size, the corners `step` apart.
struct Grid {
  int columns = 1;
  int rows = 1;
  QSize size;
  QSize step;
  // The area where neighbours cover each other: none when they tile.
  long long overlap = 0;
};

// Along one side: the window's length (its share, at most `wanted`, at least
// `minimum`) and the step between corners, so that the last one still ends
// within `length` when they cannot help overlapping.
std::pair<int, int> along(int length, int cells, int wanted, int minimum) {
  const int cell = length / cells;
  const int size = std::max(std::min(wanted, cell), minimum);
  const int step = cells == 1 ? 0 : std::min(cell, std::max(length - size, 0) / (cells - 1));
  return {size, step};
}

Grid grid_of(const QRect& available, int count, int columns, QSize wanted, QSize minimum) {
  Grid g;
  g.columns = columns;
  g.rows = (count + columns - 1) / columns;
  const auto [width, step_x] = along(available.width(), g.columns, wanted.width(), minimum.width());
  const auto [height, step_y] = along(available.height(), g.rows, wanted.height(), minimum.height());
  g.size = QSize(width, height);
  g.step = QSize(step_x, step_y);
  // Each window against its right and lower neighbours.
  for (int place = 0; place < count; ++place) {
    const int column = place % columns;
    if (column + 1 < columns && place + 1 < count) g.overlap += static_cast<long long>(std::max(width - step_x, 0)) * height;
    if (place + columns < count) g.overlap += static_cast<long long>(std::max(height - step_y, 0)) * width;
  }
  return g;
}

}  // namespace

QRect side_by_side_geometry(const QRect& available, int place, int count, QSize wanted, QSize minimum) {
  count = std::max(count, 1);
  place = std::clamp(place, 0, count - 1);
  // Rows of three while they tile; else the grid whose windows cover each
  // other least, then the one with the larger windows.
  Grid best = grid_of(available, count, std::min(count, kPerRow), wanted, minimum);
  if (best.overlap > 0) {
    for (int columns = 1; columns <= count; ++columns) {
      const Grid g = grid_of(available, count, columns, wanted, minimum);
      const long long area = static_cast<long long>(g.size.width()) * g.size.height();
      const long long best_area = static_cast<long long>(best.size.width()) * best.size.height();
      if (g.overlap < best.overlap || (g.overlap == best.overlap && area > best_area)) best = g;
    }
  }
  const QPoint corner(available.left() + (place % best.columns) * best.step.width(),
                      available.top() + (place / best.columns) * best.step.height());
  return QRect(corner, best.size);
}

void place_window(QWidget& window, const std::optional<SideBySide>& side_by_side) {
  window.setMinimumSize(kMinimumWindowSize);
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (!side_by_side || screen == nullptr) {
    window.resize(kWindowSize);
    return;
  }
  const QRect at = side_by_side_geometry(screen->availableGeometry(), side_by_side->place, side_by_side->count,
                                         kWindowSize, kMinimumWindowSize);
  window.resize(at.size());
  window.move(at.topLeft());
}

}  // namespace qen::desktop
