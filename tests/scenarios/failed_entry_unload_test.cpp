// A DXE or SMM entry that fails, on both backends: the firmware unloads the image, the shipped
// image's bytes are poisoned and its pages released, and whatever still points into it is
// found and named, here a string that a provider keeps by pointer in the driver's image.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board_config.h"
#include "boot_session.h"
#include "failure_sink.h"
#include "host_backend.h"
#include "image_backend.h"

namespace {

boot::BoardConfig Failing(const char *service) {
  boot::BoardConfig board = boot::DefaultBoard();
  board.AddFault(boot::FaultTarget::kDxe, service, EFI_DEVICE_ERROR);
  return board;
}

// Collects what the fakes report instead of failing the test with it.
class CollectedFailures {
public:
  CollectedFailures()
      : previous_(SetFailureSink([this](const std::string &m) { messages.push_back(m); })) {}
  ~CollectedFailures() { SetFailureSink(previous_); }
  std::vector<std::string> messages;

private:
  FailureSink previous_;
};

TEST(FailedEntryUnload, ShippedSmmImageIsPoisonedAndNothingPointsIntoIt) {
  boot::ImageBackend images({.ImageDir = BOARD_IMAGE_DIR});
  boot::BootSession session(images, Failing("GetSmstLocation"));
  const ImageExtent loaded = images.DriverImage(boot::Driver::kSmm);
  ASSERT_EQ(session.SmmEntry(), EFI_DEVICE_ERROR);

  ASSERT_EQ(session.Unloads().size(), 1u);
  const boot::BootSession::Unload &unload = session.Unloads()[0];
  EXPECT_EQ(unload.step, boot::BootSession::kSmmEntry);
  EXPECT_EQ(unload.image.name, "board_smm.efi");
  EXPECT_TRUE(unload.leftovers.empty());
  ASSERT_EQ(loaded.ranges.size(), 1u);
  const auto *bytes = reinterpret_cast<const uint8_t *>(loaded.ranges[0].start);
  EXPECT_TRUE(std::all_of(bytes, bytes + loaded.ranges[0].size,
                          [](uint8_t b) { return b == boot::ImageBackend::kPoison; }));
  const boot::RecordSection *results = session.record().Find("SMM entry: results");
  ASSERT_NE(results, nullptr);
  EXPECT_NE(std::find(results->Lines.begin(), results->Lines.end(),
                      "  nothing points into the unloaded image"),
            results->Lines.end());
}

// A provider that keeps the model and revision strings by pointer holds memory of the DXE image
// once a failed entry has it unloaded: both backends name both strings.
TEST(FailedEntryUnload, StringsKeptByTheProviderAreReportedOnBothBackends) {
  boot::HostBackend host;
  boot::ImageBackend images({.ImageDir = BOARD_IMAGE_DIR});
  for (boot::Backend *backend :
       {static_cast<boot::Backend *>(&host), static_cast<boot::Backend *>(&images)}) {
    SCOPED_TRACE(backend->Name());
    boot::BootSession session(*backend, Failing("CreateEventEx"));
    session.world().board_info.set_keeps_string_pointers(true);
    CollectedFailures failures;
    ASSERT_EQ(session.DxeEntry(), EFI_DEVICE_ERROR);

    ASSERT_EQ(session.Unloads().size(), 1u);
    const std::vector<sim::Leftover> &found = session.Unloads()[0].leftovers;
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].what, "string for field 5 handed to BOARD_INFO_PROTOCOL");
    EXPECT_EQ(found[1].what, "string for field 10 handed to BOARD_INFO_PROTOCOL");
    for (const sim::Leftover &l : found) {
      EXPECT_EQ(l.state, "is still held by it");
      EXPECT_TRUE(l.where.starts_with(backend == &images ? "image+0x" : "image data+0x"))
          << l.where;
    }
    ASSERT_EQ(failures.messages.size(), 2u);
    EXPECT_TRUE(failures.messages[0].ends_with(
        " is still held by it after the entry returned EFI_DEVICE_ERROR; the firmware unloads "
        "the image"))
        << failures.messages[0];
  }
}

} // namespace
