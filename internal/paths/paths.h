#pragma once
#include "pkg/paths/paths.h"  // IWYU pragma: export
