// Bringing the window forward on X11 for a launch the desktop announced: the
// startup-notification protocol and the window manager's hints, which Qt
// keeps to a start's own first window.
//
// A launcher gives each start a startup id ("..._TIME<timestamp>" where it
// knows the time of the click). A second start hands its id to the running
// one, whose window then counts as the launch's window: the window manager
// weighs the focus request by the launch's time, and the launcher hears that
// the launch is done and stops its busy cursor.
//
// Off X11 these do nothing. UI thread only.
#pragma once

#include <QByteArray>
#include <QWidget>

namespace qen::desktop {

// Before the window is shown or raised: it is the window of that launch.
void tie_to_launch(QWidget& window, const QByteArray& startup_id);
// After: the focus is asked for with the launch's time, and the launch ends.
void end_launch(QWidget& window, const QByteArray& startup_id);

}  // namespace qen::desktop
