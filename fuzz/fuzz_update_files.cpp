// Reads arbitrary bytes as what the updater takes from outside: the version
// check's answer (through every check up to the signatures, under keys whose
// verifier never runs), the staged record "ready.json", and an installer's
// version block. The first byte chooses. A fault shows as a sanitizer report,
// or as a record that does not survive being written and read again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qen/engine/updater/folder.hpp"
#include "qen/engine/updater/manifest.hpp"
#include "qen/engine/updater/message.hpp"

namespace {

using namespace qen::engine::updater;

void manifest(corvane::ByteView input) {
  (void)parse_update_manifest(input);
  UpdateKeys keys;
  keys.verifier_path = "/nonexistent/qen-update-verify";
  keys.ed25519_key.fill(0x11);
  keys.slh_key.fill(0x22);
  const UpdateContext context{"1.2.3", 1'002'003, std::string(kUpdatePlatform), 1'700'000'000};
  const auto verdict = verify_update_manifest(input, keys, context);
  if (verdict && std::holds_alternative<UpdatePlan>(*verdict)) std::abort();  // no signature can pass these keys
}

void ready(corvane::ByteView input) {
  const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
  const auto first = parse_ready_json(text);
  if (!first) return;
  const auto written = write_ready_json(*first);
  if (!written) return;  // a name read from the array form may not be UTF-8 text the writer takes
  const auto again = parse_ready_json(*written);
  if (!again || !(*again == *first)) std::abort();
}

void installer(corvane::ByteView input) {
  for (const char* name : {"1.2.3", "0.0.0", "2147.483.647"}) (void)installer_version_matches(input, name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const corvane::ByteView input(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: manifest(input); break;
    case 1: ready(input); break;
    default: installer(input); break;
  }
  return 0;
}
