// Reading generated station configurations of growing size with both
// readers. The counter "per_variable" is the time per variable read: it must
// stay flat from 1,000 to 10,000 variables (no quadratic sort or copy).
#include "tools/cnf_writer.h"

#include <tarnova/conf.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace {

// Variables in descending identifier order, so the XML reader's sort has
// work to do; one tag per variable.
std::string xmlConfiguration(int count)
{
    std::string s = "<?xml version=\"1.0\"?>\n<StationConfiguration>\n"
                    "  <SubscriberName>bench</SubscriberName><Speed>2</Speed><FrameType>WorldFIP</FrameType>\n"
                    "  <Variables>\n";
    for (int i = 0; i < count; ++i) {
        // Counts down from 61440, so 10,000 variables end at 51441 and every identifier still fits
        // in 16 bits. The XML carries it in decimal.
        const int id = 0xF000 - i;
        s += "    <Variable><ID>" + std::to_string(id) + "</ID><PDU>0x40</PDU><Length>16</Length><Type>" +
             std::to_string(i & 1) + "</Type><Refreshment type=\"1\" period=\"20\"/>"
             "<Promptitude type=\"1\" period=\"40\"/>"
             "<MessagingService receptionEnabled=\"true\" emissionEnabled=\"false\"/></Variable>\n";
    }
    s += "  </Variables>\n  <Tags>\n";
    for (int i = 0; i < count; ++i) {
        // The identifier repeats the variable loop's formula, so tag i refers to variable i;
        // change both together.
        s += "    <Tag><TagName>tag" + std::to_string(i) + "</TagName><TagId>" + std::to_string(i) +
             "</TagId><TypeName>UInt16</TypeName><Identifier>" + std::to_string(0xF000 - i) +
             "</Identifier><StartBit>0</StartBit><StopBit>15</StopBit></Tag>\n";
    }
    s += "  </Tags>\n</StationConfiguration>\n";
    return s;
}

// Uses the same descending identifiers and alternating types as the XML, but adds no tags, so the
// two readers' times do not cover equal content.
std::string binaryConfiguration(int count)
{
    cnf::File f;
    f.network = {2, 0, 20, 40, 1};
    for (int i = 0; i < count; ++i) {
        cnf::Variable v;
        v.identifier = static_cast<uint16_t>(0xF000 - i);
        v.pdu = 0x40;
        v.length = 16;
        v.type = static_cast<uint8_t>(i & 1);
        f.variables.push_back(v);
    }
    return cnf::encode(f);
}

// The generated files live in one directory of the process under /tmp.
class Files {
public:
    Files()
    {
        // mkdtemp overwrites the X characters in place, so this must be a writable array, not a
        // pointer to a literal.
        char pattern[] = "/tmp/tnbcXXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            perror("mkdtemp");
            abort();
        }
        dir_ = pattern;
    }
    ~Files()
    {
        // With an error code, remove_all reports a failed removal here instead of throwing out of
        // the destructor.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    // Generates a file on the first request for a kind and count, then reuses it. The returned
    // reference survives later insertions because std::map does not move its elements.
    const std::string &get(const std::string &kind, int count)
    {
        const std::string key = kind + std::to_string(count);
        auto it = paths_.find(key);
        if (it != paths_.end())
            return it->second;
        const std::string path = dir_ + "/" + key;
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before a reader opens it.
        std::ofstream(path, std::ios::binary) << (kind == "xml" ? xmlConfiguration(count) : binaryConfiguration(count));
        return paths_[key] = path;
    }

private:
    std::string dir_;
    std::map<std::string, std::string> paths_;
};

Files &files()
{
    static Files f;
    return f;
}

template <FIP_USERCONF *(*Read)(const char *)>
void readConfiguration(benchmark::State &state, const char *kind)
{
    const int count = static_cast<int>(state.range(0));
    // Fetched before the loop, so generating the file is not timed.
    const std::string &path = files().get(kind, count);
    for (auto _ : state) {
        FIP_USERCONF *conf = Read(path.c_str());
        if (conf == nullptr || conf->nb_variables != count) {
            state.SkipWithError("the configuration was not read");
            free_fipuserconf(conf);
            break;
        }
        benchmark::DoNotOptimize(conf->variables);
        // Freeing happens inside the timed loop, so the result covers reading plus release.
        free_fipuserconf(conf);
    }
    // The rate is count times iterations over elapsed time, and kInvert turns it into seconds per
    // variable: 10,000 variables in 20 ms give 2 us.
    state.counters["per_variable"] =
        benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate |
                                                           benchmark::Counter::kInvert);
}

void BM_XmlReader(benchmark::State &state)
{
    readConfiguration<xml_to_fipuserconf>(state, "xml");
}

void BM_BinaryReader(benchmark::State &state)
{
    readConfiguration<cnf_to_fipuserconf>(state, "cnf");
}

BENCHMARK(BM_XmlReader)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BinaryReader)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
