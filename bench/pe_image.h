// SPDX-License-Identifier: MIT
// A 64-bit Windows DLL (PE32+, x86-64) mapped into this Linux process, so
// that the benchmark can call its code directly. Only a self-contained DLL
// can be mapped: one that imports nothing, runs no code at load (no entry
// point, no thread-local callbacks) and needs nothing of Windows at run time,
// as radiodriver.dll. Its functions follow the Windows x64 convention: call
// them through pointers declared __attribute__((ms_abi)).
//
// The file is outside input: every offset and size read from it is checked
// against the file or the mapped image before it is used, and a file that
// does not fit is refused with the reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class PeImage {
public:
    struct Export {
        std::string name;
        uint32_t ordinal = 0;
        void *address = nullptr;  // where it lies in this process
    };

    // Maps the DLL in `file`: headers and sections at their RVAs, base
    // relocations applied, code read+execute and every other page read-only
    // or read/write as its section says. Empty, with the reason in
    // `problem`, when the file is not a DLL this loader can map.
    static std::unique_ptr<PeImage> Map(std::span<const std::byte> file, std::string &problem);
    // Reads the file at `path` and maps it.
    static std::unique_ptr<PeImage> Load(const std::filesystem::path &path, std::string &problem);

    // The export of this name; nullptr when the DLL exports no such name.
    [[nodiscard]] const Export *FindExport(std::string_view name) const;

    ~PeImage();
    PeImage(const PeImage &) = delete;
    PeImage &operator=(const PeImage &) = delete;
    PeImage(PeImage &&) = delete;
    PeImage &operator=(PeImage &&) = delete;

private:
    PeImage(std::byte *base, size_t size) : base_(base), size_(size) {}

    std::byte *base_;
    size_t size_;
    std::vector<Export> exports_;
};
