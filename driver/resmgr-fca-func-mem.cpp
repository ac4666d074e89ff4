// Controller command handlers (mem): not built yet, every one answers ENOSYS.
#include "fipdrv.h"

int fca_w_phy(DeviceInfo *, void *) { return FCA_NOT_BUILT; }
int fca_r_phy(DeviceInfo *, void *) { return FCA_NOT_BUILT; }
int fca_w_word(DeviceInfo *, void *) { return FCA_NOT_BUILT; }
int fca_r_word(DeviceInfo *, void *) { return FCA_NOT_BUILT; }
int fca_w_desc(DeviceInfo *, void *) { return FCA_NOT_BUILT; }
