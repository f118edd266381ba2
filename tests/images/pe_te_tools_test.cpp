// PE-to-TE converter, TE reader and PE/TE loaders, on fixture images linked by the image build
// with the same flags as the shipped images (tests/images/fixtures). Header fields are read
// here straight from the bytes at their documented offsets, and symbol addresses come from
// the linker's map, so that the tools are checked against something they do not compute.
#include "image_test_support.h"
#include "pe_dos_program.h"
#include "pe_image.h"
#include "pe_to_te.h"
#include "te_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

namespace {

// The readers and writers here do no bounds check: the caller must know that the whole field lies
// inside the vector. The wider ones are built from the narrower, low half first, so the result
// does not depend on the host's byte order.
uint16_t Le16(const std::vector<uint8_t> &b, size_t at) {
  return b[at] | (b[at + 1] << 8);
}
uint32_t Le32(const std::vector<uint8_t> &b, size_t at) {
  return Le16(b, at) | (static_cast<uint32_t>(Le16(b, at + 2)) << 16);
}
uint64_t Le64(const std::vector<uint8_t> &b, size_t at) {
  return Le32(b, at) | (static_cast<uint64_t>(Le32(b, at + 4)) << 32);
}
void Put16(std::vector<uint8_t> &b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
  Put16(b, at, static_cast<uint16_t>(v));
  Put16(b, at + 2, static_cast<uint16_t>(v >> 16));
}

// PE32 layout, read independently of the tools: offsets of the PE header, the optional
// header, its data directories and the section table.
struct RawPe32 {
  // The word at 0x3C holds the offset of the PE signature. The optional header follows 4 signature
  // bytes and a 20-byte file header, hence 24, and its own size, read at offset 20, leads to the
  // section table. Each initializer uses the member before it, so the declaration order below must
  // stay as it is.
  explicit RawPe32(const std::vector<uint8_t> &pe)
      : PeHeader(Le32(pe, 0x3C)), OptionalHeader(PeHeader + 24),
        SectionTable(OptionalHeader + Le16(pe, PeHeader + 20)) {}
  // The 96 holds for PE32 only; a PE32+ optional header has its directories from 112. Each entry
  // is 8 bytes, an address and then a size, so directory 5 starts at 96 + 40 = 136.
  uint32_t Directory(uint32_t index) const { return OptionalHeader + 96 + 8 * index; }
  uint32_t Section(uint32_t index) const { return SectionTable + 40 * index; }
  uint32_t PeHeader;
  uint32_t OptionalHeader;
  uint32_t SectionTable;
};

constexpr uint32_t kTeHeader = 40;

struct Fixtures {
  std::vector<uint8_t> Pe32; // IA32 fixture linked for execution in place
  std::vector<uint8_t> Te;   // its TE form, written by pe2te in the image build
  std::vector<uint8_t> Pe64; // x64 fixture
  LinkMap Map32;
  LinkMap Map64;
};

// The files are read once per process, at the first call, and shared by the tests, which therefore
// copy an image before changing it. An unreadable file becomes an empty value, so that SetUp can
// report it.
const Fixtures &Load() {
  static const Fixtures fixtures = [] {
    Fixtures f;
    const std::string dir = TestImageDir() + "/";
    f.Pe32 = ReadBinaryFile(dir + "fixture_ia32.efi").value_or(std::vector<uint8_t>{});
    f.Te = ReadBinaryFile(dir + "fixture_ia32.te").value_or(std::vector<uint8_t>{});
    f.Pe64 = ReadBinaryFile(dir + "fixture_x64.efi").value_or(std::vector<uint8_t>{});
    f.Map32 = ReadLinkMap(dir + "fixture_ia32.map").value_or(LinkMap{});
    f.Map64 = ReadLinkMap(dir + "fixture_x64.map").value_or(LinkMap{});
    return f;
  }();
  return fixtures;
}

class PeTeTools : public ::testing::Test {
protected:
  void SetUp() override {
    const Fixtures &f = Load();
    // A fatal failure here keeps the test body from running, so the bodies can index the images
    // without checking for empty ones.
    ASSERT_FALSE(f.Pe32.empty() || f.Te.empty() || f.Pe64.empty())
        << "fixture images missing in " << TestImageDir();
    ASSERT_FALSE(f.Map32.Symbols.empty() || f.Map64.Symbols.empty()) << "fixture maps missing";
  }
  const Fixtures &f = Load();

  // Relative virtual address of a symbol from the link map.
  static uint32_t Rva(const LinkMap &map, const std::string &name) {
    const std::optional<uint64_t> address = MapSymbol(map, name);
    EXPECT_TRUE(address.has_value()) << name << " not in the map";
    // For an absent symbol the fallback makes the difference 0, so the test goes on with address 0
    // after the failure is recorded.
    return static_cast<uint32_t>(address.value_or(map.PreferredLoadAddress) -
                                 map.PreferredLoadAddress);
  }
  // Distance between an address in the PE and its place in the TE file. Conversion cuts everything
  // before the section table and puts a 40-byte header there, so a section table at 0x170 would
  // give 0x170 - 40 = 0x148, and address 0x1000 would lie at 0xEB8. This works for file offsets as
  // well because in the in-place PE they equal the virtual addresses.
  uint32_t Adjust() const { return RawPe32(f.Pe32).SectionTable - kTeHeader; }
};

TEST_F(PeTeTools, ConverterWritesEveryTeHeaderFieldFromThePe) {
  const RawPe32 pe(f.Pe32);
  std::vector<uint8_t> te;
  std::string err;
  ASSERT_TRUE(ConvertPeToTe(f.Pe32, te, err)) << err;
  EXPECT_EQ(te, f.Te) << "pe2te output differs from the library conversion";

  EXPECT_EQ(te[0], 'V');
  EXPECT_EQ(te[1], 'Z');
  EXPECT_EQ(Le16(te, 2), 0x014C);
  EXPECT_EQ(Le16(te, 2), Le16(f.Pe32, pe.PeHeader + 4));
  // The section count is one byte in the TE header but two in the PE, so comparing with the full
  // PE value also shows that nothing was cut off.
  EXPECT_EQ(te[4], Le16(f.Pe32, pe.PeHeader + 6));
  EXPECT_EQ(te[5], 11);
  EXPECT_EQ(te[5], Le16(f.Pe32, pe.OptionalHeader + 68));
  // The stripped size is the number of PE bytes before the section table. It does not subtract the
  // new TE header, which is why Adjust has to.
  EXPECT_EQ(Le16(te, 6), pe.SectionTable);
  EXPECT_EQ(Le32(te, 8), Le32(f.Pe32, pe.OptionalHeader + 16));
  EXPECT_EQ(Le32(te, 8), Rva(f.Map32, "FixtureEntryPoint"));
  EXPECT_EQ(Le32(te, 12), Le32(f.Pe32, pe.OptionalHeader + 20));
  // ImageBase grows from 4 bytes in PE32 to 8 in the TE header; reading all 8 also checks that the
  // upper half is zero.
  EXPECT_EQ(Le64(te, 16), Le32(f.Pe32, pe.OptionalHeader + 28));
  // One 8-byte read compares a directory's address and size together. PE directory 5 holds the
  // base relocations and 6 the debug data, the only two a TE header has room for.
  EXPECT_EQ(Le64(te, 24), Le64(f.Pe32, pe.Directory(5)));
  EXPECT_NE(Le32(te, 28), 0u) << "the fixture has base relocations";
  EXPECT_EQ(Le64(te, 32), Le64(f.Pe32, pe.Directory(6)));
  EXPECT_NE(Le32(te, 36), 0u) << "the fixture has a debug directory";
  // Must stop the test on a mismatch, as the comparison below takes its length from the TE image
  // alone and could run past the end of the PE.
  ASSERT_EQ(te.size(), f.Pe32.size() - pe.SectionTable + kTeHeader);
  EXPECT_TRUE(std::equal(te.begin() + kTeHeader, te.end(), f.Pe32.begin() + pe.SectionTable));

  std::string checkErr;
  EXPECT_TRUE(CheckTeAgainstPe(f.Te, f.Pe32, checkErr)) << checkErr;
}

TEST_F(PeTeTools, DebugDirectoryStillLeadsToTheCodeViewRecord) {
  TeImageInfo info;
  std::string err;
  ASSERT_TRUE(ParseTeImage(f.Te, info, err)) << err;
  // One debug directory entry is 28 bytes, so this guarantees the fields read up to offset 27
  // below.
  ASSERT_GE(info.Debug.Size, 28u);
  const uint32_t entry = info.Debug.VirtualAddress - info.Adjust();
  ASSERT_EQ(Le32(f.Te, entry + 12), 2u) << "first entry is the CodeView record";
  const uint32_t size = Le32(f.Te, entry + 16);
  // The entry itself is copied unchanged, so both its address at 20 and its file offset at 24
  // still count from the start of the PE and need the same subtraction to index the TE file.
  const uint32_t byAddress = Le32(f.Te, entry + 20) - info.Adjust();
  const uint32_t byFileOffset = Le32(f.Te, entry + 24) - info.Adjust();
  ASSERT_LE(byFileOffset + size, f.Te.size());
  EXPECT_EQ(std::memcmp(&f.Te[byFileOffset], "RSDS", 4), 0);
  EXPECT_EQ(byAddress, byFileOffset);
  // The path follows the 4-byte signature, a 16-byte GUID and a 4-byte age, hence offset 24, and
  // ends with a zero byte.
  EXPECT_STREQ(reinterpret_cast<const char *>(&f.Te[byFileOffset + 24]), "fixture_ia32.pdb");
}

TEST_F(PeTeTools, CheckAgainstPeNamesTheFieldThatDiffers) {
  struct Case {
    const char *Field;
    size_t Offset;
  };
  // Each offset is one byte inside the named field, so flipping its lowest bit must change that
  // field and no other. ImageBase is the 8 bytes from 16, and 18 hits its third byte.
  const Case cases[] = {
      {"Machine", 2},     {"Subsystem", 5},  {"AddressOfEntryPoint", 8},
      {"BaseOfCode", 12}, {"ImageBase", 18}, {"image body", f.Te.size() - 1},
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> te = f.Te;
    te[c.Offset] ^= 0x01;
    std::string err;
    EXPECT_FALSE(CheckTeAgainstPe(te, f.Pe32, err)) << c.Field;
    EXPECT_NE(err.find(c.Field), std::string::npos) << c.Field << ": " << err;
  }
}

TEST_F(PeTeTools, ConverterRefusesWhatATeImageCannotCarry) {
  const RawPe32 pe(f.Pe32);
  auto section = [&](const char *name) {
    for (uint32_t i = 0; i < Le16(f.Pe32, pe.PeHeader + 6); ++i) {
      // Section names are 8 bytes padded with zeros, with no terminator when all 8 are used, so
      // the comparison is bounded at 8. The result is the file offset of the section's header, not
      // of its data.
      if (std::strncmp(reinterpret_cast<const char *>(&f.Pe32[pe.Section(i)]), name, 8) == 0) {
        return pe.Section(i);
      }
    }
    ADD_FAILURE() << name << " not in the fixture";
    return pe.Section(0);
  };
  // Points the directory at the first 8 bytes of .rdata, an address inside the image, so that the
  // refusal is about the directory being present and not about where it points.
  auto setDirectory = [&](std::vector<uint8_t> &b, uint32_t index) {
    Put32(b, pe.Directory(index), Le32(b, section(".rdata") + 12));
    Put32(b, pe.Directory(index) + 4, 8);
  };
  struct Case {
    const char *Name;
    std::function<void(std::vector<uint8_t> &)> Mutate;
    const char *Error;
  };
  // Each case spoils one thing in an otherwise convertible image. In a section header, offset 8 is
  // the virtual size, 12 the address, 16 the raw size and 20 the file offset: a .data of virtual
  // size 0x40 would get raw size 0x3C, leaving 4 bytes that exist only in memory. The expected
  // directory texts end in a space so that "1 " cannot match 10 or 13.
  const Case cases[] = {
      {"not a PE", [](auto &b) { b[0] = 'X'; }, "MZ"},
      {"truncated", [](auto &b) { b.resize(0x100); }, "outside the file"},
      {"imports", [&](auto &b) { setDirectory(b, 1); }, "data directory 1 "},
      {"TLS", [&](auto &b) { setDirectory(b, 9); }, "data directory 9 "},
      {"load config", [&](auto &b) { setDirectory(b, 10); }, "data directory 10 "},
      {"delay imports", [&](auto &b) { setDirectory(b, 13); }, "data directory 13 "},
      {"entry in data",
       [&](auto &b) { Put32(b, pe.OptionalHeader + 16, Le32(b, section(".rdata") + 12)); },
       "entry point"},
      {"file alignment differs", [&](auto &b) { Put32(b, pe.OptionalHeader + 32, 64); },
       "cannot execute in place"},
      {"uninitialised tail",
       [&](auto &b) { Put32(b, section(".data") + 16, Le32(b, section(".data") + 8) - 4); },
       "uninitialised data"},
      {"section moved in the file",
       [&](auto &b) { Put32(b, section(".text") + 20, Le32(b, section(".text") + 20) + 32); },
       "not at its virtual address"},
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> bytes = f.Pe32;
    c.Mutate(bytes);
    std::vector<uint8_t> te;
    std::string err;
    EXPECT_FALSE(ConvertPeToTe(bytes, te, err)) << c.Name;
    EXPECT_NE(err.find(c.Error), std::string::npos) << c.Name << ": " << err;
  }
  std::vector<uint8_t> te;
  std::string err;
  EXPECT_FALSE(ConvertPeToTe(f.Pe64, te, err)) << "x64 drivers have page-aligned sections";
  EXPECT_NE(err.find("cannot execute in place"), std::string::npos) << err;
}

TEST_F(PeTeTools, TeReaderRefusesMalformedImages) {
  TeImageInfo info;
  std::string err;
  ASSERT_TRUE(ParseTeImage(f.Te, info, err)) << err;
  // File offset of the first relocation block: page address at 0, block size at 4, 2-byte entries
  // from 8. The intact image is parsed first because the cases below need these offsets.
  const uint32_t reloc = info.BaseRelocation.VirtualAddress - info.Adjust();
  const uint32_t debug = info.Debug.VirtualAddress - info.Adjust();
  struct Case {
    const char *Name;
    std::function<void(std::vector<uint8_t> &)> Mutate;
    const char *Error;
  };
  // An entry keeps its type in the top 4 bits and its offset within the page in the low 12, so
  // 0x1000 with the old low bits changes the type alone. A block size of 6 is less than the
  // block's own 8-byte header, and a stripped size of 8 is less than the 40-byte TE header.
  const Case cases[] = {
      {"signature", [](auto &b) { b[1] = 'X'; }, "signature"},
      {"stripped size below the header", [](auto &b) { Put16(b, 6, 8); }, "stripped size"},
      {"section table beyond the file", [](auto &b) { b[4] = 200; }, "section table"},
      {"entry outside code", [&](auto &b) { Put32(b, 8, info.BaseRelocation.VirtualAddress); },
       "entry point"},
      {"relocation directory beyond its section",
       [&](auto &b) { Put32(b, 28, info.BaseRelocation.Size + 0x1000); }, "relocation directory"},
      {"relocation block size", [&](auto &b) { Put32(b, reloc + 4, 6); }, "block size"},
      {"relocation type",
       [&](auto &b) { Put16(b, reloc + 8, 0x1000 | (Le16(b, reloc + 8) & 0xFFF)); }, "type 1 "},
      {"fixup inside the stripped headers",
       [&](auto &b) {
         // Page 0 with entry 0x3010 is a type 3 fixup at address 0x10, which lies in the headers
         // the conversion removed.
         Put32(b, reloc, 0);
         Put16(b, reloc + 8, 0x3010);
       },
       "outside the sections"},
      {"debug data beyond the file", [&](auto &b) { Put32(b, debug + 24, 0x100000); },
       "debug data outside"},
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> te = f.Te;
    c.Mutate(te);
    std::vector<uint8_t> mapped;
    std::string loadErr;
    EXPECT_FALSE(LoadTeImage(te, 0x00800000, mapped, loadErr)) << c.Name;
    EXPECT_NE(loadErr.find(c.Error), std::string::npos) << c.Name << ": " << loadErr;
  }
}

// The TE image with its header at L behaves exactly as the PE image loaded at L - Adjust.
TEST_F(PeTeTools, TeMappedAtTwoAddressesEqualsThePeMappedAtTheMatchingBase) {
  PeImageInfo pe;
  std::string err;
  ASSERT_TRUE(ParsePeImage(f.Pe32, pe, err)) << err;
  for (uint32_t load : {0x00820000u, 0xFFF81A20u}) {
    std::vector<uint8_t> teMapped, peMapped;
    uint32_t teEntry = 0;
    uint64_t peEntry = 0;
    ASSERT_TRUE(LoadTeImage(f.Te, load, teMapped, err, &teEntry)) << err;
    // If Adjust were 0x148, a TE header at 0x00820000 would match a PE base of 0x0081FEB8. Code
    // and data then sit at the same addresses in both, so relocated pointers must agree too.
    ASSERT_TRUE(LoadPeImage(f.Pe32, load - Adjust(), peMapped, err, &peEntry)) << err;
    EXPECT_EQ(teEntry, peEntry);
    EXPECT_EQ(Le64(teMapped, 16), load - Adjust()) << "ImageBase updated as a loader does";
    for (const PeSection &s : pe.Sections) {
      // Guards the comparison below, which takes its length from the PE section and would
      // otherwise read past a shorter TE mapping.
      ASSERT_LE(s.VirtualAddress - Adjust() + s.VirtualSize, teMapped.size());
      EXPECT_TRUE(std::equal(peMapped.begin() + s.VirtualAddress,
                             peMapped.begin() + s.VirtualAddress + s.VirtualSize,
                             teMapped.begin() + (s.VirtualAddress - Adjust())))
          << s.Name << " at load address " << std::hex << load;
    }
  }
}

// Fixups land on the addresses the linker gave the symbols, moved to where the image now is.
TEST_F(PeTeTools, RelocatedPointersAddressTheLinkedSymbols) {
  std::string err;
  const uint32_t table = Rva(f.Map32, "gFixtureInterface");
  for (uint32_t load : {0x00820000u, 0xFFF81A20u}) {
    std::vector<uint8_t> mapped;
    uint32_t entry = 0;
    ASSERT_TRUE(LoadTeImage(f.Te, load, mapped, err, &entry)) << err;
    const uint32_t base = load - Adjust();
    EXPECT_EQ(entry, base + Rva(f.Map32, "FixtureEntryPoint"));
    // The mapped TE buffer starts at its header, so an address is indexed less Adjust, while the
    // pointer stored there counts from the PE base. The table's three 4-byte pointers lie at 0, 4
    // and 8.
    EXPECT_EQ(Le32(mapped, table - Adjust()), base + Rva(f.Map32, "FixtureAdd"));
    EXPECT_EQ(Le32(mapped, table - Adjust() + 4), base + Rva(f.Map32, "FixturePick"));
    EXPECT_EQ(Le32(mapped, table - Adjust() + 8), base + Rva(f.Map32, "gFixtureGuid"));
  }
  const uint32_t table64 = Rva(f.Map64, "gFixtureInterface");
  // The second address lies above 4 GiB, so the upper half of each 8-byte pointer must be
  // relocated as well. A mapped PE starts at address 0 of the image, so no Adjust is needed for
  // the index.
  for (uint64_t load : {0x7F200000ull, 0x1234560000ull}) {
    std::vector<uint8_t> mapped;
    uint64_t entry = 0;
    ASSERT_TRUE(LoadPeImage(f.Pe64, load, mapped, err, &entry)) << err;
    EXPECT_EQ(entry, load + Rva(f.Map64, "FixtureEntryPoint"));
    EXPECT_EQ(Le64(mapped, table64), load + Rva(f.Map64, "FixtureAdd"));
    EXPECT_EQ(Le64(mapped, table64 + 8), load + Rva(f.Map64, "FixturePick"));
    EXPECT_EQ(Le64(mapped, table64 + 16), load + Rva(f.Map64, "gFixtureGuid"));
  }
}

// Moving the image changes the fixups listed by llvm-readobj by exactly the move, and nothing
// else but the ImageBase field of the header.
TEST_F(PeTeTools, RelocationChangesOnlyTheFixupsThatLlvmReadobjLists) {
  struct Image {
    const char *File;
    const std::vector<uint8_t> &Bytes;
    uint64_t Move;
    uint32_t Width;
  };
  // The x64 move is wider than 32 bits, so a fixup relocated only in its lower half would show.
  // Width is the size of a pointer and of the ImageBase field in each format.
  const Image images[] = {{"fixture_ia32.efi", f.Pe32, 0x10000000, 4},
                          {"fixture_x64.efi", f.Pe64, 0x123450000, 8}};
  for (const Image &image : images) {
    const std::vector<ReadobjRelocation> listed =
        ReadobjBaseRelocations(LlvmReadobj("--coff-basereloc", TestImageDir() + "/" + image.File));
    PeImageInfo info;
    std::string err;
    ASSERT_TRUE(ParsePeImage(image.Bytes, info, err)) << err;
    std::vector<PeBaseRelocation> read;
    ASSERT_TRUE(ReadPeBaseRelocations(image.Bytes, info, read, err)) << err;
    // 0: plain byte, 1: first byte of a fixup, 2: other byte of a fixup.
    std::vector<uint8_t> fixupByte(info.SizeOfImage, 0);
    size_t fixups = 0;
    for (const ReadobjRelocation &r : listed) {
      // ABSOLUTE entries are padding that fills up a relocation block and relocate nothing, so
      // they are not counted against the reader's list.
      if (r.Type == "ABSOLUTE") {
        continue;
      }
      EXPECT_EQ(r.Type, image.Width == 8 ? "DIR64" : "HIGHLOW");
      ASSERT_LT(fixups, read.size());
      EXPECT_EQ(read[fixups].Rva, r.Address);
      ++fixups;
      for (uint32_t i = 0; i < image.Width; ++i) {
        fixupByte[r.Address + i] = i == 0 ? 1 : 2;
      }
    }
    // Together with the bound inside the loop, this makes the two lists equal in length, so
    // neither holds a fixup that the other lacks.
    EXPECT_EQ(fixups, read.size());
    EXPECT_GT(fixups, 2u) << image.File << ": the interface table alone has three";

    std::vector<uint8_t> atBase, moved;
    // Loading at the preferred base moves nothing and gives the reference that the moved copy is
    // compared with.
    ASSERT_TRUE(LoadPeImage(image.Bytes, info.ImageBase, atBase, err)) << err;
    ASSERT_TRUE(LoadPeImage(image.Bytes, info.ImageBase + image.Move, moved, err)) << err;
    const uint32_t imageBaseField = info.OptionalHeaderOffset + (info.Pe32Plus ? 24 : 28);
    for (uint32_t at = 0; at < info.SizeOfImage; ++at) {
      if (at >= imageBaseField && at < imageBaseField + image.Width) {
        continue;
      }
      // Stops at the first stray change, since one misplaced fixup would otherwise report a
      // failure for byte after byte.
      if (fixupByte[at] == 0) {
        ASSERT_EQ(atBase[at], moved[at]) << image.File << " byte " << std::hex << at;
      } else if (fixupByte[at] == 1) {
        const uint64_t before = image.Width == 8 ? Le64(atBase, at) : Le32(atBase, at);
        const uint64_t after = image.Width == 8 ? Le64(moved, at) : Le32(moved, at);
        EXPECT_EQ(after - before, image.Move) << image.File << " fixup " << std::hex << at;
        // The subtraction is unsigned, so a pointer below the image base wraps to a huge value and
        // fails this one bound too.
        EXPECT_LT(before - info.ImageBase, info.SizeOfImage) << "fixup points into the image";
      }
    }
  }
}

TEST_F(PeTeTools, LoadersRefuseAddressesTheImageCannotUse) {
  std::vector<uint8_t> mapped;
  std::string err;
  EXPECT_FALSE(LoadPeImage(f.Pe32, 0x100000000ull, mapped, err));
  EXPECT_NE(err.find("4 GiB"), std::string::npos) << err;
  // Four bytes below Adjust, the matching PE base would be negative.
  EXPECT_FALSE(LoadTeImage(f.Te, Adjust() - 4, mapped, err));
  EXPECT_NE(err.find("below the stripped size"), std::string::npos) << err;
  // The start address fits in 32 bits but leaves only 0x100 bytes below 4 GiB, so it is the end of
  // the image that does not fit.
  EXPECT_FALSE(LoadTeImage(f.Te, 0xFFFFFF00u, mapped, err));
  EXPECT_NE(err.find("4 GiB"), std::string::npos) << err;
}

} // namespace

// ---- DOS program removal (x64 drivers) ----------------------------------------------------

TEST_F(PeTeTools, DroppingTheDosProgramKeepsEverythingALoaderMaps) {
  std::vector<uint8_t> out;
  std::string err;
  ASSERT_TRUE(DropDosProgram(f.Pe64, out, err)) << err;
  // lld-link's DOS program ends at 0x78; the PE headers now follow the 64-byte DOS header.
  ASSERT_EQ(Le32(f.Pe64, 0x3C), 0x78u);
  EXPECT_EQ(out[0], 'M');
  EXPECT_EQ(out[1], 'Z');
  EXPECT_EQ(Le32(out, 0x3C), 64u);
  EXPECT_EQ(std::memcmp(&out[64], "PE\0\0", 4), 0);

  PeImageInfo before, after;
  ASSERT_TRUE(ParsePeImage(f.Pe64, before, err)) << err;
  ASSERT_TRUE(ParsePeImage(out, after, err)) << err;
  EXPECT_EQ(after.SizeOfHeaders % after.FileAlignment, 0u);
  // Dropping the program frees 0x78 - 0x40 = 56 bytes, but the header size stays a multiple of the
  // file alignment, so it shrinks by whole alignment units or not at all.
  EXPECT_LT(after.SizeOfHeaders, before.SizeOfHeaders);
  // The file may lose bytes from its headers only; section data just moves towards the start by
  // the same amount.
  EXPECT_EQ(f.Pe64.size() - out.size(), before.SizeOfHeaders - after.SizeOfHeaders);
  ASSERT_EQ(after.Sections.size(), before.Sections.size());
  for (size_t i = 0; i < before.Sections.size(); ++i) {
    const PeSection &b = before.Sections[i];
    const PeSection &a = after.Sections[i];
    EXPECT_EQ(a.VirtualAddress, b.VirtualAddress) << b.Name;
    EXPECT_EQ(a.SizeOfRawData, b.SizeOfRawData) << b.Name;
    // A section without raw data has a file offset that need not point into the file, so it must
    // not be used as an index.
    if (b.SizeOfRawData != 0) {
      EXPECT_EQ(std::memcmp(&out[a.PointerToRawData], &f.Pe64[b.PointerToRawData], b.SizeOfRawData),
                0)
          << b.Name;
    }
  }
  // Mapped at one address, both images hold the same bytes outside the headers (relocations
  // applied), and enter at the same place.
  std::vector<uint8_t> mappedBefore, mappedAfter;
  uint64_t entryBefore = 0, entryAfter = 0;
  const uint64_t load = 0x7F000000;
  ASSERT_TRUE(LoadPeImage(f.Pe64, load, mappedBefore, err, &entryBefore)) << err;
  ASSERT_TRUE(LoadPeImage(out, load, mappedAfter, err, &entryAfter)) << err;
  EXPECT_EQ(entryAfter, entryBefore);
  // Comparison starts at the first section because the headers differ by design: their offsets and
  // sizes were rewritten.
  const uint32_t body = before.Sections.front().VirtualAddress;
  ASSERT_EQ(mappedAfter.size(), mappedBefore.size());
  EXPECT_TRUE(
      std::equal(mappedAfter.begin() + body, mappedAfter.end(), mappedBefore.begin() + body));
}

TEST_F(PeTeTools, DosProgramStaysWhereFileOffsetsWouldGoStale) {
  struct Case {
    const char *Name;
    std::vector<uint8_t> Image;
    const char *Error;
  };
  // PE32+ optional header: checksum at 64, data directories from 112 (debug is the 7th).
  const uint32_t optional = Le32(f.Pe64, 0x3C) + 24;
  // Each altered copy differs from the accepted x64 image in one respect, so the refusal can be
  // put down to that. Any nonzero checksum would do.
  std::vector<uint8_t> checksum = f.Pe64;
  Put32(checksum, optional + 64, 0x1234);
  // A debug directory whose entries cannot be rewritten: it lies in the headers, in no section.
  std::vector<uint8_t> debug = f.Pe64;
  Put32(debug, optional + 112 + 8 * 6, 0x10);
  // 28 bytes is exactly one debug entry, so the directory has a valid size and only its place is
  // unusual.
  Put32(debug, optional + 112 + 8 * 6 + 4, 28);
  const Case cases[] = {
      {"execute in place", f.Pe32, "execute in place"},
      {"checksum", checksum, "checksum"},
      {"debug directory", debug, "debug directory"},
  };
  // The in-place image is passed unaltered: its file offsets equal its virtual addresses, and
  // shortening the headers would break that.
  for (const Case &c : cases) {
    std::vector<uint8_t> out;
    std::string err;
    EXPECT_FALSE(DropDosProgram(c.Image, out, err)) << c.Name;
    EXPECT_NE(err.find(c.Error), std::string::npos) << c.Name << ": " << err;
  }
}

namespace {

// The one place relocations are applied: 4-byte fixups wrap at 32 bits, 8-byte ones at 64, and
// a fixup that reaches past the bytes refuses the whole list before anything changes.
TEST(BaseRelocations, AppliedAtEveryFixupOrNowhere) {
  std::vector<uint8_t> image(16, 0);
  Put32(image, 0, 0xFFFFFFF0);
  Put32(image, 4, 0x00001000);
  Put32(image, 8, 0x00002000);
  Put32(image, 12, 0x00000001);
  // The 4-byte fixup takes only the low half of the move: 0xFFFFFFF0 + 0x20 wraps to 0x10. The
  // 8-byte one takes it all: 0x100002000 + 0x100000020 = 0x200002020.
  ASSERT_TRUE(ApplyBaseRelocations(image, {{0, false}, {8, true}}, 0x100000020));
  EXPECT_EQ(Le32(image, 0), 0x00000010u) << "4-byte fixup wraps at 32 bits";
  EXPECT_EQ(Le64(image, 8), 0x0000000100002000u + 0x100000020u);

  const std::vector<uint8_t> before = image;
  // The fixup at 0 is valid and comes first, so applying while checking would already have changed
  // it. The one at 12 needs bytes 12 to 19 of a 16-byte image.
  EXPECT_FALSE(ApplyBaseRelocations(image, {{0, false}, {12, true}}, 0x10));
  EXPECT_EQ(image, before) << "nothing changes when one fixup lies outside";
  // Adding the 4-byte width to this offset wraps round to 1, so a bound written as offset + 4 <=
  // size would wrongly accept it.
  EXPECT_FALSE(ApplyBaseRelocations(image, {{SIZE_MAX - 2, false}}, 0x10));
  EXPECT_EQ(image, before);
}

} // namespace
