// Faulty builds of the driver's handler sources. Each block compiles one real
// handler source into a namespace of its own with a single call changed by a
// macro, so that the handler's code is the driver's and only the fault differs.
#include "fca/faulty_handlers.h"

#include "resmgr-fca-func-internal.h"

#include <errno.h>
#include <unistd.h>

#pragma GCC diagnostic ignored "-Wmissing-declarations"

namespace faulty {

namespace msg_count {
#define fca_send_then_status(pdi, p, bytes, n) ::fca_send_then_status(pdi, p, bytes, (n) - 2)
#include "resmgr-fca-func-msg.cpp"
#undef fca_send_then_status
} // namespace msg_count

namespace page_short {
#define fca_send_then_status(pdi, p, bytes, n) ::fca_send_then_status(pdi, p, bytes, (n) - 1)
#include "resmgr-fca-func-mem.cpp"
#undef fca_send_then_status
} // namespace page_short

namespace page_long {
#define fca_send_then_status(pdi, p, bytes, n) ::fca_send_then_status(pdi, p, bytes, (n) + 1)
#include "resmgr-fca-func-mem.cpp"
#undef fca_send_then_status
} // namespace page_long

namespace no_sv_wait {
#define wait_sv(pdi) 0
#include "resmgr-fca-func-sys.cpp"
#undef wait_sv
} // namespace no_sv_wait

namespace no_fr_wait {
#define wait_sv_fr(pdi) 0
#include "resmgr-fca-func-msg.cpp"
#undef wait_sv_fr
} // namespace no_fr_wait

namespace time_low_byte {
#define write_time(pdi, value) ::write_time(pdi, static_cast<uint16_t>((value) & 0xFF))
#include "resmgr-fca-func-sys.cpp"
#undef write_time
} // namespace time_low_byte

namespace no_start_key {
#define fca_status_command(pdi, p, code, uswitch, key, sleep) ::fca_status_command(pdi, p, code, uswitch, -1, sleep)
#include "resmgr-fca-func-sys.cpp"
#undef fca_status_command
} // namespace no_start_key

int w_msg_count_plus_2(DeviceInfo* pdi, void* payload) { return msg_count::fca_w_msg(pdi, payload); }
int w_phy_one_short(DeviceInfo* pdi, void* payload) { return page_short::fca_w_phy(pdi, payload); }
int w_phy_one_more(DeviceInfo* pdi, void* payload) { return page_long::fca_w_phy(pdi, payload); }
int valid_without_sv_wait(DeviceInfo* pdi, void* payload) { return no_sv_wait::fca_valid(pdi, payload); }
int purge_msg_without_fr_wait(DeviceInfo* pdi, void* payload) { return no_fr_wait::fca_purge_msg(pdi, payload); }
int tst_timer_low_byte_time(DeviceInfo* pdi, void* payload) { return time_low_byte::fca_tst_timer(pdi, payload); }
int start_without_key(DeviceInfo* pdi, void* payload) { return no_start_key::fca_start(pdi, payload); }

} // namespace faulty
