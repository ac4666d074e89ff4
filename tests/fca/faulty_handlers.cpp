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
// The macro's own name is not expanded again inside its expansion, and the leading :: reaches the
// driver's real function. A frame of length 0x000C normally counts 16 bytes (length + 4); here 14
// are announced to the sender. The #undef after the include keeps the change out of the later
// blocks.
#define fca_send_then_status(pdi, p, bytes, n) ::fca_send_then_status(pdi, p, bytes, (n) - 2)
#include "resmgr-fca-func-msg.cpp"
#undef fca_send_then_status
} // namespace msg_count

namespace page_short {
// The same source is compiled again in other namespaces below; the namespace is what keeps the
// copies' definitions from colliding.
#define fca_send_then_status(pdi, p, bytes, n) ::fca_send_then_status(pdi, p, bytes, (n) - 1)
#include "resmgr-fca-func-mem.cpp"
#undef fca_send_then_status
} // namespace page_short

namespace page_long {
// The extra byte comes from just behind the page data, so the payload must hold at least 131
// bytes: 2 for the page number, 128 of data and this one.
#define fca_send_then_status(pdi, p, bytes, n) ::fca_send_then_status(pdi, p, bytes, (n) + 1)
#include "resmgr-fca-func-mem.cpp"
#undef fca_send_then_status
} // namespace page_long

namespace no_sv_wait {
// 0 is what a successful wait returns, so the handler goes straight on and reads the status before
// SV is up.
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
// The mask acts before the value is split into two registers: 0xFFFE becomes 0x00FE, so the high
// TIME byte is written as 0.
#define write_time(pdi, value) ::write_time(pdi, static_cast<uint16_t>((value) & 0xFF))
#include "resmgr-fca-func-sys.cpp"
#undef write_time
} // namespace time_low_byte

namespace no_start_key {
// A key of -1 leaves the KEY registers unwritten; the key the handler passes is dropped without
// being evaluated.
#define fca_status_command(pdi, p, code, uswitch, key, sleep) ::fca_status_command(pdi, p, code, uswitch, -1, sleep)
#include "resmgr-fca-func-sys.cpp"
#undef fca_status_command
} // namespace no_start_key

namespace svf_plain_code {
// Codes other than 0x31 pass through unchanged. The code argument is evaluated twice, so it must
// have no side effects.
#define fca_sized_read(pdi, p, code, key, limit, store, at) ::fca_sized_read(pdi, p, (code) == 0x31 ? 0x30 : (code), key, limit, store, at)
#include "resmgr-fca-func-var.cpp"
#undef fca_sized_read
} // namespace svf_plain_code

namespace noise_medium_code {
// KEY still carries the noise argument, so a request of 1 is taken as a medium value that selects
// channel 1.
#define fca_status_command(pdi, p, code, uswitch, key, sleep) ::fca_status_command(pdi, p, (code) == 0xE1 ? 0xE0 : (code), uswitch, key, sleep)
#include "resmgr-fca-func-sys.cpp"
#undef fca_status_command
} // namespace noise_medium_code

namespace continue_mac_code {
#define fca_status_command(pdi, p, code, uswitch, key, sleep) ::fca_status_command(pdi, p, (code) == 0xD3 ? 0xD2 : (code), uswitch, key, sleep)
#include "resmgr-fca-func-ba.cpp"
#undef fca_status_command
} // namespace continue_mac_code

namespace arg_swapped {
// The cast drops the bits shifted above 16: 0x0075 gives 0x7500, and 0x7500 gives 0x0075 again.
#define fca_arg16(p) static_cast<uint16_t>(::fca_arg16(p) << 8 | ::fca_arg16(p) >> 8)
#include "resmgr-fca-func-sys.cpp"
#undef fca_arg16
} // namespace arg_swapped

namespace var_no_pause {
#define fca_begin(pdi, p, code, uswitch, key, sleep) ::fca_begin(pdi, p, code, uswitch, key, 0)
#include "resmgr-fca-func-var.cpp"
#undef fca_begin
} // namespace var_no_pause

namespace evt_no_pause {
#define fca_status_command(pdi, p, code, uswitch, key, sleep) ::fca_status_command(pdi, p, code, uswitch, key, 0)
#include "resmgr-fca-func-evt.cpp"
#undef fca_status_command
} // namespace evt_no_pause

namespace msg_no_pause {
#define fca_begin(pdi, p, code, uswitch, key, sleep) ::fca_begin(pdi, p, code, uswitch, key, 0)
#include "resmgr-fca-func-msg.cpp"
#undef fca_begin
} // namespace msg_no_pause

namespace no_busy_wait {
// The comma expression writes UCOM 0 and then yields 0, so the handler sees a successful end while
// the controller may still be busy.
#define fca_end(pdi) (write_ucom(pdi, 0), 0)
#include "resmgr-fca-func-mem.cpp"
#undef fca_end
} // namespace no_busy_wait

namespace no_busy_check {
#define is_busy(pdi) 0
#include "resmgr-fca-func-sys.cpp"
#undef is_busy
} // namespace no_busy_check

namespace no_eoc_wait {
// The timer count still comes out as 1600 in the test; what tells this build from the real one is
// the model's misuse counter.
#define wait_sv_eoc(pdi) 0
#include "resmgr-fca-func-sys.cpp"
#undef wait_sv_eoc
} // namespace no_eoc_wait

namespace evt_fr_at_end {
// FR may drop once the fourth event byte is read, so this wait can run out where the wait for SV
// alone would succeed.
#define wait_sv(pdi) wait_sv_fr(pdi)
#include "resmgr-fca-func-evt.cpp"
#undef wait_sv
} // namespace evt_fr_at_end

namespace evt_no_key {
// The cast to void keeps the handler's key expression in use while -1 is what gets passed.
#define fca_status_command(pdi, p, code, uswitch, key, sleep) ::fca_status_command(pdi, p, code, uswitch, ((void)(key), -1), sleep)
#include "resmgr-fca-func-evt.cpp"
#undef fca_status_command
} // namespace evt_no_key

// Each wrapper names its namespace explicitly, because the driver's own handler of the same name
// is also visible globally.
int w_msg_count_plus_2(DeviceInfo* pdi, void* payload) { return msg_count::fca_w_msg(pdi, payload); }
int w_phy_one_short(DeviceInfo* pdi, void* payload) { return page_short::fca_w_phy(pdi, payload); }
int w_phy_one_more(DeviceInfo* pdi, void* payload) { return page_long::fca_w_phy(pdi, payload); }
int valid_without_sv_wait(DeviceInfo* pdi, void* payload) { return no_sv_wait::fca_valid(pdi, payload); }
int purge_msg_without_fr_wait(DeviceInfo* pdi, void* payload) { return no_fr_wait::fca_purge_msg(pdi, payload); }
int tst_timer_low_byte_time(DeviceInfo* pdi, void* payload) { return time_low_byte::fca_tst_timer(pdi, payload); }
int start_without_key(DeviceInfo* pdi, void* payload) { return no_start_key::fca_start(pdi, payload); }
int r_var_svf_with_plain_code(DeviceInfo* pdi, void* payload) { return svf_plain_code::fca_r_var_svf(pdi, payload); }
int noise_management_with_medium_code(DeviceInfo* pdi, void* payload)
{
    return noise_medium_code::fca_noise_management(pdi, payload);
}
int continue_ba_with_change_mac_code(DeviceInfo* pdi, void* payload)
{
    return continue_mac_code::fca_continue_ba(pdi, payload);
}
int valid_medium_bytes_swapped(DeviceInfo* pdi, void* payload) { return arg_swapped::fca_valid_medium(pdi, payload); }
int w_var_without_pause(DeviceInfo* pdi, void* payload) { return var_no_pause::fca_w_var(pdi, payload); }
int acq_eoc_without_pause(DeviceInfo* pdi, void* payload) { return evt_no_pause::fca_acq_eoc(pdi, payload); }
int w_msg_without_pause(DeviceInfo* pdi, void* payload) { return msg_no_pause::fca_w_msg(pdi, payload); }
// The write itself reports status 0x00; the difference shows in the next command, which returns
// EBUSY until the controller is idle.
int w_phy_end_without_busy_wait(DeviceInfo* pdi, void* payload) { return no_busy_wait::fca_w_phy(pdi, payload); }
int tst_irq_without_busy_check(DeviceInfo* pdi, void* payload) { return no_busy_check::fca_tst_irq(pdi, payload); }
int tst_timer_without_eoc_wait(DeviceInfo* pdi, void* payload) { return no_eoc_wait::fca_tst_timer(pdi, payload); }
// Returns EBUSY after the 5 s timeout; the test steps the clock so that this passes quickly.
int r_evt_fr_after_last_byte(DeviceInfo* pdi, void* payload) { return evt_fr_at_end::fca_r_evt(pdi, payload); }
int acq_eoc_without_key(DeviceInfo* pdi, void* payload) { return evt_no_key::fca_acq_eoc(pdi, payload); }

} // namespace faulty
