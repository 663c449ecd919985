// qiv_hex_bench: Intel HEX loading and dumping of a 4 MiB image by the
// firmware engine, beside GNU objcopy doing the same with the same files in
// the same run. objcopy is timed as the command a person would run (process
// start included); the engine as the calls the firmware tool makes.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "dfu/BufferHolder.h"
#include "dfu/dfuLIB/DFUBuffer.h"

// POSIX leaves this declaration to the program; run() hands it to the child as its environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kImage = 4 * 1024 * 1024;
// Odd, so that the median is a measured run: index 3 of the seven sorted times.
constexpr int kRuns = 7;

// Starts a command found through PATH and waits for it. True needs a successful start, a normal
// exit and status 0; death by a signal counts as failure. The pointers in argv borrow from args,
// which outlives the call, and the list must end in a null pointer.
bool run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Median seconds of kRuns calls of f; false from f ends the bench.
template <typename F>
double median(F f) {
    std::vector<double> seconds;
    for (int i = 0; i < kRuns; ++i) {
        const auto start = Clock::now();
        if (!f()) {
            std::fprintf(stderr, "qiv_hex_bench: a run failed\n");
            std::exit(1);
        }
        seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    std::sort(seconds.begin(), seconds.end());
    return seconds[seconds.size() / 2];
}

// The image is 4 MiB, so 0.02 s gives 200 MiB/s.
double mibPerSecond(double seconds) { return static_cast<double>(kImage) / (1024.0 * 1024.0) / seconds; }

}  // namespace

int main() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/qiv-hex-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return 1;
    const fs::path dir = pattern;
    const fs::path bin = dir / "image.bin";
    const fs::path hex = dir / "image.hex";

    std::vector<uint8_t> image(kImage);
    // The fixed seed gives the same image in each run of the bench. Random bytes also leave no
    // long runs of equal data.
    std::mt19937 gen(26);
    for (auto& b : image) b = static_cast<uint8_t>(gen());
    // The temporary stream is flushed and closed at the end of this statement, before objcopy
    // opens the file.
    std::ofstream(bin, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), kImage);
    // Makes the HEX file that both loaders read, and shows early whether objcopy can be started at
    // all.
    if (!run({"objcopy", "-I", "binary", "-O", "ihex", bin.string(), hex.string()})) {
        std::fprintf(stderr, "qiv_hex_bench: objcopy is needed\n");
        return 1;
    }
    const auto hexBytes = fs::file_size(hex);

    // Load: HEX file to memory image.
    Qiv::DFUBufferWriter writer;
    // init is inside the timed call, so preparing the writer counts as part of a load.
    const double load = median([&] {
        writer.init(kImage, 512);
        return writer.toBuffer(hex.c_str(), 0);
    });
    // Compared outside the timing. The writer holds the result of the last run.
    for (std::size_t i = 0; i < kImage; ++i) {
        if (writer.cells[i] != image[i]) {
            std::fprintf(stderr, "qiv_hex_bench: loaded image differs at %zu\n", i);
            return 1;
        }
    }
    const fs::path back = dir / "objcopy.bin";
    const double loadReference = median([&] {
        return run({"objcopy", "-I", "ihex", "-O", "binary", hex.string(), back.string()});
    });

    // Dump: memory image to HEX file, through the read-back capture as the
    // firmware tool writes it.
    Qiv::DFUBufferReader reader;
    // Unlike the load, the reader is prepared and filled once, outside the timing; the runs just
    // turn its data into HEX.
    reader.init(kImage, 512);
    std::copy(image.begin(), image.end(), reader.data.begin());
    const fs::path dumped = dir / "dump.hex";
    Qiv::BufferHolder& holder = *Qiv::BufferHolder::GetInstance();
    // The holder is activated before fromBuffer, whose output it has to capture, and dumpToFile
    // then writes out what was captured. A failure of either step ends the bench through median().
    const double dump = median([&] {
        holder.activate();
        return reader.fromBuffer(true, 0) && holder.dumpToFile(dumped.string());
    });
    // Reads the last dump back with a fresh writer, so that a fast but wrong dump cannot pass as a
    // result.
    Qiv::DFUBufferWriter check;
    check.init(kImage, 512);
    if (!check.toBuffer(dumped.c_str(), 0) || !std::equal(image.begin(), image.end(), check.cells.begin())) {
        std::fprintf(stderr, "qiv_hex_bench: the dump does not read back\n");
        return 1;
    }
    const fs::path hexReference = dir / "objcopy.hex";
    const double dumpReference = median([&] {
        return run({"objcopy", "-I", "binary", "-O", "ihex", bin.string(), hexReference.string()});
    });

    std::printf("image %zu bytes, HEX file %ju bytes, median of %d runs\n", kImage,
                static_cast<uintmax_t>(hexBytes), kRuns);
    std::printf("%-34s %9s %10s\n", "measure", "seconds", "MiB/s");
    std::printf("%-34s %9.4f %10.1f\n", "load: DFUBufferWriter::toBuffer", load, mibPerSecond(load));
    std::printf("%-34s %9.4f %10.1f\n", "load: objcopy -I ihex -O binary", loadReference,
                mibPerSecond(loadReference));
    // Reference time over engine time, so above 1 the engine is faster: 0.08 s against 0.02 s
    // gives 4.
    std::printf("%-34s %9.2f\n", "load ratio engine / objcopy (speed)", loadReference / load);
    std::printf("%-34s %9.4f %10.1f\n", "dump: fromBuffer + dumpToFile", dump, mibPerSecond(dump));
    std::printf("%-34s %9.4f %10.1f\n", "dump: objcopy -I binary -O ihex", dumpReference,
                mibPerSecond(dumpReference));
    std::printf("%-34s %9.2f\n", "dump ratio engine / objcopy (speed)", dumpReference / dump);

    // With an error_code, remove_all reports a failure there instead of throwing; a leftover
    // directory does not change the result.
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return 0;
}
