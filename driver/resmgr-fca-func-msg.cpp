// Controller command handlers (msg): not built yet, every one answers ENOSYS.
#include "fipdrv.h"

int fca_w_msg(DeviceInfo *, void *) { return FCA_NOT_BUILT; }
int fca_r_msg(DeviceInfo *, void *) { return FCA_NOT_BUILT; }
int fca_purge_msg(DeviceInfo *, void *) { return FCA_NOT_BUILT; }
