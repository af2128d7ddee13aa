#include "internal/subcmd/admin/backup/backup.h"
