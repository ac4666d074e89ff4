/* PCI server library calls used by the driver (host stand-in over the board
 * model). */
#ifndef FIPHOST_PCI_PCI_H
#define FIPHOST_PCI_PCI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t pci_bdf_t;      /* bus bits 8-15, device bits 3-7, function bits 0-2 */
typedef int pci_err_t;           /* PCI_ERR_OK or an error number */
typedef uint16_t pci_vid_t;
typedef uint16_t pci_did_t;
typedef uint16_t pci_ssvid_t;
typedef uint16_t pci_ssid_t;
typedef uint32_t pci_ccode_t;
typedef uint8_t pci_capid_t;
typedef struct fiphost_pci_cap *pci_cap_t;
typedef struct fiphost_pci_device *pci_devhdl_t;

#define PCI_BDF_NONE ((pci_bdf_t)0xFFFFFFFFu)
#define PCI_ERR_OK 0
#define PCI_CCODE_ANY ((pci_ccode_t)0xFFFFFFu)

/* Address-space types of a region */
#define PCI_BA_TYPE_NONE 0
#define PCI_BA_TYPE_MEM 1
#define PCI_BA_TYPE_IO 2

typedef struct pci_ba_t {
    uint64_t addr;      /* bus address */
    uint64_t size;      /* bytes */
    int type;           /* PCI_BA_TYPE_* */
    uint32_t attr;
    int bar_num;        /* BAR number 0-5 */
} pci_ba_t;

pci_bdf_t pci_device_find(unsigned idx, pci_vid_t vid, pci_did_t did, pci_ccode_t ccode);
pci_err_t pci_device_read_did(pci_bdf_t bdf, pci_did_t *did);
pci_devhdl_t pci_device_attach(pci_bdf_t bdf, uint32_t flags, pci_err_t *err);
pci_err_t pci_device_detach(pci_devhdl_t hdl);
pci_err_t pci_device_read_capid(pci_bdf_t bdf, pci_capid_t *capid, unsigned idx);
pci_err_t pci_device_read_cap(pci_bdf_t bdf, pci_cap_t *cap, unsigned idx);
pci_err_t pci_device_cfg_cap_enable(pci_devhdl_t hdl, uint32_t reqtype, pci_cap_t cap);
/* *nba: room in ba on entry, number of entries filled on return. */
pci_err_t pci_device_read_ba(pci_devhdl_t hdl, int *nba, pci_ba_t *ba, uint32_t reqtype);
pci_err_t pci_device_read_ssvid(pci_bdf_t bdf, pci_ssvid_t *ssvid);
pci_err_t pci_device_read_ssid(pci_bdf_t bdf, pci_ssid_t *ssid);

#ifdef __cplusplus
}
#endif

#endif
