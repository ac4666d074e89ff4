// Controller command handlers (ba): not built yet, every one answers ENOSYS.
#include "fipdrv.h"

int fca_start_ba(DeviceInfo *, void *) { return FCA_NOT_BUILT; }
int fca_stop_ba(DeviceInfo *, void *) { return FCA_NOT_BUILT; }
int fca_continue_ba(DeviceInfo *, void *) { return FCA_NOT_BUILT; }
int fca_change_mac(DeviceInfo *, void *) { return FCA_NOT_BUILT; }
int fca_sync_ba(DeviceInfo *, void *) { return FCA_NOT_BUILT; }
int fca_change_param(DeviceInfo *, void *) { return FCA_NOT_BUILT; }
