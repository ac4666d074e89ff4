// Controller command handlers (var): not built yet, every one answers ENOSYS.
#include "fipdrv.h"

int fca_w_var(DeviceInfo *, void *) { return FCA_NOT_BUILT; }
int fca_r_var(DeviceInfo *, void *) { return FCA_NOT_BUILT; }
int fca_r_var_svf(DeviceInfo *, void *) { return FCA_NOT_BUILT; }
int fca_r_var_time(DeviceInfo *, void *) { return FCA_NOT_BUILT; }
int fca_r_lpresent(DeviceInfo *, void *) { return FCA_NOT_BUILT; }
int fca_send_aper(DeviceInfo *, void *) { return FCA_NOT_BUILT; }
int fca_purge_aper(DeviceInfo *, void *) { return FCA_NOT_BUILT; }
