#include "internal/subcmd/admin/gc/gc.h"
