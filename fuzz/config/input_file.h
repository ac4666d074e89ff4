// The readers take a path: each fuzz input is written to one temporary file
// of the process, removed at exit.
#ifndef TARNOVA_FUZZ_CONFIG_INPUT_FILE_H
#define TARNOVA_FUZZ_CONFIG_INPUT_FILE_H

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace fuzzconf {

class InputFile {
public:
    InputFile()
    {
        char pattern[] = "/tmp/tnfzXXXXXX";
        const int fd = mkstemp(pattern);
        if (fd < 0) {
            perror("mkstemp");
            abort();
        }
        close(fd);
        path_ = pattern;
    }
    ~InputFile() { unlink(path_.c_str()); }

    const char *write(const uint8_t *data, size_t size) const
    {
        FILE *f = fopen(path_.c_str(), "wb");
        if (f == nullptr || (size != 0 && fwrite(data, 1, size, f) != size) || fclose(f) != 0) {
            perror(path_.c_str());
            abort();
        }
        return path_.c_str();
    }

private:
    std::string path_;
};

} // namespace fuzzconf

#endif
