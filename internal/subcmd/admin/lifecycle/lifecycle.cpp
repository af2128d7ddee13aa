#include "internal/subcmd/admin/lifecycle/lifecycle.h"
