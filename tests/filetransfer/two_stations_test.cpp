// The file transfer program on two stations of one emulated bus: one fipdrv
// per station, each program under its driver's host root with the sample
// file-transfer configurations in <root>/home/xml. Station 0 sends a file,
// station 1 creates it in its folder.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include "stations/run_program.h"
#include "support/driver_process.h"
#include "support/fat_mount.h"

namespace {

namespace fs = std::filesystem;

const std::string kProgram = std::string(TARNOVA_BINARY_DIR) + "/stations/tarnova_file_transfer";
const char kSuccess[] = "Report: Error 0x00000000 - No error detected.\n";

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// The program prints the bus arbiter's events where they come, between the
// transfer's marks: both stations hold the arbiter, and the one started first
// takes the bus while the other reports BA_IDLE whenever its election ends.
std::string without_arbiter_events(std::string text)
{
    for (const char *line : {"BA_IDLE\n", "BA_ACTIVITY\n"})
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at))
            text.erase(at, strlen(line));
    return text;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class FileTransferProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = tarnova_test::make_temp_root();
        ASSERT_FALSE(dir_.empty());
        for (int s = 0; s < 2; ++s) {
            drivers_[s] = tarnova_test::bus_station_driver(s, dir_);
            ASSERT_TRUE(drivers_[s]->start()) << drivers_[s]->output();
            fs::create_directories(drivers_[s]->root() + "/home/xml");
            for (const char *name : {"sta0_file_transfer_2M5.xml", "sta1_file_transfer_2M5.xml"})
                fs::copy_file(std::string(TARNOVA_SOURCE_DIR) + "/conf/" + name,
                              drivers_[s]->root() + "/home/xml/" + name);
        }
        recv_ = dir_ + "/recv/";
        fs::create_directory(recv_);
    }
    void TearDown() override
    {
        for (auto &d : drivers_) {
            if (d) {
                EXPECT_TRUE(d->running()) << d->output();
            }
        }
        drivers_[0].reset();
        drivers_[1].reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    std::unique_ptr<tarnova_test::Program> program(int station, const std::string &path)
    {
        return std::make_unique<tarnova_test::Program>(
            kProgram, std::vector<std::string>{"1", "1", std::to_string(station), "2", path},
            std::vector<std::pair<std::string, std::string>>{{"FIP_HOST_ROOT", drivers_[station]->root()}},
            tarnova_test::Program::kTerminal);
    }

    // Station 1 with its path argument, then station 0 sending the file; both
    // run until each has printed the end of its transfer (or 20 s passed),
    // station 1 with the report given.
    std::pair<tarnova_test::ProgramResult, tarnova_test::ProgramResult> transfer(
        const std::string &sent, const std::string &folder, const std::string &received_report = kSuccess)
    {
        auto station1 = program(1, folder);
        // The receiver's controller runs once its load ends; the sender's own
        // load (started only now) takes longer than what is left of it.
        EXPECT_TRUE(station1->wait_for("step 8 / 8 \n-> VDA_FULLFIP_RESET\n")) << station1->output();
        auto station0 = program(0, sent);
        EXPECT_TRUE(station0->wait_for("Press a key to start file transfer ...\n")) << station0->output();
        station0->type("\n");
        EXPECT_TRUE(station1->wait_for(received_report, std::chrono::seconds(20))) << station1->output();
        EXPECT_TRUE(station0->wait_for(kSuccess, std::chrono::seconds(20))) << station0->output();
        station0->type("\n");
        station1->type("\n");
        tarnova_test::ProgramResult r0 = station0->finish();
        tarnova_test::ProgramResult r1 = station1->finish();
        EXPECT_EQ(r0.exit_status, 0) << r0.output;
        EXPECT_EQ(r1.exit_status, 0) << r1.output;
        r0.output = without_arbiter_events(r0.output);
        r1.output = without_arbiter_events(r1.output);
        return {r0, r1};
    }

    std::string dir_;
    std::string recv_;
    std::unique_ptr<tarnova_test::DriverProcess> drivers_[2];
};

// 1234 bytes: the name chunk and five data chunks, the last of 234 bytes.
std::string data_content()
{
    std::string content;
    for (int i = 0; i < 1234; ++i)
        content += char((i * 31 + 7) & 0xFF);
    return content;
}

TEST_F(FileTransferProgram, AFileCrossesTheBusWhole)
{
    const std::string content = data_content();
    const std::string sent = dir_ + "/data.bin";
    std::ofstream(sent, std::ios::binary) << content;
    // A file of that name is there already: the new one takes the next name.
    std::ofstream(recv_ + "data.bin") << "old";

    auto [r0, r1] = transfer(sent, recv_);
    const std::string received_line = "\n[CALLBACK - FILE RECEPTION END] To path: " + recv_ + "data_1.bin";

    EXPECT_EQ(read_file(recv_ + "data_1.bin"), content);
    EXPECT_EQ(read_file(recv_ + "data.bin"), "old");
    EXPECT_FALSE(fs::exists(recv_ + "data_1.bin.dltemp"));
    EXPECT_FALSE(fs::exists(recv_ + "data.bin.dltemp"));

    // One mark per chunk received, then the end line (the last chunk ends the
    // reception inside the message read that follows its mark). The sender's
    // end comes inside the event read of the last report, before its mark.
    EXPECT_NE(r1.output.find("||||||" + received_line), std::string::npos) << r1.output;
    EXPECT_NE(r1.output.find(" - Msg Vector: Src[ID: 0x8426, Segment: 0] Dst[ID: 0x8427, Segment: 0] - " +
                             std::string(kSuccess)),
              std::string::npos)
        << r1.output;
    EXPECT_NE(r0.output.find("\n|||||\n[CALLBACK - FILE EMISSION END] From path: " + sent + " - Transfer duration "),
              std::string::npos)
        << r0.output;
    EXPECT_EQ(count_of(r0.output, "[CALLBACK"), 1u) << r0.output;
    EXPECT_EQ(count_of(r1.output, "[CALLBACK"), 1u) << r1.output;
    EXPECT_EQ(count_of(r0.output, "STATION 0 - "), 0u) << r0.output;
    EXPECT_EQ(count_of(r1.output, "STATION 1 - "), 0u) << r1.output;
    EXPECT_EQ(count_of(r0.output, "ERROR - "), 0u) << r0.output;
    EXPECT_EQ(count_of(r1.output, "ERROR - "), 0u) << r1.output;
}

// A reception folder on a FAT file system, which has no hard links.
TEST_F(FileTransferProgram, AFileCrossesTheBusWholeIntoAFatFolder)
{
    tarnova_test::FatMount fat(dir_);
    ASSERT_TRUE(fat.ok()) << fat.error();
    const std::string folder = fat.root() + "/";
    const std::string content = data_content();
    const std::string sent = dir_ + "/data.bin";
    std::ofstream(sent, std::ios::binary) << content;
    std::ofstream(folder + "data.bin") << "old";

    for (const char *stored : {"data_1.bin", "data_2.bin"}) {
        SCOPED_TRACE(stored);
        auto [r0, r1] = transfer(sent, folder);
        EXPECT_NE(r1.output.find("[CALLBACK - FILE RECEPTION END] To path: " + folder + stored + " - "),
                  std::string::npos)
            << r1.output;
        EXPECT_EQ(read_file(folder + stored), content);
    }
    EXPECT_EQ(read_file(folder + "data.bin"), "old");
    std::set<std::string> names;
    for (const auto &e : fs::directory_iterator(folder))
        names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"data.bin", "data_1.bin", "data_2.bin"}));
}

// A file whose name holds control bytes (an escape sequence, a bell): the
// receiver refuses the name and creates nothing; neither station prints the
// bytes themselves.
TEST_F(FileTransferProgram, ANameWithControlBytesIsNeitherCreatedNorPrinted)
{
    const std::string name = "\x1b]0;owned\x07\x1b[31mred.txt";
    const std::string sent = dir_ + "/" + name;
    std::ofstream(sent, std::ios::binary) << "text";
    auto [r0, r1] = transfer(sent, recv_, "Report: Error 0x3000800f - ");
    EXPECT_TRUE(fs::is_empty(recv_));
    EXPECT_NE(r1.output.find("[CALLBACK - FILE RECEPTION END] To path:  - "), std::string::npos) << r1.output;
    EXPECT_NE(r0.output.find("From path: " + dir_ + "/\\x1b]0;owned\\x07\\x1b[31mred.txt - "), std::string::npos)
        << r0.output;
    for (const auto &output : {r0.output, r1.output}) {
        EXPECT_EQ(output.find('\x1b'), std::string::npos) << output;
        EXPECT_EQ(output.find('\x07'), std::string::npos) << output;
    }
}

// A folder named without its separator still receives the file inside it;
// any other path argument stays a prefix of the received name.
TEST_F(FileTransferProgram, AReceptionFolderWithoutItsSeparatorReceivesIntoIt)
{
    struct Case {
        std::string argument;   // station 1's path, relative to dir_
        std::string stored;     // where the file lands, relative to dir_
    };
    const Case cases[] = {
        {"/recv", "/recv/x.txt"},
        {"/recv/pre_", "/recv/pre_x.txt"},
    };
    const std::string sent = dir_ + "/x.txt";
    std::ofstream(sent, std::ios::binary) << "across";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.argument);
        auto [r0, r1] = transfer(sent, dir_ + c.argument);
        EXPECT_EQ(read_file(dir_ + c.stored), "across");
        EXPECT_NE(r1.output.find("[CALLBACK - FILE RECEPTION END] To path: " + dir_ + c.stored + " - "),
                  std::string::npos)
            << r1.output;
        fs::remove(dir_ + c.stored);
    }
    EXPECT_FALSE(fs::exists(dir_ + "/recvx.txt"));
}

TEST_F(FileTransferProgram, AFileThatIsNotThereStopsStationZero)
{
    auto station0 = program(0, dir_ + "/missing.bin");
    ASSERT_TRUE(station0->wait_for("Press a key to start file transfer ...\n")) << station0->output();
    station0->type("\n");
    tarnova_test::ProgramResult r0 = station0->finish();
    EXPECT_EQ(r0.exit_status, 0) << r0.output;
    // The failed start, then stop and close without further lines.
    std::string tail = "Press a key to start file transfer ...\nSTATION 0 - ";
    size_t at = r0.output.find(tail);
    ASSERT_NE(at, std::string::npos) << r0.output;
    EXPECT_EQ(count_of(r0.output, "STATION 0 - "), 1u) << r0.output;
    EXPECT_EQ(r0.output.find("[CALLBACK"), std::string::npos) << r0.output;
}

TEST_F(FileTransferProgram, FourArgumentsPrintTheSevenUsageLines)
{
    tarnova_test::Program p(kProgram, {"1", "1", "0", "2"}, {{"FIP_HOST_ROOT", drivers_[0]->root()}});
    tarnova_test::ProgramResult r = p.finish();
    EXPECT_EQ(r.exit_status, 0);
    const std::string usage =
        "This application must have this form: tarnova_file_transfer.exe 'device_type' 'device_index' "
        "'station_number' 'station_speed' 'path'\n"
        "'device_type': 1: BOARD_PCI - 2: BOARD_PCIE - 3: BOARD_PCI104 - 4: BOARD_PCIE104 - 5: BOARD_PXI - 6: "
        "BOARD_PXIE\n"
        "               7: BOARD_PCI_OPT - 8: BOARD_PCIE_OPT - 9: BOARD_PCI104_OPT - 10: BOARD_PCIE104_OPT - 11: "
        "BOARD_PXI_OPT - 12: BOARD_PXIE_OPT\n"
        "'device_index': 1 to 9\n"
        "'station_number': 0: Station 0 - 1: Station 1\n"
        "'station_speed': 0: 31.25 Kbps - 1: 1 Mbps - 2: 2.5 Mbps - 3: 5Mbps\n"
        "'path': if Station 0: file path to transfer - if Station 1: file path to save (create)\n";
    ASSERT_GE(r.output.size(), usage.size());
    EXPECT_EQ(r.output.substr(r.output.size() - usage.size()), usage) << r.output;
}

}  // namespace
