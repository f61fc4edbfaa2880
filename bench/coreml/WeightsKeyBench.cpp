// What keying a model's prepared weights costs at a start: a FastConformer-shaped encoder (random
// fp16 weights, `--layers` blocks: 10 make a 0.54 GB weight file) written into a folder on the
// temporary folder's disk, then reached three ways: that folder; a squashfs image of it mounted
// read-only through a loop device; the same image served by squashfuse. For each, after a first
// load has kept the prepared weights, `--rounds` times: the key alone (PreparedWeightsCache::
// Key::current over the program and the weight file) and a whole next-start load, warm (every
// file in the page cache, as at a start soon after another) and cold (the model files, the image,
// the loop device and the prepared-weights files dropped from the page cache first, as at a first
// start after a reboot; with --drop-caches every clean page, dentry and inode of the system is
// dropped too, through /proc/sys/vm/drop_caches, which slows whatever else runs). Prints each
// figure and the medians. Loop mounts need root; squashfs images need mksquashfs, FUSE ones
// squashfuse.
//
//   coreml_weights_key_bench [--layers N] [--rounds N] [--drop-caches]

#include "bench/support/BenchClock.hpp"
#include "bench/support/ColdAndWarmLoads.hpp"
#include "bench/support/FastConformerWriter.hpp"
#include "Platform/Compute/PreparedWeightsCache.hpp"
#include "Platform/CoreML/MLModel.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using benchsupport::Clock;
using benchsupport::median;
using benchsupport::seconds;
using benchsupport::timed;

int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

std::string word(const fs::path& path) { return "'" + path.string() + "'"; }

// Keys and loads the model at `model` warm and cold, `rounds` times; `drop` drops from the page
// cache what a cold start reads from disk (and `dropCaches` everything the system caches).
void timePlace(const char* place, const fs::path& model, const std::function<void()>& drop, bool dropCaches, int rounds) {
    const auto dropAll = [&] {
        drop();
        if (dropCaches) std::ofstream("/proc/sys/vm/drop_caches") << "3\n";
    };
    const std::vector<fs::path> files{"model.mil", "weights/weight.bin"};
    const auto key = [&] { compute::PreparedWeightsCache::Key::current(model, files, "main"); };
    const auto load = [&] { coreml::MLModel loaded(model.string()); };
    const double first = timed(load);
    compute::PreparedWeightsCache::waitForWrites();
    std::printf("%s: first start %.2f s\n", place, first);
    std::vector<double> warmKey, coldKey, warmLoad, coldLoad;
    for (int r = 0; r < rounds; ++r) {
        warmKey.push_back(timed(key));
        warmLoad.push_back(timed(load));
        dropAll();
        coldKey.push_back(timed(key));
        dropAll();
        coldLoad.push_back(timed(load));
        std::printf("%s: key warm %.1f ms, cold %.1f ms; next-start load warm %.2f s, cold %.2f s\n", place, warmKey.back() * 1e3,
                    coldKey.back() * 1e3, warmLoad.back(), coldLoad.back());
        std::fflush(stdout);
    }
    std::printf("%s, medians of %d: key warm %.1f ms, cold %.1f ms; next-start load warm %.2f s, cold %.2f s\n", place, rounds,
                median(warmKey) * 1e3, median(coldKey) * 1e3, median(warmLoad), median(coldLoad));
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    benchsupport::FastConformerDimensions d;
    d.layers = 10;
    int rounds = 3;
    bool dropCaches = false;
    for (int k = 1; k < argc; ++k) {
        const std::string arg = argv[k];
        if (arg == "--layers" && k + 1 < argc) d.layers = std::stol(argv[++k]);
        else if (arg == "--rounds" && k + 1 < argc) rounds = std::stoi(argv[++k]);
        else if (arg == "--drop-caches") dropCaches = true;
        else {
            std::cerr << "usage: coreml_weights_key_bench [--layers N] [--rounds N] [--drop-caches]\n";
            return 2;
        }
    }
    const fs::path root = fs::temp_directory_path() / ("weights-key-bench-" + std::to_string(::getpid()));
    const fs::path set = root / "set", model = set / "Encoder.mlmodelc", cache = root / "cache";
    fs::create_directories(cache);
    ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
    auto start = Clock::now();
    const std::uint64_t parameters = benchsupport::writeFastConformerEncoder(model.string(), d);
    std::printf("wrote %s: %.3f B parameters, %.2f GB of weights in %.1f s\n", model.c_str(), parameters / 1e9,
                static_cast<double>(fs::file_size(model / "weights" / "weight.bin")) / 1e9, seconds(start));
    fs::path image = root / "set.squashfs";
    const fs::path loop = root / "loop", fuse = root / "fuse";
    if (run("mksquashfs " + word(set) + " " + word(image) + " -all-time 1767225600 -noappend") != 0) {
        std::printf("no squashfs image could be made\n");
        image.clear();
    }
    std::fflush(stdout);

    int status = 0;
    try {
        timePlace("ext4 folder", model, [&] {
            benchsupport::dropTreeFromPageCache(set);
            benchsupport::dropTreeFromPageCache(cache);
        }, dropCaches, rounds);
        if (!image.empty()) {
            fs::create_directories(loop);
            fs::create_directories(fuse);
            if (run("mount -o loop,ro -t squashfs " + word(image) + " " + word(loop)) == 0) {
                struct stat st {};
                const fs::path device = ::stat(loop.c_str(), &st) == 0 ? fs::path("/dev/loop" + std::to_string(minor(st.st_dev))) : fs::path();
                timePlace("squashfs on a loop device", loop / "Encoder.mlmodelc", [&] {
                    benchsupport::dropTreeFromPageCache(loop);
                    benchsupport::dropFromPageCache(image);
                    if (!device.empty()) benchsupport::dropFromPageCache(device);
                    benchsupport::dropTreeFromPageCache(cache);
                }, dropCaches, rounds);
                run("umount " + word(loop));
            } else {
                std::printf("the squashfs image could not be mounted (loop mounts need root)\n");
            }
            if (run("squashfuse " + word(image) + " " + word(fuse)) == 0) {
                timePlace("squashfuse", fuse / "Encoder.mlmodelc", [&] {
                    benchsupport::dropTreeFromPageCache(fuse);
                    benchsupport::dropFromPageCache(image);
                    benchsupport::dropTreeFromPageCache(cache);
                }, dropCaches, rounds);
                run("umount " + word(fuse));
            } else {
                std::printf("the squashfs image could not be served by squashfuse\n");
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "coreml_weights_key_bench: %s\n", e.what());
        status = 1;
    }
    fs::remove_all(root);
    return status;
}
