// Station program with the OPC UA gateway driven one pass at a time from the
// station loop: each station simulates a pump on the bus, writing its own pump
// tags every second and reading those of the other station; every ten seconds
// it prints the medium status, and station 0 sends a numbered notification tag
// with an urgent aperiodic request. A key followed by Enter ends the loop.
#include "station.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

// After opening the board, starting the arbiter and zeroing its variables, a station starts the
// gateway and loops in passes of about 5 ms. A pass handles events, checks the keyboard, sleeps,
// gives the gateway one iteration and runs the sections whose countdown has reached zero. Pump
// values live in one Pump for the whole loop and go out through write_tag; the other station's
// come back through read_tag and are only printed. A failed tag access is printed and the loop
// goes on, while a failed iteration or aperiodic request ends it.
const char station_program_name[] = "tarnova_opcua_nonblocking";

namespace {

// Fixed values of the test network.
constexpr uint16_t kVarStation0 = 0x8426;       // produced by station 0 (TA. tags)
constexpr uint16_t kVarStation1 = 0x8427;       // produced by station 1 (TB. tags)
constexpr uint16_t kVarNotification = 0x8322;   // TA.Notification, sent by aperiodic request
constexpr uint16_t kVarCleared = 0x0001;        // cleared by station 0 at start-up
constexpr uint16_t kOpcUaPort = 16664;
constexpr int32_t kFormatXml = 0;
constexpr uint8_t kBaProgram = 1;
constexpr uint8_t kUrgentRequest = 1;

// Periods are counted in passes: 2000 sleeps of 5 ms make 10 s and 200 make 1 s. The work of a
// pass comes on top of its sleep, so the real periods are somewhat longer. A change of
// kPassSleepUs needs both counts rescaled.
constexpr int kTenSecondPasses = 2000;
constexpr int kOneSecondPasses = 200;
constexpr useconds_t kPassSleepUs = 5000;

// Tag values travel through a zeroed scratch of a whole variable's size, so
// that a tag configured wider than the value handed over never reaches past
// it.
constexpr size_t kTagScratchSize = FIP_VAR_WRITE_SIZE;

// Room for "TANot65535" and its terminator.
constexpr size_t kNotificationSize = 11;

// The volume and the notification counter build on their previous values, so the object has to
// outlive a single pass; the other values are replaced each time their section runs.
struct Pump {
    float temperature = 0.0f;
    float current = 0.0f;
    uint16_t pressure = 0;
    uint8_t alarm = 0;
    uint8_t volume = 50;
    uint16_t notification_counter = 0;
    char notification[kNotificationSize] = {};
};

// The parity of the first draw gives the sign and the second draw the distance from 90. With a = 3
// and b = 32767, x is -1 and the result 80.0; with a = 4 it is 100.0.
float randomTemperatureFloat()
{
    int a = rand();
    float sign = (a % 2 != 0) ? -1.0f : 1.0f;
    int b = rand();
    float x = static_cast<float>(b / 32767.0f) * sign;
    return static_cast<float>(90.0 + 10.0 * x);
}

// Yields a whole number from 0 to 69. The discarded second draw still advances the rand()
// sequence, so removing it would change the values drawn afterwards.
float randomCurrentFloat()
{
    int a = rand();
    (void)rand();
    return static_cast<float>(a % 70);
}

uint16_t randomPressureUInt16()
{
    int a = rand();
    int sign = (a % 2 != 0) ? -1 : 1;
    int b = rand();
    // For b = 7 this is 700 % 65536 = 700, then 700 % 40 = 20; an odd first draw then gives 80 -
    // 20 = 60.
    unsigned v = (static_cast<unsigned>(b * 100.0) % 65536u) % 40u;
    // The offset is at most 39, so the sum lies between 41 and 119 and fits the return type
    // without wrapping.
    return static_cast<uint16_t>(80 + sign * static_cast<int>(v));
}

// The size is not checked here: callers must keep it within kTagScratchSize. The bytes are copied
// in the processor's own order, and those after the value stay zero.
uint32_t write_tag(const char *name, const void *value, size_t size)
{
    uint8_t scratch[kTagScratchSize];
    memset(scratch, 0, sizeof scratch);
    memcpy(scratch, value, size);
    return TN_WRITE_TAG_BY_NAME(name, scratch);
}

// The output is zeroed first, so after a failed read the caller holds zeros and not an older
// value. On success only the first size bytes of the scratch are kept, under the same size limit
// as write_tag.
uint32_t read_tag(const char *name, void *value, size_t size)
{
    uint8_t scratch[kTagScratchSize];
    memset(scratch, 0, sizeof scratch);
    memset(value, 0, size);
    uint32_t status = TN_READ_TAG_BY_NAME(name, scratch);
    if (status == VTL_OK)
        memcpy(value, scratch, size);
    return status;
}

void print_banner(int station)
{
    puts("/*****************************************************************************/");
    printf("/*                          STATION %d TEST                                   */\n", station);
    puts("/*****************************************************************************/");
}

// The names of one station's tags ("TA." or "TB." prefix) with the variable
// that carries them.
struct PumpTags {
    // Used for the printouts only; the tags themselves are reached by name.
    unsigned identifier;
    const char *temperature;
    const char *amps;
    const char *pressure;
    const char *alarm;
    const char *volume;
};

// Station 0 passes this table as its own and the next one as the other's; station 1 swaps them.
// That swap alone decides which tags are written and which are read.
const PumpTags kTagsStation0 = {kVarStation0, "TA.PumpTemperature", "TA.PumpAmps", "TA.PumpPressure",
                                "TA.PumpAlarm", "TA.Volume"};
const PumpTags kTagsStation1 = {kVarStation1, "TB.PumpTemperature", "TB.PumpAmps", "TB.PumpPressure",
                                "TB.PumpAlarm", "TB.Volume"};

void write_failed(const char *name, uint32_t status)
{
    printf("TN_WRITE_TAG_BY_NAME - %s - %s\n", name, GET_VTL_ERROR(status));
}

void read_failed(const char *name, uint32_t status)
{
    printf("TN_READ_TAG_BY_NAME - %s - %s\n", name, GET_VTL_ERROR(status));
}

// One-second section: new values for this station's pump, written to its
// tags, then the other station's pump tags read back.
void one_second_section(Pump &pump, const PumpTags &own, const PumpTags &other)
{
    printf("SECTION LOOP - EACH 1 SECOND\n");

    // Each value is stored in the pump before its write, so a failed write loses only the output:
    // the following tags are still written, and the values derived below still have their input.
    pump.temperature = randomTemperatureFloat();
    uint32_t status = write_tag(own.temperature, &pump.temperature, sizeof pump.temperature);
    if (status != VTL_OK)
        write_failed(own.temperature, status);
    else
        printf("  OUT ID(0x%04x) - %s : %f Celsius\n", own.identifier, own.temperature, pump.temperature);

    pump.current = randomCurrentFloat();
    status = write_tag(own.amps, &pump.current, sizeof pump.current);
    if (status != VTL_OK)
        write_failed(own.amps, status);
    else
        printf("  OUT ID(0x%04x) - %s        : %f A\n", own.identifier, own.amps, pump.current);

    pump.pressure = randomPressureUInt16();
    status = write_tag(own.pressure, &pump.pressure, sizeof pump.pressure);
    if (status != VTL_OK)
        write_failed(own.pressure, status);
    else
        printf("  OUT ID(0x%04x) - %s    : %d psi\n", own.identifier, own.pressure, pump.pressure);

    // Depends on the current drawn above in the same call. As that is a whole number up to 69, the
    // alarm is set for 61 to 69 and clear at 60.
    pump.alarm = pump.current > 60.0f ? 1 : 0;
    status = write_tag(own.alarm, &pump.alarm, sizeof pump.alarm);
    if (status != VTL_OK)
        write_failed(own.alarm, status);
    else
        printf("  OUT ID(0x%04x) - %s       : %d\n", own.identifier, own.alarm, pump.alarm);

    // The volume moves by one step per call and stops at 0 and 100, which also keeps the uint8_t
    // from wrapping. From the initial 50, a current of 36 leads to 51 and a current of 35 to 49.
    if (pump.current > 35.0f) {
        if (pump.volume < 100)
            ++pump.volume;
    } else if (pump.volume > 0) {
        --pump.volume;
    }
    status = write_tag(own.volume, &pump.volume, sizeof pump.volume);
    if (status != VTL_OK)
        write_failed(own.volume, status);
    else
        printf("  OUT ID(0x%04x) - %s          : %d percent\n", own.identifier, own.volume, pump.volume);

    // The other station's values go into locals and not into the pump, so they have no influence
    // on this station's alarm or volume.
    float temperature = 0.0f;
    status = read_tag(other.temperature, &temperature, sizeof temperature);
    if (status != VTL_OK)
        read_failed(other.temperature, status);
    else
        printf("  IN  ID(0x%04x) - %s : %f Celsius\n", other.identifier, other.temperature, temperature);

    float amps = 0.0f;
    status = read_tag(other.amps, &amps, sizeof amps);
    if (status != VTL_OK)
        read_failed(other.amps, status);
    else
        printf("  IN  ID(0x%04x) - %s        : %f A\n", other.identifier, other.amps, amps);

    uint16_t pressure = 0;
    status = read_tag(other.pressure, &pressure, sizeof pressure);
    if (status != VTL_OK)
        read_failed(other.pressure, status);
    else
        printf("  IN  ID(0x%04x) - %s    : %d psi\n", other.identifier, other.pressure, pressure);

    uint8_t alarm = 0;
    status = read_tag(other.alarm, &alarm, sizeof alarm);
    if (status != VTL_OK)
        read_failed(other.alarm, status);
    else
        printf("  IN  ID(0x%04x) - %s       : %d\n", other.identifier, other.alarm, alarm);

    uint8_t volume = 0;
    status = read_tag(other.volume, &volume, sizeof volume);
    if (status != VTL_OK)
        read_failed(other.volume, status);
    else
        printf("  IN  ID(0x%04x) - %s          : %d percent\n", other.identifier, other.volume, volume);

    printf("\n");
}

// Ten-second section of station 0; false when the aperiodic request failed.
bool ten_second_section_station0(Pump &pump)
{
    printf("SECTION LOOP - EACH 10 SECONDS\n");
    medium_processing();
    printf("\n");
    // Incremented before it is formatted, so the first text is "TANot1". The 16-bit counter goes
    // from 65535 back to 0, which keeps the text within ten characters and its terminator.
    ++pump.notification_counter;
    snprintf(pump.notification, sizeof pump.notification, "TANot%d", pump.notification_counter);
    uint32_t status = write_tag("TA.Notification", pump.notification, sizeof pump.notification);
    if (status != VTL_OK)
        printf("TN_WRITE_TAG_BY_NAME - TA.Notification - %s\n", GET_VTL_ERROR(status));
    // The request is sent even when the tag write above failed, since that is only reported. A
    // failed request returns false, and the caller then leaves its loop.
    status = TN_SEND_APER(kVarNotification, kUrgentRequest);
    if (status != VTL_OK) {
        printf("STATION 0 - %s\n", GET_VTL_ERROR(status));
        return false;
    }
    printf("  OUT ID(0x8322) - TA.Notification: %s\n", pump.notification);
    return true;
}

// Returns nothing because no request is made here, so this section cannot end the loop.
void ten_second_section_station1()
{
    printf("SECTION LOOP - EACH 10 SECONDS\n");
    medium_processing();
    printf("\n");
}

void station_process(int station, uint8_t device_type, uint8_t device_index, const char *path)
{
    // Seeded once per run. The seed changes only once a second, so seeding again inside the loop
    // would repeat the same draws within a second.
    srand(static_cast<unsigned>(time(nullptr)));
    print_banner(station);

    uint32_t status = TN_DEVICE_OPEN(device_type, device_index);
    if (status != VTL_OK) {
        printf("STATION %d - %s\n", station, GET_VTL_ERROR(status));
    } else {
        // The arbiter is started only on a configuration that runs; one check reports whichever of
        // the two calls failed.
        status = TN_RUN(kFormatXml, path);
        if (status == VTL_OK)
            status = TN_RUN_BA(kBaProgram);
        if (status != VTL_OK) {
            printf("STATION %d - %s\n", station, GET_VTL_ERROR(status));
        } else {
            uint8_t zero[FIP_VAR_WRITE_SIZE];
            memset(zero, 0, sizeof zero);
            // Each station clears only its own side, before the gateway starts, so that it does
            // not overwrite what the other station produces.
            if (station == 0) {
                TN_WRITE_VAR(kVarCleared, zero);
                TN_WRITE_VAR(kVarStation0, zero);
                TN_WRITE_VAR(kVarNotification, zero);
            } else {
                TN_WRITE_VAR(kVarStation1, zero);
            }

            status = TN_OPCUA_RUN_STARTUP(kOpcUaPort);
            if (status != VTL_OK) {
                printf("STATION %d - %s\n", station, GET_VTL_ERROR(status));
            } else {
                Pump pump;
                int ten_seconds = kTenSecondPasses;
                int one_second = kOneSecondPasses;
                bool gateway_running = true;
                for (;;) {
                    event_processing();
                    if (kbhit()) {
                        // On a key the arbiter is stopped before the gateway, and clearing
                        // gateway_running keeps the code after the loop from shutting the gateway
                        // down a second time.
                        TN_STOP_BA();
                        status = TN_OPCUA_RUN_SHUTDOWN();
                        gateway_running = false;
                        if (status != VTL_OK)
                            printf("STATION %d - %s\n", station, GET_VTL_ERROR(status));
                        break;
                    }
                    --ten_seconds;
                    --one_second;
                    usleep(kPassSleepUs);
                    uint16_t next = 0;
                    status = TN_OPCUA_RUN_ITERATE(0, &next);
                    // This break leaves gateway_running true, so the shutdown after the loop still
                    // takes place.
                    if (status != VTL_OK) {
                        printf("STATION %d - %s\n", station, GET_VTL_ERROR(status));
                        break;
                    }
                    // 2000 is ten times 200, so every tenth second both countdowns reach zero in
                    // the same pass. The ten-second section then runs first, and if its request
                    // fails the one-second section of that pass is skipped.
                    if (ten_seconds == 0) {
                        if (station == 0) {
                            if (!ten_second_section_station0(pump))
                                break;
                        } else {
                            ten_second_section_station1();
                        }
                        ten_seconds = kTenSecondPasses;
                    }
                    if (one_second == 0) {
                        if (station == 0)
                            one_second_section(pump, kTagsStation0, kTagsStation1);
                        else
                            one_second_section(pump, kTagsStation1, kTagsStation0);
                        one_second = kOneSecondPasses;
                    }
                }
                // The gateway's nodes refer to the context that TN_STOP frees:
                // a loop ended by a failure still shuts the gateway down.
                if (gateway_running)
                    TN_OPCUA_RUN_SHUTDOWN();
            }
        }
        // Runs whenever the device was opened, even if TN_RUN, the arbiter or the gateway start
        // failed.
        status = TN_STOP();
        if (status != VTL_OK)
            printf("STATION %d - %s\n", station, GET_VTL_ERROR(status));
    }
    status = TN_DEVICE_CLOSE();
    if (status != VTL_OK)
        printf("STATION %d - %s\n", station, GET_VTL_ERROR(status));
}

}  // namespace

// This and station1_process stay outside the unnamed namespace so that other source files can call
// them; the number they pass selects the variables, the tags and the ten-second section.
void station0_process(uint8_t device_type, uint8_t device_index, const char *path)
{
    station_process(0, device_type, device_index, path);
}

void station1_process(uint8_t device_type, uint8_t device_index, const char *path)
{
    station_process(1, device_type, device_index, path);
}
