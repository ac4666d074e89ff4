// Status texts: the one table of every status code the library reports, and
// its rendering as one line of text.
#include <tarnova/status.h>

#include <cstdio>
#include <cstring>

namespace {

// Turns a numeric status into one readable line. GET_VTL_ERROR scans the constant table for the
// code, uses the row's category to pick a line format, and prints the code and the row's text into
// a process-wide buffer whose address it returns. The categories double as array indexes, so their
// order must match the order of the formats: a value added or moved here needs the same change
// there, as nothing checks that the two agree. A code without a row still yields a line, with a
// fallback text and the uncategorised format.
enum Category : uint8_t {
    CAT_NONE,
    CAT_VTL_DEVICE_ACCESS,
    CAT_FIPCODE_INSTALL,
    CAT_FIPCODE_ACCESS,
    CAT_PARSE_CONFILE,
    CAT_FIPCODE_TLS,
    CAT_TARNOVA,
    CAT_FIPCODE,
};

// Line format per category, indexed by Category.
const char *const kFormats[] = {
    "Error 0x%08x - %s",
    "Error 0x%08x - VtlDeviceAccess Type - %s",
    "Error 0x%08x - FipCodeInstall Type - %s",
    "Error 0x%08x - FipCodeAccess Type - %s",
    "Error 0x%08x - ParseConfile Type - %s",
    "Error 0x%08x - FipCodeTLS Type - %s",
    "Error 0x%08x - Tarnova Type - %s",
    "Error 0x%08x - FipCode Type - %s",
};

// Ties a code to its wording. Rows are filled by position, so the field order here must stay the
// same as the order inside each table entry.
struct StatusRow {
    // Held in 32 bits, and because rows are brace-initialised from constants, a code too large for
    // this type is rejected by the compiler instead of being cut short.
    uint32_t code;
    // Used directly as an index into kFormats with no bounds check, so it has to be one of the
    // enumerators that has a format.
    Category category;
    // Points at a string literal, so it lives as long as the program and is never freed. It holds
    // only the description; the code and the category label are added by the format.
    const char *text;
};

// Rows are grouped by category for the reader only, since the lookup compares codes one after
// another and needs no sorting. Each code should appear once: the search stops at the first match,
// so a second row for the same code would never be used.
const StatusRow kStatusTable[] = {
    {VTL_OK, CAT_NONE, "No error detected."},
    {VTL_ERR_IOCTL, CAT_NONE, "Error in IOCTL call."},
    {VTL_ERR_IOCTL_OUTPUT, CAT_NONE, "Invalid output parameter after IOCTL call."},

    {VTL_ERR_VDA_LOCAL_OPEN, CAT_VTL_DEVICE_ACCESS, "Cannot locally open driver."},
    {VTL_ERR_VDA_INVALID_HANDLE, CAT_VTL_DEVICE_ACCESS, "Invalid driver handle."},
    {VTL_ERR_VDA_OPEN, CAT_VTL_DEVICE_ACCESS, "Cannot open driver."},
    {VTL_ERR_VDA_CLOSE, CAT_VTL_DEVICE_ACCESS, "Cannot close driver."},
    {VTL_ERR_VDA_HANDLE_IN_TLS, CAT_VTL_DEVICE_ACCESS,
     "Driver handle is stored in TLS, therefore driver hasn't been closed."},
    {VTL_ERR_VDA_IN_USE, CAT_VTL_DEVICE_ACCESS, "Driver is already in used."},
    {VTL_ERR_VDA_RANGE_ADDRESS, CAT_VTL_DEVICE_ACCESS, "Invalid range address."},
    {VTL_ERR_VDA_READ_RANGE, CAT_VTL_DEVICE_ACCESS, "Invalid read range."},
    {VTL_ERR_VDA_PARTIAL_WRITE, CAT_VTL_DEVICE_ACCESS, "Data not entirely written."},
    {VTL_ERR_VDA_SUBSYSTEM_ID, CAT_VTL_DEVICE_ACCESS, "Invalid SubSystem ID."},
    {VTL_ERR_VDA_FIP_SPEED, CAT_VTL_DEVICE_ACCESS, "Invalid FIP speed."},
    {VTL_ERR_VDA_FIP_IMPEDANCE, CAT_VTL_DEVICE_ACCESS, "Invalid FIP impedance."},

    {VTL_ERR_INSTALL_PERIODIC_CHANNEL, CAT_FIPCODE_INSTALL,
     "Periodic channel unknown during frame descriptors table creation."},
    {VTL_ERR_INSTALL_VAR_LENGTH, CAT_FIPCODE_INSTALL,
     "Variable length error during variable descriptors table creation."},
    {VTL_ERR_INSTALL_REFRESH_TYPE, CAT_FIPCODE_INSTALL,
     "Refresh type unknown during variable descriptors table creation."},
    {VTL_ERR_INSTALL_VAR_TYPE, CAT_FIPCODE_INSTALL,
     "Variable type unknown during variable descriptors table creation."},
    {VTL_ERR_INSTALL_FULLFIP_ACCESS, CAT_FIPCODE_INSTALL, "FullFIP access error."},
    {VTL_ERR_INSTALL_BA_FORMAT, CAT_FIPCODE_INSTALL, "Wrong bus arbitrator file format."},
    {VTL_ERR_INSTALL_BA_INSTRUCTION, CAT_FIPCODE_INSTALL, "Unknown bus arbitrator instruction."},
    {VTL_ERR_INSTALL_FIPCODE_OPEN, CAT_FIPCODE_INSTALL, "Cannot open fipcode file."},
    {VTL_ERR_INSTALL_FIPCODE_CHECK, CAT_FIPCODE_INSTALL, "Fipcode checking failed."},
    {VTL_ERR_INSTALL_BA_PARAMETER, CAT_FIPCODE_INSTALL, "Illegal bus arbitrator parameter."},
    {VTL_ERR_INSTALL_TOO_MANY_FRAMES, CAT_FIPCODE_INSTALL, "Too many frame descriptors."},
    {VTL_ERR_INSTALL_NO_MEMORY, CAT_FIPCODE_INSTALL, "Not enough memory for configuration."},
    {VTL_ERR_INSTALL_TOO_MANY_VARS, CAT_FIPCODE_INSTALL, "Too many variable descriptors."},
    {VTL_ERR_INSTALL_FRAME_TYPE, CAT_FIPCODE_INSTALL, "Wrong frame type in configuration file."},
    {VTL_ERR_INSTALL_MSG_FIFO_MEMORY, CAT_FIPCODE_INSTALL, "Not enough memory for message FIFO."},
    {VTL_ERR_INSTALL_BA_MEMORY, CAT_FIPCODE_INSTALL, "Not enough memory for bus arbitrator."},
    {VTL_ERR_INSTALL_BA1_MEMORY, CAT_FIPCODE_INSTALL,
     "Not enough memory for bus arbitrator number 1."},
    {VTL_ERR_INSTALL_BA2_MEMORY, CAT_FIPCODE_INSTALL,
     "Not enough memory for bus arbitrator number 2."},

    {VTL_ERR_FCA_USER_CONF, CAT_FIPCODE_ACCESS, "Invalid FIP user configuration."},
    {VTL_ERR_FCA_DEVICE_CONF, CAT_FIPCODE_ACCESS, "Invalid FIP device configuration."},
    {VTL_ERR_FCA_BA_PROGRAM, CAT_FIPCODE_ACCESS, "Unknown Bus Arbitrator program number."},
    {VTL_ERR_FCA_PAGE_NUMBER, CAT_FIPCODE_ACCESS, "Invalid page number. Range is [0x0000; 0x3FFF]"},
    {VTL_ERR_FCA_PAGE_READ, CAT_FIPCODE_ACCESS, "Page is not entirely read."},
    {VTL_ERR_FCA_PAGE_WRITE, CAT_FIPCODE_ACCESS, "Page is not entirely write."},
    {VTL_ERR_FCA_ADDRESS, CAT_FIPCODE_ACCESS, "Invalid address."},
    {VTL_ERR_FCA_ACK_EOC, CAT_FIPCODE_ACCESS, "Invalid Ack/Eoc."},
    {VTL_ERR_FCA_CHANNEL, CAT_FIPCODE_ACCESS, "Invalid channel number."},
    {VTL_ERR_FCA_SIZE16, CAT_FIPCODE_ACCESS, "Variable length isn't equal to Size16."},
    {VTL_ERR_FCA_NOT_TIME_VAR, CAT_FIPCODE_ACCESS, "Not a time variable."},
    {VTL_ERR_FCA_NOT_OPERATIONAL, CAT_FIPCODE_ACCESS, "Software isn't operational."},
    {VTL_ERR_FCA_THREAD_STORAGE, CAT_FIPCODE_ACCESS, "Error in data thread storage."},
    {VTL_ERR_FCA_NOMEM_ACCESS, CAT_FIPCODE_ACCESS, "No memory for FIPCODEACCESS."},
    {VTL_ERR_FCA_NOMEM_CODECONF, CAT_FIPCODE_ACCESS, "No memory for FIPCODECONF."},
    {VTL_ERR_FCA_NOMEM_USERCONF, CAT_FIPCODE_ACCESS, "No memory for FIPUSERCONF."},
    {VTL_ERR_FCA_NOMEM_DEVICECONF, CAT_FIPCODE_ACCESS, "No memory for FIPDEVICECONF."},
    {VTL_ERR_FCA_NOMEM_CONTEXT, CAT_FIPCODE_ACCESS, "No memory for FIPCONTEXT."},
    {VTL_ERR_FCA_NOMEM_VDT, CAT_FIPCODE_ACCESS, "No memory for Variable Descriptors Table."},
    {VTL_ERR_FCA_NO_ACCESS_KEY, CAT_FIPCODE_ACCESS, "No access key found for this identifier."},
    {VTL_ERR_FCA_OPCUA_ALLOCATED, CAT_FIPCODE_ACCESS,
     "Memory is already allocated for the OPC UA server."},
    {VTL_ERR_FCA_NOMEM_OPCUA, CAT_FIPCODE_ACCESS, "No memory for OPC UA server."},

    {VTL_ERR_PARSE_XML, CAT_PARSE_CONFILE, "Error in XML parsing."},
    {VTL_ERR_PARSE_XML_ROOT, CAT_PARSE_CONFILE, "Error in getting of XML root element."},
    {VTL_ERR_PARSE_XML_ELEMENT, CAT_PARSE_CONFILE, "Error in getting of XML element."},
    {VTL_ERR_PARSE_XML_ROOT_NAME, CAT_PARSE_CONFILE, "Invalid XML root element."},
    {VTL_ERR_PARSE_FILE_TYPE, CAT_PARSE_CONFILE, "Invalid Vantrell file type."},

    {VTL_ERR_TLS_INIT, CAT_FIPCODE_TLS, "Error in TLS initialization."},

    {VTL_ERR_TN_NOT_IMPLEMENTED, CAT_TARNOVA, "Function not implemented for this Vantrell device type."},
    {VTL_ERR_TN_FIFO_WRITE_TEST, CAT_TARNOVA, "Error in FIFO write test."},
    {VTL_ERR_TN_FIFO_READ_TEST, CAT_TARNOVA, "Error in FIFO read test."},
    {VTL_ERR_TN_IRQ_TEST, CAT_TARNOVA, "Error in IRQ test."},
    {VTL_ERR_TN_REGISTERS_TEST, CAT_TARNOVA, "Error in registers test."},
    {VTL_ERR_TN_TIMERS_TEST, CAT_TARNOVA, "Error in timers test."},
    {VTL_ERR_TN_EVENT_PARAMETER, CAT_TARNOVA, "Invalid event definition parameter."},
    {VTL_ERR_TN_NULL_POINTER, CAT_TARNOVA, "Null pointer assignment."},
    {VTL_ERR_TN_ACCESS_RIGHTS, CAT_TARNOVA, "Invalid access rights for this operation."},
    {VTL_ERR_TN_CONF_NOT_FOUND, CAT_TARNOVA, "Configuration not found."},
    {VTL_ERR_TN_TAG_TYPE, CAT_TARNOVA, "Tag ID type unknown."},
    {VTL_ERR_TN_FILE_ALLOCATED, CAT_TARNOVA, "The file is already allocated."},
    {VTL_ERR_TN_TRANSFER_TIMEOUT, CAT_TARNOVA, "File transfer timeout."},
    {VTL_ERR_TN_TRANSFER_IN_PROGRESS, CAT_TARNOVA, "A transfer is already in progress."},
    {VTL_ERR_TN_TRANSFER_RETRIES, CAT_TARNOVA, "Transfer retries exceeded limit."},
    {VTL_ERR_TN_FILE_NAME, CAT_TARNOVA, "Error in retrieving file name."},
    {VTL_ERR_TN_TRANSFER_ABORTED, CAT_TARNOVA, "Transfer aborted by user."},
    {VTL_ERR_TN_FILE_RENAME, CAT_TARNOVA, "File renaming error."},
    {VTL_ERR_TN_FILE_READ, CAT_TARNOVA, "Error in file reading."},
    {VTL_ERR_TN_FILE_WRITE, CAT_TARNOVA, "Error in file writing."},
    {VTL_ERR_TN_END_OF_FILE, CAT_TARNOVA, "End of file reached."},
    {VTL_ERR_TN_NO_FILE_TRANSFER, CAT_TARNOVA, "The specified message doesn't support file transfer."},
    {VTL_ERR_TN_CHUNKS_LOST, CAT_TARNOVA, "Chunks lost during file reception."},
    {VTL_ERR_TN_SERVER_STARTED, CAT_TARNOVA, "The server is already started."},
    {VTL_ERR_TN_SERVER_STOPPED, CAT_TARNOVA, "The server is already stopped."},
    {VTL_ERR_TN_SERVER_STARTUP, CAT_TARNOVA, "Error on OPC UA server startup."},

    {VTL_ERR_FIPCODE_NON_SIGNIFICANT, CAT_FIPCODE,
     "Non significant variable during a read (value never received from the network or "
     "meaningless action)."},
    {VTL_ERR_FIPCODE_NON_PRODUCING, CAT_FIPCODE, "Non-producing variable."},
    {VTL_ERR_FIPCODE_NON_CONSUMING, CAT_FIPCODE, "Non-consuming variable."},
    {VTL_ERR_FIPCODE_NON_COMPATIBLE, CAT_FIPCODE, "Non-compatible variable."},
    {VTL_ERR_FIPCODE_EVENT_FIFO_EMPTY, CAT_FIPCODE, "Event FIFO empty."},
    {VTL_ERR_FIPCODE_APER_FIFO_FULL, CAT_FIPCODE, "Aperiodic FIFO full."},
    {VTL_ERR_FIPCODE_UNKNOWN_COMMAND, CAT_FIPCODE, "Unknown command by FIPCODE microcode."},
    {VTL_ERR_FIPCODE_OVERFLOW, CAT_FIPCODE, "Overflow error."},
    {VTL_ERR_FIPCODE_UNKNOWN_SEND_FIFO, CAT_FIPCODE, "Unknown sending FIFO."},
    {VTL_ERR_FIPCODE_SEND_FIFO_FULL, CAT_FIPCODE, "Sending FIFO is full."},
    {VTL_ERR_FIPCODE_SEND_FIFO_EMPTY, CAT_FIPCODE, "Sending FIFO is empty."},
    {VTL_ERR_FIPCODE_RECEIVE_FIFO_EMPTY, CAT_FIPCODE, "Receiving FIFO is empty."},
    {VTL_ERR_FIPCODE_UNDERFLOW, CAT_FIPCODE, "Underflow error."},
    {VTL_ERR_FIPCODE_BA_MODE, CAT_FIPCODE, "Error on BA operating mode command."},
    {VTL_ERR_FIPCODE_EOC_ACK, CAT_FIPCODE, "Error on EOC signal acknowledgment command."},
};

// Adding or removing a row stops the build until the number here is changed too; one more row, for
// instance, needs 103. It counts rows only, and does not notice a repeated code or a wrong
// category.
static_assert(sizeof(kStatusTable) / sizeof(kStatusTable[0]) == 102, "one row per status code");

// Stands in for the row text when no code matches, so the caller still gets a complete line that
// shows the number.
const char kUnknownText[] = "Unknown Error.";

// The one text buffer of the process.
char error_message[VTL_ERROR_MESSAGE_SIZE];

} // namespace

// Never returns null, whatever the status. The result points into static storage: the caller must
// not free it, and must copy the text to keep it, because the next call overwrites it.
extern "C" char *GET_VTL_ERROR(uint64_t status)
{
    // Wipes the whole buffer, so that after a long message followed by a short one, no tail of the
    // old text remains behind the new terminator.
    memset(error_message, 0, sizeof(error_message));

    // Stays null when the loop finds nothing, and both selections below rely on that to choose
    // their fallback.
    const StatusRow *found = nullptr;
    for (const StatusRow &row : kStatusTable) {
        // Widens the row's code instead of narrowing the status, so all 64 bits must agree. A
        // status of 0x100000000 therefore does not match a row whose code is 0, although its low
        // half is 0.
        if (static_cast<uint64_t>(row.code) == status) {
            found = &row;
            break;
        }
    }
    // VTL_ERR_TLS_INIT, for example, has CAT_FIPCODE_TLS, which is 5, and kFormats[5] is the line
    // with "FipCodeTLS Type". An unknown code takes entry 0, which has no type label.
    const char *format = kFormats[found ? found->category : CAT_NONE];
    const char *text = found ? found->text : kUnknownText;
    // Every format expects an unsigned int and then a string, in that order. The cast matters
    // because a 64-bit argument would not fit %08x. Only the low 32 bits are shown, padded to
    // eight digits: 0x100000000 gives "Error 0x00000000 - Unknown Error." A line too long for the
    // buffer is cut but still terminated.
    snprintf(error_message, sizeof(error_message), format,
             static_cast<unsigned>(status & 0xFFFFFFFFu), text);
    return error_message;
}
