// Station configurations named by their target path are read from under the
// host root when they are there: only the target's configuration tree
// ("/home/..."), and alike for the XML and the binary reader.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <tarnova/conf.h>

#include "support/driver_process.h"

namespace {

namespace fs = std::filesystem;

const std::string kSample = std::string(TARNOVA_SOURCE_DIR) + "/conf/sta0_worldfip_2M5.xml";
const std::string kSample1M = std::string(TARNOVA_SOURCE_DIR) + "/conf/sta0_worldfip_1M.xml";
const std::string kBinary = std::string(TARNOVA_FIXTURES) + "/config/station_sample.cnf";

class ConfPath : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = tarnova_test::make_temp_root();
        ASSERT_FALSE(root_.empty());
        const char *old = getenv("FIP_HOST_ROOT");
        had_root_ = old != nullptr;
        if (old) old_root_ = old;
        setenv("FIP_HOST_ROOT", root_.c_str(), 1);
        // A name no machine has outside the root.
        name_ = "/home/xml/tarnova-" + fs::path(root_).filename().string() + ".xml";
    }
    void TearDown() override
    {
        if (had_root_) setenv("FIP_HOST_ROOT", old_root_.c_str(), 1);
        else unsetenv("FIP_HOST_ROOT");
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    std::string root_, old_root_, name_;
    bool had_root_ = false;
};

TEST_F(ConfPath, TargetPathResolvesUnderTheRoot)
{
    ASSERT_FALSE(fs::exists(name_));
    EXPECT_EQ(xml_to_fipuserconf(name_.c_str()), nullptr) << "not there yet";

    fs::create_directories(root_ + "/home/xml");
    fs::copy_file(kSample, root_ + name_);
    FIP_USERCONF *conf = xml_to_fipuserconf(name_.c_str());
    ASSERT_NE(conf, nullptr);
    EXPECT_EQ(conf->speed, 2);
    free_fipuserconf(conf);

    // A directory of that name is not a file: the path is taken as it is.
    fs::remove(root_ + name_);
    fs::create_directory(root_ + name_);
    EXPECT_EQ(xml_to_fipuserconf(name_.c_str()), nullptr);
}

TEST_F(ConfPath, PathsOutsideTheRootAreTakenAsTheyAre)
{
    // The sample itself, by its real path, with a root that does not hold it.
    FIP_USERCONF *conf = xml_to_fipuserconf(kSample.c_str());
    ASSERT_NE(conf, nullptr);
    free_fipuserconf(conf);
    // A relative path is never put under the root.
    fs::create_directories(root_ + "/conf");
    fs::copy_file(kSample, root_ + "/conf/only-under-root.xml");
    EXPECT_EQ(xml_to_fipuserconf("conf/only-under-root.xml"), nullptr);
}

// The two readers, each with a file of its form at two speeds.
struct Reader {
    const char *name;
    FIP_USERCONF *(*read)(const char *path);
    std::string file;        // read by its real path
    std::string other_file;  // the same form, another speed
    const char *extension;
};

std::vector<Reader> readers()
{
    return {{"xml", xml_to_fipuserconf, kSample, kSample1M, ".xml"},
            {"binary", cnf_to_fipuserconf, kBinary, "", ".cnf"}};
}

// The speed of what a reader makes of path, or -1 for no record.
int speed_read(const Reader &r, const std::string &path)
{
    FIP_USERCONF *conf = r.read(path.c_str());
    if (conf == nullptr) return -1;
    int speed = conf->speed;
    free_fipuserconf(conf);
    return speed;
}

TEST_F(ConfPath, BothReadersMapTheTargetTreeAlike)
{
    for (const Reader &r : readers()) {
        SCOPED_TRACE(r.name);
        const int speed = speed_read(r, r.file);
        ASSERT_GE(speed, 0) << r.file;
        const std::string name = "/home/xml/tarnova-" + fs::path(root_).filename().string() + r.extension;
        EXPECT_EQ(speed_read(r, name), -1) << "not there yet";
        fs::create_directories(root_ + "/home/xml");
        fs::copy_file(r.file, root_ + name, fs::copy_options::overwrite_existing);
        EXPECT_EQ(speed_read(r, name), speed) << "read from under the root";
        fs::remove(root_ + name);
    }
}

TEST_F(ConfPath, NoPathOutsideTheTargetTreeIsShadowed)
{
    // A file of the machine outside "/home/" and another one under the root at
    // the same path: the machine's is read. A file under the root alone at a
    // path outside "/home/" is not there at all.
    char dir[] = "/tmp/tncpXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    for (const Reader &r : readers()) {
        SCOPED_TRACE(r.name);
        const std::string real = std::string(dir) + "/station" + r.extension;
        fs::copy_file(r.file, real, fs::copy_options::overwrite_existing);
        const int speed = speed_read(r, real);
        ASSERT_GE(speed, 0);
        fs::create_directories(root_ + dir);
        if (!r.other_file.empty()) {
            fs::copy_file(r.other_file, root_ + real, fs::copy_options::overwrite_existing);
            ASSERT_NE(speed_read(r, root_ + real), speed) << "the shadow has another speed";
        } else {
            fs::copy_file(r.file, root_ + real, fs::copy_options::overwrite_existing);
        }
        EXPECT_EQ(speed_read(r, real), speed);
        fs::remove(real);
        EXPECT_EQ(speed_read(r, real), -1) << "the copy under the root does not stand in";
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace
