// What the test programs add to the outside headers of the libraries.
#pragma once

#include "outside.hpp"

#include <gtest/gtest.h>
