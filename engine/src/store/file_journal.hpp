// What keeps a message's sealed file in step with its row when the process is
// killed in the middle of a save.
//
// A sealed file is written before the transaction that commits its row, so a
// save cut short could leave a committed row beside bytes it never committed.
// Before a save first writes the file of a name, it sets the file as the last
// commit left it aside, as "<name>.was-<token>" (an empty file stands for no
// file), where the token is the save's own; the save's transaction writes the
// token into the meta row "file-save". After the COMMIT the set-aside files
// go; after a refused one they are put back. Opening a store finishes a save
// that was cut short: the set-aside files of the token the database holds are
// dropped (that save committed), the others are put back (it did not).
//
// Files keep the names they always had, so profiles written before this rule
// open as they are and need no migration.
//
// Set-aside files that could not be dropped or put back stay on the store's
// list of unfinished ones; no later save sets a file aside until they are done,
// since two saves' set-aside files could not tell which is the last commit's.
//
// Concurrency: as the rest of the store, with the engine's store mutex held.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/secret.hpp"
#include "qen/engine/store/error.hpp"

namespace qen::engine {

inline constexpr std::string_view kFileSaveMarkerKey = "file-save";

class FileJournal {
 public:
  // A journal that may set files aside; a closed one refuses to, while an
  // earlier save's files are not yet in order.
  FileJournal(std::filesystem::path profile, bool open);

  // Sets aside what <profile>/files/<name> holds now, unless this journal did
  // already: only the first write of a name replaces what the last commit left.
  std::expected<void, StoreError> set_aside(std::string_view name);
  bool empty() const noexcept { return asides_.empty(); }
  // The token the save's transaction records once something was set aside.
  const std::string& token() const noexcept { return token_; }
  corvane::ByteView token_bytes() const noexcept {
    return {reinterpret_cast<const std::uint8_t*>(token_.data()), token_.size()};
  }

  // Drops the set-aside files after a commit, or puts them back after a
  // refused one. False while some are left: call again to retry those.
  [[nodiscard]] bool finish(bool committed) noexcept;

  // The set-aside files that saves cut short left in the profile, one journal
  // per token.
  static std::vector<FileJournal> left_in(const std::filesystem::path& profile);

 private:
  struct Aside {
    std::string name;
    bool had_file = false;
  };
  std::filesystem::path aside_path(const Aside& aside) const;

  std::filesystem::path files_;
  bool open_ = true;
  std::string token_;
  std::vector<Aside> asides_;
};

// The name a set-aside file of `name` has in a journal of `token`, and the
// reading back: the name and token of a set-aside file, nothing for another file.
std::string aside_file_name(std::string_view name, std::string_view token);
struct AsideName {
  std::string name;
  std::string token;
};
std::optional<AsideName> read_aside_file_name(std::string_view file_name);

}  // namespace qen::engine
