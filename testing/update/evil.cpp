// What the update test puts in the staged installer's place after the last
// check: a program that only leaves a mark, in the file QEN_E2E_EVIL_MARK, so
// the test can tell whether it was ever started.
#include <cstdlib>
#include <fstream>

int main() {
  if (const char* mark = std::getenv("QEN_E2E_EVIL_MARK")) std::ofstream(mark) << "started\n";
  return 0;
}
