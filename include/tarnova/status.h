/* Status codes of libtarnova and their rendering as one line of text.
 *
 * Every operation returns one unsigned 32-bit status: 0 on success; the
 * library's own failures are 0x3000Mnnn with the module in M; 0x6000000n
 * carries a report code of the FIPCODE microcode; a system error number (such
 * as 12, out of memory) may pass through unchanged. GET_VTL_ERROR turns any
 * value into one line of text. */
#ifndef TARNOVA_STATUS_H
#define TARNOVA_STATUS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Success */
#define VTL_OK                              0x00000000u

/* Device control requests to the driver */
#define VTL_ERR_IOCTL                       0x30009000u /* the request itself failed */
#define VTL_ERR_IOCTL_OUTPUT                0x30009001u /* its reply was not of the expected size */

/* Board access layer (VtlDeviceAccess) */
#define VTL_ERR_VDA_LOCAL_OPEN              0x30000000u
#define VTL_ERR_VDA_INVALID_HANDLE          0x30000001u
#define VTL_ERR_VDA_OPEN                    0x30000002u
#define VTL_ERR_VDA_CLOSE                   0x30000003u
#define VTL_ERR_VDA_HANDLE_IN_TLS           0x30000004u
#define VTL_ERR_VDA_IN_USE                  0x30000005u
#define VTL_ERR_VDA_RANGE_ADDRESS           0x30000006u
#define VTL_ERR_VDA_READ_RANGE              0x30000007u
#define VTL_ERR_VDA_PARTIAL_WRITE           0x30000008u
#define VTL_ERR_VDA_SUBSYSTEM_ID            0x30000009u
#define VTL_ERR_VDA_FIP_SPEED               0x3000000Au
#define VTL_ERR_VDA_FIP_IMPEDANCE           0x3000000Bu

/* Configuration memory construction, installation, microcode loader (FipCodeInstall) */
#define VTL_ERR_INSTALL_PERIODIC_CHANNEL    0x30002000u
#define VTL_ERR_INSTALL_VAR_LENGTH          0x30002001u
#define VTL_ERR_INSTALL_REFRESH_TYPE        0x30002002u
#define VTL_ERR_INSTALL_VAR_TYPE            0x30002003u
#define VTL_ERR_INSTALL_FULLFIP_ACCESS      0x30002004u
#define VTL_ERR_INSTALL_BA_FORMAT           0x30002005u
#define VTL_ERR_INSTALL_BA_INSTRUCTION      0x30002006u
#define VTL_ERR_INSTALL_FIPCODE_OPEN        0x30002007u
#define VTL_ERR_INSTALL_FIPCODE_CHECK       0x30002008u
#define VTL_ERR_INSTALL_BA_PARAMETER        0x30002009u
#define VTL_ERR_INSTALL_TOO_MANY_FRAMES     0x3000200Au
#define VTL_ERR_INSTALL_NO_MEMORY           0x3000200Bu
#define VTL_ERR_INSTALL_TOO_MANY_VARS       0x3000200Cu
#define VTL_ERR_INSTALL_FRAME_TYPE          0x3000200Du
#define VTL_ERR_INSTALL_MSG_FIFO_MEMORY     0x3000200Eu
#define VTL_ERR_INSTALL_BA_MEMORY           0x3000200Fu
#define VTL_ERR_INSTALL_BA1_MEMORY          0x30002010u
#define VTL_ERR_INSTALL_BA2_MEMORY          0x30002011u

/* FIPCODE command layer and per-thread storage (FipCodeAccess) */
#define VTL_ERR_FCA_USER_CONF               0x30003000u
#define VTL_ERR_FCA_DEVICE_CONF             0x30003001u
#define VTL_ERR_FCA_BA_PROGRAM              0x30003002u
#define VTL_ERR_FCA_PAGE_NUMBER             0x30004000u
#define VTL_ERR_FCA_PAGE_READ               0x30004001u
#define VTL_ERR_FCA_PAGE_WRITE              0x30004002u
#define VTL_ERR_FCA_ADDRESS                 0x30004003u
#define VTL_ERR_FCA_ACK_EOC                 0x30004004u
#define VTL_ERR_FCA_CHANNEL                 0x30004005u
#define VTL_ERR_FCA_SIZE16                  0x30004006u
#define VTL_ERR_FCA_NOT_TIME_VAR            0x30004007u
#define VTL_ERR_FCA_NOT_OPERATIONAL         0x30004008u
#define VTL_ERR_FCA_THREAD_STORAGE          0x30004009u
#define VTL_ERR_FCA_NOMEM_ACCESS            0x30005000u
#define VTL_ERR_FCA_NOMEM_CODECONF          0x30005001u
#define VTL_ERR_FCA_NOMEM_USERCONF          0x30005002u
#define VTL_ERR_FCA_NOMEM_DEVICECONF        0x30005003u
#define VTL_ERR_FCA_NOMEM_CONTEXT           0x30005004u
#define VTL_ERR_FCA_NOMEM_VDT               0x30005005u
#define VTL_ERR_FCA_NO_ACCESS_KEY           0x30005006u
#define VTL_ERR_FCA_OPCUA_ALLOCATED         0x30005007u
#define VTL_ERR_FCA_NOMEM_OPCUA             0x30005008u

/* Configuration readers and choice of format (ParseConfile) */
#define VTL_ERR_PARSE_XML                   0x30006000u
#define VTL_ERR_PARSE_XML_ROOT              0x30006001u
#define VTL_ERR_PARSE_XML_ELEMENT           0x30006002u
#define VTL_ERR_PARSE_XML_ROOT_NAME         0x30006003u
#define VTL_ERR_PARSE_FILE_TYPE             0x30006004u

/* Per-thread context set-up (FipCodeTLS) */
#define VTL_ERR_TLS_INIT                    0x30007000u

/* Application interface (Tarnova) */
#define VTL_ERR_TN_NOT_IMPLEMENTED          0x30008000u /* operation not offered by this device type */
#define VTL_ERR_TN_FIFO_WRITE_TEST          0x30008001u
#define VTL_ERR_TN_FIFO_READ_TEST           0x30008002u
#define VTL_ERR_TN_IRQ_TEST                 0x30008003u
#define VTL_ERR_TN_REGISTERS_TEST           0x30008004u
#define VTL_ERR_TN_TIMERS_TEST              0x30008005u
#define VTL_ERR_TN_EVENT_PARAMETER          0x30008006u
#define VTL_ERR_TN_NULL_POINTER             0x30008007u
#define VTL_ERR_TN_ACCESS_RIGHTS            0x30008008u
#define VTL_ERR_TN_CONF_NOT_FOUND           0x30008009u
#define VTL_ERR_TN_TAG_TYPE                 0x3000800Au
#define VTL_ERR_TN_FILE_ALLOCATED           0x3000800Bu
#define VTL_ERR_TN_TRANSFER_TIMEOUT         0x3000800Cu
#define VTL_ERR_TN_TRANSFER_IN_PROGRESS     0x3000800Du
#define VTL_ERR_TN_TRANSFER_RETRIES         0x3000800Eu
#define VTL_ERR_TN_FILE_NAME                0x3000800Fu
#define VTL_ERR_TN_TRANSFER_ABORTED         0x30008010u
#define VTL_ERR_TN_FILE_RENAME              0x30008011u
#define VTL_ERR_TN_FILE_READ                0x30008012u
#define VTL_ERR_TN_FILE_WRITE               0x30008013u
#define VTL_ERR_TN_END_OF_FILE              0x30008014u
#define VTL_ERR_TN_NO_FILE_TRANSFER         0x30008015u
#define VTL_ERR_TN_CHUNKS_LOST              0x30008016u
#define VTL_ERR_TN_SERVER_STARTED           0x30008017u
#define VTL_ERR_TN_SERVER_STOPPED           0x30008018u
#define VTL_ERR_TN_SERVER_STARTUP           0x30008019u

/* Report codes of the FIPCODE microcode (FipCode): a controller status byte
 * with bit 7 set becomes VTL_FIPCODE_STATUS(byte). */
#define VTL_FIPCODE_BASE                    0x60000000u
#define VTL_FIPCODE_STATUS(byte)            (VTL_FIPCODE_BASE + ((uint32_t)(byte) & 0x0Fu))
#define VTL_ERR_FIPCODE_NON_SIGNIFICANT     0x60000000u /* value never received, or meaningless action */
#define VTL_ERR_FIPCODE_NON_PRODUCING       0x60000001u
#define VTL_ERR_FIPCODE_NON_CONSUMING       0x60000002u
#define VTL_ERR_FIPCODE_NON_COMPATIBLE      0x60000003u
#define VTL_ERR_FIPCODE_EVENT_FIFO_EMPTY    0x60000004u
#define VTL_ERR_FIPCODE_APER_FIFO_FULL      0x60000005u
#define VTL_ERR_FIPCODE_UNKNOWN_COMMAND     0x60000006u
#define VTL_ERR_FIPCODE_OVERFLOW            0x60000007u
#define VTL_ERR_FIPCODE_UNKNOWN_SEND_FIFO   0x60000008u
#define VTL_ERR_FIPCODE_SEND_FIFO_FULL      0x60000009u
#define VTL_ERR_FIPCODE_SEND_FIFO_EMPTY     0x6000000Au
#define VTL_ERR_FIPCODE_RECEIVE_FIFO_EMPTY  0x6000000Bu
#define VTL_ERR_FIPCODE_UNDERFLOW           0x6000000Cu
#define VTL_ERR_FIPCODE_BA_MODE             0x6000000Du
#define VTL_ERR_FIPCODE_EOC_ACK             0x6000000Eu

/* Size of the text buffer GET_VTL_ERROR writes into. */
#define VTL_ERROR_MESSAGE_SIZE 250

/* Renders a status (a 32-bit code widened with zeros) as one line, without a
 * line break, into one static buffer of the process and returns it. Every
 * call clears and rewrites that buffer, from whichever thread: copy the text
 * to keep it across another call. Never fails, allocates nothing. */
char *GET_VTL_ERROR(uint64_t status);

#ifdef __cplusplus
}
#endif

#endif
