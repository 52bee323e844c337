#pragma once

#include "qen/test_support/temp_folder.hpp"

namespace qen::platform {
using qen::test_support::TempFolder;
}  // namespace qen::platform
