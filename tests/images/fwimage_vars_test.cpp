// fwimage vars list/get/set as a person runs them: a round trip through a store, and the bad
// inputs (a name too long, a full store, a damaged store, a file that is no store).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "flash_test_support.h"
#include "nv_variable_store.h"

namespace {

// The list checks look for this GUID verbatim in the output, so its upper-case digits matter.
const std::string kGuid = "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9";

// A file that cannot be opened yields an empty vector, so a missing output shows up as a failed
// byte comparison.
std::vector<uint8_t> ReadAll(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The arguments are pasted into the command line unquoted, so callers keep spaces out of paths and
// values.
CommandResult Vars(const std::string &args) {
  return RunCapture(FwimagePath() + " vars " + args);
}

TEST(FwimageVars, SetGetRoundTripAndList) {
  TempDir dir;
  WriteBinaryFile(dir / "empty.fd", BuildVariableStore());
  WriteBinaryFile(dir / "a.bin", {1, 2, 3});
  WriteBinaryFile(dir / "b.bin", {4, 5, 6, 7, 8});
  const std::string common = " --name Setup --guid " + kGuid;
  CommandResult r = Vars("set " + dir / "empty.fd" + " --out " + dir / "one.fd" + common +
                         " --attributes 3 --data " + dir / "a.bin");
  // Each step reads the file the previous one wrote, so a failed set ends the test here.
  ASSERT_EQ(r.Status, 0) << r.Err;
  // No --attributes this time: the new record must take over the 3 given in the first set.
  r = Vars("set " + dir / "one.fd" + " --out " + dir / "two.fd" + common + " --data " +
           dir / "b.bin");
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_NE(r.Out.find("old record at 0x64 marked deleted"), std::string::npos) << r.Out;
  r = Vars("get " + dir / "two.fd" + common + " --out " + dir / "got.bin");
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(ReadAll(dir / "got.bin"), (std::vector<uint8_t>{4, 5, 6, 7, 8}));
  EXPECT_NE(r.Out.find("attributes 0x3 (NV+BS)"), std::string::npos) << r.Out; // kept
  // Replacing a value leaves the old record in place: the 3-byte one is still listed at 0x64 as
  // deleted, next to the 5-byte one.
  r = Vars("list " + dir / "two.fd");
  EXPECT_EQ(r.Status, 0);
  EXPECT_NE(r.Out.find("0x00064 deleted " + kGuid + " Setup attributes 0x3 (NV+BS) size 3"),
            std::string::npos)
      << r.Out;
  EXPECT_NE(r.Out.find("added " + kGuid + " Setup attributes 0x3 (NV+BS) size 5"),
            std::string::npos)
      << r.Out;
}

TEST(FwimageVars, BadInputs) {
  TempDir dir;
  std::vector<uint8_t> store = BuildVariableStore();
  WriteBinaryFile(dir / "store.fd", store);
  // 0x64 is where an empty store takes its first record. The bytes change only after store.fd is
  // written, so that file stays intact for the other cases.
  store[0x64] = 0xAA; // a record start whose second byte is erased: garbage in the free space
  store[0x65] = 0x00;
  WriteBinaryFile(dir / "damaged.fd", store);
  WriteBinaryFile(dir / "text.fd", std::vector<uint8_t>(64, 'x'));
  WriteBinaryFile(dir / "small.bin", {1});
  WriteBinaryFile(dir / "huge.bin", std::vector<uint8_t>(0x40000, 0));
  const std::string set = " --out " + dir / "out.fd" + " --guid " + kGuid + " --data ";
  struct Case {
    std::string args;
    int status;
    std::string message; // on stderr (status 2) or stdout (status 1)
  };
  // The full-store numbers: 0x40000 data bytes (262144), 8 for "Big" with its NUL in UTF-16 and 60
  // of header make 262212, while 0x40000 - 0x64 leaves 262044. Attributes 0x27 include 0x20, the
  // UEFI bit for time-based authenticated writes.
  const Case cases[] = {
      {"set " + dir / "store.fd" + set + dir / "small.bin" + " --name " + std::string(513, 'N'), 2,
       "at most 512"},
      {"set " + dir / "store.fd" + set + dir / "huge.bin" + " --name Big", 2,
       "the store is full: the record needs 262212 bytes, 262044 bytes are free (from 0x64 to "
       "0x40000)"},
      {"set " + dir / "damaged.fd" + set + dir / "small.bin" + " --name A", 2,
       "the store is damaged (free space from 0x64 is not erased at 0x64"},
      {"list " + dir / "damaged.fd", 1, "DAMAGED: free space from 0x64 is not erased at 0x64"},
      {"list " + dir / "text.fd", 2, "no firmware volume header"},
      {"get " + dir / "store.fd" + " --name Missing --guid " + kGuid + " --out " + dir / "o", 2,
       "no variable 'Missing'"},
      {"set " + dir / "store.fd" + set + dir / "small.bin" + " --name A --attributes 0x27", 2,
       "authenticated"},
  };
  for (const Case &c : cases) {
    const CommandResult r = Vars(c.args);
    EXPECT_EQ(r.Status, c.status) << c.args << "\n" << r.Out << r.Err;
    // Listing a damaged store still reports on stdout with status 1; the refusals exit with 2 and
    // explain on stderr.
    EXPECT_NE((c.status == 2 ? r.Err : r.Out).find(c.message), std::string::npos) << c.args << "\n"
                                                                                  << r.Out << r.Err;
    // A refused set must leave no output file. The cases share one folder, so a file left by one
    // would fail the later ones too.
    EXPECT_FALSE(std::filesystem::exists(dir / "out.fd")) << c.args;
  }
}

} // namespace
