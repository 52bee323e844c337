// What keeps a message's sealed file in step with its row when the process is
// killed in the middle of a save.
//
// A sealed file is written before the transaction that commits its row, so a
// save cut short could leave a committed row beside bytes it never committed.
// Before a save first writes the file of a name, it sets the file as the last
// commit left it aside, as "<name>.was-<token>" (an empty file stands for no
// file), where the token is the save's own; the save's transaction writes the
// token into the meta row "file-save". After the COMMIT the set-aside files
// go; after a refused one they are put back. A message deleted by the save
// has its file set aside the same way, so that the file goes with the COMMIT
// and comes back after a refused one.
//
// Before the first file is set aside the token is committed on its own as
// the one in flight (the meta row "file-save-open"), and that row goes once
// every set-aside file is dropped or put back. Opening a store finishes a save
// that was cut short, which that row alone tells: the set-aside files of its
// token are dropped when "file-save" holds the same token (that save
// committed), else put back. A set-aside file of any other token is no save's
// that could still be cut short (a copy a backup or sync tool brought back,
// say) and is left alone: putting it back would replace a committed file.
// With no token in flight opening looks at no file at all.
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
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/secret.hpp"
#include "qen/engine/store/error.hpp"

namespace qen::engine {

inline constexpr std::string_view kFileSaveMarkerKey = "file-save";
inline constexpr std::string_view kFileSaveInFlightKey = "file-save-open";

class FileJournal {
 public:
  // Commits the token as the one in flight, outside any transaction.
  using InFlightRecorder = std::function<std::expected<void, StoreError>(std::string_view token)>;

  // A journal that may set files aside; a closed one refuses to, while an
  // earlier save's files are not yet in order.
  FileJournal(std::filesystem::path profile, bool open, InFlightRecorder record_in_flight);

  // Draws the token and records it as in flight, once. set_aside does it on
  // its first call; a caller that sets files aside inside a transaction of
  // its own calls it before that transaction begins.
  std::expected<void, StoreError> start();
  // Sets aside what <profile>/files/<name> holds now, unless this journal did
  // already: only the first write of a name replaces what the last commit left.
  std::expected<void, StoreError> set_aside(std::string_view name);
  bool has_set_aside(std::string_view name) const noexcept;
  bool empty() const noexcept { return asides_.empty(); }
  // Whether a token was drawn, and so may stand in the database as in flight.
  bool started() const noexcept { return !token_.empty(); }
  // The token the save's transaction records once something was set aside.
  const std::string& token() const noexcept { return token_; }
  corvane::ByteView token_bytes() const noexcept {
    return {reinterpret_cast<const std::uint8_t*>(token_.data()), token_.size()};
  }

  // Drops the set-aside files after a commit, or puts them back after a
  // refused one. False while some are left: call again to retry those.
  [[nodiscard]] bool finish(bool committed) noexcept;

  // The set-aside files of `token` that a save cut short left in the profile.
  static FileJournal left_in(const std::filesystem::path& profile, std::string_view token);

 private:
  struct Aside {
    std::string name;
    bool had_file = false;
  };
  std::filesystem::path aside_path(const Aside& aside) const;

  std::filesystem::path files_;
  bool open_ = true;
  InFlightRecorder record_in_flight_;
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
