// fipdrv's process: options, the path "/dev/fip" with its text scratch buffer,
// and the device control dispatch to the command handlers.
#include "fipdrv.h"

#include <errno.h>
#include <grp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/dispatch.h>
#include <sys/iofunc.h>
#include <tarnova/fip_devctl.h>
#include <unistd.h>

// Serves the path /dev/fip from one message loop. At start the board is attached, the options are
// read, and the handler tables and path attributes are filled in before the path is registered.
// Reads and writes work on one text buffer shared by all opens, with its length kept in the
// attribute record. Device controls go another way: the code is looked up in a table whose row
// gives the handler, the reply size and the register space that must be mapped, and the handler
// then works on the message's own data area.
static const char *progname = "fip";
static int optv;
static gid_t group = (gid_t)-1;
// Static storage starts zeroed and io_write terminates each text, so strlen is valid here even
// before the first write.
static char buffer[4096];

// These tables and the attribute record are static because the library goes on using them after
// resmgr_attach has returned.
static resmgr_connect_funcs_t connect_funcs;
static resmgr_io_funcs_t io_funcs;
static iofunc_attr_t attr;

// The table needs the two-argument handler signature, so these adapters drop the payload for the
// two commands that take none.
static int adapt_reload(DeviceInfo *pdi, void *) { return vda_reload_internal_registers(pdi); }
static int adapt_reset(DeviceInfo *pdi, void *) { return vda_fullfip_reset(pdi); }

// Slots: 0 bridge, 1 FULLFIP2, 2 FIELDUAL.
const FipDcmdEntry fip_dcmd_table[] = {
    {DCMD_FIP_LIST_INTERNAL_REGISTERS, vda_list_internal_registers, 84, 0},
    {DCMD_FIP_RELOAD_INTERNAL_REGISTERS, adapt_reload, 0, 0},
    {DCMD_FIP_PLX_WRITE_REGISTER, vda_plx_write_register, 0, 0},
    {DCMD_FIP_PLX_READ_REGISTER, vda_plx_read_register, 4, 0},
    {DCMD_FIP_CHECK_EEPROM, vda_check_eeprom, 4, 0},
    {DCMD_FIP_READ_EEPROM, vda_read_eeprom, 193, 0},
    {DCMD_FIP_WRITE_EEPROM, vda_write_eeprom, 1, 0},
    {DCMD_FIP_GET_RGB_LED, vda_get_rgb_led, 1, 0},
    {DCMD_FIP_SET_RGB_LED, vda_set_rgb_led, 0, 0},
    {DCMD_FIP_GET_PRODUCT_NUMBER, vda_get_product_number, 4, 0},
    {DCMD_FIP_SET_PRODUCT_NUMBER, vda_set_product_number, 1, 0},
    {DCMD_FIP_GET_DEVICE_ID, vda_get_device_id, 2, 0},
    {DCMD_FIP_SET_DEVICE_ID, vda_set_device_id, 1, 0},
    {DCMD_FIP_GET_CARD_CONF, vda_get_card_conf, 4, 0},
    {DCMD_FIP_SET_CARD_CONF, vda_set_card_conf, 1, 0},
    {DCMD_FIP_GET_SUBSYSTEM_VENDOR_ID, vda_get_subsystem_vendor_id, 2, 0},
    {DCMD_FIP_SET_SUBSYSTEM_VENDOR_ID, vda_set_subsystem_vendor_id, 1, 0},
    {DCMD_FIP_GET_SUBSYSTEM_ID, vda_get_subsystem_id, 2, 0},
    {DCMD_FIP_SET_SUBSYSTEM_ID, vda_set_subsystem_id, 1, 0},
    {DCMD_FIP_GET_REVISION_ID, vda_get_revision_id, 2, 0},
    {DCMD_FIP_SET_REVISION_ID, vda_set_revision_id, 1, 0},
    {DCMD_FIP_FULLFIP_RESET, adapt_reset, 0, 0},
    {DCMD_FIP_FIELDUAL_VALID_MEDIUM, vda_fieldual_valid_medium, 1, 2},
    {DCMD_FIP_FIELDUAL_GET_MEDIUM, vda_fieldual_get_medium, 1, 2},
    {DCMD_FIP_START, fca_start, 1, 1},
    {DCMD_FIP_TST_WFIFO, fca_tst_wfifo, 1, 1},
    {DCMD_FIP_TST_RFIFO, fca_tst_rfifo, 2, 1},
    {DCMD_FIP_TST_IRQ, fca_tst_irq, 1, 1},
    {DCMD_FIP_TST_REG, fca_tst_reg, 2, 1},
    {DCMD_FIP_TST_TIMER, fca_tst_timer, 2, 1},
    {DCMD_FIP_VALID, fca_valid, 2, 1},
    {DCMD_FIP_GET_MEDIUM, fca_get_medium, 21, 1},
    {DCMD_FIP_VALID_MEDIUM, fca_valid_medium, 1, 1},
    {DCMD_FIP_NOISE_MANAGEMENT, fca_noise_management, 1, 1},
    {DCMD_FIP_W_PHY, fca_w_phy, 1, 1},
    {DCMD_FIP_R_PHY, fca_r_phy, 129, 1},
    {DCMD_FIP_W_WORD, fca_w_word, 1, 1},
    {DCMD_FIP_R_WORD, fca_r_word, 3, 1},
    {DCMD_FIP_W_DESC, fca_w_desc, 1, 1},
    {DCMD_FIP_W_VAR, fca_w_var, 1, 1},
    {DCMD_FIP_R_VAR, fca_r_var, 131, 1},
    {DCMD_FIP_R_VAR_SVF, fca_r_var_svf, 131, 1},
    {DCMD_FIP_R_VAR_TIME, fca_r_var_time, 133, 1},
    {DCMD_FIP_R_LPRESENT, fca_r_lpresent, 71, 1},
    {DCMD_FIP_SEND_APER, fca_send_aper, 1, 1},
    {DCMD_FIP_PURGE_APER, fca_purge_aper, 1, 1},
    {DCMD_FIP_R_EVT, fca_r_evt, 5, 1},
    {DCMD_FIP_ACQ_EOC, fca_acq_eoc, 1, 1},
    {DCMD_FIP_W_MSG, fca_w_msg, 1, 1},
    {DCMD_FIP_R_MSG, fca_r_msg, 267, 1},
    {DCMD_FIP_PURGE_MSG, fca_purge_msg, 131, 1},
    {DCMD_FIP_START_BA, fca_start_ba, 1, 1},
    {DCMD_FIP_STOP_BA, fca_stop_ba, 1, 1},
    {DCMD_FIP_CONTINUE_BA, fca_continue_ba, 1, 1},
    {DCMD_FIP_CHANGE_MAC, fca_change_mac, 1, 1},
    {DCMD_FIP_SYNC_BA, fca_sync_ba, 1, 1},
    {DCMD_FIP_CHANGE_PARAM, fca_change_param, 1, 1},
};
const size_t fip_dcmd_table_size = sizeof fip_dcmd_table / sizeof fip_dcmd_table[0];

const FipDcmdEntry *fip_dcmd_lookup(uint32_t code)
{
    for (size_t i = 0; i < fip_dcmd_table_size; ++i)
        if (fip_dcmd_table[i].code == code)
            return &fip_dcmd_table[i];
    return NULL;
}

// The register space a handler needs is mapped (never touch an unmapped one).
static int slot_mapped(const DeviceInfo *pdi, unsigned slot)
{
    // The bridge mapping is required whatever the slot, which is why slot 0 needs no further test
    // below.
    if (pdi == NULL || pdi->IoSpacePciPlx.pSpaceBase == NULL)
        return 0;  // no usable board
    switch (slot) {
    case 0: return 1;
    case 1: return pdi->IoSpacePciFullFip2.pSpaceBase != NULL;
    case 2: return pdi->IoSpacePciFieldual.pSpaceBase != NULL;
    default: return 0;
    }
}

extern "C" int io_open(resmgr_context_t *ctp, io_open_t *msg, RESMGR_HANDLE_T *handle, void *extra)
{
    if (optv)
        printf("%s:  in io_open\n", progname);
    return iofunc_open_default(ctp, msg, handle, extra);
}

extern "C" int io_read(resmgr_context_t *ctp, io_read_t *msg, RESMGR_OCB_T *ocb)
{
    if (optv)
        printf("%s:  in io_read\n", progname);
    int status = iofunc_read_verify(ctp, msg, ocb, NULL);
    if (status != EOK)
        return status;
    if ((msg->i.xtype & _IO_XTYPE_MASK) != _IO_XTYPE_NONE)
        return ENOSYS;
    // Signed: an offset past a text that was shortened meanwhile gives 0 bytes.
    long long nleft = (long long)ocb->attr->nbytes - (long long)ocb->offset;
    // With "hello" stored nbytes is 6, so a 100-byte read at offset 0 gets 6 bytes and the next
    // read gets 0, the end of file.
    long long nbytes = nleft < (long long)msg->i.nbytes ? nleft : (long long)msg->i.nbytes;
    int nparts = 0;
    if (nbytes > 0) {
        SETIOV(ctp->iov, buffer + ocb->offset, nbytes);
        _IO_SET_READ_NBYTES(ctp, nbytes);
        ocb->offset += nbytes;
        nparts = 1;
    } else {
        _IO_SET_READ_NBYTES(ctp, 0);
    }
    if (msg->i.nbytes > 0)
        ocb->attr->flags |= IOFUNC_ATTR_ATIME;
    return _RESMGR_NPARTS(nparts);
}

extern "C" int io_write(resmgr_context_t *ctp, io_write_t *msg, RESMGR_OCB_T *ocb)
{
    if (optv)
        printf("%s:  in io_write\n", progname);
    int status = iofunc_write_verify(ctp, msg, ocb, NULL);
    if (status != EOK)
        return status;
    if ((msg->i.xtype & _IO_XTYPE_MASK) != _IO_XTYPE_NONE)
        return ENOSYS;
    _IO_SET_WRITE_NBYTES(ctp, msg->i.nbytes);
    if (optv)
        printf("got write of %d bytes, data:\n", (int)msg->i.nbytes);
    // One byte is held back for the terminator, so at most 4095 bytes of text are taken.
    size_t want = msg->i.nbytes < sizeof buffer - 1 ? msg->i.nbytes : sizeof buffer - 1;
    ssize_t got = resmgr_msgread(ctp, buffer, want, sizeof(msg->i));
    if (got < 0)
        got = 0;
    buffer[got] = '\0';
    // Each write replaces the whole text, and the rewind lets the same open read it back from the
    // start.
    ocb->offset = 0;
    // Counts up to and including the first null byte, so a text with a null byte inside ends there
    // for readers.
    ocb->attr->nbytes = (off_t)(strlen(buffer) + 1);
    if (optv)
        puts(buffer);
    if (msg->i.nbytes > 0)
        ocb->attr->flags |= IOFUNC_ATTR_MTIME | IOFUNC_ATTR_CTIME;
    return _RESMGR_NPARTS(0);
}

extern "C" int io_devctl(resmgr_context_t *ctp, io_devctl_t *msg, RESMGR_OCB_T *ocb)
{
    int status = iofunc_devctl_default(ctp, msg, ocb);
    if (status != _RESMGR_DEFAULT)
        return status;
    const uint32_t code = (uint32_t)msg->i.dcmd;
    uint8_t *data = (uint8_t *)_DEVCTL_DATA(msg->i);
    const FipDcmdEntry *entry = fip_dcmd_lookup(code);
    if (entry == NULL)
        return ENOSYS;
    // The request must carry the whole payload of its code.
    const uint32_t received = (code & 0x80000000u) ? msg->i.nbytes : 0;
    if ((code & 0x80000000u) && received < FIP_DCMD_BUFFER_SIZE(code))
        return EINVAL;
    if (!slot_mapped(pldi, entry->slot))
        return ENODEV;
    // Reply bytes that were not sent start cleared.
    if (received < entry->reply_bytes)
        memset(data + received, 0, entry->reply_bytes - received);
    // The handler reads its request from data and leaves its reply in the same bytes. A 2-byte
    // request with a 131-byte reply gets here with bytes 2 to 130 cleared.
    int result = entry->handler(pldi, data);
    // The input and output headers share storage, so this must wait until code, entry and received
    // have been taken from the input. The data behind the header is kept.
    memset(&msg->o, 0, sizeof(msg->o));
    // The handler's result travels inside the reply while the call itself succeeds, so the client
    // gets the reply bytes even with a nonzero result.
    msg->o.ret_val = result;
    msg->o.nbytes = entry->reply_bytes;
    return _RESMGR_PTR(ctp, &msg->o, sizeof(msg->o) + entry->reply_bytes);
}

// A group number: decimal digits only, below (gid_t)-1, which stands for
// "no group" and cannot be handed a path.
static int parse_gid(const char *text, gid_t *id)
{
    if (*text == '\0')
        return 0;
    // strtoull alone would accept leading blanks and signs, and would negate a text such as "-5"
    // into a huge number.
    for (const char *c = text; *c != '\0'; ++c)
        if (*c < '0' || *c > '9')
            return 0;
    // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would
    // refuse a good number.
    errno = 0;
    unsigned long long value = strtoull(text, NULL, 10);
    if (errno == ERANGE || value >= (unsigned long long)(gid_t)-1)
        return 0;
    *id = (gid_t)value;
    return 1;
}

static void options(int argc, char **argv)
{
    optv = 0;
    while (optind < argc) {
        int opt = getopt(argc, argv, "vg:");
        if (opt == -1) {
            // Operands are not used.
            for (int i = optind; i < argc; ++i)
                fprintf(stderr, "%s:  ignoring operand \"%s\"\n", progname, argv[i]);
            break;
        }
        switch (opt) {
        case 'v':
            optv = 1;
            break;
        case 'g': {
            // Names come first: -g 100 means the group named "100" if there is one, otherwise
            // group number 100. With several -g options the last one wins.
            struct group *gr = getgrnam(optarg);
            gid_t id;
            if (gr != NULL) {
                group = gr->gr_gid;
            } else if (parse_gid(optarg, &id)) {
                group = id;
            } else {
                fprintf(stderr, "%s:  unknown group \"%s\"\n", progname, optarg);
                exit(1);
            }
            break;
        }
        default:
            break;  // getopt reported it
        }
    }
}

static void fail(const char *what)
{
    // Saved first because fprintf may change errno.
    int e = errno;
    fprintf(stderr, "%s:  %s: %s\n", progname, what, strerror(e));
    exit(1);
}

int fipdrv_main(int argc, char **argv)
{
    setvbuf(stdout, NULL, _IOLBF, 0);
    printf("%s:  starting...\n", progname);
    // The result is not used here: if the bridge is not mapped, io_devctl answers ENODEV through
    // slot_mapped while the text buffer still works.
    vtl_device_attach();
    options(argc, argv);

    dispatch_t *dpp = dispatch_create();
    if (dpp == NULL)
        fail("couldn't dispatch_create");
    resmgr_attr_t rattr;
    memset(&rattr, 0, sizeof rattr);
    // One part is enough because io_read fills a single IOV at most.
    rattr.nparts_max = 1;
    // Device control replies are built in the receive buffer, so it must hold the header plus the
    // table's largest reply, 267 bytes.
    rattr.msg_max_size = 2048;

    // Fills both tables with the library defaults, so the driver's own handlers must be set
    // afterwards or they would be overwritten.
    iofunc_func_init(_RESMGR_CONNECT_NFUNCS, &connect_funcs, _RESMGR_IO_NFUNCS, &io_funcs);
    connect_funcs.open = io_open;
    io_funcs.read = io_read;
    io_funcs.write = io_write;
    io_funcs.devctl = io_devctl;

    // Owner and group may use the board, nobody else: it can rewrite the
    // EEPROM, the bridge registers and drive the bus.
    iofunc_attr_init_sized(&attr, S_IFNAM | 0660, NULL, NULL, sizeof attr);
    if (group != (gid_t)-1)
        attr.gid = group;
    attr.nbytes = (off_t)(strlen(buffer) + 1);

    if (resmgr_attach(dpp, &rattr, "/dev/fip", _FTYPE_ANY, 0, &connect_funcs, &io_funcs, &attr) == -1)
        fail("couldn't attach pathname");

    // Must follow resmgr_attach, whose part count and message size determine how large the context
    // is.
    dispatch_context_t *ctp = dispatch_context_alloc(dpp);
    if (ctp == NULL)
        fail("couldn't allocate a dispatch context");
    for (;;) {
        if (dispatch_block(ctp) == NULL)
            fail("dispatch_block failed");
        dispatch_handler(ctp);
    }
}
