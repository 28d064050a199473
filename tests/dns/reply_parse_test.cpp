#include <gtest/gtest.h>

#include "dns-internal.h"
