// The main window's title and place: the product's own, or those the local
// run asks for (`SideBySide`). The geometry is pure over its inputs, so it is
// computed for any screen without one.
//
// Concurrency: `place_window` touches the widget, on the main thread.
#pragma once

#include <QRect>
#include <QSize>
#include <QString>

#include <optional>

#include "qen/desktop/app.hpp"

class QWidget;

namespace qen::desktop {

inline constexpr QSize kWindowSize{1100, 720};
inline constexpr QSize kMinimumWindowSize{760, 520};

// "Qen Desktop", or "Qen Desktop — profile-a" in the local run.
[[nodiscard]] QString window_title(const std::optional<SideBySide>& side_by_side);

// Where window `place` of `count` goes on the screen's `available` area: up
// to three side by side in a row, more in rows of three, each at `wanted`
// size or its share of the screen when that is smaller. Where that would
// take a window below `minimum`, the rows and columns are those in which the
// windows at `minimum` cover each other least, and every window still lies
// within the area (as long as the area is no smaller than `minimum`).
[[nodiscard]] QRect side_by_side_geometry(const QRect& available, int place, int count, QSize wanted, QSize minimum);

// Gives the window its size, and in the local run its place on the screen.
void place_window(QWidget& window, const std::optional<SideBySide>& side_by_side);

}  // namespace qen::desktop
