// Runs a test once through the vector code (where the CPU has it) and once
// through the portable code, which must give the same bytes.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "crypto/vector_paths.hpp"

namespace corvane::testing {

class BothPaths : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { vector_paths::enable(GetParam()); }
  void TearDown() override { vector_paths::enable(true); }
};

inline std::string path_name(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "vector" : "portable";
}

}  // namespace corvane::testing

// Instantiates every TEST_P of `suite` (derived from BothPaths) for both paths.
#define CORVANE_BOTH_PATHS(suite) \
  INSTANTIATE_TEST_SUITE_P(Paths, suite, ::testing::Bool(), ::corvane::testing::path_name)
