// What the program's own page may use of the machine without asking the
// person: its microphone and camera, for calls and meetings. Nothing else a
// page can ask for is granted, and every request is answered, so that no
// call waits on a question nobody is shown.
#pragma once

#include <QWebEnginePage>

namespace qen::desktop {

// Whether the page at `origin` gets `feature`: media capture for the
// program's own page, nothing for anything else.
[[nodiscard]] bool page_may_use(const QUrl& origin, QWebEnginePage::Feature feature);

// Answers every permission request of `page` by `page_may_use`, and logs the refusals.
void answer_permission_requests(QWebEnginePage* page);

}  // namespace qen::desktop
