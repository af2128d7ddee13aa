#include "internal/subcmd/admin/layers/layers.h"
