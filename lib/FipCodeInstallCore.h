// Inside of the configuration memory builder: the steps as functions over the
// records themselves (the exported steps fetch the records from the calling
// thread's context and call these), and the path by which the builder and the
// microcode loader reach the controller's memory.
#ifndef TARNOVA_FIPCODE_INSTALL_CORE_H
#define TARNOVA_FIPCODE_INSTALL_CORE_H

#include <stddef.h>
#include <stdint.h>

#include <tarnova/install.h>

extern "C" {

// Page access to the controller and its reset. By default the command layer's
// FIP_WRITE_PHY / FIP_READ_PHY and the board access layer's _VDA_FULLFIP_RESET;
// fip_install_set_io(nullptr) restores them.
typedef struct FIP_INSTALL_IO {
    uint32_t (*write_page)(uint16_t page, const uint8_t *data);
    uint32_t (*read_page)(uint16_t page, uint8_t *data);
    uint32_t (*reset)(uint32_t device_type, int descriptor);
} FIP_INSTALL_IO;
void fip_install_set_io(const FIP_INSTALL_IO *io);

uint32_t fip_create_network_conf(const FIP_USERCONF *u, FIPCODE_CONF *c);
uint32_t fip_create_frame_descriptor_table(const FIP_USERCONF *u, FIPCODE_CONF *c);
uint32_t fip_create_variable_descriptor_table(const FIP_USERCONF *u, FIPCODE_CONF *c);
uint32_t fip_create_messaging_segment_table(const FIP_USERCONF *u, FIPCODE_CONF *c);
uint32_t fip_create_messaging_fifos(FIPCODE_CONF *c);
uint32_t fip_create_testp_antiduplication_table(FIPCODE_CONF *c);
uint32_t fip_create_ba_fifos(FIPCODE_CONF *c);
uint32_t fip_create_ba_progs(const FIP_USERCONF *u, FIPCODE_CONF *c);
uint32_t fip_make_ba_prog(const FIP_USERCONF *u, FIPCODE_CONF *c, uint8_t number,
                          uint16_t antidup_page);

uint32_t fip_load_network_database(const FIPCODE_CONF *c);
uint32_t fip_load_messaging(const FIPCODE_CONF *c);
uint32_t fip_load_ba_testp_fifos(const FIPCODE_CONF *c);
uint32_t fip_load_ba_progs(const FIPCODE_CONF *c);

// Microcode: one image held in memory (size bytes), or one image file.
uint32_t fip_load_fipcode_image(const uint8_t *image, uint32_t size, uint16_t *failed_record);
uint32_t fip_load_fipcode_file(const char *path, uint16_t *failed_record);
// The file the file-based build reads for a speed code.
const char *fip_fipcode_file_path(uint8_t speed);

// Frees every table of c and clears its pointers (not c itself).
void fip_free_fipcode_tables(FIPCODE_CONF *c);
}

#endif
