// Configuration memory builder, bus arbiter compiler, installation and
// microcode loader.
//
// Every table is built in host order into the thread's FIPCODE_CONF and written
// one page at a time: 64 words copied into a zeroed page buffer, byte-swapped
// to the controller's order, then written.
#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <unordered_map>
#include <vector>

#include <tarnova/conversion.h>
#include <tarnova/fipcode.h>
#include <tarnova/install.h>
#include <tarnova/status.h>
#include <tarnova/tls.h>
#include <tarnova/vda.h>

#include "FipCodeInstallCore.h"
#include "internal.h"

namespace {

// ---------------------------------------------------------------------------
// Controller access

const FIP_INSTALL_IO default_io = {FIP_WRITE_PHY, FIP_READ_PHY, _VDA_FULLFIP_RESET};
// One table serves the whole process, while the configuration records belong to the calling
// thread. Page writes, read-backs and the reset go through it, so a replacement set by
// fip_install_set_io changes where later calls of each thread end up.
FIP_INSTALL_IO io = default_io;

// Returned by the builder steps when calloc fails. Thread records that cannot be had are reported
// with the VTL_ERR_FCA_ codes instead.
constexpr uint32_t kOutOfMemory = 12;

// Divides first and then adds one for a remainder, so a count close to the 32-bit limit cannot
// wrap. 64 words give 1 page, 65 give 2 and 0 gives 0, which makes empty tables take no room in
// the layout.
uint32_t pages_of(uint32_t words)
{
    return words / FIP_PAGE_WORDS + (words % FIP_PAGE_WORDS != 0 ? 1u : 0u);
}

// A value already on a boundary stays as it is: with unit 1024, 1024 stays 1024 and 1025 becomes
// 2048. The sum is formed in 32 bits, so the value must lie at least unit - 1 below the top of
// that range.
uint32_t round_up(uint32_t value, uint32_t unit)
{
    return (value + unit - 1) / unit * unit;
}

// Writes count words of table from first_page on, in whole pages (the rest of
// the last page zero). A failed page write returns the command layer's code, or
// failure_code when that is not 0.
uint32_t write_table(const uint16_t *table, uint32_t count, uint32_t first_page, uint32_t failure_code)
{
    // A count of 0 gives no pages, so nothing is written and the table pointer is not read. The
    // loader of arbiter programs relies on this for an empty antiduplication table.
    const uint32_t pages = pages_of(count);
    for (uint32_t p = 0; p < pages; ++p) {
        uint16_t page[FIP_PAGE_WORDS] = {0};
        const uint32_t from = p * FIP_PAGE_WORDS;
        // With count 65 the first pass copies 64 words and the second copies 1, leaving the other
        // 63 words of that page zero. The source is therefore not read past count.
        const uint32_t n = std::min<uint32_t>(FIP_PAGE_WORDS, count - from);
        memcpy(page, table + from, n * sizeof(uint16_t));
        // The swap is done on the page copy. The table itself must stay in host order, because
        // later builder steps and loaders still read values such as the zone bases from
        // network_conf.
        LsbMsbToMsbLsb(FIP_PAGE_WORDS, page);
        const uint32_t status = io.write_page(static_cast<uint16_t>(first_page + p),
                                              reinterpret_cast<const uint8_t *>(page));
        // Stops at the first page that fails; the pages before it have already been written.
        if (status != 0) return failure_code != 0 ? failure_code : status;
    }
    return 0;
}

// A count of 0 still asks for one word, because calloc may answer null for an empty request and
// renew would then report a lack of memory that did not happen.
uint16_t *new_words(uint32_t count)
{
    return static_cast<uint16_t *>(calloc(count != 0 ? count : 1, sizeof(uint16_t)));
}

// Stores a freshly allocated table of count words in slot (freeing what was
// there); false when out of memory.
bool renew(uint16_t *&slot, uint32_t count)
{
    // The old table is freed before the new one is allocated, so any copy of the old pointer is
    // dead after this call. Builders therefore take their local pointer after renew. On failure
    // the slot holds null, which the checks in the loaders detect.
    free(slot);
    slot = new_words(count);
    return slot != nullptr;
}

// Flushed after each line so that the progress is visible at once, even when stdout is buffered
// and the next step takes long or does not return.
void step_line(const char *name, uint32_t status)
{
    printf("        -> %-34s : %s\n", name, status == 0 ? "done" : "error");
    fflush(stdout);
}

// A step takes no arguments: each one fetches the records of the calling thread itself, so a stage
// has to run on the thread whose configuration it installs.
struct Step {
    const char *name;
    uint32_t (*run)(void);
};

// Ends at the first failing step and returns its code, because later steps read tables and
// addresses that earlier ones leave in the thread's record.
uint32_t run_stage(const Step *steps, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        const uint32_t status = steps[i].run();
        step_line(steps[i].name, status);
        if (status != 0) return status;
    }
    return 0;
}

// The records of the calling thread.
uint32_t thread_records(FIP_USERCONF **u, FIPCODE_CONF **c)
{
    *u = getTLSFipUserConf();
    // The user configuration is checked first, so its code is the one returned when both records
    // are absent.
    if (*u == nullptr) return VTL_ERR_FCA_NOMEM_USERCONF;
    *c = getTLSFipCodeConf();
    if (*c == nullptr) return VTL_ERR_FCA_NOMEM_CODECONF;
    return 0;
}

// For steps that work on the layout alone; they can run without a user configuration.
uint32_t thread_code_conf(FIPCODE_CONF **c)
{
    *c = getTLSFipCodeConf();
    return *c == nullptr ? VTL_ERR_FCA_NOMEM_CODECONF : 0;
}

// Runs a builder step on the calling thread's configuration and layout.
template <typename Step>
uint32_t on_thread_records(Step step)
{
    // The step is called only when both records exist, which is why the builders use u and c
    // without a null check. Step here is the template parameter, a function or lambda, and not the
    // struct above.
    FIP_USERCONF *u;
    FIPCODE_CONF *c;
    const uint32_t status = thread_records(&u, &c);
    return status != 0 ? status : step(u, c);
}

// Runs a builder step on the calling thread's layout.
template <typename Step>
uint32_t on_thread_code_conf(Step step)
{
    FIPCODE_CONF *c;
    const uint32_t status = thread_code_conf(&c);
    return status != 0 ? status : step(c);
}

// ---------------------------------------------------------------------------
// Bus arbiter instruction language

enum Keyword : uint8_t {
    // The values index instructions and counted_words and are also the index argument of
    // CheckInstruction. A new keyword needs its place in all three, in the same order, with
    // KEYWORD_COUNT kept last.
    SEND_ID_DAT,
    SEND_ID_MSG,
    SEND_MSG,
    SEND_APER,
    NEXT_MACRO,
    SUSPEND,
    WAIT_TIME,
    WAIT_SYNC,
    TESTP,
    KEYWORD_COUNT
};

// No entry is the beginning of another one. CheckInstruction compares only as many characters as
// the entry has, so a keyword that started with another would match both.
const char *const instructions[KEYWORD_COUNT] = {
    "SEND_ID_DAT", "SEND_ID_MSG", "SEND_MSG", "SEND_APER", "NEXT_MACRO",
    "SUSPEND", "WAIT_TIME", "WAIT_SYNC", "TESTP",
};

// Words the size calculation counts for each keyword.
const uint8_t counted_words[KEYWORD_COUNT] = {3, 2, 2, 2, 1, 3, 2, 2, 6};

// Must equal the width in the "%128s" format of fip_make_ba_prog, whose buffer has kWordMax + 1
// characters.
constexpr size_t kWordMax = 128;

// One instruction text of a 20-byte slot, zero-terminated even when the slot
// is full.
struct Text {
    // The extra byte holds the terminator, since a text that fills its slot has none of its own
    // and the string functions would run on into the next slot.
    char s[FIP_BA_INSTRUCTION_SIZE + 1];
    explicit Text(const char *slot)
    {
        memcpy(s, slot, FIP_BA_INSTRUCTION_SIZE);
        s[FIP_BA_INSTRUCTION_SIZE] = '\0';
    }
};

// The keyword the size calculation counts a text as: the part before the first
// "(" equal to a keyword; -1 for none.
int counted_keyword(const char *text)
{
    // The whole name has to match, unlike the prefix test in CheckInstruction: "SEND_MSGX(1)" has
    // a name of 9 characters and gives -1. Leading blanks also give -1, as they are part of the
    // compared name.
    const char *paren = strchr(text, '(');
    const size_t length = paren != nullptr ? static_cast<size_t>(paren - text) : strlen(text);
    for (int k = 0; k < KEYWORD_COUNT; ++k) {
        if (strlen(instructions[k]) == length && strncmp(text, instructions[k], length) == 0) return k;
    }
    return -1;
}

// Sizes a program without compiling it. Two SEND_ID_DAT and one WAIT_TIME give 3 + 3 + 2 words
// plus the end word, so 9, and an antiduplication size of 4. Each SEND_ID_DAT counts two words
// even when its identifier repeats, so that size is an upper bound. A count of 0 leaves both sizes
// 0, without an end word.
void program_sizes(uint16_t count, const FIP_BA_INSTRUCTION *texts, uint32_t *program, uint32_t *antidup)
{
    *program = 0;
    *antidup = 0;
    if (count == 0) return;
    for (uint16_t i = 0; texts != nullptr && i < count; ++i) {
        const Text text(texts[i]);
        const int k = counted_keyword(text.s);
        // An unknown text adds nothing and raises no error here; fip_make_ba_prog rejects it when
        // it compiles the program.
        if (k < 0) continue;
        *program += counted_words[k];
        if (k == SEND_ID_DAT) *antidup += 2;
    }
    *program += 1;  // end word
}

// Frees the record together with the four tables it owns. Tables that were not built are null,
// which free accepts.
void free_ba_prog(FIP_BA_APPLICATION_PROG *prog)
{
    if (prog == nullptr) return;
    free(prog->mac1_program);
    free(prog->mac2_program);
    free(prog->mac1_antidup);
    free(prog->mac2_antidup);
    free(prog);
}

// ---------------------------------------------------------------------------
// Network configuration helpers

const FIP_ARBITER kNoArbiter = {};

// 2000 divided by an entry and rounded down gives the matching factor of MsToTSlot: 800 gives 2,
// 125 gives 16 and 8000 gives 0. The two tables must therefore change together. The mask keeps the
// row in range for any t_slot.
uint16_t tslot_value(uint8_t speed, uint8_t t_slot)
{
    static const uint16_t value[4][3] = {
        // speed 0, speed 2 or 3, other speeds
        {200, 100, 125},
        {800, 400, 500},
        {2000, 1000, 1250},
        {8000, 4000, 5000},
    };
    const int column = speed == 0 ? 0 : (speed == 2 || speed == 3) ? 1 : 2;
    return value[t_slot & 3u][column];
}

// Uses the same three speed classes as tslot_value. The result fills the lowest two bits of the
// timer word, so it must not exceed 3.
uint16_t speed_bits(uint8_t speed)
{
    if (speed == 0) return 3;
    if (speed == 2 || speed == 3) return 0;
    return 1;
}

// Speeds 2 and 3 differ here, although they share one class in tslot_value and speed_bits. Used
// for the consumption delay of variables with refreshment type 2.
double bit_time(uint8_t speed)
{
    switch (speed) {
    case 0: return 32.0;
    case 2: return 0.4;
    case 3: return 0.2;
    default: return 1.0;
    }
}

uint16_t capped_tslots(const FIP_USERCONF *u, uint16_t period_ms)
{
    return std::min<uint16_t>(MsToTSlot(u->speed, u->t_slot, period_ms), 0x3FFF);
}

// System identifiers of a station with subscriber number st.
struct SystemIds {
    // Subscriber 5 gives 0x1005, 0x1105 and 0x1405. The frame table, the variable table and
    // variable_of_access_key must build this from the same subscriber number, or they skip
    // different variables and their numbering drifts apart.
    uint16_t id_1000, id_1100, id_1400;
    explicit SystemIds(uint16_t st)
        : id_1000(static_cast<uint16_t>(0x1000 + st)), id_1100(static_cast<uint16_t>(0x1100 + st)),
          id_1400(static_cast<uint16_t>(0x1400 + st))
    {
    }
    // Identifiers that get no frame descriptor of their own.
    bool skipped_in_fdt(uint16_t id) const
    {
        // These four already have the fixed frame entries 1 to 4, so an entry for a user variable
        // with the same identifier would be a duplicate. 0x9003 is not among them: it gets a frame
        // entry but shares a fixed variable descriptor.
        return id == id_1000 || id == id_1100 || id == id_1400 || id == 0x9002;
    }
    // Identifiers that get no variable descriptor of their own.
    bool skipped_in_vdt(uint16_t id) const { return skipped_in_fdt(id) || id == 0x9003; }
};

// Needs a built network_conf. The word is filled only in the arbiter branch of
// fip_create_network_conf, so it reads 0 for a station that is not an arbiter.
uint16_t subscriber_of(const FIPCODE_CONF *c)
{
    return c->network_conf[FIP_NC_BA_SUBSCRIBER_NUMBER];
}

// Laid over the flat word tables so that a descriptor can be addressed by its index and moved as a
// whole when the frame table is sorted.
struct Entry {
    uint16_t w[FIP_DESCRIPTOR_WORDS];
};

}  // namespace

// ===========================================================================
// Controller access

extern "C" void fip_install_set_io(const FIP_INSTALL_IO *replacement)
{
    // The structure is copied, so the caller's own need not outlive the call. Null brings back the
    // default functions.
    io = replacement != nullptr ? *replacement : default_io;
}

// ===========================================================================
// Network configuration

extern "C" uint32_t fip_create_network_conf(const FIP_USERCONF *u, FIPCODE_CONF *c)
{
    // This builder has to run before the others, which read its table, sizes and zone addresses.
    // The fresh table is zero, so words that are not set below, such as the arbiter words of an
    // ordinary station, go out as 0. An error return leaves the layout partly filled.
    if (!renew(c->network_conf, FIP_NETWORK_CONF_WORDS)) return kOutOfMemory;
    uint16_t *w = c->network_conf;

    // Frame descriptors: computed in 32 bits and checked before it is stored, so
    // a wrapped count can never pass.
    uint32_t periodic_messages = 0;
    // Messages on channel 0 get no frame entry of their own. fip_create_frame_descriptor_table
    // skips them by the same test, and both places must agree.
    for (uint16_t i = 0; u->messages != nullptr && i < u->nb_messages; ++i) {
        if (u->messages[i].channel != 0) ++periodic_messages;
    }
    // The 5 stands for the zero entry 0 and the four fixed frame entries 1 to 4. Variables that
    // the frame builder later skips are counted too, so this is an upper bound of what it fills.
    const uint32_t id_number = static_cast<uint32_t>(u->nb_variables) + 5u + periodic_messages;
    if (id_number > 4095) return VTL_ERR_INSTALL_TOO_MANY_FRAMES;
    c->id_number = static_cast<int16_t>(id_number);

    // Finds the smallest k for which 2^(k+1) - 1 reaches id_number. For 20 frames k goes 1, 2, 3,
    // 4, because 15 is too small and 31 is enough; max_id_number is then 31 and fdt_size 32 << 4 =
    // 512 words. The limit of 4095 frames is what k = 11 reaches, so the search has an answer for
    // each accepted count.
    uint32_t k = 0;
    uint32_t max_id_number = 1;
    uint32_t fdt_size = 32;
    if (id_number >= 2) {
        k = 1;
        while (k < 11 && (1u << (k + 1)) - 1 < id_number) ++k;
        max_id_number = (1u << (k + 1)) - 1;
        fdt_size = 32u << k;
    }
    c->id_nbr_par = static_cast<uint16_t>(k);
    c->max_id_number = static_cast<uint16_t>(max_id_number);
    c->fdt_size = fdt_size;
    c->max_fdt_length = static_cast<uint16_t>(fdt_size);

    // k sits in the top four bits and the zone base, in units of 1024 words, below them.
    // fip_load_network_database masks k away again before it computes the page.
    w[FIP_NC_BASE_0] = static_cast<uint16_t>((k << 12) | 0x18);
    c->fip_config_id_addr = FIP_CONFIG_ID_ADDR;
    // The variable zone starts at the first 1024-word boundary after the frame table: 512 words of
    // frames give 0x18 + 1 = 0x19, so word address 25600.
    w[FIP_NC_BASE_1] = static_cast<uint16_t>(0x18 + round_up(fdt_size, 1024) / 1024);
    c->fip_config_var_addr = static_cast<unsigned long>(w[FIP_NC_BASE_1]) * 1024;

    // Room for entries 0 to 2, the eight fixed descriptors 3 to 10 and one entry for each user
    // variable. The page multiple is kept beside it because the message FIFOs start on the page
    // that follows.
    c->vdt_size = (static_cast<uint32_t>(u->nb_variables) + 11u) * FIP_DESCRIPTOR_WORDS;
    c->vdt_size_page_mult = pages_of(c->vdt_size) * FIP_PAGE_WORDS;
    if (c->fip_config_var_addr + c->vdt_size_page_mult > FIP_MEMORY_WORDS) return VTL_ERR_INSTALL_TOO_MANY_VARS;

    // Packs t_slot into bits 15-14, silence - 5 into bits 13-8, turn_around - 5 into bits 7-2 and
    // the speed code into bits 1-0. The masks keep each value out of its neighbours' bits. With
    // t_slot 1, silence 15, turn_around 10 and speed 1 the word is 0x4000 + 0x0A00 + 0x14 + 1 =
    // 0x4A15.
    w[FIP_NC_TIMER_CNT] = static_cast<uint16_t>(((u->t_slot << 14) & 0xFFFF) |
                                                (((u->silence - 5) & 0x3F) << 8) |
                                                (((u->turn_around - 5) & 0x3F) << 2) | speed_bits(u->speed));
    w[FIP_NC_TSLOT_VALUE] = tslot_value(u->speed, u->t_slot);
    if (u->frame_type > 2) return VTL_ERR_INSTALL_FRAME_TYPE;
    w[FIP_NC_EXTEND_PAR] = u->frame_type;

    w[FIP_NC_MSG_ADR_FIFO_REC] = static_cast<uint16_t>(c->vdt_size_page_mult);
    w[FIP_NC_TYPE_STATION] = 4;
    w[FIP_NC_EOC_SIGNAL] = 1;
    w[FIP_NC_MODE_FONCT] = 0;
    w[FIP_NC_REDUNDANCY] = 0;
    w[FIP_NC_NET_CNT] = 0;

    // Message FIFOs, relative to the variable zone, each in two pages.
    const uint32_t fifo_words = pages_of(FIP_MSG_FIFO_WORDS) * FIP_PAGE_WORDS;
    // The FIFO positions are stored as 16-bit offsets from the variable zone, so the last one has
    // to stay below 0x10000 or its stored value would wrap to another place.
    if (c->vdt_size_page_mult + fifo_words > 0x10000 ||
        c->vdt_size_page_mult + fifo_words * FIP_MSG_EMISSION_CHANNELS >= 0x10000) {
        return VTL_ERR_INSTALL_MSG_FIFO_MEMORY;
    }
    for (uint32_t i = 0; i < FIP_MSG_EMISSION_CHANNELS; ++i) {
        // The emission FIFOs follow the reception FIFO, one for each channel at equal distances.
        // With 128 words per FIFO and descriptors ending at offset 192, reception is at 192,
        // channel 0 at 320 and channel 1 at 448.
        w[FIP_NC_MSG_ADR_FIFO_EMI_0 + i] = static_cast<uint16_t>(c->vdt_size_page_mult + fifo_words * (i + 1));
    }
    w[FIP_NC_MSG_REPEAT] = 3;

    // Checked before round_up is applied to it, so the rounding works on an address known to lie
    // within the controller's memory.
    const uint32_t var_zone_end =
        static_cast<uint32_t>(c->fip_config_var_addr) + c->vdt_size_page_mult + fifo_words * 10;
    if (var_zone_end > FIP_MEMORY_WORDS) return VTL_ERR_INSTALL_NO_MEMORY;

    // Without an arbiter the user data starts directly at the next 1024-word boundary, and the two
    // arbiter addresses are 0.
    if (u->is_arbiter == 0) {
        c->fip_config_ba_addr = 0;
        c->fip_prog_ba_addr = 0;
        c->fip_data_user_addr = round_up(var_zone_end, 1024);
    } else {
        // An arbiter station without an arbiter record gets the all-zero one, so the code below
        // needs no null tests and ends up with empty programs.
        const FIP_ARBITER *a = u->arbiter != nullptr ? u->arbiter : &kNoArbiter;
        w[FIP_NC_BA_BASE_B] = static_cast<uint16_t>(round_up(var_zone_end, 1024) / 1024);
        c->fip_config_ba_addr = static_cast<unsigned long>(w[FIP_NC_BA_BASE_B]) * 1024;
        // The three FIFO offsets are relative to the arbiter zone and 128 words apart.
        // fip_create_ba_fifos links its blocks with the same offsets, so both have to change
        // together.
        w[FIP_NC_BA_ADR_FIFO_AMTRQ] = FIP_BA_FIFO_OFFSET;
        w[FIP_NC_BA_ADR_FIFO_UATRQ] = FIP_BA_FIFO_OFFSET + 128;
        w[FIP_NC_BA_ADR_FIFO_NATRQ] = FIP_BA_FIFO_OFFSET + 256;
        // The zone base is a multiple of 1024, and 1000 words round up to 16 pages, so the
        // programs start 1024 words past the base.
        c->fip_prog_ba_addr = pages_of(static_cast<uint32_t>(c->fip_config_ba_addr) + 1000) * FIP_PAGE_WORDS;

        // The sizes must be known before the user data can be placed. Each of the four parts is
        // rounded to pages on its own, because fip_create_ba_progs and fip_load_ba_progs start
        // each part on a new page.
        BaSizeCalculation(u, c);
        const uint32_t data_user = static_cast<uint32_t>(c->fip_prog_ba_addr) +
                                   FIP_PAGE_WORDS * (pages_of(c->ba_mac1_prog_size) + pages_of(c->ba_mac1_antidup_size) +
                                                     pages_of(c->ba_mac2_prog_size) + pages_of(c->ba_mac2_antidup_size));
        c->fip_data_user_addr = data_user;
        // The programs refer to their antiduplication tables by 16-bit offsets from the arbiter
        // zone, so the whole zone has to fit in 0x10000 words as well as in the memory.
        if (data_user - c->fip_config_ba_addr > 0x10000 || data_user > FIP_MEMORY_WORDS) {
            return VTL_ERR_INSTALL_BA_MEMORY;
        }

        const uint32_t m = a->ba_max_subscriber_number;
        const uint32_t p = a->ba_priority;
        const uint32_t q = a->ba_max_priority;
        const uint32_t subscriber = u->this_station != nullptr ? u->this_station->subscriber_number : 0;
        // A subscriber number above the configured maximum is replaced by 0. The replaced value is
        // also what subscriber_of returns later, so it shapes the system identifiers.
        const uint32_t s = subscriber <= m ? subscriber : 0;
        w[FIP_NC_BA_MAX_SUBSCRIBER_NUMBER] = static_cast<uint16_t>(m);
        w[FIP_NC_BA_SUBSCRIBER_NUMBER] = static_cast<uint16_t>(s);
        w[FIP_NC_BA_PRIORITY] = static_cast<uint16_t>(p);
        uint32_t start;
        // Used by optimizations 1 to 3; the default case replaces it. With m = 3, p = 1 and s = 2
        // it is 2 * (4 * 2 + 2 + 3) = 26, while the default gives 2 + 3 + 512 = 517. For the start
        // time, optimization 2 with q = 1 gives 2 * (4 * 2 + 260) = 536.
        uint32_t election = 2 * ((m + 1) * (p + 1) + s + 3);
        switch (a->ba_optimization) {
        case 1: start = 2 * (16 * (m + 1) + 260); break;
        case 2: start = 2 * ((m + 1) * (q + 1) + 260); break;
        case 3: start = 2 * ((m + 1) * (q + 1) + 3); break;
        default:
            start = 0x2208;
            election = s + 3 + 512 * p;
            break;
        }
        w[FIP_NC_BA_START_TIME] = static_cast<uint16_t>(start);
        w[FIP_NC_BA_ELECTION_TIME] = static_cast<uint16_t>(election);
        w[FIP_NC_BA_ADR_MAX] = 4;
    }

    // Three consecutive pages open the user data, and the message buffer begins on the fourth.
    // User data at 0x8000 gives pages 0x200, 0x201 and 0x202 and a buffer at 0x80C0.
    w[FIP_NC_PAGE_LIB_USER] = static_cast<uint16_t>(c->fip_data_user_addr >> 6);
    w[FIP_NC_PAGE_LIB_EMI] = static_cast<uint16_t>(w[FIP_NC_PAGE_LIB_USER] + 1);
    w[FIP_NC_PAGE_LIB_REC] = static_cast<uint16_t>(w[FIP_NC_PAGE_LIB_USER] + 2);
    c->msg_buffer_addr = (static_cast<unsigned long>(w[FIP_NC_PAGE_LIB_REC]) + 1) * FIP_PAGE_WORDS;
    // Addresses are handed over as a 1024-word block number and an offset within it: 0x80C0
    // becomes 0x20 and 0x0C0. The message FIFO blocks use the same split.
    w[FIP_NC_MSG_BUFFER_PF] = static_cast<uint16_t>((c->msg_buffer_addr >> 10) & 0x3FF);
    w[FIP_NC_MSG_BUFFER_PF_LOW] = static_cast<uint16_t>(c->msg_buffer_addr & 0x3FF);
    return 0;
}

extern "C" uint32_t CREATE_NETWORK_CONF(void)
{
    return on_thread_records(fip_create_network_conf);
}

extern "C" uint32_t LOAD_NETWORK_CONF(void)
{
    FIP_DEVICECONF *device = getTLSFipDeviceConf();
    if (device == nullptr) return VTL_ERR_FCA_NOMEM_DEVICECONF;
    FIPCODE_CONF *c;
    if (thread_code_conf(&c) != 0 || c->network_conf == nullptr) return VTL_ERR_FCA_NOMEM_CODECONF;
    // This is the one loader that resets the device when a write fails. The result of the reset is
    // dropped so that the caller still learns of the failed write. The table must include the time
    // variable offsets, so the variable table is built before this runs.
    if (write_table(c->network_conf, FIP_NETWORK_CONF_WORDS, FIP_NETWORK_CONF_PAGE, VTL_ERR_INSTALL_FULLFIP_ACCESS) != 0) {
        (void)io.reset(device->device_type, static_cast<int>(device->device_handle));
        return VTL_ERR_INSTALL_FULLFIP_ACCESS;
    }
    return 0;
}

// ===========================================================================
// Frame and variable descriptor tables

extern "C" uint32_t fip_create_frame_descriptor_table(const FIP_USERCONF *u, FIPCODE_CONF *c)
{
    // Guards the writes below: at least five entries for the fixed part, and room up to index
    // max_id_number, which the padding at the end fills.
    if (c->network_conf == nullptr || c->id_number < 5 ||
        c->fdt_size < (static_cast<uint32_t>(c->max_id_number) + 1) * FIP_DESCRIPTOR_WORDS ||
        static_cast<uint32_t>(c->id_number) > static_cast<uint32_t>(c->max_id_number) + 1) {
        return VTL_ERR_FCA_NOMEM_CODECONF;
    }
    if (!renew(c->frame_descriptor_table, c->fdt_size)) return kOutOfMemory;
    // The flags are gathered anew on each build and read by fip_create_messaging_fifos. Without
    // the reset, a channel from an earlier configuration would still take up buffers.
    memset(c->fifo_emission_required, 0, sizeof c->fifo_emission_required);
    Entry *fdt = reinterpret_cast<Entry *>(c->frame_descriptor_table);
    const uint32_t id_number = static_cast<uint32_t>(c->id_number);
    const SystemIds ids(subscriber_of(c));

    // Fixed entries; entry 0 stays all zero.
    fdt[1].w[FIP_FD_IDENTIFIER] = ids.id_1000;
    // A descriptor pointer is the index in the variable table times 16: 0x80 means entry 8, 0x70
    // entry 7, 0x40 entry 4 and 0x50 entry 5. These indexes depend on the order of the fixed array
    // in fip_create_variable_descriptor_table.
    fdt[1].w[FIP_FD_VAR_DESC_PTR] = 0x80;
    fdt[2].w[FIP_FD_IDENTIFIER] = ids.id_1100;
    fdt[2].w[FIP_FD_VAR_DESC_PTR] = 0x70;
    fdt[3].w[FIP_FD_IDENTIFIER] = ids.id_1400;
    fdt[3].w[FIP_FD_VAR_DESC_PTR] = 0x40;
    fdt[4].w[FIP_FD_IDENTIFIER] = 0x9002;
    fdt[4].w[FIP_FD_VAR_DESC_PTR] = 0x50;

    uint32_t next = 5;
    uint32_t vdt_entry = FIP_FIRST_USER_VDT_ENTRY;
    for (uint16_t i = 0; u->variables != nullptr && i < u->nb_variables; ++i) {
        const FIP_USERVAR &v = u->variables[i];
        const bool has_vdt_entry = !ids.skipped_in_vdt(v.identifier);
        const uint32_t own_entry = vdt_entry;
        // Counts exactly the variables that get an entry in fip_create_variable_descriptor_table,
        // in the same order. If the two tests differed, the frames after that point would refer to
        // another variable's descriptor.
        if (has_vdt_entry) ++vdt_entry;
        if (ids.skipped_in_fdt(v.identifier)) continue;
        if (next >= id_number) return VTL_ERR_INSTALL_TOO_MANY_FRAMES;
        Entry &e = fdt[next++];
        e.w[FIP_FD_IDENTIFIER] = v.identifier;
        e.w[FIP_FD_TYPE_DESCRIPTOR] = v.messages_service & FIP_MSG_SERVICE_RECEIVE;
        // A variable on 0x9003 shares the fixed entry of its direction.
        const uint32_t vdt_index = has_vdt_entry ? own_entry : (v.type == 0 ? 10u : 9u);
        e.w[FIP_FD_VAR_DESC_PTR] = static_cast<uint16_t>(vdt_index << 4);
        // The refreshment period and the message channel are entered for type 0 variables only;
        // other types end here.
        if (v.type != 0) continue;
        if (v.refreshment_type == 1) e.w[FIP_FD_PRODUCTION_PERIOD] = capped_tslots(u, v.refreshment_period);
        if (v.msg_channel == -1) continue;
        // -1 was taken out above as "no channel". The cast turns other negative numbers into large
        // ones, -2 into 65534, so one comparison rejects both ends.
        if (static_cast<uint16_t>(v.msg_channel) > 8) return VTL_ERR_FCA_CHANNEL;
        e.w[FIP_FD_MSG_CHANNEL] = static_cast<uint16_t>(v.msg_channel);
        // Only channel 0 is marked from the variables. The FIFOs of channels 1 to 8 are requested
        // by the message list below.
        if (v.msg_channel == 0 && (v.messages_service & FIP_MSG_SERVICE_EMIT) != 0) c->fifo_emission_required[0] = 1;
    }
    for (uint16_t i = 0; u->messages != nullptr && i < u->nb_messages; ++i) {
        const FIP_USERMSG &m = u->messages[i];
        if (m.channel == 0) continue;
        if (next >= id_number) return VTL_ERR_INSTALL_TOO_MANY_FRAMES;
        Entry &e = fdt[next++];
        e.w[FIP_FD_IDENTIFIER] = m.source_identifier;
        e.w[FIP_FD_TYPE_DESCRIPTOR] = (m.type & FIP_MSG_TYPE_EMIT) == 0 ? 1 : 0;
        // Has to come before the channel is used as an index into fifo_emission_required.
        if (m.channel > 8) return VTL_ERR_INSTALL_PERIODIC_CHANNEL;
        e.w[FIP_FD_MSG_CHANNEL] = m.channel;
        c->fifo_emission_required[m.channel] = 1;
        // Refers to variable entry 1, which the variable table leaves all zero, since periodic
        // messages have no variable descriptor.
        e.w[FIP_FD_VAR_DESC_PTR] = 0x10;
    }

    // Puts the table in ascending identifier order. Entries left over because a variable was
    // skipped are zero and move to the front, beside entry 0. The stable sort keeps entries with
    // equal identifiers in the order they were built.
    std::stable_sort(fdt, fdt + id_number, [](const Entry &a, const Entry &b) {
        return a.w[FIP_FD_IDENTIFIER] < b.w[FIP_FD_IDENTIFIER];
    });
    // Fills the table up to its full power-of-two size with copies of the last entry, which keeps
    // the order ascending. With 20 frames, entries 20 to 31 repeat entry 19.
    for (uint32_t i = id_number; i <= c->max_id_number; ++i) fdt[i] = fdt[id_number - 1];
    return 0;
}

extern "C" uint32_t fip_create_variable_descriptor_table(const FIP_USERCONF *u, FIPCODE_CONF *c)
{
    // Uses vdt_size, the user data address and the subscriber number, so fip_create_network_conf
    // must have run for this same configuration.
    if (c->network_conf == nullptr) return VTL_ERR_FCA_NOMEM_CODECONF;
    if (c->fip_data_user_addr + FIP_PAGE_WORDS * (static_cast<unsigned long>(u->nb_variables) + 14) > FIP_MEMORY_WORDS) {
        return VTL_ERR_INSTALL_TOO_MANY_VARS;
    }
    const uint32_t entries = c->vdt_size / FIP_DESCRIPTOR_WORDS;
    if (entries < FIP_FIRST_USER_VDT_ENTRY) return VTL_ERR_FCA_NOMEM_CODECONF;
    if (!renew(c->variable_descriptor_table, c->vdt_size)) return kOutOfMemory;
    Entry *vdt = reinterpret_cast<Entry *>(c->variable_descriptor_table);
    const SystemIds ids(subscriber_of(c));

    struct Fixed {
        uint16_t type_descriptor, var_type, pdu_type_length, identifier;
    };
    // The position in this array is part of the layout: element i becomes entry 3 + i, and the
    // frame table refers to these entries by number, including 9 and 10 for 0x9003. Reordering it
    // would redirect those frames.
    const Fixed fixed[8] = {
        {0x200, 4, 0x5007, 0x1400},      {0x100, 0x70, 0x5005, ids.id_1400},
        {0x200, 4, 0x5046, 0x9002},      {0x100, 0x70, 0x5044, 0x9002},
        {0x100, 0x70, 0x500F, ids.id_1100}, {0x100, 0x70, 0x5029, ids.id_1000},
        {0x200, 4, 0x5006, 0x9003},      {0x100, 0x70, 0x5004, 0x9003},
    };
    for (uint16_t i = 0; i < 8; ++i) {
        Entry &e = vdt[3 + i];
        e.w[FIP_VD_TYPE_DESCRIPTOR] = fixed[i].type_descriptor;
        e.w[FIP_VD_ACCESS_KEY] = static_cast<uint16_t>(3 + i);
        e.w[FIP_VD_VAR_TYPE] = fixed[i].var_type;
        e.w[FIP_VD_PDU_TYPE_LENGTH] = fixed[i].pdu_type_length;
        e.w[FIP_VD_IDENTIFIER] = fixed[i].identifier;
    }

    uint32_t next = FIP_FIRST_USER_VDT_ENTRY;
    for (uint16_t i = 0; u->variables != nullptr && i < u->nb_variables; ++i) {
        const FIP_USERVAR &v = u->variables[i];
        // The same test and the same order as the counting in the frame table, so each frame meets
        // its own descriptor.
        if (ids.skipped_in_vdt(v.identifier)) continue;
        if (next >= entries) return VTL_ERR_INSTALL_TOO_MANY_VARS;
        Entry &e = vdt[next++];
        e.w[FIP_VD_IDENTIFIER] = v.identifier;
        e.w[FIP_VD_CONFIG_EVT] = 0;
        const uint32_t len = v.length;
        uint32_t low;  // low byte of Pdu_Type_Length
        if (v.type == 1) {
            // Refreshment type 2 makes a consumed variable prompt even if its promptitude type
            // does not ask for it.
            const bool prompt = v.refreshment_type == 2 || v.promptitude_type == 1;
            switch (v.refreshment_type) {
            // The length limits keep the low byte small. For consumed variables 120 gives 123, 125
            // gives 128 and 126 gives 128, so it stays far from wrapping at 256. Type 2 also
            // requires an even length.
            case 2:
                if (len % 2 != 0 || len > 120) return VTL_ERR_INSTALL_VAR_LENGTH;
                low = len + 3;
                break;
            case 1:
                if (len > 125) return VTL_ERR_INSTALL_VAR_LENGTH;
                low = len + 3;
                break;
            case 0:
                if (len > 126) return VTL_ERR_INSTALL_VAR_LENGTH;
                low = len + 2;
                break;
            default: return VTL_ERR_INSTALL_REFRESH_TYPE;
            }
            e.w[FIP_VD_TYPE_DESCRIPTOR] = prompt ? 0xA00 : 0x200;
            e.w[FIP_VD_VAR_TYPE] = 4;
            if (prompt) e.w[FIP_VD_CONSUMPTION_PERIOD] = capped_tslots(u, v.promptitude_period);
            if (v.refreshment_type == 2) {
                // A length of 120 gives low = 123, and (123 * 8 + 50) * 0.4 = 413.6 at speed 2,
                // stored as 413. The largest result, 33088 at speed 0, still fits in 16 bits.
                const double delay = (static_cast<double>(low) * 8 + 50) * bit_time(u->speed);
                e.w[FIP_VD_CONSUMPTION_DELAY] = static_cast<uint16_t>(static_cast<uint32_t>(delay));
            }
        } else if (v.type == 0) {
            // Collects the message flags of a produced variable. They occupy bits that are clear
            // in 0x40 and 0x48, so adding them cannot carry. Refreshment type 2 stores 0x4C
            // without them.
            uint16_t m = 0;
            if ((v.messages_service & FIP_MSG_SERVICE_APERIODIC) != 0) m |= 0x10;
            if (v.msg_channel == 0 && (v.messages_service & FIP_MSG_SERVICE_EMIT) != 0) m |= 0x20;
            switch (v.refreshment_type) {
            case 2:
                if (len % 2 != 0 || len > 120) return VTL_ERR_INSTALL_VAR_LENGTH;
                e.w[FIP_VD_VAR_TYPE] = 0x4C;
                low = len + 1;
                break;
            case 1:
                if (len > 125) return VTL_ERR_INSTALL_VAR_LENGTH;
                e.w[FIP_VD_VAR_TYPE] = static_cast<uint16_t>(0x48 + m);
                low = len + 1;
                break;
            case 0:
                if (len > 126) return VTL_ERR_INSTALL_VAR_LENGTH;
                e.w[FIP_VD_VAR_TYPE] = static_cast<uint16_t>(0x40 + m);
                low = len;
                break;
            default: return VTL_ERR_INSTALL_REFRESH_TYPE;
            }
            e.w[FIP_VD_TYPE_DESCRIPTOR] = 0x100;
        } else {
            return VTL_ERR_INSTALL_VAR_TYPE;
        }
        // The pdu code goes in the high byte and the computed length in the low byte.
        e.w[FIP_VD_PDU_TYPE_LENGTH] = static_cast<uint16_t>(((v.pdu & 0xFF) << 8) | (low & 0xFF));
    }

    // One past the last entry used, so the unused entries 0 to 2 are included in this number.
    c->var_number = static_cast<int16_t>(next);
    // Skips five pages of user data: the three library pages and two for the message buffer that
    // starts after them.
    c->var_data_addr = c->fip_data_user_addr + 320;
    c->receive_msg_data_addr = c->var_data_addr + FIP_PAGE_WORDS * next;
    if (c->receive_msg_data_addr > FIP_MEMORY_WORDS) return VTL_ERR_INSTALL_NO_MEMORY;

    uint16_t *w = c->network_conf;
    bool first = true;
    for (uint32_t i = 3; i < next; ++i) {
        Entry &e = vdt[i];
        // User descriptors take their own index as access key. The fixed ones already have theirs,
        // so from entry 3 on the key equals the index.
        if (e.w[FIP_VD_ACCESS_KEY] == 0) e.w[FIP_VD_ACCESS_KEY] = static_cast<uint16_t>(i);
        // Each variable owns one page, and key 3 has the first. With var_data_addr 0x8140, key 11
        // is at 0x8140 + 8 * 64 = 0x8340, stored as page 0x20D.
        e.w[FIP_VD_VALUE_PTR] =
            static_cast<uint16_t>((c->var_data_addr + FIP_PAGE_WORDS * (e.w[FIP_VD_ACCESS_KEY] - 3u)) >> 6);
        const uint16_t td = e.w[FIP_VD_TYPE_DESCRIPTOR];
        // Chosen are consumed variables with a promptitude check and produced ones whose type has
        // bit 0x08, which 0x48 and 0x4C have and 0x40 does not.
        const bool time_variable =
            (td & 0xA00) == 0xA00 || ((td & 0x100) != 0 && (e.w[FIP_VD_VAR_TYPE] & 0x08) != 0);
        if (!time_variable) continue;
        // Word 2 of the descriptor, as an offset in the variable table: key 12 gives 194. Keys
        // rise through the loop, so the first and last offsets enclose the time variables. They
        // are stored in network_conf, which must therefore be loaded after this step.
        const uint16_t at = static_cast<uint16_t>((e.w[FIP_VD_ACCESS_KEY] & 0xFFF) * 16 + 2);
        if (first) w[FIP_NC_FIRST_VAR_TIME] = at;
        first = false;
        w[FIP_NC_LAST_VAR_TIME] = at;
    }
    return 0;
}

bool tarnova::variable_of_access_key(const FIP_USERCONF *u, const FIPCODE_CONF *c, uint16_t key, uint16_t *index)
{
    // Keys below the first user entry belong to the fixed descriptors and match no configured
    // variable. When false is returned, index is left untouched.
    if (u == nullptr || u->variables == nullptr || key < FIP_FIRST_USER_VDT_ENTRY) return false;
    // The numbering of fip_create_variable_descriptor_table.
    const SystemIds ids(c != nullptr && c->network_conf != nullptr ? subscriber_of(c) : 0);
    uint32_t entry = FIP_FIRST_USER_VDT_ENTRY;
    for (uint16_t i = 0; i < u->nb_variables; ++i) {
        // Variables without a descriptor of their own do not use up a key. If the first variable
        // has identifier 0x9003 and the second 0x2000, the first user key leads to index 1.
        if (ids.skipped_in_vdt(u->variables[i].identifier)) continue;
        if (entry == key) {
            *index = i;
            return true;
        }
        ++entry;
    }
    return false;
}

extern "C" uint32_t CREATE_FRAME_DESCRIPTOR_TABLE(void)
{
    return on_thread_records(fip_create_frame_descriptor_table);
}

extern "C" uint32_t CREATE_VARIABLE_DESCRIPTOR_TABLE(void)
{
    return on_thread_records(fip_create_variable_descriptor_table);
}

extern "C" uint32_t fip_load_network_database(const FIPCODE_CONF *c)
{
    if (c->network_conf == nullptr || c->frame_descriptor_table == nullptr || c->variable_descriptor_table == nullptr) {
        return VTL_ERR_FCA_NOMEM_CODECONF;
    }
    // A base unit of 1024 words is 16 pages, so 0x18 gives page 384. The failure code 0 makes
    // write_table pass on the command layer's own code.
    uint32_t status = write_table(c->frame_descriptor_table, c->fdt_size,
                                  (c->network_conf[FIP_NC_BASE_0] & 0x3FFu) * 16, 0);
    if (status != 0) return status;
    return write_table(c->variable_descriptor_table, c->vdt_size,
                       (c->network_conf[FIP_NC_BASE_1] & 0xFFFu) * 16, 0);
}

extern "C" uint32_t LOAD_NETWORK_DATABASE(void)
{
    // The configuration argument is not used, but on_thread_records still requires that the thread
    // has one.
    return on_thread_records([](FIP_USERCONF *, FIPCODE_CONF *c) { return fip_load_network_database(c); });
}

extern "C" uint32_t INSTALL_NETWORK_CONF_AND_DATABASE(void)
{
    // The tables are all built before anything is written. This order matters for network_conf,
    // since building the variable table adds the time variable offsets to it.
    static const Step steps[] = {
        {"CREATE_NETWORK_CONF", CREATE_NETWORK_CONF},
        {"CREATE_FRAME_DESCRIPTOR_TABLE", CREATE_FRAME_DESCRIPTOR_TABLE},
        {"CREATE_VARIABLE_DESCRIPTOR_TABLE", CREATE_VARIABLE_DESCRIPTOR_TABLE},
        {"LOAD_NETWORK_CONF", LOAD_NETWORK_CONF},
        {"LOAD_NETWORK_DATABASE", LOAD_NETWORK_DATABASE},
    };
    return run_stage(steps, sizeof steps / sizeof steps[0]);
}

// ===========================================================================
// Messaging

extern "C" uint32_t fip_create_messaging_segment_table(const FIP_USERCONF *u, FIPCODE_CONF *c)
{
    if (!renew(c->messaging_segment_table, FIP_MSG_SEGMENT_TABLE_WORDS)) return kOutOfMemory;
    uint16_t *t = c->messaging_segment_table;
    bool marked = false;
    for (uint16_t i = 0; u->messages != nullptr && i < u->nb_messages; ++i) {
        // Emitted messages are passed over; just the destination segments of received ones are
        // marked.
        if ((u->messages[i].type & FIP_MSG_TYPE_EMIT) != 0) continue;
        t[u->messages[i].destination_segment] = 2;
        marked = true;
    }
    if (marked) return 0;
    // Reached when the message list marks no segment. A single variable with the receive service
    // is then enough to mark segment 0, so the search stops there.
    for (uint16_t i = 0; u->variables != nullptr && i < u->nb_variables; ++i) {
        if ((u->variables[i].messages_service & FIP_MSG_SERVICE_RECEIVE) != 0) {
            t[0] = 2;
            break;
        }
    }
    return 0;
}

extern "C" uint32_t fip_create_messaging_fifos(FIPCODE_CONF *c)
{
    if (c->network_conf == nullptr) return VTL_ERR_FCA_NOMEM_CODECONF;
    if (!renew(c->messaging_fifo_reception, FIP_MSG_FIFO_WORDS)) return kOutOfMemory;
    // The same offset that fip_create_network_conf stored as the position of the reception FIFO,
    // computed again from vdt_size.
    const uint32_t rec = pages_of(c->vdt_size) * FIP_PAGE_WORDS;
    uint16_t *r = c->messaging_fifo_reception;
    unsigned long d = c->receive_msg_data_addr;
    // Builds a ring of four-word blocks: a zero word, the split data address and the offset of the
    // next block, with the last one leading back to the first. With rec = 192, block 0 links to
    // 196. The data addresses start where the variable values end, so the variable table has to be
    // built first.
    for (uint32_t i = 0; i < FIP_MSG_RECEPTION_BLOCKS; ++i, d += FIP_MSG_DATA_WORDS) {
        uint16_t *b = r + 4 * i;
        b[0] = 0;
        b[1] = static_cast<uint16_t>((d >> 10) & 0x3FF);
        b[2] = static_cast<uint16_t>(d & 0x3FF);
        b[3] = static_cast<uint16_t>(i + 1 < FIP_MSG_RECEPTION_BLOCKS ? rec + 4 * (i + 1) : rec);
    }
    // After the loop d lies just past the last reception buffer, and the emission buffers start on
    // the next page.
    c->send_msg_data_addr = round_up(static_cast<uint32_t>(d), FIP_PAGE_WORDS);
    if (c->send_msg_data_addr > FIP_MEMORY_WORDS) return VTL_ERR_INSTALL_NO_MEMORY;

    if (!renew(c->messaging_fifo_emission, FIP_MSG_FIFO_WORDS * FIP_MSG_EMISSION_CHANNELS)) return kOutOfMemory;
    unsigned long b_addr = c->send_msg_data_addr;
    for (uint32_t ch = 0; ch < FIP_MSG_EMISSION_CHANNELS; ++ch) {
        // Channels that are not needed keep an all-zero FIFO and take no data buffers, because
        // b_addr advances only in the inner loop.
        if (c->fifo_emission_required[ch] == 0) continue;
        const uint32_t fifo = rec + 128 * (ch + 1);
        uint16_t *f = c->messaging_fifo_emission + FIP_MSG_FIFO_WORDS * ch;
        for (uint32_t j = 0; j < FIP_MSG_EMISSION_BLOCKS; ++j, b_addr += FIP_MSG_DATA_WORDS) {
            uint16_t *b = f + 5 * j;
            b[0] = 0;
            b[1] = static_cast<uint16_t>((b_addr >> 10) & 0x3FF);
            b[2] = static_cast<uint16_t>(b_addr & 0x3FF);
            // Gives the block its channel in the high byte and its number in the low byte: channel
            // 2, block 3 is 0x0203.
            b[3] = static_cast<uint16_t>(ch * 256 + j);
            b[4] = static_cast<uint16_t>(j + 1 < FIP_MSG_EMISSION_BLOCKS ? fifo + 5 * (j + 1) : fifo);
        }
    }
    // Keeps one more buffer length free after the last emission buffer before rounding up to the
    // end of the configuration.
    c->fip_end_config_addr = round_up(static_cast<uint32_t>(b_addr) + FIP_MSG_DATA_WORDS, FIP_PAGE_WORDS);
    if (c->fip_end_config_addr > FIP_MEMORY_WORDS) return VTL_ERR_INSTALL_NO_MEMORY;
    return 0;
}

extern "C" uint32_t fip_load_messaging(const FIPCODE_CONF *c)
{
    if (c->network_conf == nullptr || c->messaging_segment_table == nullptr ||
        c->messaging_fifo_reception == nullptr || c->messaging_fifo_emission == nullptr) {
        return VTL_ERR_FCA_NOMEM_CODECONF;
    }
    const uint32_t failure = VTL_ERR_INSTALL_FULLFIP_ACCESS;
    uint32_t status = write_table(c->messaging_segment_table, FIP_MSG_SEGMENT_TABLE_WORDS,
                                  FIP_MSG_SEGMENT_TABLE_PAGE, failure);
    if (status != 0) return status;
    // The zone starts on a 1024-word boundary and the FIFO offsets are whole pages, so the shift
    // by 6 to a page number loses nothing.
    const unsigned long zone = c->fip_config_var_addr;
    status = write_table(c->messaging_fifo_reception, FIP_MSG_FIFO_WORDS,
                         static_cast<uint32_t>((zone + c->network_conf[FIP_NC_MSG_ADR_FIFO_REC]) >> 6), failure);
    if (status != 0) return status;
    const uint32_t first = static_cast<uint32_t>((zone + c->network_conf[FIP_NC_MSG_ADR_FIFO_EMI_0]) >> 6);
    for (uint32_t i = 0; i < FIP_MSG_EMISSION_CHANNELS; ++i) {
        // Each channel has two pages whether it is in use or not, so an unused one is overwritten
        // with zeros.
        status = write_table(c->messaging_fifo_emission + FIP_MSG_FIFO_WORDS * i, FIP_MSG_FIFO_WORDS,
                             first + 2 * i, failure);
        if (status != 0) return status;
    }
    return 0;
}

extern "C" uint32_t CREATE_MESSAGING_SEGMENT_TABLE(void)
{
    return on_thread_records(fip_create_messaging_segment_table);
}

extern "C" uint32_t CREATE_MESSAGING_FIFOS(void)
{
    return on_thread_code_conf(fip_create_messaging_fifos);
}

extern "C" uint32_t LOAD_MESSAGING(void)
{
    return on_thread_code_conf(fip_load_messaging);
}

extern "C" uint32_t INSTALL_MESSAGING(void)
{
    // The FIFOs depend on vdt_size and on the receive address set by the variable table, so the
    // network stage comes before this one.
    static const Step steps[] = {
        {"CREATE_MESSAGING_SEGMENT_TABLE", CREATE_MESSAGING_SEGMENT_TABLE},
        {"CREATE_MESSAGING_FIFOS", CREATE_MESSAGING_FIFOS},
        {"LOAD_MESSAGING", LOAD_MESSAGING},
    };
    return run_stage(steps, sizeof steps / sizeof steps[0]);
}

// ===========================================================================
// Bus arbiter compiler

extern "C" uint32_t CheckInstruction(char *keyword, char *parameter, uint16_t *value, uint8_t index)
{
    // A result of 1 means "not this keyword" and tells the caller to try the next index. Any other
    // nonzero code means that the keyword matched but its text is wrong, and ends the search.
    if (keyword == nullptr || index >= KEYWORD_COUNT) return 1;
    const char *k = instructions[index];
    if (strncmp(keyword, k, strlen(k)) != 0) return 1;
    const size_t n = parameter != nullptr ? strlen(parameter) : 0;
    // The parameter is the text after the opening parenthesis, closing one included. A null or
    // empty parameter fails here, before n - 1 is used as an index.
    if (n == 0 || parameter[n - 1] != ')') return VTL_ERR_INSTALL_BA_INSTRUCTION;
    if (index == NEXT_MACRO || index == TESTP) {
        parameter[n - 1] = '\0';
        if (value != nullptr) *value = 0;
        return 0;
    }
    char number[kWordMax + 1];
    // Leaves out the closing parenthesis. The capitals do not disturb strtol, which with base 0
    // accepts "0X1A" as 26 and reads a leading 0 as octal, so "010" is 8.
    const size_t digits = std::min(n - 1, kWordMax);
    for (size_t i = 0; i < digits; ++i) number[i] = static_cast<char>(toupper(static_cast<unsigned char>(parameter[i])));
    number[digits] = '\0';
    // strtol reports a number out of range through errno but does not clear it, so an older value
    // would be taken for an error.
    errno = 0;
    const long x = strtol(number, nullptr, 0);
    if (errno != 0) return VTL_ERR_INSTALL_BA_PARAMETER;
    // Hands the capitalised parameter back without its parenthesis. It is no longer than the
    // original, so it fits in the caller's buffer.
    memcpy(parameter, number, digits + 1);
    if (value != nullptr) *value = static_cast<uint16_t>(x);
    return 0;
}

extern "C" uint32_t BaSizeCalculation(const FIP_USERCONF *user, FIPCODE_CONF *conf)
{
    // Cleared first so that a configuration without an arbiter ends with sizes of 0 instead of
    // those of an earlier one. Faulty texts are not reported here; the function returns 0 in each
    // case.
    conf->ba_size = 0;
    conf->ba_mac1_prog_size = conf->ba_mac1_antidup_size = 0;
    conf->ba_mac2_prog_size = conf->ba_mac2_antidup_size = 0;
    const FIP_ARBITER *a = user != nullptr ? user->arbiter : nullptr;
    if (a == nullptr) return 0;
    program_sizes(a->nb_ba_1_instructions, a->ba_1_instructions, &conf->ba_mac1_prog_size, &conf->ba_mac1_antidup_size);
    program_sizes(a->nb_ba_2_instructions, a->ba_2_instructions, &conf->ba_mac2_prog_size, &conf->ba_mac2_antidup_size);
    conf->ba_size = conf->ba_mac1_prog_size + conf->ba_mac1_antidup_size + conf->ba_mac2_prog_size +
                    conf->ba_mac2_antidup_size;
    return 0;
}

extern "C" uint32_t fip_make_ba_prog(const FIP_USERCONF *u, FIPCODE_CONF *c, uint8_t number, uint16_t antidup_page)
{
    const FIP_ARBITER *a = u->arbiter != nullptr ? u->arbiter : &kNoArbiter;
    const bool first = number == 1;
    const uint16_t count = first ? a->nb_ba_1_instructions : a->nb_ba_2_instructions;
    const FIP_BA_INSTRUCTION *texts = first ? a->ba_1_instructions : a->ba_2_instructions;
    const uint32_t program_room = first ? c->ba_mac1_prog_size : c->ba_mac2_prog_size;
    const uint32_t antidup_room = first ? c->ba_mac1_antidup_size : c->ba_mac2_antidup_size;

    // Lets MAKE_BA_PROG work on its own. When called from fip_create_ba_progs, the record already
    // exists.
    if (c->ba_application_prog == nullptr) {
        c->ba_application_prog = static_cast<FIP_BA_APPLICATION_PROG *>(calloc(1, sizeof(FIP_BA_APPLICATION_PROG)));
        if (c->ba_application_prog == nullptr) return kOutOfMemory;
    }
    FIP_BA_APPLICATION_PROG *prog = c->ba_application_prog;
    // References to the slots, so that renew updates the record that owns the tables; free_ba_prog
    // releases them there.
    uint16_t *&program_slot = first ? prog->mac1_program : prog->mac2_program;
    uint16_t *&antidup_slot = first ? prog->mac1_antidup : prog->mac2_antidup;
    // The program holds at least its end word, even when sizes were not computed.
    const uint32_t program_words = std::max<uint32_t>(program_room, 1);
    if (!renew(program_slot, program_words) || !renew(antidup_slot, antidup_room)) return kOutOfMemory;
    uint16_t *program = program_slot;
    uint16_t *antidup = antidup_slot;

    uint32_t at = 0;
    bool overflow = false;
    // A word that does not fit is dropped and noted. The flag is examined after each instruction,
    // so the program ends with an error and not with a write past the table.
    auto emit = [&](uint16_t word) {
        if (at < program_words) {
            program[at++] = word;
        } else {
            overflow = true;
        }
    };

    if (count == 0 || texts == nullptr) {
        emit(0x0022);
        return 0;
    }
    // Offset of the antiduplication table within the arbiter zone. With the zone at 0x9000 and the
    // table on page 0x251, it is 0x9440 - 0x9000 = 0x440.
    const uint16_t base = static_cast<uint16_t>(static_cast<unsigned long>(antidup_page) * 64 - c->fip_config_ba_addr);
    const uint16_t tslot = c->network_conf != nullptr ? c->network_conf[FIP_NC_TSLOT_VALUE] : 0;
    uint32_t entries = 0;
    std::unordered_map<uint16_t, uint32_t> slots;  // identifier -> its antiduplication slot
    slots.reserve(antidup_room / 2);

    for (uint16_t i = 0; i < count; ++i) {
        const Text text(texts[i]);
        char word[kWordMax + 1];
        // Reads up to the first blank, so an empty slot is a format error. "WAIT_TIME( 5)" is cut
        // after the parenthesis and then fails for want of a closing one.
        if (sscanf(text.s, "%128s", word) != 1) return VTL_ERR_INSTALL_BA_FORMAT;
        char *paren = strchr(word, '(');
        if (paren == nullptr) return VTL_ERR_INSTALL_BA_INSTRUCTION;
        *paren = '\0';
        char *parameter = paren + 1;
        int keyword = -1;
        uint16_t x = 0;
        for (uint8_t k = 0; k < KEYWORD_COUNT; ++k) {
            // A result of 1 comes back before the parameter is changed, so the same text can be
            // offered to the next keyword.
            const uint32_t status = CheckInstruction(word, parameter, &x, k);
            if (status == 1) continue;
            if (status != 0) return status;
            keyword = k;
            break;
        }
        // Only what the size calculation counted as this keyword is compiled, so
        // the program never outgrows the room the layout gave it.
        if (keyword < 0 || keyword != counted_keyword(text.s)) return VTL_ERR_INSTALL_BA_INSTRUCTION;

        // Each case may emit at most the words that counted_words gives its keyword. NEXT_MACRO is
        // counted as one and emits none, which leaves a spare zero word behind the end word.
        switch (keyword) {
        case SEND_ID_DAT: {
            // Adds the identifier with the next free slot, or finds the slot it already has. For
            // 0x10, 0x20 and 0x10 again the table gets two pairs, and the third instruction refers
            // to slot 0; with base 0x440 their addresses are 0x440, 0x442 and 0x440.
            const auto found = slots.try_emplace(x, entries);
            const uint32_t slot = found.first->second;
            if (found.second) {
                if (2 * entries + 2 > antidup_room) return VTL_ERR_INSTALL_BA_INSTRUCTION;
                antidup[2 * entries] = x;
                antidup[2 * entries + 1] = 0;
                ++entries;
            }
            emit(0x0023);
            emit(x);
            emit(static_cast<uint16_t>(base + 2 * slot));
            break;
        }
        case SEND_ID_MSG: emit(0x0025); emit(x); break;
        case SEND_MSG: emit(0x0004); emit(x); break;
        case SEND_APER: emit(0x000B); emit(x); break;
        case NEXT_MACRO: break;
        case SUSPEND:
            emit(0x0038);
            emit(0x0000);
            emit(static_cast<uint16_t>(x + 0x0500));
            break;
        case WAIT_TIME: emit(0x0010); emit(x); break;
        case WAIT_SYNC: emit(0x0031); emit(x); break;
        case TESTP:
            printf("TESTP - CheckInstruction\n");
            fflush(stdout);
            emit(0x0038);
            // The quotient is the number of slot times: a value of 800 gives 125. Without a
            // network configuration tslot is 0, and the test avoids a division by zero.
            emit(static_cast<uint16_t>(tslot != 0 ? 100000u / tslot : 0u));
            emit(0x0501);
            emit(0x0023);
            emit(0x9080);
            emit(0x0000);
            break;
        default: break;
        }
        if (overflow) return VTL_ERR_INSTALL_BA_INSTRUCTION;
    }
    emit(0x0022);
    return overflow ? VTL_ERR_INSTALL_BA_INSTRUCTION : 0;
}

extern "C" uint32_t MAKE_BA_PROG(uint8_t number, uint16_t program_page, uint16_t antidup_page)
{
    (void)program_page;
    // program_page has no effect: the compiled words contain offsets into the antiduplication
    // table, but none into the program itself.
    return on_thread_records([&](FIP_USERCONF *u, FIPCODE_CONF *c) { return fip_make_ba_prog(u, c, number, antidup_page); });
}

// ===========================================================================
// Bus arbiter tables, programs and their installation

extern "C" uint32_t fip_create_testp_antiduplication_table(FIPCODE_CONF *c)
{
    if (!renew(c->ba_testp_antidup, FIP_BA_TESTP_ANTIDUP_WORDS)) return kOutOfMemory;
    // Fills pairs of an identifier, counting up from 0x1400, and a zero word, the same shape as
    // the antiduplication pairs of the programs.
    for (uint16_t i = 0; i < FIP_BA_TESTP_ANTIDUP_WORDS / 2; ++i) {
        c->ba_testp_antidup[2 * i] = static_cast<uint16_t>(0x1400 + i);
        c->ba_testp_antidup[2 * i + 1] = 0;
    }
    return 0;
}

extern "C" uint32_t fip_create_ba_fifos(FIPCODE_CONF *c)
{
    if (!renew(c->fifo_ba, FIP_MSG_FIFO_WORDS * FIP_BA_FIFOS)) return kOutOfMemory;
    for (uint32_t f = 0; f < FIP_BA_FIFOS; ++f) {
        const uint32_t start = FIP_BA_FIFO_OFFSET + 128 * f;
        uint16_t *fifo = c->fifo_ba + FIP_MSG_FIFO_WORDS * f;
        // Each FIFO is a ring of two-word blocks, a zero word and the offset of the next block,
        // with the last one leading back to the start. The offsets count from the arbiter zone, so
        // block 0 of the first FIFO links to FIP_BA_FIFO_OFFSET + 2.
        for (uint32_t j = 0; j < FIP_BA_FIFO_BLOCKS; ++j) {
            fifo[2 * j] = 0;
            fifo[2 * j + 1] = static_cast<uint16_t>(j + 1 < FIP_BA_FIFO_BLOCKS ? start + 2 * (j + 1) : start);
        }
    }
    return 0;
}

extern "C" uint32_t fip_load_ba_testp_fifos(const FIPCODE_CONF *c)
{
    if (c->ba_testp_antidup == nullptr || c->fifo_ba == nullptr) return VTL_ERR_FCA_NOMEM_CODECONF;
    const uint32_t failure = VTL_ERR_INSTALL_FULLFIP_ACCESS;
    const unsigned long zone = c->fip_config_ba_addr;
    uint32_t status = write_table(c->ba_testp_antidup, FIP_BA_TESTP_ANTIDUP_WORDS,
                                  static_cast<uint32_t>((zone + FIP_BA_TESTP_OFFSET) >> 6), failure);
    if (status != 0) return status;
    const uint32_t first = static_cast<uint32_t>((zone + FIP_BA_FIFO_OFFSET) >> 6);
    for (uint32_t f = 0; f < FIP_BA_FIFOS; ++f) {
        status = write_table(c->fifo_ba + FIP_MSG_FIFO_WORDS * f, FIP_MSG_FIFO_WORDS, first + 2 * f, failure);
        if (status != 0) return status;
    }
    return 0;
}

extern "C" uint32_t fip_create_ba_progs(const FIP_USERCONF *u, FIPCODE_CONF *c)
{
    // Compares the total size with what is left of the 0x10000 words that 16-bit offsets can reach
    // from the zone base.
    if (c->ba_size >= c->fip_config_ba_addr + 0x10000u - c->fip_prog_ba_addr) return VTL_ERR_INSTALL_BA_MEMORY;
    // 0 marks a program as absent, and fip_load_ba_progs passes over it. An address is set only
    // once its program has compiled, so a failed one is not loaded.
    c->fip_prog_ba1_addr = 0;
    c->fip_prog_ba2_addr = 0;
    free_ba_prog(c->ba_application_prog);
    c->ba_application_prog = static_cast<FIP_BA_APPLICATION_PROG *>(calloc(1, sizeof(FIP_BA_APPLICATION_PROG)));
    if (c->ba_application_prog == nullptr) return kOutOfMemory;
    const FIP_ARBITER *a = u->arbiter != nullptr ? u->arbiter : &kNoArbiter;
    const uint32_t program_page = static_cast<uint32_t>(c->fip_prog_ba_addr >> 6);
    if (a->nb_ba_1_instructions != 0) {
        // The antiduplication table starts on the page after the program. With the program on page
        // 0x250 and 70 words long, it takes two pages and the table is on 0x252.
        const uint32_t status = fip_make_ba_prog(u, c, 1, static_cast<uint16_t>(program_page + pages_of(c->ba_mac1_prog_size)));
        if (status != 0) return status;
        c->fip_prog_ba1_addr = static_cast<unsigned long>(program_page) * FIP_PAGE_WORDS;
    }
    if (a->nb_ba_2_instructions != 0) {
        // The second program follows the first pair. In that example a first table of 4 words
        // takes one page, so the second program starts on page 0x253.
        const uint32_t page2 = program_page + pages_of(c->ba_mac1_prog_size) + pages_of(c->ba_mac1_antidup_size);
        const uint32_t status = fip_make_ba_prog(u, c, 2, static_cast<uint16_t>(page2 + pages_of(c->ba_mac2_prog_size)));
        if (status != 0) return status;
        c->fip_prog_ba2_addr = static_cast<unsigned long>(page2) * FIP_PAGE_WORDS;
    }
    return 0;
}

extern "C" uint32_t fip_load_ba_progs(const FIPCODE_CONF *c)
{
    const FIP_BA_APPLICATION_PROG *prog = c->ba_application_prog;
    const uint32_t failure = VTL_ERR_INSTALL_FULLFIP_ACCESS;
    struct Part {
        unsigned long address;
        const uint16_t *program;
        uint32_t program_size;
        const uint16_t *antidup;
        uint32_t antidup_size;
    };
    if (prog == nullptr) return VTL_ERR_FCA_NOMEM_CODECONF;
    const Part parts[2] = {
        {c->fip_prog_ba1_addr, prog->mac1_program, c->ba_mac1_prog_size, prog->mac1_antidup, c->ba_mac1_antidup_size},
        {c->fip_prog_ba2_addr, prog->mac2_program, c->ba_mac2_prog_size, prog->mac2_antidup, c->ba_mac2_antidup_size},
    };
    for (const Part &p : parts) {
        if (p.address == 0) continue;
        // An antiduplication table may be absent when its size is 0, since write_table then reads
        // nothing.
        if (p.program == nullptr || (p.antidup_size != 0 && p.antidup == nullptr)) return VTL_ERR_FCA_NOMEM_CODECONF;
        const uint32_t page = static_cast<uint32_t>(p.address >> 6);
        uint32_t status = write_table(p.program, p.program_size, page, failure);
        if (status != 0) return status;
        // Has to be the same page that fip_create_ba_progs passed to the compiler, because the
        // program words already contain offsets to it.
        status = write_table(p.antidup, p.antidup_size, page + pages_of(p.program_size), failure);
        if (status != 0) return status;
    }
    return 0;
}

extern "C" uint32_t CREATE_TESTP_ANTIDUPLICATION_TABLE(void)
{
    return on_thread_code_conf(fip_create_testp_antiduplication_table);
}

extern "C" uint32_t CREATE_BA_FIFOS(void)
{
    return on_thread_code_conf(fip_create_ba_fifos);
}

extern "C" uint32_t LOAD_BA_TESTP_FIFOS(void)
{
    return on_thread_code_conf(fip_load_ba_testp_fifos);
}

extern "C" uint32_t CREATE_BA_PROGS(void)
{
    return on_thread_records(fip_create_ba_progs);
}

extern "C" uint32_t LOAD_BA_PROGS(void)
{
    return on_thread_records([](FIP_USERCONF *, FIPCODE_CONF *c) { return fip_load_ba_progs(c); });
}

extern "C" uint32_t INSTALL_BA(void)
{
    FIP_USERCONF *u = getTLSFipUserConf();
    if (u == nullptr) return VTL_ERR_FCA_NOMEM_USERCONF;
    // A station that is not an arbiter has nothing to install here, and this counts as success.
    if (u->is_arbiter == 0) return 0;
    static const Step steps[] = {
        {"CREATE_TESTP_ANTIDUPLICATION_TABLE", CREATE_TESTP_ANTIDUPLICATION_TABLE},
        {"CREATE_BA_FIFOS", CREATE_BA_FIFOS},
        {"LOAD_BA_TESTP_FIFOS", LOAD_BA_TESTP_FIFOS},
        {"CREATE_BA_PROGS", CREATE_BA_PROGS},
        {"LOAD_BA_PROGS", LOAD_BA_PROGS},
    };
    return run_stage(steps, sizeof steps / sizeof steps[0]);
}

extern "C" uint32_t INSTALL_FIPCODE_CONF(void)
{
    // The order is fixed by the data: messaging needs the addresses left by the variable table,
    // and the arbiter stage needs the zone and program sizes from the network configuration.
    printf("    -> INSTALL_NETWORK_CONF_AND_DATABASE\n");
    fflush(stdout);
    uint32_t status = INSTALL_NETWORK_CONF_AND_DATABASE();
    if (status != 0) return status;
    printf("    -> INSTALL_MESSAGING\n");
    fflush(stdout);
    status = INSTALL_MESSAGING();
    if (status != 0) return status;
    printf("    -> INSTALL_BA\n");
    fflush(stdout);
    return INSTALL_BA();
}

extern "C" void fip_free_fipcode_tables(FIPCODE_CONF *c)
{
    // The pointers are set to null after being freed, so a second call does no harm and the
    // builders can start again. The record itself is not freed, and its sizes and addresses keep
    // their values.
    uint16_t **tables[] = {&c->network_conf,           &c->frame_descriptor_table,   &c->variable_descriptor_table,
                           &c->messaging_segment_table, &c->messaging_fifo_reception, &c->messaging_fifo_emission,
                           &c->ba_testp_antidup,        &c->fifo_ba};
    for (uint16_t **t : tables) {
        free(*t);
        *t = nullptr;
    }
    free_ba_prog(c->ba_application_prog);
    c->ba_application_prog = nullptr;
}

// ===========================================================================
// Microcode

namespace {

// Writes one image record (word address, 64 words as stored) to its page, reads
// the page back and compares.
uint32_t load_record(const uint8_t *record)
{
    // The address is stored low byte first and counts words: bytes 0x40, 0x01 mean 0x0140, which
    // is page 5. The data goes out without a swap, unlike in write_table.
    const uint16_t page = static_cast<uint16_t>((record[0] | (record[1] << 8)) >> 6);
    const uint8_t *words = record + 2;
    uint32_t status = io.write_page(page, words);
    if (status != 0) return status;
    // Cleared beforehand so that the comparison works on defined bytes. A page that reads back
    // differently is reported with its own code, distinct from a failed transfer.
    uint8_t back[FIP_PAGE_BYTES] = {0};
    status = io.read_page(page, back);
    if (status != 0) return status;
    return memcmp(back, words, FIP_PAGE_BYTES) == 0 ? 0 : VTL_ERR_INSTALL_FIPCODE_CHECK;
}

}  // namespace

extern "C" uint32_t fip_load_fipcode_image(const uint8_t *image, uint32_t size, uint16_t *failed_record)
{
    // An image too short for its record count loads nothing and returns 0; the file loader answers
    // the same case with an error.
    if (image == nullptr || size < 2) return 0;
    const uint32_t records = image[0] | (static_cast<uint32_t>(image[1]) << 8);
    for (uint32_t i = 0; i < records; ++i) {
        const uint32_t at = 2 + FIP_FIPCODE_RECORD_BYTES * i;
        // An image shorter than its count is never read beyond its end.
        const uint32_t status = at + FIP_FIPCODE_RECORD_BYTES <= size ? load_record(image + at)
                                                                      : VTL_ERR_INSTALL_FIPCODE_CHECK;
        if (status != 0) {
            // Written only when a record fails, so the caller's value is unchanged after success.
            if (failed_record != nullptr) *failed_record = static_cast<uint16_t>(i);
            return status;
        }
    }
    return 0;
}

extern "C" uint32_t fip_load_fipcode_file(const char *path, uint16_t *failed_record)
{
    FILE *file = tarnova::open_for_reading(path);
    if (file == nullptr) return VTL_ERR_INSTALL_FIPCODE_OPEN;
    uint8_t count[2] = {0, 0};
    // A file without its record count is no image at all.
    if (fread(count, 1, sizeof count, file) != sizeof count) {
        // This exit and the failed open leave failed_record untouched, as no record was reached.
        fclose(file);
        return VTL_ERR_INSTALL_FIPCODE_OPEN;
    }
    const uint32_t records = count[0] | (static_cast<uint32_t>(count[1]) << 8);
    uint32_t status = 0;
    // Ends at the first failing record, whose number is stored before the loop condition stops it;
    // earlier records are already in the controller.
    for (uint32_t i = 0; i < records && status == 0; ++i) {
        uint8_t record[FIP_FIPCODE_RECORD_BYTES] = {0};
        // A record cut short by the end of the file is never written.
        status = fread(record, 1, sizeof record, file) == sizeof record ? load_record(record)
                                                                         : VTL_ERR_INSTALL_FIPCODE_CHECK;
        if (status != 0 && failed_record != nullptr) *failed_record = static_cast<uint16_t>(i);
    }
    fclose(file);
    return status;
}

extern "C" const char *fip_fipcode_file_path(uint8_t speed)
{
    // Speeds 0 and 3 have their own file and the others share one. LOAD_FIPCODE divides the
    // built-in images in the same way, so a new speed has to be added in both.
    switch (speed) {
    case 0: return "/home/fipcode6/fipcod6_3.dat";
    case 3: return "/home/fipcode6/fipcod6_5.dat";
    default: return "/home/fipcode6/fipcod6_1.dat";
    }
}

extern "C" uint32_t LOAD_FIPCODE(const FIP_USERCONF *user, uint16_t *failed_record)
{
    if (user == nullptr) return VTL_ERR_FCA_NOMEM_USERCONF;
#if TARNOVA_FIPCODE_FILES
    // A build with TARNOVA_FIPCODE_FILES set reads the microcode from the file system at run time;
    // otherwise the images linked into the program are used.
    return fip_load_fipcode_file(fip_fipcode_file_path(user->speed), failed_record);
#else
    switch (user->speed) {
    case 0: return fip_load_fipcode_image(fipcod6_3_txt, fipcod6_3_txt_size, failed_record);
    case 3: return fip_load_fipcode_image(fipcod6_5_txt, fipcod6_5_txt_size, failed_record);
    default: return fip_load_fipcode_image(fipcod6_1_txt, fipcod6_1_txt_size, failed_record);
    }
#endif
}
