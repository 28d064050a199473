#include "dns-internal.h"
