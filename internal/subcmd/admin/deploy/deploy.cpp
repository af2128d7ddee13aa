#include "internal/subcmd/admin/deploy/deploy.h"
