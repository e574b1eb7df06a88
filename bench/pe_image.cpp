// SPDX-License-Identifier: MIT
#include "pe_image.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>

namespace {

// Far above any DLL this loader is meant for; a larger size read from a file
// is refused before anything is mapped.
constexpr uint64_t LargestImage = uint64_t{64} << 20;

// Values fixed by the PE/COFF format: the x86-64 machine type, the PE32+ magic, file and section
// characteristic flags, and the two base-relocation types handled here.
constexpr uint16_t MachineX64 = 0x8664;
constexpr uint16_t MagicPe32Plus = 0x20b;
constexpr uint16_t FileRelocationsStripped = 0x0001;
constexpr uint16_t FileExecutableImage = 0x0002;
constexpr uint16_t FileDll = 0x2000;
constexpr uint32_t SectionExecute = 0x20000000;
constexpr uint32_t SectionRead = 0x40000000;
constexpr uint32_t SectionWrite = 0x80000000;
constexpr unsigned RelocationAbsolute = 0;
constexpr unsigned RelocationDir64 = 10;

// Sizes in bytes as stored. FileHeaderSize includes the 4-byte signature, so the optional header
// starts 24 bytes after the PE offset.
constexpr size_t DosHeaderSize = 64;
constexpr size_t FileHeaderSize = 24;  // "PE\0\0" and the COFF file header
constexpr size_t OptionalHeaderFixedSize = 112;
constexpr size_t SectionHeaderSize = 40;
constexpr size_t ExportDirectorySize = 40;
constexpr size_t DirectoryCount = 16;

// Indices into the optional header's data-directory array, which holds at most DirectoryCount
// entries.
enum Directory : size_t {
    ExportDirectory = 0,
    ImportDirectory = 1,
    RelocationDirectory = 5,
    TlsDirectory = 9,
    DelayImportDirectory = 13,
    ClrDirectory = 14,
};

// Two 32-bit fields, so sizeof gives the 8 bytes each directory takes on disk, and the reads below
// rely on that.
struct DataDirectory {
    uint32_t rva = 0;
    uint32_t size = 0;
};

struct Section {
    std::string name;
    uint32_t virtualAddress = 0;
    uint32_t virtualSize = 0;
    uint32_t rawSize = 0;
    uint32_t rawOffset = 0;
    uint32_t characteristics = 0;

    // The bytes the section takes in the image; an object-style section
    // without a virtual size takes its raw size.
    [[nodiscard]] uint64_t Span() const { return virtualSize != 0 ? virtualSize : rawSize; }
    // Computed in 64 bits, so a virtual address near 2^32 plus its span cannot wrap.
    [[nodiscard]] uint64_t End() const { return uint64_t{virtualAddress} + Span(); }
    [[nodiscard]] bool Holds(uint64_t rva) const { return rva >= virtualAddress && rva < End(); }
};

// Filled by ReadHeaders. Directories past the file's own count stay zero and so read as absent.
struct Headers {
    uint16_t characteristics = 0;
    uint32_t entryPoint = 0;
    uint64_t imageBase = 0;
    uint32_t sectionAlignment = 0;
    uint32_t sizeOfImage = 0;
    uint32_t sizeOfHeaders = 0;
    std::array<DataDirectory, DirectoryCount> directories{};
    std::vector<Section> sections;
};

// Whether `length` bytes from `offset` lie inside `total` bytes.
bool Fits(uint64_t total, uint64_t offset, uint64_t length) {
    // offset is tested first, so total - offset never underflows and no offset + length sum can
    // overflow. For example, total 100, offset 96 and length 8 leave 4 < 8, so the result is
    // false.
    return offset <= total && total - offset >= length;
}

// `length` bytes of `bytes` from `offset`; empty when they are not all there.
template <typename Byte>
std::optional<std::span<Byte>> Slice(std::span<Byte> bytes, uint64_t offset, uint64_t length) {
    if (!Fits(bytes.size(), offset, length)) {
        return std::nullopt;
    }
    return bytes.subspan(offset, length);
}

// A little-endian field at a fixed offset of a slice already checked to hold
// the whole structure; a field outside it is this file's own mistake.
template <typename T>
T Field(std::span<const std::byte> structure, size_t offset) {
    // This repeats the check in Fits. Callers slice first, so reaching abort means a wrong
    // constant offset in this file, not a bad input.
    if (offset > structure.size() || structure.size() - offset < sizeof(T)) {
        std::abort();
    }
    T value{};
    // memcpy needs no alignment, so a field at any offset can be read. It copies in host byte
    // order.
    std::memcpy(&value, structure.data() + offset, sizeof value);
    return value;
}

uint64_t RoundUp(uint64_t value, uint64_t alignment) {
    // alignment must be nonzero. For example, 0x200 with 0x1000 gives 0x1000, and 0x1000 stays
    // 0x1000.
    return (value + alignment - 1) / alignment * alignment;
}

uint64_t PageSize() {
    return static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

bool Fail(std::string &problem, std::string reason) {
    problem = std::move(reason);
    return false;
}

// The DOS stub's pointer to the PE signature, and the COFF file header
// after it. Returns the offset of the optional header.
std::optional<uint64_t> ReadFileHeader(std::span<const std::byte> file, Headers &headers,
                                       uint16_t &sectionCount, uint16_t &optionalSize,
                                       std::string &problem) {
    const auto dos = Slice(file, 0, DosHeaderSize);
    if (!dos || Field<uint16_t>(*dos, 0) != 0x5a4d) {
        Fail(problem, "not a Windows executable (no MZ header)");
        return std::nullopt;
    }
    // The 32-bit offset comes from the file, so the header slice below bounds it, and 0xfffffff0
    // fails there.
    const uint32_t peOffset = Field<uint32_t>(*dos, 0x3c);
    const auto header = Slice(file, peOffset, FileHeaderSize);
    // The four-byte PE signature, the same bytes the test writes as "PE\0\0".
    if (!header || Field<uint32_t>(*header, 0) != 0x00004550) {
        Fail(problem, "not a PE image (no PE signature)");
        return std::nullopt;
    }
    if (Field<uint16_t>(*header, 4) != MachineX64) {
        Fail(problem, "not built for x86-64");
        return std::nullopt;
    }
    // Offsets count from the signature: machine at 4, section count at 6, optional-header size at
    // 20 and characteristics at 22.
    sectionCount = Field<uint16_t>(*header, 6);
    optionalSize = Field<uint16_t>(*header, 20);
    headers.characteristics = Field<uint16_t>(*header, 22);
    if ((headers.characteristics & (FileDll | FileExecutableImage)) !=
        (FileDll | FileExecutableImage)) {
        Fail(problem, "not a DLL");
        return std::nullopt;
    }
    return uint64_t{peOffset} + FileHeaderSize;
}

bool ReadOptionalHeader(std::span<const std::byte> file, uint64_t offset, uint16_t size,
                        Headers &headers, std::string &problem) {
    // The header must lie in the file and hold its 112 fixed bytes before any field is read.
    const auto optional = Slice(file, offset, size);
    if (!optional || size < OptionalHeaderFixedSize) {
        return Fail(problem, "optional header cut short");
    }
    if (Field<uint16_t>(*optional, 0) != MagicPe32Plus) {
        return Fail(problem, "not a PE32+ (64-bit) image");
    }
    // PE32+ offsets: entry point 16, image base 24, section alignment 32, image size 56, header
    // size 60 and directory count 108.
    headers.entryPoint = Field<uint32_t>(*optional, 16);
    headers.imageBase = Field<uint64_t>(*optional, 24);
    headers.sectionAlignment = Field<uint32_t>(*optional, 32);
    headers.sizeOfImage = Field<uint32_t>(*optional, 56);
    headers.sizeOfHeaders = Field<uint32_t>(*optional, 60);
    const uint32_t directoryCount = Field<uint32_t>(*optional, 108);
    // The stated count must fit both the array and the header. For example, 16 directories need
    // 112 + 16 × 8 = 240 bytes.
    if (directoryCount > DirectoryCount ||
        size < OptionalHeaderFixedSize + (uint64_t{directoryCount} * sizeof(DataDirectory))) {
        return Fail(problem, "data directories do not fit the optional header");
    }
    for (size_t index = 0; index < directoryCount; ++index) {
        const size_t at = OptionalHeaderFixedSize + (index * sizeof(DataDirectory));
        headers.directories.at(index) = {Field<uint32_t>(*optional, at),
                                         Field<uint32_t>(*optional, at + 4)};
    }
    return true;
}

bool ReadSections(std::span<const std::byte> file, uint64_t offset, uint16_t count,
                  Headers &headers, std::string &problem) {
    // The count is widened so that 0xffff × 40 cannot overflow. The table must also end inside
    // sizeOfHeaders, so ReadOptionalHeader has to run first.
    const auto table = Slice(file, offset, uint64_t{count} * SectionHeaderSize);
    if (!table || offset + table->size() > headers.sizeOfHeaders) {
        return Fail(problem, "section table outside the headers");
    }
    for (size_t index = 0; index < count; ++index) {
        const auto entry = table->subspan(index * SectionHeaderSize, SectionHeaderSize);
        Section section;
        const auto *const name = reinterpret_cast<const char *>(entry.data());
        // An 8-character name has no terminator, so strnlen stops at 8.
        section.name.assign(name, strnlen(name, 8));
        section.virtualSize = Field<uint32_t>(entry, 8);
        section.virtualAddress = Field<uint32_t>(entry, 12);
        section.rawSize = Field<uint32_t>(entry, 16);
        section.rawOffset = Field<uint32_t>(entry, 20);
        section.characteristics = Field<uint32_t>(entry, 36);
        headers.sections.push_back(std::move(section));
    }
    return true;
}

std::optional<Headers> ReadHeaders(std::span<const std::byte> file, std::string &problem) {
    Headers headers;
    uint16_t sectionCount = 0;
    uint16_t optionalSize = 0;
    const std::optional<uint64_t> optionalOffset =
        ReadFileHeader(file, headers, sectionCount, optionalSize, problem);
    // Stops at the first failure, which has already set problem. The section table starts after
    // the stated optional-header size, which may exceed its fixed 112 bytes.
    if (!optionalOffset ||
        !ReadOptionalHeader(file, *optionalOffset, optionalSize, headers, problem) ||
        !ReadSections(file, *optionalOffset + optionalSize, sectionCount, headers, problem)) {
        return std::nullopt;
    }
    return headers;
}

// What the mapped DLL would need of a Windows loader that this one lacks.
bool CheckSelfContained(const Headers &headers, std::string &problem) {
    if (headers.entryPoint != 0) {
        return Fail(problem, "has an entry point (code run at load)");
    }
    for (const Directory needsWindows :
         {ImportDirectory, TlsDirectory, DelayImportDirectory, ClrDirectory}) {
        if (headers.directories.at(needsWindows).size != 0) {
            return Fail(problem, "imports, thread-local data or managed code (needs Windows)");
        }
    }
    return true;
}

// Headers and sections in ascending order, each on pages of its own, all
// inside the image, and each section's raw data inside the file.
bool CheckLayout(const Headers &headers, uint64_t fileSize, std::string &problem) {
    const uint64_t page = PageSize();
    // The image size from the file is bounded before anything is mapped.
    if (headers.sizeOfImage == 0 || headers.sizeOfImage > LargestImage) {
        return Fail(problem, "image size out of range");
    }
    // Each section must start on a host page so that it can take its own protection. For example,
    // 0x200 on 4 KiB pages fails.
    if (headers.sectionAlignment % page != 0) {
        return Fail(problem, "sections aligned below the page size");
    }
    if (headers.sizeOfHeaders > fileSize || headers.sizeOfHeaders > headers.sizeOfImage) {
        return Fail(problem, "headers larger than the file or the image");
    }
    // free is the first page no earlier part uses. With 0x200 bytes of headers and 4 KiB pages it
    // starts at 0x1000, and a .text of span 0x20 at 0x1000 moves it to 0x2000, so sections ascend
    // and never share a page.
    uint64_t free = RoundUp(headers.sizeOfHeaders, page);
    for (const Section &section : headers.sections) {
        if (section.virtualAddress % page != 0 || section.virtualAddress < free ||
            section.End() > headers.sizeOfImage) {
            return Fail(problem, "section " + section.name + " out of place in the image");
        }
        // A section with no raw data is all zeros in the image and needs nothing from the file.
        if (section.rawSize != 0 && !Fits(fileSize, section.rawOffset, section.rawSize)) {
            return Fail(problem, "section " + section.name + " runs past the end of the file");
        }
        if ((section.characteristics & SectionWrite) != 0 &&
            (section.characteristics & SectionExecute) != 0) {
            return Fail(problem, "section " + section.name + " is both writable and executable");
        }
        free = RoundUp(section.End(), page);
    }
    return true;
}

// Adds `delta` to every 64-bit address the relocation blocks name.
bool Relocate(std::span<std::byte> image, const Headers &headers, uint64_t delta,
              std::string &problem) {
    const DataDirectory &directory = headers.directories.at(RelocationDirectory);
    if (directory.size == 0) {
        // With no relocation directory, only an image that is marked stripped and placed away from
        // its base is refused. Otherwise there is nothing to apply.
        if (delta != 0 && (headers.characteristics & FileRelocationsStripped) != 0) {
            return Fail(problem, "relocations stripped; cannot move the image");
        }
        return true;
    }
    // Read from the image rather than the file, because the directory gives an RVA and the
    // sections are already copied.
    const auto blocks = Slice(std::span<const std::byte>(image), directory.rva, directory.size);
    if (!blocks) {
        return Fail(problem, "relocations outside the image");
    }
    // Each block is an 8-byte header (page RVA, then block size including the header) followed by
    // 2-byte entries. Since blockSize is at least 8, at always advances and the loop ends.
    for (size_t at = 0; at < blocks->size();) {
        const auto header = Slice(*blocks, at, 8);
        // A header cut short yields size 0, which the check below refuses.
        const uint32_t blockSize = header ? Field<uint32_t>(*header, 4) : 0;
        const auto block = Slice(*blocks, at, blockSize);
        // The size must be even because entries are 2 bytes. A block larger than what is left of
        // the directory fails the slice.
        if (!block || blockSize < 8 || blockSize % 2 != 0) {
            return Fail(problem, "relocation block cut short");
        }
        const uint32_t pageRva = Field<uint32_t>(*header, 0);
        for (size_t entryAt = 8; entryAt < blockSize; entryAt += 2) {
            const auto entry = Field<uint16_t>(*block, entryAt);
            // The top 4 bits give the type and the low 12 the offset in the page, so 0xa000 is
            // type 10 (DIR64) at offset 0.
            const unsigned type = entry >> 12U;
            const uint64_t target = uint64_t{pageRva} + (entry & 0xfffU);
            if (type == RelocationAbsolute) {
                continue;
            }
            if (type != RelocationDir64) {
                return Fail(problem, "relocation of type " + std::to_string(type));
            }
            // All 8 bytes must lie inside the image, so a target 4 bytes before its end is
            // refused.
            if (!Fits(image.size(), target, sizeof(uint64_t))) {
                return Fail(problem, "relocation outside the image");
            }
            // delta is unsigned, so an image mapped below its preferred base still comes out right
            // by wraparound modulo 2^64.
            const uint64_t address = Field<uint64_t>(image, target) + delta;
            std::memcpy(image.data() + target, &address, sizeof address);
        }
        at += blockSize;
    }
    return true;
}

// The zero-terminated string at `rva`, which must end inside the image.
std::optional<std::string> StringAt(std::span<const std::byte> image, uint32_t rva) {
    if (rva >= image.size()) {
        return std::nullopt;
    }
    const auto *const start = reinterpret_cast<const char *>(image.data() + rva);
    // strnlen is bounded by the bytes left in the image. Reaching that bound means no terminator
    // before the end, so no string is returned.
    const size_t length = strnlen(start, image.size() - rva);
    if (length == image.size() - rva) {
        return std::nullopt;
    }
    return std::string(start, length);
}

// Every export by name; each must be code, not a forwarder to another DLL.
bool ReadExports(std::span<std::byte> image, const Headers &headers,
                 std::vector<PeImage::Export> &exports, std::string &problem) {
    const DataDirectory &directory = headers.directories.at(ExportDirectory);
    const auto table = Slice(std::span<const std::byte>(image), directory.rva, ExportDirectorySize);
    if (directory.size == 0 || !table) {
        return Fail(problem, "no export table");
    }
    // Export directory offsets: base ordinal 16, function count 20, name count 24, then the RVAs
    // of the address table (28), the name table (32) and the ordinal table (36).
    const uint32_t ordinalBase = Field<uint32_t>(*table, 16);
    const uint32_t functionCount = Field<uint32_t>(*table, 20);
    const uint32_t nameCount = Field<uint32_t>(*table, 24);
    // Counts are widened before multiplying, so a huge count fails the slice instead of wrapping.
    // Address and name entries are 4-byte RVAs, and ordinal entries are 2-byte indices.
    const auto functions = Slice(image, Field<uint32_t>(*table, 28), uint64_t{functionCount} * 4);
    const auto names = Slice(image, Field<uint32_t>(*table, 32), uint64_t{nameCount} * 4);
    const auto ordinals = Slice(image, Field<uint32_t>(*table, 36), uint64_t{nameCount} * 2);
    if (!functions || !names || !ordinals) {
        return Fail(problem, "export table outside the image");
    }
    for (size_t index = 0; index < nameCount; ++index) {
        const std::optional<std::string> name = StringAt(image, Field<uint32_t>(*names, index * 4));
        // The ordinal table maps a name's index to an address-table index. The exported ordinal
        // adds the base, so index 0 with base 1 gives ordinal 1.
        const uint16_t function = Field<uint16_t>(*ordinals, index * 2);
        if (!name || function >= functionCount) {
            return Fail(problem, "export name or ordinal outside the image");
        }
        const uint32_t rva = Field<uint32_t>(*functions, size_t{function} * 4);
        // A forwarder's RVA points at text in the export data rather than an executable section,
        // so it is refused like any other non-code export.
        const bool inCode = std::ranges::any_of(headers.sections, [rva](const Section &section) {
            return (section.characteristics & SectionExecute) != 0 && section.Holds(rva);
        });
        if (!inCode) {
            return Fail(problem, "export " + *name + " is not code of this DLL");
        }
        // Only named exports are listed. The address points into the mapping and is valid until
        // the destructor unmaps it.
        exports.push_back({*name, ordinalBase + function, image.data() + rva});
    }
    return true;
}

int Protection(uint32_t characteristics) {
    // Execute is tested first and gives read+execute even when write is also set, a pair
    // CheckLayout already refuses.
    if ((characteristics & SectionExecute) != 0) {
        return PROT_READ | PROT_EXEC;
    }
    if ((characteristics & SectionWrite) != 0) {
        return PROT_READ | PROT_WRITE;
    }
    return (characteristics & SectionRead) != 0 ? PROT_READ : PROT_NONE;
}

// Headers read-only, each section as it asks, the gaps between them not at all.
bool Protect(std::byte *base, size_t mappedSize, const Headers &headers, std::string &problem) {
    const uint64_t page = PageSize();
    // Everything is first made inaccessible, so the gaps between sections and past the last one
    // stay unusable. Then the header pages become read-only.
    bool protectedAll = mprotect(base, mappedSize, PROT_NONE) == 0 &&
                        mprotect(base, RoundUp(headers.sizeOfHeaders, page), PROT_READ) == 0;
    for (const Section &section : headers.sections) {
        // Spans are rounded up to whole pages. This cannot reach the next section, because
        // CheckLayout gave each one pages of its own.
        if (section.Span() != 0) {
            protectedAll = protectedAll &&
                           mprotect(base + section.virtualAddress, RoundUp(section.Span(), page),
                                    Protection(section.characteristics)) == 0;
        }
    }
    // Once one mprotect fails, && skips the rest, so errno still holds that call's error.
    return protectedAll || Fail(problem, std::string("mprotect: ") + std::strerror(errno));
}

}  // namespace

std::unique_ptr<PeImage> PeImage::Map(std::span<const std::byte> file, std::string &problem) {
    const std::optional<Headers> headers = ReadHeaders(file, problem);
    // All checks run on the file before any memory is mapped.
    if (!headers || !CheckSelfContained(*headers, problem) ||
        !CheckLayout(*headers, file.size(), problem)) {
        return nullptr;
    }
    const size_t size = RoundUp(headers->sizeOfImage, PageSize());
    // An anonymous mapping starts zero-filled, so bytes past a section's raw data read as zero.
    void *const mapped =
        mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
        problem = std::string("mmap: ") + std::strerror(errno);
        return nullptr;
    }
    // The mapping is owned at once, so each failure below unmaps it through the destructor.
    std::unique_ptr<PeImage> image(new PeImage(static_cast<std::byte *>(mapped), size));
    const std::span<std::byte> bytes(image->base_, headers->sizeOfImage);
    std::memcpy(bytes.data(), file.data(), headers->sizeOfHeaders);
    for (const Section &section : headers->sections) {
        // Raw data past the span is file padding and is not copied. For example, .text with 0x200
        // raw bytes and a span of 0x20 copies 0x20. CheckLayout has bounded both ranges.
        std::memcpy(bytes.data() + section.virtualAddress, file.data() + section.rawOffset,
                    std::min<uint64_t>(section.rawSize, section.Span()));
    }
    // Relocate adds this difference to every DIR64 address.
    const uint64_t delta = reinterpret_cast<uintptr_t>(mapped) - headers->imageBase;
    // Relocation comes before Protect, which takes away write access from code and read-only
    // pages.
    if (!Relocate(bytes, *headers, delta, problem) ||
        !ReadExports(bytes, *headers, image->exports_, problem) ||
        !Protect(image->base_, size, *headers, problem)) {
        return nullptr;
    }
    return image;
}

std::unique_ptr<PeImage> PeImage::Load(const std::filesystem::path &path, std::string &problem) {
    std::error_code error;
    const uintmax_t size = std::filesystem::file_size(path, error);
    // A file too large for any accepted image is refused before its bytes are read.
    if (error || size > LargestImage) {
        problem = error ? error.message() : "larger than any DLL this loader maps";
        return nullptr;
    }
    std::vector<std::byte> file(size);
    std::ifstream input(path, std::ios::binary);
    // read fails when fewer than size bytes arrive.
    if (!input.read(reinterpret_cast<char *>(file.data()), static_cast<std::streamsize>(size))) {
        problem = "cannot read the file";
        return nullptr;
    }
    return Map(file, problem);
}

const PeImage::Export *PeImage::FindExport(std::string_view name) const {
    // A linear search on the exact name that returns the first match.
    const auto found = std::ranges::find(exports_, name, &Export::name);
    return found == exports_.end() ? nullptr : &*found;
}

PeImage::~PeImage() {
    // Unmaps the page-rounded size, which covers the whole image.
    munmap(base_, size_);
}
