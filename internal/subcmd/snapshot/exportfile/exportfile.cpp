#include "internal/subcmd/snapshot/exportfile/exportfile.h"
