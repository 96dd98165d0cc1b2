#include "internal/analyzer/analyzer.h"

#include <gtest/gtest.h>
