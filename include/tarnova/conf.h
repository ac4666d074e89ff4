/* Station configuration readers: the XML form and the binary form headed
 * "NAVOR 4.00". Each returns a newly allocated FIP_USERCONF with everything
 * hanging from it, or null on failure (nothing is printed, no status code is
 * produced: the caller decides what to report). */
#ifndef TARNOVA_CONF_H
#define TARNOVA_CONF_H

#include <stdint.h>

#include <tarnova/records.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Reads the XML configuration at path (root element StationConfiguration). */
FIP_USERCONF *xml_to_fipuserconf(const char *path);

/* Reads the binary configuration at path. */
FIP_USERCONF *cnf_to_fipuserconf(const char *path);

/* Frees a configuration returned by the readers: the station record, the bus
 * arbiter record (program 1 texts, program 2 texts, the record), the variable,
 * message and tag arrays, then the record itself. A null conf is ignored;
 * null members are skipped. */
void free_fipuserconf(FIP_USERCONF *conf);

/* Element readers of the XML form, on a document parsed by libxml2. Each
 * returns 0 when done and -1 when the configuration cannot be built
 * (allocation failure, or a list of more than 65535 entries); the record is
 * then left consistent (every array holds its count) for free_fipuserconf. */
struct _xmlDoc;
struct _xmlNode;
int parseArbiter(struct _xmlDoc *doc, struct _xmlNode *bus_arbiter, FIP_USERCONF *conf);
int parseScrutationTable(struct _xmlDoc *doc, struct _xmlNode *scan_table, FIP_USERCONF *conf);
int parseMessages(struct _xmlDoc *doc, struct _xmlNode *list, FIP_USERCONF *conf);
int parseVariables(struct _xmlDoc *doc, struct _xmlNode *list, FIP_USERCONF *conf);
int parseTags(struct _xmlDoc *doc, struct _xmlNode *list, FIP_USERCONF *conf);
void parseMessage(struct _xmlDoc *doc, struct _xmlNode *entry, FIP_USERCONF *conf, uint16_t index);
void parseVariable(struct _xmlDoc *doc, struct _xmlNode *entry, FIP_USERCONF *conf, uint16_t index);
void parseTag(struct _xmlDoc *doc, struct _xmlNode *entry, FIP_USERCONF *conf, uint16_t index);

/* Comparator of the variable sort: -1, 0 or 1 as the first identifier is
 * below, equal to or above the second. */
int IDCompare(const void *a, const void *b);

#ifdef __cplusplus
}
#endif

#endif
