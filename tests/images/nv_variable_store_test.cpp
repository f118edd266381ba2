// The variable store reader and writer against Debian's variable files (package ovmf) and
// against stores damaged on purpose.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "byte_order.h"
#include "firmware_volume.h"
#include "nv_variable_store.h"

namespace {

const std::string kOvmfDir = "/usr/share/OVMF/";
const Guid kVendor = *Guid::Parse("EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9");

std::vector<uint8_t> ReadAll(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

VariableStoreInfo Read(const std::vector<uint8_t> &file) {
  VariableStoreInfo store;
  std::string err;
  EXPECT_TRUE(ReadVariableStore(file, store, err)) << err;
  return store;
}

std::vector<uint8_t> Bytes(size_t n, uint8_t first) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) {
    b[i] = static_cast<uint8_t>(first + i);
  }
  return b;
}

// A fresh store with the firmware's layout is the variable file Debian ships, byte for byte;
// the empty 2 MiB-flash file reads as an empty store with a good working block.
TEST(VariableStore, FreshStoreIsDebiansEmptyFile) {
  const std::vector<uint8_t> debian = ReadAll(kOvmfDir + "OVMF_VARS_4M.fd");
  if (debian.empty()) {
    GTEST_SKIP() << "package ovmf not installed";
  }
  EXPECT_TRUE(BuildVariableStore() == debian);
  for (const char *name : {"OVMF_VARS_4M.fd", "OVMF_VARS.fd"}) {
    VariableStoreInfo store = Read(ReadAll(kOvmfDir + name));
    EXPECT_TRUE(store.Variables.empty()) << name;
    EXPECT_TRUE(store.Damage.empty()) << name;
    EXPECT_EQ(store.FreeOffset, 0x64u) << name;
    ASSERT_TRUE(store.WorkingBlock) << name;
    EXPECT_TRUE(store.WorkingBlock->CrcGood) << name;
    EXPECT_EQ(store.WorkingBlock->QueueBytesUsed, 0u) << name;
  }
}

// The file with enrolled keys: every record read, with the states the firmware left (its
// first record, CustomMode, deleted and rewritten further on).
TEST(VariableStore, ReadsDebiansEnrolledStore) {
  const std::vector<uint8_t> file = ReadAll(kOvmfDir + "OVMF_VARS_4M.ms.fd");
  if (file.empty()) {
    GTEST_SKIP() << "package ovmf not installed";
  }
  VariableStoreInfo store = Read(file);
  EXPECT_TRUE(store.Damage.empty());
  ASSERT_GE(store.Variables.size(), 6u);
  const StoreVariable &first = store.Variables[0];
  EXPECT_EQ(first.Offset, 0x64u);
  EXPECT_EQ(first.NameText(), "CustomMode");
  EXPECT_EQ(first.StateName(), "deleted");
  EXPECT_EQ(first.Data, std::vector<uint8_t>{0});
  EXPECT_EQ(store.Variables[1].NameText(), "certdb");
  EXPECT_EQ(store.Variables[1].Attributes, 0x27u);
  EXPECT_EQ(store.Variables[1].DataOffset, 0x102u);
  const std::u16string names[] = {u"PK", u"KEK", u"db", u"dbx"};
  for (const std::u16string &name : names) {
    bool found = false;
    for (const StoreVariable &v : store.Variables) {
      found = found || (v.Live() && v.Name == name);
    }
    EXPECT_TRUE(found) << std::string(name.begin(), name.end());
  }
}

// A set appends and marks the old record deleted; attributes are kept; a later read finds the
// new data.
TEST(VariableStore, SetAppendsAndDeletesTheOldRecord) {
  std::vector<uint8_t> file = BuildVariableStore();
  std::string err;
  ASSERT_TRUE(SetStoreVariable(file, Read(file), u"Setup", kVendor, 0x3u, Bytes(5, 1), err)) << err;
  VariableStoreInfo once = Read(file);
  ASSERT_EQ(once.Variables.size(), 1u);
  EXPECT_EQ(once.Variables[0].State, kVarAdded);
  ASSERT_TRUE(SetStoreVariable(file, once, u"Setup", kVendor, std::nullopt, Bytes(7, 9), err))
      << err;
  VariableStoreInfo twice = Read(file);
  ASSERT_EQ(twice.Variables.size(), 2u);
  EXPECT_EQ(twice.Variables[0].State, 0x3C);                 // added, in transition, deleted
  EXPECT_EQ(twice.Variables[1].Offset, 0x64u + 60 + 12 + 8); // 77 bytes, aligned to 80
  const StoreVariable *now = twice.Find(u"Setup", kVendor);
  ASSERT_NE(now, nullptr);
  EXPECT_EQ(now->Data, Bytes(7, 9));
  EXPECT_EQ(now->Attributes, 0x3u);
  EXPECT_TRUE(twice.Damage.empty());
  EXPECT_EQ(twice.FreeOffset, 0x64u + 80 + 80);
}

// A record left in transition (its replacement never written) is still the variable.
TEST(VariableStore, RecordInTransitionIsReadWhenAlone) {
  std::vector<uint8_t> file = BuildVariableStore();
  std::string err;
  ASSERT_TRUE(SetStoreVariable(file, Read(file), u"A", kVendor, std::nullopt, Bytes(1, 1), err));
  file[0x64 + 2] &= kVarInDeletedTransition;
  VariableStoreInfo store = Read(file);
  ASSERT_NE(store.Find(u"A", kVendor), nullptr);
  EXPECT_EQ(store.Variables[0].StateName(), "in transition");
}

struct BadCase {
  const char *what;
  void (*damage)(std::vector<uint8_t> &file);
  const char *damageText; // expected in the first damage line
  size_t recordsListed;
};

// Damaged stores: listed up to the damage, the damage named with its place, nothing written.
TEST(VariableStore, DamagedStoresAreListedAndNotWritten) {
  const BadCase cases[] = {
      {"record running past the end",
       [](std::vector<uint8_t> &f) { StoreLe32(f, 0x64 + 76 + 40, 0x3FFFF); },
       "record at 0xB0: name and data", 1},
      {"bad state", [](std::vector<uint8_t> &f) { f[0x64 + 2] = 0x12; }, "bad state 0x12", 2},
      {"garbage in the free space", [](std::vector<uint8_t> &f) { f[0x2000] = 0; },
       "is not erased at 0x2000", 2},
  };
  for (const BadCase &c : cases) {
    std::vector<uint8_t> file = BuildVariableStore();
    std::string err;
    ASSERT_TRUE(SetStoreVariable(file, Read(file), u"A", kVendor, std::nullopt, Bytes(12, 1), err));
    ASSERT_TRUE(SetStoreVariable(file, Read(file), u"B", kVendor, std::nullopt, Bytes(12, 1), err));
    c.damage(file);
    VariableStoreInfo store = Read(file);
    EXPECT_EQ(store.Variables.size(), c.recordsListed) << c.what;
    ASSERT_FALSE(store.Damage.empty()) << c.what;
    EXPECT_NE(store.Damage[0].find(c.damageText), std::string::npos) << store.Damage[0];
    const std::vector<uint8_t> before = file;
    EXPECT_FALSE(SetStoreVariable(file, store, u"C", kVendor, std::nullopt, Bytes(1, 1), err));
    EXPECT_NE(err.find("damaged"), std::string::npos) << err;
    EXPECT_TRUE(file == before) << c.what;
  }
}

// Refusals of set, each naming why; the file stays as it was.
TEST(VariableStore, SetRefusals) {
  std::vector<uint8_t> file = BuildVariableStore();
  std::string err;
  ASSERT_TRUE(SetStoreVariable(file, Read(file), u"Kept", kVendor, 0x7u, Bytes(4, 0), err));
  const VariableStoreInfo store = Read(file);
  struct Refusal {
    std::u16string name;
    std::optional<uint32_t> attributes;
    size_t dataSize;
    const char *message;
  };
  const Refusal refusals[] = {
      {std::u16string(kVariableNameMaxChars + 1, u'x'), std::nullopt, 1, "at most 512"},
      {u"", std::nullopt, 1, "needs a name"},
      {u"New", std::nullopt, 0, "no data"},
      {u"Kept", 0x3u, 1, "attributes 0x7"},
      {u"New", 0x6u, 1, "non-volatile"},
      {u"New", 0x27u, 1, "authenticated"},
      {u"New", 0x5u, 1, "boot-service access"},
      {u"New", std::nullopt, store.FreeSpace(), "the store is full"},
  };
  for (const Refusal &r : refusals) {
    std::vector<uint8_t> copy = file;
    EXPECT_FALSE(
        SetStoreVariable(copy, store, r.name, kVendor, r.attributes, Bytes(r.dataSize, 0), err));
    EXPECT_NE(err.find(r.message), std::string::npos) << err;
    EXPECT_TRUE(copy == file) << r.message;
  }
  // The full store names its free space.
  std::vector<uint8_t> copy = file;
  SetStoreVariable(copy, store, u"New", kVendor, std::nullopt, Bytes(store.FreeSpace(), 0), err);
  EXPECT_NE(err.find(std::to_string(store.FreeSpace()) + " bytes are free"), std::string::npos)
      << err;
  // A record that exactly fills the store is written.
  const size_t exact = store.FreeSpace() - 60 - 8;
  EXPECT_TRUE(SetStoreVariable(copy, store, u"New", kVendor, std::nullopt, Bytes(exact, 0), err))
      << err;
  EXPECT_EQ(Read(copy).FreeSpace(), 0u);
}

// Files that are no store at all are refused with the reason.
TEST(VariableStore, UnreadableStoresAreRefused) {
  struct Case {
    const char *what;
    void (*spoil)(std::vector<uint8_t> &f);
    const char *message;
  };
  const Case cases[] = {
      {"text", [](std::vector<uint8_t> &f) { f.assign(100, 'x'); }, "no firmware volume header"},
      {"truncated", [](std::vector<uint8_t> &f) { f.resize(0x1000); }, "runs past the end"},
      {"other file system",
       [](std::vector<uint8_t> &f) {
         f[16] ^= 1;
         RefreshVolumeChecksum(std::span(f).first(0x48));
       },
       "not the NV-data one"},
      {"plain records",
       [](std::vector<uint8_t> &f) {
         std::copy(guids::kPlainVariables.Bytes.begin(), guids::kPlainVariables.Bytes.end(),
                   f.begin() + 0x48);
       },
       "plain (not authenticated)"},
      {"not formatted", [](std::vector<uint8_t> &f) { f[0x48 + 20] = 0xFF; }, "not formatted"},
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> file = BuildVariableStore();
    c.spoil(file);
    VariableStoreInfo store;
    std::string err;
    EXPECT_FALSE(ReadVariableStore(file, store, err)) << c.what;
    EXPECT_NE(err.find(c.message), std::string::npos) << c.what << ": " << err;
  }
}

} // namespace
