// The shared record list: copies share records (and whole chunks of them)
// until one is reached for change, and a change never reaches another copy,
// on either side of a chunk's edge.
#include "qen/engine/records/record_list.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace qen::engine {
namespace {

using TextRecords = RecordList<std::string>;

TextRecords numbered_records(std::size_t n) {
  TextRecords out;
  for (std::size_t i = 0; i < n; ++i) out.push_back("r" + std::to_string(i));
  return out;
}

std::vector<std::string> texts_of(const TextRecords& list) { return {list.begin(), list.end()}; }

// Sizes on both sides of the chunk edges.
const std::vector<std::size_t> kSizesAroundChunkEdges = {1, 63, 64, 65, 128, 130};

TEST(RecordList, AChangeStaysInTheCopyThatMadeIt) {
  for (std::size_t n : kSizesAroundChunkEdges) {
    for (std::size_t at : {std::size_t{0}, n / 2, n - 1}) {
      SCOPED_TRACE("size " + std::to_string(n) + ", record " + std::to_string(at));
      const TextRecords stored = numbered_records(n);
      TextRecords copy = stored;
      EXPECT_EQ(copy.first_unshared(stored, 0), n) << "a copy shares everything";

      copy[at] = "changed";
      EXPECT_EQ(stored[at], "r" + std::to_string(at));
      EXPECT_EQ(copy[at], "changed");
      EXPECT_FALSE(copy.shares(at, stored, at));
      EXPECT_EQ(copy.first_unshared(stored, 0), at);
      EXPECT_EQ(copy.first_unshared(stored, at + 1), n) << "its neighbours in the chunk are still shared";
      for (std::size_t i = 0; i < n; ++i) {
        if (i != at) {
          EXPECT_TRUE(copy.shares(i, stored, i)) << i;
        }
      }
      EXPECT_FALSE(copy == stored);
      copy[at] = stored[at];
      EXPECT_TRUE(copy == stored) << "equal again, though no longer the same record";
    }
  }
}

TEST(RecordList, GrowingAndShrinkingACopyLeavesTheOriginal) {
  for (std::size_t n : kSizesAroundChunkEdges) {
    SCOPED_TRACE("size " + std::to_string(n));
    const TextRecords stored = numbered_records(n);
    const std::vector<std::string> before = texts_of(stored);

    TextRecords grown = stored;
    grown.push_back("tail");
    grown.emplace_back("tail2");
    EXPECT_EQ(texts_of(stored), before);
    ASSERT_EQ(grown.size(), n + 2);
    EXPECT_EQ(grown[n], "tail");
    EXPECT_EQ(grown.first_unshared(stored, 0), n) << "past the original's end counts as not shared";

    TextRecords cut = stored;
    cut.erase(cut.begin());
    cut.insert(cut.begin() + static_cast<std::ptrdiff_t>(cut.size() / 2), "middle");
    EXPECT_EQ(texts_of(stored), before);
    std::vector<std::string> want(before.begin() + 1, before.end());
    want.insert(want.begin() + static_cast<std::ptrdiff_t>(want.size() / 2), "middle");
    EXPECT_EQ(texts_of(cut), want);
    cut[n / 2] = "moved";
    EXPECT_EQ(texts_of(stored), before) << "records moved across chunks still belong to both lists";

    TextRecords emptied = stored;
    emptied.erase(emptied.begin(), emptied.end());
    EXPECT_TRUE(emptied.empty());
    EXPECT_EQ(stored.size(), n);
  }
}

}  // namespace
}  // namespace qen::engine
