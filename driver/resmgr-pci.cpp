// PCI attach of the board and the driver's board record.
#include "fipdrv.h"

#include <errno.h>
#include <pci/pci.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>

// Finds the board on the PCI bus, maps its memory regions and fills the one global board record
// that pldi points to. Attach must run before register access, since the bases in the record come
// from its mappings. The file-level tables keep each mapping by BAR number with its size, which
// detach needs to undo them. The card configuration is read last, through the bridge region mapped
// just before.
DeviceInfo ldi;
DeviceInfo *pldi;

static pci_devhdl_t hdl;
static int mem_num;
static void *mem_hdl[10];
static uint64_t mem_size[10];

// Splits a bdf into bus, device and function. With bit 16 set, the whole low byte is the function
// and the device is 0. Otherwise 0x0310 prints as B3:D2:F0.
static void print_function(const char *what, pci_bdf_t bdf)
{
    unsigned bus = (bdf >> 8) & 0xFF;
    unsigned dev, fn;
    if (bdf & (1u << 16)) {
        dev = 0;
        fn = bdf & 0xFF;
    } else {
        dev = (bdf >> 3) & 0x1F;
        fn = bdf & 0x7;
    }
    printf("%s B%u:D%u:F%u", what, bus, dev, fn);
    fflush(stdout);
}

static void fill_slot(int slot, const pci_ba_t *ba, void *base)
{
    static const char *const names[3] = {"IoSpacePciPlx", "IoSpacePciFullFip2", "IoSpacePciFieldual"};
    IoSpace *spaces[3] = {&ldi.IoSpacePciPlx, &ldi.IoSpacePciFullFip2, &ldi.IoSpacePciFieldual};
    if (slot < 0 || slot > 2)
        return;  // a fourth or later memory region fills no slot
    IoSpace *sp = spaces[slot];
    sp->nSpaceType = (uint8_t)ba->type;
    sp->nSpaceRange = ba->size;
    sp->nSpacePhysAddr = ba->addr;
    sp->pSpaceBase = base;
    // Size and mapping show their low 32 bits.
    printf("pldi->%s.nSpaceRange : %d\n", names[slot], (int)(uint32_t)ba->size);
    printf("pldi->%s.pSpaceBase : 0x%x\n", names[slot], (unsigned)(uintptr_t)base);
}

// Each path returns 0, so success shows in hdl and in the mapped bases, not in the result. The
// early returns leave the card configuration unread.
long vtl_device_attach(void)
{
    pldi = &ldi;
    pci_bdf_t bdf = pci_device_find(0, FIP_VENDOR_ID, FIP_DEVICE_ID, PCI_CCODE_ANY);
    if (bdf == PCI_BDF_NONE)
        return 0;
    pci_did_t did;
    if (pci_device_read_did(bdf, &did) != PCI_ERR_OK) {
        print_function("Couldn't read device ID for", bdf);
        return 0;
    }
    pci_err_t err = PCI_ERR_OK;
    hdl = pci_device_attach(bdf, 3, &err);
    if (hdl == NULL) {
        print_function("Couldn't attach to device", bdf);
        return 0;
    }
    // Capabilities are numbered from 0, and the first index that cannot be read ends the list. A
    // failure to enable one is ignored.
    for (unsigned idx = 0;; ++idx) {
        pci_capid_t capid;
        if (pci_device_read_capid(bdf, &capid, idx) != PCI_ERR_OK)
            break;
        pci_cap_t cap;
        if (pci_device_read_cap(bdf, &cap, idx) == PCI_ERR_OK)
            (void)pci_device_cfg_cap_enable(hdl, 0x64, cap);
    }
    pci_ba_t ba[7];
    int nba = 7;
    if (pci_device_read_ba(hdl, &nba, ba, 0x66) == PCI_ERR_OK && nba > 0) {
        mem_num = 0;
        for (int i = 0; i < nba && i < 7; ++i) {
            if (ba[i].type != PCI_BA_TYPE_MEM)
                continue;
            // The slot is taken before mapping, so a region that fails to map leaves its own slot
            // unfilled and the next ones do not shift into it.
            int slot = mem_num++;
            void *p = mmap_device_memory(NULL, ba[i].size, PROT_READ | PROT_WRITE | PROT_NOCACHE, 0, ba[i].addr);
            if (p == MAP_FAILED) {
                printf("mmap failed : %s\n", strerror(errno));
                continue;
            }
            // Recorded by BAR number, not by slot: detach walks this table to unmap.
            if (ba[i].bar_num >= 0 && ba[i].bar_num < 10) {
                mem_hdl[ba[i].bar_num] = p;
                mem_size[ba[i].bar_num] = ba[i].size;
            }
            fill_slot(slot, &ba[i], p);
        }
    }
    ldi.nVendorId = FIP_VENDOR_ID;
    ldi.nDeviceId = FIP_DEVICE_ID;
    pci_ssvid_t ssvid = 0;
    pci_ssid_t ssid = 0;
    // If the read fails, the field in the record keeps its earlier value.
    if (pci_device_read_ssvid(bdf, &ssvid) == PCI_ERR_OK)
        ldi.nSubsystemVendorId = ssvid;
    if (pci_device_read_ssid(bdf, &ssid) == PCI_ERR_OK)
        ldi.nSubsystemId = ssid;
    init_card_conf(&ldi);
    return 0;
}

// Undoes the mappings first and releases the device handle after them. Entries are cleared as they
// go, so a second call finds nothing left to do.
long vtl_device_detach(void)
{
    for (int bar = 0; bar < 10; ++bar) {
        if (mem_hdl[bar] == NULL)
            continue;
        if (munmap_device_memory(mem_hdl[bar], mem_size[bar]) == -1)
            printf("munmap failed : %s\n", strerror(errno));
        IoSpace *spaces[3] = {&ldi.IoSpacePciPlx, &ldi.IoSpacePciFullFip2, &ldi.IoSpacePciFieldual};
        // Clears the record's copy of this base while mem_hdl still holds it for the comparison;
        // init_card_conf relies on NULL to see that the bridge is unmapped.
        for (IoSpace *sp : spaces)
            if (sp->pSpaceBase == mem_hdl[bar])
                sp->pSpaceBase = NULL;
        mem_hdl[bar] = NULL;
        mem_size[bar] = 0;
    }
    if (hdl != NULL) {
        pci_err_t status = pci_device_detach(hdl);
        if (status != PCI_ERR_OK)
            printf("detach device failed status =%x : %s\n", (unsigned)status, strerror(errno));
        hdl = NULL;
    }
    mem_num = 0;
    return 0;
}

void init_card_conf(DeviceInfo *pdi)
{
    // Without a bridge mapping there is nothing to read.
    if (pdi->IoSpacePciPlx.pSpaceBase == NULL) {
        pdi->nCardConf = 0;
        return;
    }
    pdi->nCardConf = read_register_u32(pdi->IoSpacePciPlx.pSpaceBase, PLX_REG_CARD_CONF);
}
