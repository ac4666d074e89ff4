// Controller command handlers (sys): not built yet, every one answers ENOSYS.
#include "fipdrv.h"

int fca_start(DeviceInfo *, void *) { return FCA_NOT_BUILT; }
int fca_tst_wfifo(DeviceInfo *, void *) { return FCA_NOT_BUILT; }
int fca_tst_rfifo(DeviceInfo *, void *) { return FCA_NOT_BUILT; }
int fca_tst_irq(DeviceInfo *, void *) { return FCA_NOT_BUILT; }
int fca_tst_reg(DeviceInfo *, void *) { return FCA_NOT_BUILT; }
int fca_tst_timer(DeviceInfo *, void *) { return FCA_NOT_BUILT; }
int fca_valid(DeviceInfo *, void *) { return FCA_NOT_BUILT; }
int fca_get_medium(DeviceInfo *, void *) { return FCA_NOT_BUILT; }
int fca_valid_medium(DeviceInfo *, void *) { return FCA_NOT_BUILT; }
int fca_noise_management(DeviceInfo *, void *) { return FCA_NOT_BUILT; }
