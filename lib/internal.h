// Functions that one module of the library offers to the others only.
#ifndef TARNOVA_LIB_INTERNAL_H
#define TARNOVA_LIB_INTERNAL_H

#include <stdint.h>

#include <tarnova/context.h>
#include <tarnova/records.h>

namespace tarnova {

// FipContext: frees a run-time context that no context block holds, with
// every buffer and record it owns.
void free_context(FIP_CONTEXT *ctx);

// FipCodeAccess: LOAD_CONF, also telling whether the user configuration was
// handed to the thread's context (from then on the context owns it, whatever
// the outcome).
uint32_t load_conf(FIP_DEVICECONF *device, FIP_USERCONF *conf, bool *stored);

}  // namespace tarnova

#endif
