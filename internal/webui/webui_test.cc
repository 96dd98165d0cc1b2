#include <gtest/gtest.h>
#include "internal/webui/webui.h"
