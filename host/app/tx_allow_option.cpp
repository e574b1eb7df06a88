// SPDX-License-Identifier: MIT
#include "app/tx_allow_option.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace radiohost {
namespace {

// The whole file, refused if it is longer than a range file can sensibly be.
std::string ReadRangeFile(const std::string &path) {
    // fail always throws, so each call ends the read. The message names the option, the path and
    // the reason, as in "--tx-allow @r.txt: cannot read r.txt: No such file or directory".
    const auto fail = [&](const std::string &why) {
        throw std::invalid_argument("--tx-allow @" + path + ": cannot read " + path + ": " + why);
    };
    // With fclose as the deleter, the file is closed on every way out, including the exceptions
    // fail throws.
    const std::unique_ptr<std::FILE, int (*)(std::FILE *)> file(std::fopen(path.c_str(), "rb"),
                                                                &std::fclose);
    if (!file) {
        fail(std::strerror(errno));  // NOLINT(concurrency-mt-unsafe): one thread reads options
    }
    std::string content;
    char buffer[4096];
    size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) {
        content.append(buffer, got);
        // The size is checked after each chunk, so a large file is refused after at most one
        // 4096-byte block past the limit, without being read to its end.
        if (content.size() > LargestTxRangeFile) {
            fail("it is longer than " + std::to_string(LargestTxRangeFile) +
                 " bytes, more than a list of ranges needs");
        }
    }
    // fread returning 0 means either end of file or an error. ferror tells the two apart, so a
    // failed read is not taken for a shorter file.
    if (std::ferror(file.get()) != 0) {
        fail("a read failed");
    }
    return content;
}

}  // namespace

TxRanges ReadTxAllowOption(const std::string &value) {
    // A leading '@' chooses a file. Parse errors are wrapped to add "@path", and inline values are
    // quoted in the message instead.
    if (value.starts_with('@')) {
        const std::string path = value.substr(1);
        const std::string content = ReadRangeFile(path);
        try {
            return ParseTxRangeFile(content);
        } catch (const std::invalid_argument &error) {
            throw std::invalid_argument("--tx-allow @" + path + ": " + error.what());
        }
    }
    try {
        return ParseTxRanges(value);
    } catch (const std::invalid_argument &error) {
        throw std::invalid_argument("--tx-allow \"" + value + "\": " + error.what());
    }
}

}  // namespace radiohost
