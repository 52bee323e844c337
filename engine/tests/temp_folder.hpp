#pragma once

#include "qen/test_support/temp_folder.hpp"

namespace qen::engine::testing {
using qen::test_support::TempFolder;
}  // namespace qen::engine::testing
