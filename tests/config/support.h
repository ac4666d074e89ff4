// Shared helpers of the configuration reader tests.
#ifndef TARNOVA_TESTS_CONFIG_SUPPORT_H
#define TARNOVA_TESTS_CONFIG_SUPPORT_H

#include <tarnova/conf.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace conftest {

struct ConfDeleter {
    void operator()(FIP_USERCONF *conf) const { free_fipuserconf(conf); }
};
using ConfPtr = std::unique_ptr<FIP_USERCONF, ConfDeleter>;

// A private directory under /tmp, removed with everything in it.
class TempDir {
public:
    TempDir()
    {
        char pattern[] = "/tmp/tncfXXXXXX";
        const char *made = mkdtemp(pattern);
        if (made == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path_ = made;
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    std::string write(const std::string &name, const std::string &bytes) const
    {
        const std::string file = path_ + "/" + name;
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return file;
    }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// The records are packed: gtest's assertions take their arguments by
// reference, so a multi-byte field is passed through a copy.
template <typename T>
T val(T value)
{
    return value;
}

inline std::string fixture(const char *name)
{
    return std::string(TARNOVA_FIXTURES) + "/config/" + name;
}

} // namespace conftest

#endif
