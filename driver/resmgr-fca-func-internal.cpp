// Controller register primitives and polling waits (not built yet).
#include "fipdrv.h"
