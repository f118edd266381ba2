// UEFI GetVariable/SetVariable semantics of the variable store that both the DXE runtime
// services and the PEI read-only variable PPI use.
#include <cstring>

#include <gtest/gtest.h>

#include "board_interfaces.h"
#include "uefi_dxe.h"
#include "variable_store.h"

namespace {

// Checks the store's results, output parameters and call log against the UEFI variable rules. Put
// seeds a variable directly, then GetVariable or SetVariable runs with outputs preset to marker
// values, so an unwanted write is visible. One table covers reads of a five-byte variable; the
// remaining tests cover failed lookups and the replacing, refusing and deleting of a variable.
constexpr UINT32 kNvBsRt =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
// Differs from each byte of kBytes, so a copied byte cannot be mistaken for an untouched one.
constexpr UINT8 kUntouched = 0xEE;
const std::vector<UINT8> kBytes = {1, 2, 3, 4, 5};

struct GetCase {
  const char *name;
  uint64_t size_in;
  bool with_buffer;
  bool with_attributes;
  EFI_STATUS status;
  uint64_t size_out;
  bool attributes_written;
  bool copied;
};

// With five bytes stored, a size of 4 or 0 is too small: the needed size 5 and the attributes are
// still returned, but no data. A size of 5 without a buffer is big enough, so the missing buffer
// is the error and the attributes stay unwritten.
const GetCase kGetCases[] = {
    {"ExactSize", 5, true, true, EFI_SUCCESS, 5, true, true},
    {"LargerBuffer", 9, true, true, EFI_SUCCESS, 5, true, true},
    {"OneByteShort", 4, true, true, EFI_BUFFER_TOO_SMALL, 5, true, false},
    {"ProbeWithoutBuffer", 0, false, true, EFI_BUFFER_TOO_SMALL, 5, true, false},
    {"NoAttributesWanted", 5, true, false, EFI_SUCCESS, 5, false, true},
    {"BigEnoughButNoBuffer", 5, false, true, EFI_INVALID_PARAMETER, 5, false, false},
};

class VariableGetTest : public ::testing::TestWithParam<GetCase> {};

TEST_P(VariableGetTest, FollowsUefiRules) {
  const GetCase &c = GetParam();
  VariableStore store;
  store.Put(u"Setup", gSetupVariableGuid, kNvBsRt, kBytes);

  // Larger than the biggest size passed in, 9, so bytes written past the five stored ones land in
  // markers and fail the whole-buffer comparison.
  std::vector<UINT8> buffer(16, kUntouched);
  UINT32 attributes = 0xDEAD;
  uint64_t size = c.size_in;
  EFI_STATUS status =
      store.GetVariable(u"Setup", &gSetupVariableGuid, c.with_attributes ? &attributes : nullptr,
                        &size, c.with_buffer ? buffer.data() : nullptr);
  EXPECT_EQ(status, c.status);
  EXPECT_EQ(size, c.size_out);
  EXPECT_EQ(attributes, c.attributes_written ? kNvBsRt : 0xDEADu);
  std::vector<UINT8> expected(16, kUntouched);
  if (c.copied) {
    std::copy(kBytes.begin(), kBytes.end(), expected.begin());
  }
  EXPECT_EQ(buffer, expected);

  // Put is not logged, so the read is the only record.
  ASSERT_EQ(store.Calls().size(), 1u);
  const VariableCall &call = store.Calls()[0];
  EXPECT_EQ(call.kind, VariableCall::kGet);
  EXPECT_EQ(call.name, u"Setup");
  // The log keeps the size as passed in, although the call overwrites the variable: OneByteShort
  // records 4 in and 5 out.
  EXPECT_EQ(call.size_in, c.size_in);
  EXPECT_EQ(call.size_out, c.size_out);
  EXPECT_EQ(call.attributes_wanted, c.with_attributes);
  EXPECT_EQ(call.status, c.status);
}

INSTANTIATE_TEST_SUITE_P(Cases, VariableGetTest, ::testing::ValuesIn(kGetCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(VariableStoreTest, AbsentVariableOrOtherGuidIsNotFoundAndWritesNothing) {
  VariableStore store;
  store.Put(u"Setup", gSetupVariableGuid, kNvBsRt, kBytes);
  // The first pair has the right name under another GUID, the second a mere prefix of the name;
  // both parts must match in full.
  for (auto [name, guid] :
       {std::pair{u"Setup", &gStdDefaultsVariableGuid}, std::pair{u"Setu", &gSetupVariableGuid}}) {
    UINT32 attributes = 0xDEAD;
    uint64_t size = 100;
    UINT8 byte = kUntouched;
    EXPECT_EQ(store.GetVariable(name, guid, &attributes, &size, &byte), EFI_NOT_FOUND);
    EXPECT_EQ(size, 100u);
    EXPECT_EQ(attributes, 0xDEADu);
    EXPECT_EQ(byte, kUntouched);
  }
}

TEST(VariableStoreTest, SetStoresExactSizeAndAttributesAndSizeZeroDeletes) {
  VariableStore store;
  // Three bytes at first, so that writing two shows the old data being replaced and its length
  // shrinking.
  store.Put(u"PNP0501_1_NV", gPnp0501VariableGuid, kNvBsRt, {9, 9, 9});
  const UINT8 two[] = {7, 8};

  EXPECT_EQ(store.SetVariable(u"PNP0501_1_NV", &gPnp0501VariableGuid, kNvBsRt, 2, two),
            EFI_SUCCESS);
  const StoredVariable *v = store.Find(u"PNP0501_1_NV", gPnp0501VariableGuid);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->data, (std::vector<UINT8>{7, 8}));
  EXPECT_EQ(v->attributes, kNvBsRt);

  // Other attributes on an existing variable are refused and change nothing.
  EXPECT_EQ(store.SetVariable(u"PNP0501_1_NV", &gPnp0501VariableGuid,
                              EFI_VARIABLE_BOOTSERVICE_ACCESS, 1, two),
            EFI_INVALID_PARAMETER);
  // The refused call offered one byte, so a length of 2 shows the old data survived. The pointer
  // from Find is still used here, but not after the deletion below.
  EXPECT_EQ(v->data.size(), 2u);

  EXPECT_EQ(store.SetVariable(u"PNP0501_1_NV", &gPnp0501VariableGuid, kNvBsRt, 0, nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(store.Find(u"PNP0501_1_NV", gPnp0501VariableGuid), nullptr);
  EXPECT_EQ(store.SetVariable(u"PNP0501_1_NV", &gPnp0501VariableGuid, kNvBsRt, 0, nullptr),
            EFI_NOT_FOUND);

  // Four SetVariable calls, including the refused one and the deletion that found nothing; Put and
  // Find add no records.
  ASSERT_EQ(store.Calls().size(), 4u);
  EXPECT_EQ(store.Calls()[0].kind, VariableCall::kSet);
  EXPECT_EQ(store.Calls()[0].attributes, kNvBsRt);
  EXPECT_EQ(store.Calls()[0].size_in, 2u);
  EXPECT_EQ(store.Calls()[0].data, (std::vector<UINT8>{7, 8}));
}

} // namespace
