// What the update test hands the installation's elevated helper in an
// installer's place, to see what the helper passes on to an installer: it
// writes the environment it was started with into "installer-environment" in
// the prefix it is named, and ends. It carries a version note as an installer
// does, for the helper's check of the installer's version.
#include <fstream>
#include <string>
#include <string_view>

#include "qen/installer/version_note.hpp"

extern char** environ;

QEN_INSTALLER_VERSION_NOTE();

int main(int argc, char** argv) {
  // As the helper starts an installer: <name> --update --prefix <prefix>.
  if (argc != 4 || std::string_view(argv[2]) != "--prefix") return 3;
  std::ofstream out(std::string(argv[3]) + "/installer-environment");
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out << *e << "\n";
  return out ? 0 : 4;
}
