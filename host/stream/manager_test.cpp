#include "host/stream/manager.h"
#include <gtest/gtest.h>
