// qen-teams-test: the product's own program for the tests and benches that
// drive its window. It differs in one thing: the web engine takes the
// switches its harness gives, in the environment or after "--webEngineArgs"
// on the command line, above all the debugging port the drivers attach to,
// and fake media devices. Test code only: nothing that ships links it.
#include "qen/desktop/app.hpp"

int main(int argc, char** argv) {
  qen::desktop::run_app(argc, argv, qen::desktop::release_network(), std::nullopt,
                        qen::desktop::EngineSwitches::AlsoGiven);
}
