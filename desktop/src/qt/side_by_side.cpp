#include "qt/side_by_side.hpp"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <algorithm>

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

QRect side_by_side_geometry(const QRect& available, int place, int count, QSize wanted, QSize minimum) {
  count = std::max(count, 1);
  place = std::clamp(place, 0, count - 1);
  const int columns = std::min(count, kPerRow);
  const int rows = (count + columns - 1) / columns;
  const int cell_width = available.width() / columns;
  const int cell_height = available.height() / rows;
  const QSize size(std::max(std::min(wanted.width(), cell_width), minimum.width()),
                   std::max(std::min(wanted.height(), cell_height), minimum.height()));
  const QPoint corner(available.left() + (place % columns) * cell_width, available.top() + (place / columns) * cell_height);
  return QRect(corner, size);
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
