// Station configurations named by their target path are read from under the
// host root when they are there.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <tarnova/conf.h>

#include "support/driver_process.h"

namespace {

namespace fs = std::filesystem;

const std::string kSample = std::string(TARNOVA_SOURCE_DIR) + "/conf/sta0_worldfip_2M5.xml";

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

}  // namespace
