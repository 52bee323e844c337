// A notification service for the window tests that owns its name on the
// session bus and never answers what it is asked. It says "ready" on its
// output once the name is its own, and runs until it is ended.
#include <QCoreApplication>

#include <cstdio>

#include "glue_bus.hpp"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  qen::desktop::glue::SilentNotifications silent;
  if (!silent.start()) {
    std::fprintf(stderr, "the notification service's name could not be taken\n");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  return QCoreApplication::exec();
}
