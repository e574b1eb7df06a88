// SPDX-License-Identifier: MIT
// Runs a fuzz target over files without libFuzzer, so that a corpus or a
// crashing input replays in the ordinary (and the sanitizer) build:
//   fuzz_entrypoint_replay FILE_OR_DIRECTORY...
#include <stdint.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

bool Replay(const std::filesystem::path &file) {
    std::ifstream stream(file, std::ios::binary);
    if (!stream) {
        std::fprintf(stderr, "cannot read %s\n", file.c_str());
        return false;
    }
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(stream),
                                     std::istreambuf_iterator<char>()};
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE_OR_DIRECTORY...\n", argv[0]);
        return 2;
    }
    int replayed = 0;
    int unreadable = 0;
    for (int index = 1; index < argc; ++index) {
        const std::filesystem::path path(argv[index]);
        std::error_code error;
        if (std::filesystem::is_directory(path, error)) {
            for (const auto &entry : std::filesystem::directory_iterator(path)) {
                if (entry.is_regular_file()) {
                    Replay(entry.path()) ? ++replayed : ++unreadable;
                }
            }
        } else {
            Replay(path) ? ++replayed : ++unreadable;
        }
    }
    // Reaching here means no input crashed the target.
    std::printf("%d passed, %d failed\n", replayed, unreadable);
    return unreadable == 0 && replayed > 0 ? 0 : 1;
}
