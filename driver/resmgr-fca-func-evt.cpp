// Controller command handlers (evt): not built yet, every one answers ENOSYS.
#include "fipdrv.h"

int fca_r_evt(DeviceInfo *, void *) { return FCA_NOT_BUILT; }
int fca_acq_eoc(DeviceInfo *, void *) { return FCA_NOT_BUILT; }
