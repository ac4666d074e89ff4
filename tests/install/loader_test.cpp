// Microcode images and their loader.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include <tarnova/status.h>

#include "install_support.h"

using install_test::FakeController;

namespace {

// Checks the loader that copies microcode images into controller memory page by page and reads
// them back. An image is a little-endian record count followed by 130-byte records, each a word
// address and 128 data bytes. The tests create a FakeController, run the loader on an image in
// memory or in a file, and compare the fake's memory and its log of written pages with the source.
// A build switch decides whether LOAD_FIPCODE is tested with the built-in images or with files
// below a temporary root; the remaining tests run in both builds.
uint16_t le16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

// Every record of the image is in the memory, as stored.
void expect_loaded(const install_test::Memory &m, const uint8_t *image)
{
    const uint16_t records = le16(image);
    ASSERT_EQ(records, m.pages_written.size());
    for (uint32_t i = 0; i < records; ++i) {
        const uint8_t *record = image + 2 + 130 * i;
        // Addresses count 16-bit words. A page is 64 words, hence 128 bytes in the fake's byte
        // array: address 0x0600 is page 24, at byte 3072.
        const uint32_t page = le16(record) / 64;
        ASSERT_EQ(page, m.pages_written[i]);
        ASSERT_EQ(0, memcmp(record + 2, &m.bytes[page * 128], 128)) << "record " << i;
    }
}

// A small image in the same format: pages 0, 24, 25, 30, 146 with numbered bytes.
std::vector<uint8_t> small_image()
{
    const uint16_t pages[] = {0, 24, 25, 30, 146};
    std::vector<uint8_t> image = {5, 0};
    for (uint16_t page : pages) {
        image.push_back(static_cast<uint8_t>(page * 64));
        image.push_back(static_cast<uint8_t>((page * 64) >> 8));
        for (int b = 0; b < 128; ++b) image.push_back(static_cast<uint8_t>(page + 3 * b + 1));
    }
    // The tail has the same length as in the built-in images, two bytes for each record and one
    // more: 2 * 5 + 1 = 11.
    image.resize(image.size() + 11, 0);
    return image;
}

#if !TARNOVA_FIPCODE_FILES

struct Image {
    const char *name;
    const uint8_t *bytes;
    uint32_t size;
    uint32_t expected_size;
    uint16_t records;
    uint16_t last_page;
};

const Image kImages[] = {
    {"fipcod6_1", fipcod6_1_txt, fipcod6_1_txt_size, 43563, 330, 379},
    {"fipcod6_3", fipcod6_3_txt, fipcod6_3_txt_size, 40659, 308, 369},
    {"fipcod6_5", fipcod6_5_txt, fipcod6_5_txt_size, 40131, 304, 369},
};

// The size formula and the strict page order describe the whole image before it is loaded. For 330
// records it gives 2 + 42900 + 660 + 1 = 43563 bytes.
TEST(MicrocodeImages, FormatRecordCountsAndPageRanges)
{
    for (const Image &image : kImages) {
        SCOPED_TRACE(image.name);
        ASSERT_EQ(image.expected_size, image.size);
        ASSERT_EQ(image.records, le16(image.bytes));
        ASSERT_EQ(2u + 130u * image.records + 2u * image.records + 1u, image.size);
        std::set<uint32_t> pages;
        // A signed start value of -1 lets address 0 pass the strictly ascending check, which also
        // rules out duplicate pages.
        int32_t previous = -1;
        for (uint32_t i = 0; i < image.records; ++i) {
            const uint16_t address = le16(image.bytes + 2 + 130 * i);
            ASSERT_EQ(0, address % 64) << i;
            ASSERT_GT(static_cast<int32_t>(address), previous) << i;
            previous = address;
            const uint32_t page = address / 64;
            // Pages 1 to 23 and 128 to 145 must not occur in an image.
            const bool allowed = page == 0 || (page >= 24 && page <= 127) || (page >= 146 && page <= image.last_page);
            ASSERT_TRUE(allowed) << "page " << page;
            pages.insert(page);
        }
        EXPECT_TRUE(pages.count(0));
        EXPECT_EQ(24u, le16(image.bytes + 2 + 130) / 64) << "record 1 is page 24";
        // The image has to end below word 0x6000, where the layout places the frame descriptor
        // table. With last page 379 it ends at 380 * 64 = 24320, below 24576.
        EXPECT_LT((*pages.rbegin() + 1) * 64, 0x6000u);
        // Gaps in both ranges.
        uint32_t low = 0, high = 0;
        // The conditional selects the counter and the comparison adds 1 or 0 to it. Page 0 falls
        // to the high counter but adds nothing.
        for (uint32_t p : pages) (p >= 24 && p <= 127 ? low : high) += p != 0;
        EXPECT_LT(low, 104u);
        EXPECT_LT(high, image.last_page - 146u + 1u);
    }
    // The three images differ.
    EXPECT_NE(0, memcmp(fipcod6_1_txt + 4, fipcod6_3_txt + 4, 128));
    EXPECT_NE(0, memcmp(fipcod6_3_txt + 4, fipcod6_5_txt + 4, 128));
}

// Speed 0 takes image 3, speed 3 takes image 5, and the other values tried, including 255, fall
// back to image 1.
TEST(LoadFipcode, ImageChosenBySpeed)
{
    const struct {
        uint8_t speed;
        const uint8_t *image;
    } cases[] = {{0, fipcod6_3_txt}, {1, fipcod6_1_txt}, {2, fipcod6_1_txt}, {3, fipcod6_5_txt},
                 {4, fipcod6_1_txt}, {255, fipcod6_1_txt}};
    for (const auto &t : cases) {
        SCOPED_TRACE(static_cast<int>(t.speed));
        // The fake is not passed to the loader, yet it receives the writes, so it has to exist
        // before the call. A new one for each case starts with an empty log.
        FakeController fake;
        FIP_USERCONF conf{};
        conf.speed = t.speed;
        uint16_t failed = 0xABCD;
        ASSERT_EQ(0u, LOAD_FIPCODE(&conf, &failed));
        EXPECT_EQ(0xABCD, failed);  // untouched on success
        expect_loaded(fake.m, t.image);
    }
}

// The record number is zero-based and the log counts the failing attempt as well, so a failure at
// record 7 leaves 8 logged writes. A write error is passed on with its own status, while a page
// that reads back differently gives the check error.
TEST(LoadFipcode, FailuresStopAtTheFailingRecord)
{
    struct {
        const char *name;
        int fail_write_at;
        int corrupt_page;
        uint32_t result;
        uint16_t failed;
        size_t writes;
    } cases[] = {
        {"page 24 reads back changed", -1, 24, VTL_ERR_INSTALL_FIPCODE_CHECK, 1, 2},
        {"first write fails", 0, -1, 0x60000006u, 0, 1},
        {"a later write fails", 7, -1, 0x60000006u, 7, 8},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.name);
        FakeController fake;
        fake.m.fail_write_at = t.fail_write_at;
        fake.m.corrupt_page = t.corrupt_page;
        FIP_USERCONF conf{};
        conf.speed = 1;
        uint16_t failed = 0xABCD;
        EXPECT_EQ(t.result, LOAD_FIPCODE(&conf, &failed));
        EXPECT_EQ(t.failed, failed);
        EXPECT_EQ(t.writes, fake.m.pages_written.size());
    }
    FakeController fake;
    // Without a configuration the loader returns before the first write, and the null pointer for
    // the record number is accepted on this path.
    EXPECT_EQ(VTL_ERR_FCA_NOMEM_USERCONF, LOAD_FIPCODE(nullptr, nullptr));
    EXPECT_TRUE(fake.m.pages_written.empty());
}

#else

TEST(LoadFipcode, ReadsTheImageFileOfTheSpeed)
{
    // This build reads "/home/fipcode6/fipcod6_N.dat"; the host layer takes a
    // file of the target's tree from under the host root when it is there.
    char root[] = "/tmp/fcrXXXXXX";
    // mkdtemp replaces the X characters in place, which is why the pattern is a writable array.
    ASSERT_NE(nullptr, mkdtemp(root));
    const char *old = getenv("FIP_HOST_ROOT");
    // The value is copied because a later setenv can invalidate the text getenv returned. After
    // that the old pointer serves just as a flag for whether the variable was set.
    const std::string old_root = old ? old : "";
    setenv("FIP_HOST_ROOT", root, 1);
    const std::string dir = std::string(root) + "/home/fipcode6";
    ASSERT_EQ(0, system(("mkdir -p " + dir).c_str()));
    for (uint8_t speed : {0, 1, 2, 3}) {
        SCOPED_TRACE(static_cast<int>(speed));
        // Each file differs from the others in one byte.
        std::vector<uint8_t> image = small_image();
        // Byte 4 is the first data byte of page 0. The marker ties the loaded memory to the file
        // written for this speed, even though speeds 1 and 2 use the same path.
        image[4] = static_cast<uint8_t>(0x40 + speed);
        const std::string path = std::string(root) + fip_fipcode_file_path(speed);
        FILE *f = fopen(path.c_str(), "wb");
        ASSERT_NE(nullptr, f);
        ASSERT_EQ(image.size(), fwrite(image.data(), 1, image.size(), f));
        fclose(f);
        FakeController fake;
        FIP_USERCONF conf{};
        conf.speed = speed;
        uint16_t failed = 0xABCD;
        EXPECT_EQ(0u, LOAD_FIPCODE(&conf, &failed));
        EXPECT_EQ(0xABCD, failed);
        expect_loaded(fake.m, image.data());
        unlink(path.c_str());
    }
    if (old) setenv("FIP_HOST_ROOT", old_root.c_str(), 1);
    else unsetenv("FIP_HOST_ROOT");
    ASSERT_EQ(0, system(("rm -rf " + std::string(root)).c_str()));
}

#endif

// The buffer holds three whole records and 60 bytes of the fourth. The loader writes the three,
// then reports record 3 without writing a part of it.
TEST(LoadFipcode, ImageShorterThanItsCountIsNotReadBeyondItsEnd)
{
    FakeController fake;
    std::vector<uint8_t> image = small_image();
    image.resize(2 + 130 * 3 + 60);  // count says 5
    uint16_t failed = 0;
    EXPECT_EQ(VTL_ERR_INSTALL_FIPCODE_CHECK, fip_load_fipcode_image(image.data(), static_cast<uint32_t>(image.size()), &failed));
    EXPECT_EQ(3, failed);
    EXPECT_EQ(3u, fake.m.pages_written.size());
    // A count of 0 is a valid image that succeeds without loading a record.
    const uint8_t none[2] = {0, 0};
    EXPECT_EQ(0u, fip_load_fipcode_image(none, 2, &failed));
}

// Gives each test a directory of its own. write() reuses one path and truncates it, so a shorter
// image leaves no bytes of an earlier one behind.
class FipcodeFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/fc6XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        dir = pattern;
    }
    void TearDown() override
    {
        // The file has to go first, because rmdir removes empty directories only.
        unlink(path.c_str());
        rmdir(dir.c_str());
    }
    void write(const uint8_t *bytes, size_t size)
    {
        path = dir + "/fipcod6_3.dat";
        FILE *f = fopen(path.c_str(), "wb");
        ASSERT_NE(nullptr, f);
        ASSERT_EQ(size, fwrite(bytes, 1, size, f));
        fclose(f);
    }
    std::string dir, path;
};

TEST_F(FipcodeFile, LoadsLikeTheHeldImage)
{
    const std::vector<uint8_t> image = small_image();
    write(image.data(), image.size());
    FakeController fake;
    uint16_t failed = 0xABCD;
    ASSERT_EQ(0u, fip_load_fipcode_file(path.c_str(), &failed));
    EXPECT_EQ(0xABCD, failed);
    expect_loaded(fake.m, image.data());
}

// A file without a complete two-byte count gives the open error, like a missing file. Once the
// count is readable, a truncated record gives the check error with its number, and the whole
// records before it have already been written.
TEST_F(FipcodeFile, UnreadableShortAndChangedFiles)
{
    const std::vector<uint8_t> image = small_image();
    FakeController fake;
    uint16_t failed = 0xABCD;
    EXPECT_EQ(VTL_ERR_INSTALL_FIPCODE_OPEN, fip_load_fipcode_file((dir + "/missing.dat").c_str(), &failed));
    EXPECT_EQ(0xABCD, failed);
    EXPECT_TRUE(fake.m.pages_written.empty());

    write(image.data(), 1);  // no whole count
    EXPECT_EQ(VTL_ERR_INSTALL_FIPCODE_OPEN, fip_load_fipcode_file(path.c_str(), &failed));
    EXPECT_TRUE(fake.m.pages_written.empty());

    write(image.data(), 2 + 130 * 2 + 10);  // cut inside record 2
    EXPECT_EQ(VTL_ERR_INSTALL_FIPCODE_CHECK, fip_load_fipcode_file(path.c_str(), &failed));
    EXPECT_EQ(2, failed);
    EXPECT_EQ(2u, fake.m.pages_written.size());

    // The same fake serves the whole test, so its log is cleared before writes are counted again.
    fake.m.pages_written.clear();
    fake.m.corrupt_page = 24;
    write(image.data(), image.size());
    EXPECT_EQ(VTL_ERR_INSTALL_FIPCODE_CHECK, fip_load_fipcode_file(path.c_str(), &failed));
    EXPECT_EQ(1, failed);
    EXPECT_EQ(2u, fake.m.pages_written.size());
}

TEST(FipcodeFilePath, BySpeed)
{
    EXPECT_STREQ("/home/fipcode6/fipcod6_3.dat", fip_fipcode_file_path(0));
    EXPECT_STREQ("/home/fipcode6/fipcod6_1.dat", fip_fipcode_file_path(1));
    EXPECT_STREQ("/home/fipcode6/fipcod6_1.dat", fip_fipcode_file_path(2));
    EXPECT_STREQ("/home/fipcode6/fipcod6_5.dat", fip_fipcode_file_path(3));
    EXPECT_STREQ("/home/fipcode6/fipcod6_1.dat", fip_fipcode_file_path(9));
}

}  // namespace
