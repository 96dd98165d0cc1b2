#include <gtest/gtest.h>
#include "internal/seed/internal.h"
