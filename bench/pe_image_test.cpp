// SPDX-License-Identifier: MIT
// The benchmark's PE32+ loader, on a small DLL built here byte by byte: it
// maps, relocates and protects a good one, and refuses every damaged one
// with its reason, never reading outside the file it is given.
#include "pe_image.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// Where the DLL's parts lie, in the file and in the image.
constexpr uint32_t PeOffset = 0x40;
// The optional header starts after the 4-byte signature and 20-byte COFF header. Its 240 bytes are
// 112 fixed plus 16 directories of 8, so the section table follows at OptionalOffset + 240.
constexpr uint32_t OptionalOffset = PeOffset + 24;
constexpr uint32_t DirectoriesOffset = OptionalOffset + 112;
constexpr uint32_t SectionTableOffset = OptionalOffset + 240;
constexpr uint32_t SectionHeaderSize = 40;
// The image is mapped wherever mmap puts it, so the .data pointer written for this base has to be
// relocated.
constexpr uint64_t PreferredBase = 0x180000000;
// One page of headers and one page for each of the four sections: 5 × 0x1000.
constexpr uint32_t ImageSize = 0x5000;
// 0x200 bytes of headers, then 0x200 bytes of raw data for each of the four sections.
constexpr uint32_t FileSize = 0xa00;

enum SectionIndex : uint32_t { Text, Data, Edata, Reloc };
// Gives Text 0x1000, Data 0x2000, Edata 0x3000 and Reloc 0x4000 in the image, and 0x200 to 0x800
// in the file.
constexpr uint32_t SectionRva(SectionIndex index) {
    return 0x1000 * (index + 1);
}
constexpr uint32_t SectionFileOffset(SectionIndex index) {
    return 0x200 * (index + 1);
}
constexpr uint32_t SectionHeader(SectionIndex index) {
    return SectionTableOffset + (index * SectionHeaderSize);
}
constexpr uint32_t Directory(uint32_t index) {
    return DirectoriesOffset + (index * 8);
}

// AddOne and ReadPointer lie in .text and the pointer in .data. The export directory lies in
// .edata, with its three tables right after its 40 bytes.
constexpr uint32_t AddOneRva = 0x1000;
constexpr uint32_t ReadPointerRva = 0x1010;
constexpr uint32_t PointerRva = 0x2000;
constexpr uint32_t ExportRva = 0x3000;
constexpr uint32_t FunctionsRva = 0x3028;
constexpr uint32_t NamesRva = 0x3030;
constexpr uint32_t OrdinalsRva = 0x3038;

// File offset of an RVA in one of the sections.
constexpr uint32_t FileOffset(SectionIndex index, uint32_t rva) {
    // For example, FileOffset(Edata, FunctionsRva) is 0x600 + 0x3028 - 0x3000 = 0x628.
    return SectionFileOffset(index) + rva - SectionRva(index);
}

template <typename T>
void Put(std::vector<std::byte> &file, uint32_t offset, T value) {
    // Copies value's bytes in host byte order, as the loader's Field reads them back.
    std::memcpy(file.data() + offset, &value, sizeof value);
}

void PutBytes(std::vector<std::byte> &file, uint32_t offset, std::initializer_list<int> bytes) {
    for (const int byte : bytes) {
        // at() throws rather than writing past the file.
        file.at(offset++) = static_cast<std::byte>(byte);
    }
}

void PutString(std::vector<std::byte> &file, uint32_t offset, std::string_view text) {
    // No terminator is written, but the file starts zero-filled, so each string still ends in a
    // zero.
    std::memcpy(file.data() + offset, text.data(), text.size());
}

void PutSection(std::vector<std::byte> &file, SectionIndex index, std::string_view name,
                uint32_t virtualSize, uint32_t characteristics) {
    const uint32_t header = SectionHeader(index);
    PutString(file, header, name);
    Put<uint32_t>(file, header + 8, virtualSize);
    Put<uint32_t>(file, header + 12, SectionRva(index));
    // Every section gets 0x200 raw bytes, whatever its virtual size.
    Put<uint32_t>(file, header + 16, 0x200);
    Put<uint32_t>(file, header + 20, SectionFileOffset(index));
    Put<uint32_t>(file, header + 36, characteristics);
}

// A DLL of two exported functions: AddOne (ordinal 1) returns its argument
// plus one; ReadPointer (ordinal 2) returns a pointer stored in .data, which
// holds AddOne's address at the preferred base and so needs relocating.
std::vector<std::byte> SmallDll() {
    // Every field left unset stays zero, so there is no entry point, no imports, no thread-local
    // data, no delay imports and no managed code.
    std::vector<std::byte> file(FileSize);
    PutString(file, 0, "MZ");
    Put<uint32_t>(file, 0x3c, PeOffset);
    PutString(file, PeOffset, std::string_view("PE\0\0", 4));
    Put<uint16_t>(file, PeOffset + 4, 0x8664);
    Put<uint16_t>(file, PeOffset + 6, 4);        // sections
    Put<uint16_t>(file, PeOffset + 20, 240);     // optional header size
    Put<uint16_t>(file, PeOffset + 22, 0x2022);  // DLL, executable, large addresses
    Put<uint16_t>(file, OptionalOffset, 0x20b);  // PE32+
    Put<uint64_t>(file, OptionalOffset + 24, PreferredBase);
    Put<uint32_t>(file, OptionalOffset + 32, 0x1000);  // section alignment
    Put<uint32_t>(file, OptionalOffset + 36, 0x200);   // file alignment
    Put<uint32_t>(file, OptionalOffset + 56, ImageSize);
    Put<uint32_t>(file, OptionalOffset + 60, 0x200);  // headers
    Put<uint32_t>(file, OptionalOffset + 108, 16);    // directories
    Put<uint32_t>(file, Directory(0), ExportRva);
    Put<uint32_t>(file, Directory(0) + 4, 0x100);
    Put<uint32_t>(file, Directory(5), SectionRva(Reloc));
    // 12 bytes hold one block: an 8-byte header and two 2-byte entries.
    Put<uint32_t>(file, Directory(5) + 4, 12);

    PutSection(file, Text, ".text", 0x20, 0x60000020);     // code, read, execute
    PutSection(file, Data, ".data", 0x10, 0xc0000040);     // data, read, write
    PutSection(file, Edata, ".edata", 0x100, 0x40000040);  // data, read
    PutSection(file, Reloc, ".reloc", 12, 0x42000040);     // data, read, discardable

    PutBytes(file, FileOffset(Text, AddOneRva), {0x8d, 0x41, 0x01, 0xc3});  // lea eax,[rcx+1]; ret
    // mov rax,[rip+to PointerRva]; ret
    PutBytes(file, FileOffset(Text, ReadPointerRva), {0x48, 0x8b, 0x05});
    // The displacement counts from the end of the 7-byte instruction: 0x2000 - 0x1017 = 0xfe9.
    Put<uint32_t>(file, FileOffset(Text, ReadPointerRva) + 3, PointerRva - (ReadPointerRva + 7));
    PutBytes(file, FileOffset(Text, ReadPointerRva) + 7, {0xc3});
    // This is 0x180001000, AddOne at the preferred base. The DIR64 relocation rewrites it to
    // AddOne's mapped address.
    Put<uint64_t>(file, FileOffset(Data, PointerRva), PreferredBase + AddOneRva);

    const uint32_t exports = FileOffset(Edata, ExportRva);
    Put<uint32_t>(file, exports + 16, 1);  // ordinal base
    Put<uint32_t>(file, exports + 20, 2);  // functions
    Put<uint32_t>(file, exports + 24, 2);  // names
    Put<uint32_t>(file, exports + 28, FunctionsRva);
    Put<uint32_t>(file, exports + 32, NamesRva);
    Put<uint32_t>(file, exports + 36, OrdinalsRva);
    Put<uint32_t>(file, FileOffset(Edata, FunctionsRva), AddOneRva);
    Put<uint32_t>(file, FileOffset(Edata, FunctionsRva) + 4, ReadPointerRva);
    // The name RVAs point at the strings written below at 0x3040 and 0x3050.
    Put<uint32_t>(file, FileOffset(Edata, NamesRva), 0x3040);
    Put<uint32_t>(file, FileOffset(Edata, NamesRva) + 4, 0x3050);
    // Name 0 is function 0 and name 1 is function 1, which with base 1 gives ordinals 1 and 2.
    Put<uint16_t>(file, FileOffset(Edata, OrdinalsRva), 0);
    Put<uint16_t>(file, FileOffset(Edata, OrdinalsRva) + 2, 1);
    PutString(file, FileOffset(Edata, 0x3040), "AddOne");
    PutString(file, FileOffset(Edata, 0x3050), "ReadPointer");

    const uint32_t relocations = SectionFileOffset(Reloc);
    Put<uint32_t>(file, relocations, SectionRva(Data));  // page
    Put<uint32_t>(file, relocations + 4, 12);            // block size
    Put<uint16_t>(file, relocations + 8, 0xa000);        // DIR64 at the page's offset 0
    Put<uint16_t>(file, relocations + 10, 0);            // ABSOLUTE: padding
    return file;
}

// A copy of the file that ends where an unreadable page begins, so that a
// read past its end crashes instead of passing unnoticed.
class GuardedCopy {
public:
    explicit GuardedCopy(const std::vector<std::byte> &file) {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        // Rounds the copy up to whole pages and adds one guard page. For example, 0xa00 bytes on 4
        // KiB pages map 0x2000 and place the copy at base + 0x1000 - 0xa00 = base + 0x600.
        mappedSize_ = ((file.size() + page - 1) / page * page) + page;
        void *const mapped =
            mmap(nullptr, mappedSize_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) {
            throw std::runtime_error("mmap failed");
        }
        base_ = static_cast<std::byte *>(mapped);
        // The last page is the guard, and the copy ends exactly where it begins, so reading one
        // byte past the file faults.
        std::byte *const guard = base_ + mappedSize_ - page;
        mprotect(guard, page, PROT_NONE);
        bytes_ = std::span<const std::byte>(guard - file.size(), file.size());
        std::memcpy(guard - file.size(), file.data(), file.size());
    }
    ~GuardedCopy() { munmap(base_, mappedSize_); }
    GuardedCopy(const GuardedCopy &) = delete;
    GuardedCopy &operator=(const GuardedCopy &) = delete;
    GuardedCopy(GuardedCopy &&) = delete;
    GuardedCopy &operator=(GuardedCopy &&) = delete;

    [[nodiscard]] std::span<const std::byte> Bytes() const { return bytes_; }

private:
    std::byte *base_ = nullptr;
    size_t mappedSize_ = 0;
    std::span<const std::byte> bytes_;
};

using AddOneFn = int32_t(__attribute__((ms_abi)) *)(int32_t value);
using ReadPointerFn = uintptr_t(__attribute__((ms_abi)) *)();

TEST(PeImageTest, MapsRelocatesAndExportsCallableCode) {
    std::string problem;
    const GuardedCopy file(SmallDll());
    const std::unique_ptr<PeImage> image = PeImage::Map(file.Bytes(), problem);
    ASSERT_NE(image, nullptr) << problem;

    const PeImage::Export *const addOne = image->FindExport("AddOne");
    const PeImage::Export *const readPointer = image->FindExport("ReadPointer");
    ASSERT_NE(addOne, nullptr);
    ASSERT_NE(readPointer, nullptr);
    EXPECT_EQ(addOne->ordinal, 1U);
    EXPECT_EQ(readPointer->ordinal, 2U);
    EXPECT_EQ(image->FindExport("Add"), nullptr);
    EXPECT_EQ(image->FindExport("AddOneMore"), nullptr);

    EXPECT_EQ(reinterpret_cast<AddOneFn>(addOne->address)(41), 42);
    // The pointer held for the preferred base now names AddOne where it lies.
    const auto addOneAddress = reinterpret_cast<uintptr_t>(addOne->address);
    // At the preferred base the delta would be zero and the next check would prove nothing.
    ASSERT_NE(addOneAddress - AddOneRva, PreferredBase);
    // ReadPointer returns the .data pointer, which only relocation makes equal to AddOne's mapped
    // address.
    EXPECT_EQ(reinterpret_cast<ReadPointerFn>(readPointer->address)(), addOneAddress);
}

TEST(PeImageDeathTest, CodeIsNotWritable) {
    std::string problem;
    // Map copies the bytes, so the temporary vector may end right after the call.
    const std::unique_ptr<PeImage> image = PeImage::Map(SmallDll(), problem);
    ASSERT_NE(image, nullptr) << problem;
    auto *const code = static_cast<volatile uint8_t *>(image->FindExport("AddOne")->address);
    // The code page is read+execute, so the store faults and the process dies.
    EXPECT_DEATH(*code = 0xcc, "");
}

// Every prefix of the file is refused, none read past its end.
TEST(PeImageTest, RefusesEveryTruncation) {
    const std::vector<std::byte> whole = SmallDll();
    // Tries each length from 0 to one byte short of the file, each in its own guarded copy, so a
    // read past the shortened end crashes the test.
    for (size_t length = 0; length < whole.size(); ++length) {
        const GuardedCopy file(std::vector<std::byte>(
            whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length)));
        std::string problem;
        EXPECT_EQ(PeImage::Map(file.Bytes(), problem), nullptr) << length << " bytes";
        // Each refusal must also say why.
        EXPECT_FALSE(problem.empty()) << length << " bytes";
    }
}

// One damaged DLL: a name for the test case, the change made to SmallDll's bytes, and text the
// reason must contain.
struct Damage {
    const char *name;
    std::function<void(std::vector<std::byte> &)> apply;
    const char *problem;
};

// Lets googletest print a parameter by its name.
void PrintTo(const Damage &damage, std::ostream *out) {
    *out << damage.name;
}

class PeImageRefusalTest : public testing::TestWithParam<Damage> {};

TEST_P(PeImageRefusalTest, RefusesWithTheReason) {
    std::vector<std::byte> damaged = SmallDll();
    GetParam().apply(damaged);
    const GuardedCopy file(damaged);
    std::string problem;
    EXPECT_EQ(PeImage::Map(file.Bytes(), problem), nullptr);
    // Only a substring is compared, so a reason may carry more, such as a section's name.
    EXPECT_NE(problem.find(GetParam().problem), std::string::npos) << problem;
}

template <typename T>
std::function<void(std::vector<std::byte> &)> Set(uint32_t offset, T value) {
    // offset and value are captured by copy, so the change can run after Set returns.
    return [offset, value](std::vector<std::byte> &file) { Put<T>(file, offset, value); };
}

constexpr uint32_t RelocationBlock = SectionFileOffset(Reloc);
constexpr uint32_t ExportTable = FileOffset(Edata, ExportRva);

// Some cases traced. PeOffsetFarPastTheEnd puts the header at 0xfffffff0, where adding 24 would
// wrap in 32 bits. SectionsOverlap moves .data to 0x1000, below the 0x2000 that .text leaves free.
// RawDataRunsPastTheFile gives .reloc 0x400 bytes from 0x800, ending at 0xc00 past the 0xa00 file.
// RelocationBlockPastItsDirectory claims 16 bytes in a 12-byte directory.
// ExportOrdinalPastItsFunctions names index 2 of only 2 functions. ExportTablePastTheImage fails
// the 40-byte slice at 0x4ff8, so it reads as no table.
INSTANTIATE_TEST_SUITE_P(
    DamagedDlls, PeImageRefusalTest,
    testing::Values(
        Damage{"NoMz", Set<uint8_t>(0, 0), "no MZ header"},
        Damage{"PeOffsetFarPastTheEnd", Set<uint32_t>(0x3c, 0xfffffff0), "no PE signature"},
        Damage{"PeHeaderCutByTheEnd", Set<uint32_t>(0x3c, FileSize - 10), "no PE signature"},
        Damage{"For32BitX86", Set<uint16_t>(PeOffset + 4, 0x14c), "not built for x86-64"},
        Damage{"NotADll", Set<uint16_t>(PeOffset + 22, 0x0022), "not a DLL"},
        Damage{"Pe32", Set<uint16_t>(OptionalOffset, 0x10b), "not a PE32+"},
        Damage{"OptionalHeaderTooShort", Set<uint16_t>(PeOffset + 20, 100), "cut short"},
        Damage{"SeventeenDirectories", Set<uint32_t>(OptionalOffset + 108, 17), "data directories"},
        Damage{"SectionTablePastTheHeaders", Set<uint16_t>(PeOffset + 6, 0xffff),
               "section table outside the headers"},
        Damage{"EntryPoint", Set<uint32_t>(OptionalOffset + 16, AddOneRva), "has an entry point"},
        Damage{"Imports", Set<uint32_t>(Directory(1) + 4, 20), "needs Windows"},
        Damage{"ThreadLocalData", Set<uint32_t>(Directory(9) + 4, 40), "needs Windows"},
        Damage{"HugeImage", Set<uint32_t>(OptionalOffset + 56, 0xffffffff), "image size"},
        Damage{"SectionsBelowPageAlignment", Set<uint32_t>(OptionalOffset + 32, 0x200),
               "below the page size"},
        Damage{"HeadersPastTheFile", Set<uint32_t>(OptionalOffset + 60, 0x10000), "headers larger"},
        Damage{"SectionPastTheImage", Set<uint32_t>(SectionHeader(Edata) + 8, 0x100000),
               "section .edata out of place"},
        Damage{"SectionsOverlap", Set<uint32_t>(SectionHeader(Data) + 12, 0x1000),
               "section .data out of place"},
        Damage{"SectionOffThePage", Set<uint32_t>(SectionHeader(Data) + 12, 0x2100),
               "section .data out of place"},
        Damage{"RawDataFarPastTheFile", Set<uint32_t>(SectionHeader(Reloc) + 20, 0xffffff00),
               "runs past the end of the file"},
        Damage{"RawDataRunsPastTheFile", Set<uint32_t>(SectionHeader(Reloc) + 16, 0x400),
               "runs past the end of the file"},
        Damage{"WritableCode", Set<uint32_t>(SectionHeader(Text) + 36, 0xe0000020),
               "both writable and executable"},
        Damage{"RelocationsPastTheImage", Set<uint32_t>(Directory(5), ImageSize - 8),
               "relocations outside the image"},
        Damage{"RelocationBlockPastItsDirectory", Set<uint32_t>(RelocationBlock + 4, 16),
               "relocation block cut short"},
        Damage{"EmptyRelocationBlock", Set<uint32_t>(RelocationBlock + 4, 0),
               "relocation block cut short"},
        Damage{"RelocationAcrossTheImageEnd",
               [](std::vector<std::byte> &file) {
                   // Sets the page to 0x4000, the image's last. With offset 0xffc, the target
                   // 0x4ffc would end at 0x5004, past ImageSize.
                   Put<uint32_t>(file, RelocationBlock, ImageSize - 0x1000);
                   Put<uint16_t>(file, RelocationBlock + 8, 0xaffc);  // 4 of its 8 bytes inside
               },
               "relocation outside the image"},
        Damage{"RelocationOfA32BitAddress", Set<uint16_t>(RelocationBlock + 8, 0x3000),
               "relocation of type 3"},
        Damage{"RelocationsStripped",
               [](std::vector<std::byte> &file) {
                   // Removes the relocation directory, and 0x2023 adds the stripped bit to 0x2022.
                   // Since the mapping is not at the preferred base, the image cannot be moved.
                   Put<uint32_t>(file, Directory(5) + 4, 0);
                   Put<uint16_t>(file, PeOffset + 22, 0x2023);
               },
               "relocations stripped"},
        Damage{"NoExportTable", Set<uint32_t>(Directory(0) + 4, 0), "no export table"},
        Damage{"ExportTablePastTheImage", Set<uint32_t>(Directory(0), ImageSize - 8),
               "no export table"},
        Damage{"ExportNamesPastTheImage", Set<uint32_t>(ExportTable + 32, ImageSize - 4),
               "export table outside the image"},
        Damage{"ExportNamePastTheImage", Set<uint32_t>(FileOffset(Edata, NamesRva), 0xffffffff),
               "export name or ordinal outside the image"},
        Damage{"ExportOrdinalPastItsFunctions", Set<uint16_t>(FileOffset(Edata, OrdinalsRva), 2),
               "export name or ordinal outside the image"},
        Damage{"ExportIntoData", Set<uint32_t>(FileOffset(Edata, FunctionsRva), PointerRva),
               "export AddOne is not code"}),
    [](const testing::TestParamInfo<Damage> &damage) { return std::string(damage.param.name); });

}  // namespace
