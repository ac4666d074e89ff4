// A FAT file system of a test's own: an image made with mkfs.vfat in a folder
// of the test, mounted with fusefat (no kernel FAT driver needed) at
// <folder>/fat and unmounted with fusermount when the object goes. ok() is
// false, with the reason in error(), when any step fails: the tests that use
// it fail then, they never skip.
#ifndef TARNOVA_TESTS_SUPPORT_FAT_MOUNT_H
#define TARNOVA_TESTS_SUPPORT_FAT_MOUNT_H

#include "support/child_process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace tarnova_test {

class FatMount {
public:
    // folder must exist; the image and the mount point go inside it.
    explicit FatMount(const std::string &folder, unsigned megabytes = 8)
        : image_(folder + "/fat.img"), root_(folder + "/fat"), log_(folder + "/fat.log")
    {
        if (truncate_file(image_, off_t(megabytes) << 20) && run({"mkfs.vfat", image_}) &&
            mkdir(root_.c_str(), 0700) == 0 && run({"fusefat", "-o", "rw+", image_, root_}))
            mounted_ = mounted();
        if (!mounted_ && error_.empty())
            error_ = "the FAT image is not mounted at " + root_ + ": " + log();
    }
    ~FatMount()
    {
        if (mounted_ && !run({"fusermount", "-u", root_}))
            run({"fusermount", "-u", "-z", root_});
        rmdir(root_.c_str());
        unlink(image_.c_str());
        unlink(log_.c_str());
    }
    FatMount(const FatMount &) = delete;
    FatMount &operator=(const FatMount &) = delete;

    bool ok() const { return mounted_; }
    const std::string &error() const { return error_; }
    // The mounted file system's top folder, without a trailing '/'.
    const std::string &root() const { return root_; }

private:
    bool truncate_file(const std::string &path, off_t size)
    {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        bool done = fd >= 0 && ftruncate(fd, size) == 0;
        if (fd >= 0)
            close(fd);
        if (!done)
            error_ = "cannot make the image " + path;
        return done;
    }

    // Runs a command with its output in the log; true when it exits with 0.
    bool run(const std::vector<std::string> &command)
    {
        pid_t pid = tarnova_test::fork_child();
        if (pid == 0) {
            int out = open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            if (out >= 0) {
                dup2(out, 1);
                dup2(out, 2);
            }
            std::vector<char *> argv;
            for (const std::string &a : command)
                argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        int status = 0;
        bool done = pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (!done && error_.empty())
            error_ = command[0] + " failed (is it installed? scripts/install-deps.sh): " + log();
        return done;
    }

    // The mount point is on a file system of its own.
    bool mounted() const
    {
        struct stat top, parent;
        return stat(root_.c_str(), &top) == 0 && stat((root_ + "/..").c_str(), &parent) == 0 &&
               top.st_dev != parent.st_dev;
    }

    std::string log() const
    {
        std::ifstream in(log_);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    std::string image_;
    std::string root_;
    std::string log_;
    std::string error_;
    bool mounted_ = false;
};

}  // namespace tarnova_test

#endif
