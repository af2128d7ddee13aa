// The foundation shared by vantrel and quillet: errors as values, Go-style formatting,
// durations, time texts, paths, JSON, scope guards and descriptor owners.
#pragma once

#include "pkg/base/duration.h"
#include "pkg/base/error.h"
#include "pkg/base/fd.h"
#include "pkg/base/format.h"
#include "pkg/base/guard.h"
#include "pkg/base/json.h"
#include "pkg/base/path.h"
#include "pkg/base/strconv.h"
#include "pkg/base/strings.h"
#include "pkg/base/timefmt.h"
