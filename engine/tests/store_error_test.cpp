/*
 * Pins the exact wording of store errors, one table row per error, and checks that
 * describe_store_error gives the same text as the error's own text().
 */
#include <gtest/gtest.h>

#include "qen/engine/store/error.hpp"

namespace qen::engine {
namespace {

TEST(StoreError, DisplayTextIsPrefixThenDetail) {
  // An error with a detail reads as prefix, colon, detail; profile_in_use takes none and is the
  // bare sentence. newer_format(4) puts the number into the detail, so it appears as "(format 4)".
  const struct {
    StoreError error;
    const char* text;
  } cases[] = {
      {StoreError::profile_in_use(), "this Qen Teams profile is already open in another window"},
      {StoreError::io("No such file or directory"), "cannot read or write the local data: No such file or directory"},
      {StoreError::database("disk I/O error"), "local database error: disk I/O error"},
      {StoreError::key_failed(std::string(store_text::kKeyFileMissing)),
       "cannot unlock the local data: the store key file is missing"},
      {StoreError::damaged(std::string(store_text::kValueOtherRow)),
       "the local data is damaged: a stored value belongs to another row"},
      {StoreError::damaged(store_text::newer_format(4)),
       "the local data is damaged: the data was written by a newer version of Qen Teams (format 4)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(describe_store_error(c.error), c.text);
  }
}

}  // namespace
}  // namespace qen::engine
