// The SMBIOS_EDIT_PROTOCOL double: instance lookup, pool copies seen by the ledger, delete
// and write-back by handle with the token handed out.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "fake_smbios_edit.h"

namespace {

// Reads, rewrites and deletes SMBIOS structures through the double's protocol, against a small
// table built in SetUp. A read hands out a pool copy and a token; a write-back must name the same
// handle and present that token, and the caller frees the copy. The copies come from the FakeDxe
// pool, so its ledger shows a forgotten free, and its log and fault injection cover these calls
// too.
class FakeSmbiosEditTest : public ::testing::Test {
protected:
  void SetUp() override {
    smbios.AddStructure(17, 0x1100, {0xAA});
    // Type 41: reference designation, device type, instance, segment, bus, device/function.
    smbios.AddStructure(41, 0x2900, {0x01, 0x05, 0x01, 0x00, 0x00, 0x02, 0x08}, {"Onboard LAN"});
    // The other type 17 entries come after the type 41 one, so counting instances has to step over
    // foreign types: instance 2 is handle 0x1101, not the second table entry.
    smbios.AddStructure(17, 0x1101, {0xBB});
    smbios.AddStructure(17, 0x1102, {0xCC});
    smbios.Install();
    VOID *found = nullptr;
    EXPECT_EQ(dxe.BootServices()->LocateProtocol(&gSmbiosEditProtocolGuid, nullptr, &found),
              EFI_SUCCESS);
    protocol = static_cast<SMBIOS_EDIT_PROTOCOL *>(found);
  }

  FakeDxe dxe;
  FakeSmbiosEdit smbios{dxe};
  SMBIOS_EDIT_PROTOCOL *protocol = nullptr;
};

// One lookup and its expected outcome; the handle is compared for successful reads alone, so the
// failing rows leave it at zero.
struct InstanceCase {
  UINT8 type;
  UINT8 instance;
  EFI_STATUS status;
  UINT16 handle;
};

TEST_F(FakeSmbiosEditTest, InstancesOfATypeCountFromOneInTableOrder) {
  // The failing rows take the edges: 0 is below the first instance, 4 is one past the three
  // present, and type 8 is not in the table.
  const InstanceCase cases[] = {{17, 1, EFI_SUCCESS, 0x1100}, {17, 2, EFI_SUCCESS, 0x1101},
                                {17, 3, EFI_SUCCESS, 0x1102}, {17, 0, EFI_NOT_FOUND, 0},
                                {17, 4, EFI_NOT_FOUND, 0},    {8, 1, EFI_NOT_FOUND, 0}};
  for (const InstanceCase &c : cases) {
    // Names the row in a failure message. The int conversions matter because an 8-bit value would
    // be printed as a character.
    SCOPED_TRACE(testing::Message() << "type " << int(c.type) << " instance " << int(c.instance));
    VOID *copy = nullptr;
    UINT16 token = 0;
    EXPECT_EQ(protocol->ReadStructure(c.type, c.instance, &copy, &token), c.status);
    if (c.status == EFI_SUCCESS) {
      auto *bytes = static_cast<UINT8 *>(copy);
      EXPECT_EQ(bytes[0], c.type);
      // The handle is stored low byte first: 0x01 and 0x11 give 0x01 | 0x11 << 8 = 0x1101.
      EXPECT_EQ(bytes[2] | bytes[3] << 8, c.handle);
      EXPECT_EQ(dxe.BootServices()->FreePool(copy), EFI_SUCCESS);
    } else {
      EXPECT_EQ(copy, nullptr);
    }
  }
  dxe.ExpectNoLeaks();
}

TEST_F(FakeSmbiosEditTest, CopyIsAPoolBufferTheCallerMustFree) {
  VOID *copy = nullptr;
  UINT16 token = 0;
  ASSERT_EQ(protocol->ReadStructure(41, 1, &copy, &token), EFI_SUCCESS);
  // Looks the pointer up in the ledger, which proves that the copy came from the pool and can go
  // to FreePool.
  const PoolBlock *block = dxe.Pool().Find(copy);
  ASSERT_NE(block, nullptr);
  // Formatted area (11 bytes), "Onboard LAN", its zero and the set's final zero.
  EXPECT_EQ(block->size, 11u + 11u + 2u);
  EXPECT_NONFATAL_FAILURE(dxe.ExpectNoLeaks(), "ReadStructure copy");
  dxe.BootServices()->FreePool(copy);
}

TEST_F(FakeSmbiosEditTest, WriteBackNeedsTheTokenOfThatHandle) {
  VOID *copy = nullptr;
  UINT16 token = 0;
  ASSERT_EQ(protocol->ReadStructure(41, 1, &copy, &token), EFI_SUCCESS);
  auto *bytes = static_cast<UINT8 *>(copy);
  // Offsets include the 4-byte header: byte 5 is the device type, 0x05 becoming 0x85, byte 9 the
  // bus, and byte 10 the device and function.
  bytes[5] |= 0x80;
  bytes[9] = 0x3C;
  bytes[10] = 0;

  // One thing is wrong at a time: first the token, then the handle. Neither refusal uses up the
  // token, so the correct write after them still succeeds.
  EXPECT_EQ(protocol->WriteStructure(0x2900, copy, static_cast<UINT16>(token + 1)),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(protocol->WriteStructure(0x1100, copy, token), EFI_INVALID_PARAMETER);
  EXPECT_EQ(protocol->WriteStructure(0x2900, copy, token), EFI_SUCCESS);
  // Freed before the result is inspected, so the checks below also show that the double kept its
  // own copy.
  dxe.BootServices()->FreePool(copy);

  const SmbiosStructure *written = smbios.Find(0x2900);
  ASSERT_NE(written, nullptr);
  EXPECT_EQ(written->formatted,
            (std::vector<UINT8>{41, 11, 0x00, 0x29, 0x01, 0x85, 0x01, 0x00, 0x00, 0x3C, 0x00}));
  // The string area survives the rewrite: 11 characters and two closing zeros make 13.
  EXPECT_EQ(written->strings.size(), 13u);
  // One read and three writes; refused writes are recorded as well, which puts the successful one
  // at index 3.
  ASSERT_EQ(smbios.CallRecords().size(), 4u);
  EXPECT_EQ(smbios.CallRecords()[3].op, SmbiosEditCall::kWrite);
  EXPECT_EQ(smbios.CallRecords()[3].token, token);
  dxe.ExpectNoLeaks();
}

TEST_F(FakeSmbiosEditTest, DeleteByHandleAndInjectedReadFailureAllocatesNothing) {
  EXPECT_EQ(protocol->DeleteStructure(0x1101), EFI_SUCCESS);
  // The handle is gone after the first delete; the remaining structures keep their order.
  EXPECT_EQ(protocol->DeleteStructure(0x1101), EFI_NOT_FOUND);
  EXPECT_EQ(smbios.Handles(), (std::vector<UINT16>{0x1100, 0x2900, 0x1102}));

  // Type 17 instance 1 is still present, so this status can come from the fault alone. It strikes
  // before any copy is made, hence the empty ledger.
  dxe.InjectFault("ReadStructure", EFI_NOT_FOUND);
  VOID *copy = nullptr;
  UINT16 token = 0;
  EXPECT_EQ(protocol->ReadStructure(17, 1, &copy, &token), EFI_NOT_FOUND);
  EXPECT_EQ(copy, nullptr);
  EXPECT_TRUE(dxe.Pool().Outstanding().empty());
  // The leading LocateProtocol comes from SetUp, which shares this log.
  EXPECT_EQ(dxe.Calls().Services(), (std::vector<std::string>{"LocateProtocol", "DeleteStructure",
                                                              "DeleteStructure", "ReadStructure"}));
}

} // namespace
