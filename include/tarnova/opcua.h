/* OPC UA gateway: publishes the calling thread's running station to OPC UA
 * clients over TCP (binary protocol, security policy None).
 *
 * The gateway needs the run-time context that TN_RUN builds: every variable,
 * message and tag node hands the address of its context entry to the node's
 * callbacks, so the gateway must be shut down before TN_STOP. It has no thread
 * of its own: the callbacks run inside TN_OPCUA_RUN_ITERATE (or TN_OPCUA_RUN)
 * on the calling thread and call the TN_ functions there.
 *
 * The server object and its running flag live in the thread's FIP_CONTEXT
 * (opcua_server, opcua_running). The bus arbiter program chosen by the
 * "Toggle BA" method and the accepted user logins are process-wide and
 * unlocked: a process runs one gateway.
 *
 * Every function returns a status code (0 on success, GET_VTL_ERROR renders
 * it). */
#ifndef TARNOVA_OPCUA_H
#define TARNOVA_OPCUA_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Builds the address space from the thread's context and starts listening on
 * the TCP port. 0x30005004: the thread has no FIP_CONTEXT; 0x30008017: the
 * gateway is already running; 0x30005007: a server is held although the
 * running flag is clear; 0x30008019: the server could not be created or
 * started (for example the port is taken), nothing is left behind and the
 * call may be retried. */
uint32_t TN_OPCUA_RUN_STARTUP(uint16_t port);

/* One pass of the server: serves pending requests, and waits for network
 * traffic within the pass when wait is non-zero. The milliseconds until the
 * server's next scheduled job go to next when it is not null. 0 without doing
 * anything when the gateway is not running (next is not written);
 * 0x30005004: no FIP_CONTEXT; 0x30005008: running flag set without a server. */
uint32_t TN_OPCUA_RUN_ITERATE(uint8_t wait, uint16_t *next);

/* Stops the server, deletes it and clears the running flag. Answers the
 * OPC UA status of the server's shutdown (0 for Good); 0x30005004: no
 * FIP_CONTEXT; 0x30005008: there was no server (the flag is cleared all the
 * same). */
uint32_t TN_OPCUA_RUN_SHUTDOWN(void);

/* Blocking form: start-up on the port, passes (each may wait for network
 * traffic) while *running and the gateway's running flag stay non-zero, then
 * shutdown, whose status is the result. *running is read anew before each
 * pass: the application clears it, from its SIGINT handler for instance.
 * 0x30005004: no FIP_CONTEXT; 0x30008007: running is null; a failed start-up
 * is returned at once. */
uint32_t TN_OPCUA_RUN(uint16_t port, volatile uint8_t *running);

/* The user names and passwords that the gateway accepts for user name login,
 * besides anonymous login. The lists are copied; the next start-up uses them
 * (a running server keeps the logins it started with). count 0 removes every
 * login, and the lists may then be null; without logins no user name login
 * succeeds. Passwords are never printed. Because the only security policy is
 * None, a client's user name and password cross the network unencrypted:
 * configure logins only on a network where that is acceptable.
 * 0x30008007: a list or one of its texts is null, or a user name is empty;
 * 12: out of memory. On failure the previous logins stay. */
uint32_t TN_OPCUA_SET_LOGINS(uint16_t count, const char *const *user_names,
                             const char *const *passwords);

#ifdef __cplusplus
}
#endif

#endif
