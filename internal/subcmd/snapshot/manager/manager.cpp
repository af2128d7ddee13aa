#include "internal/subcmd/snapshot/manager/manager.h"
