// Fuzz target: the stored-defaults patchers with the StdDefaults image taken from the input,
// and live PNP0501_1_NV and Setup variables of input-chosen presence, size, contents and
// attributes.
//
// Input: [flags] [PNP0501_1_NV size] [Setup size, 16 bits] [fill] [attributes] [image ...]
//   flags bit 0: panel patcher (else standard); bit 1: StdDefaults present; bit 2:
//   PNP0501_1_NV present; bit 3: Setup present; bits 4..7 all set: the StdDefaults probe
//   reports the largest size, for which size + 1 wraps to 0.
//
// Checked on every input besides the sanitizers: no pool buffer leaked; StdDefaults written at
// most once, with the attributes and size it was read with, and holding exactly the image a
// walk by the record rules gives; each live variable written back exactly when the rules say,
// with its own attributes and size and only the patched byte changed. A probe size that wraps
// counts as a failed read: EFI_BAD_BUFFER_SIZE, nothing allocated, read or written.
#include <algorithm>
#include <string>

#include "board_dxe.h"
#include "fake_board_info.h"
#include "fuzz_support.h"
#include "virtual_board.h"

namespace {

constexpr std::size_t kSetupSize = 3856;
constexpr std::size_t kPnpReadSize = 3;
constexpr std::size_t kMaxLiveSetup = 4096;
constexpr UINT32 kAttributeChoices[] = {
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS,
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
    EFI_VARIABLE_BOOTSERVICE_ACCESS,
    EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
};

struct Target {
  const char *name;
  std::size_t byte;
  uint8_t value;
};
constexpr Target kPanelTargets[] = {{"PNP0501_1_NV", 0, 0}, {"Setup", 3855, 1}};
constexpr Target kStandardTargets[] = {{"Setup", 3574, 1}};

uint8_t Fold(uint8_t c) {
  return c >= 'a' && c <= 'z' ? static_cast<uint8_t>(c - 0x20) : c;
}

bool SameName(const std::string &a, const std::string &b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return Fold(static_cast<uint8_t>(x)) == Fold(static_cast<uint8_t>(y));
         });
}

// The image as the record rules patch it. First the records are split off one by one (the
// walk stops at anything it cannot trust: a record that is not "NVAR", a header, name or size
// that leaves the image, a size of 0); then each record, in order, is matched against the
// targets until the patch limit is reached. Returns the number of patched records.
std::size_t ReferenceWalk(std::vector<uint8_t> &image, const Target *targets, std::size_t count,
                          std::size_t limit) {
  struct Record {
    std::size_t data;      // offset of the data in the image
    std::size_t data_size; // bytes of data the record's size covers
    std::string name;
  };
  std::vector<Record> records;
  std::size_t at = 0;
  while (at < image.size()) {
    const std::size_t left = image.size() - at;
    if (left < 11 || image[at] != 'N' || image[at + 1] != 'V' || image[at + 2] != 'A' ||
        image[at + 3] != 'R') {
      break;
    }
    const std::size_t size = image[at + 4] | image[at + 5] << 8;
    auto name_begin = image.begin() + static_cast<std::ptrdiff_t>(at + 11);
    auto name_end = std::find(name_begin, image.end(), 0);
    if (size == 0 || size > left || name_end == image.end()) {
      break;
    }
    const std::size_t data = static_cast<std::size_t>(name_end - image.begin()) + 1;
    records.push_back(
        {data, at + size > data ? at + size - data : 0, std::string(name_begin, name_end)});
    at += size;
  }
  std::size_t patched = 0;
  for (const Record &r : records) {
    for (std::size_t t = 0; t < count; ++t) {
      if (SameName(r.name, targets[t].name) && targets[t].byte < r.data_size) {
        image[r.data + targets[t].byte] = targets[t].value;
        ++patched;
      }
    }
    if (patched >= limit) {
      break;
    }
  }
  return patched;
}

// The variable store behind the patchers, and a probe in front of it that reports a size one
// byte short of wrapping.
EFI_GET_VARIABLE gStoreGetVariable = nullptr;
EFI_STATUS EFIAPI ProbeReportingTheLargestSize(const CHAR16 *Name, const EFI_GUID *Guid,
                                               UINT32 *Attributes, UINTN *DataSize, VOID *Data) {
  if (*DataSize == 0) {
    *DataSize = ~UINTN{0};
    return EFI_BUFFER_TOO_SMALL;
  }
  return gStoreGetVariable(Name, Guid, Attributes, DataSize, Data);
}

struct Live {
  bool present;
  UINT32 attributes;
  std::vector<uint8_t> data;
};

std::vector<uint8_t> Pattern(std::size_t size, uint8_t fill) {
  std::vector<uint8_t> out(size);
  for (std::size_t i = 0; i < size; ++i) {
    out[i] = static_cast<uint8_t>(fill + i * 7);
  }
  return out;
}

const StoredVariable *Stored(VariableStore &store, std::u16string_view name, const EFI_GUID &g) {
  return store.Find(name, g);
}

// The live variable after the run: written back with its own size and attributes and only
// `byte` set, or left as it was.
void CheckLive(VariableStore &store, std::u16string_view name, const EFI_GUID &guid,
               const Live &before, bool written, std::size_t byte, uint8_t value) {
  const StoredVariable *now = Stored(store, name, guid);
  std::size_t sets = 0;
  for (const VariableCall &c : store.Calls()) {
    if (c.kind == VariableCall::kSet && c.name == name) {
      ++sets;
    }
  }
  fuzz::Check(sets == (written ? 1u : 0u), "a live variable is written back once when read");
  if (!before.present) {
    fuzz::Check(now == nullptr, "an absent live variable stays absent");
    return;
  }
  fuzz::Check(now != nullptr, "a live variable is never deleted");
  fuzz::Check(now->attributes == before.attributes, "live attributes preserved");
  std::vector<uint8_t> expected = before.data;
  if (written && byte < expected.size()) {
    expected[byte] = value;
  }
  fuzz::Check(now->data == expected, "a live variable changes in its patched byte only");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  fuzz::InstallAbortOnFailure();
  fuzz::Input in(data, size);
  const uint8_t flags = in.U8();
  const bool panel = in.Bit(flags, 0);
  const bool has_image = in.Bit(flags, 1);
  const bool probe_wraps = (flags >> 4) == 0xF;
  Live pnp{in.Bit(flags, 2), 0, {}};
  Live setup{in.Bit(flags, 3), 0, {}};
  pnp.data = Pattern(1 + in.U8() % 8, 0x40);
  setup.data = Pattern(1 + in.U16() % kMaxLiveSetup, in.U8());
  const uint8_t attribute_choice = in.U8();
  pnp.attributes = kAttributeChoices[attribute_choice & 3];
  setup.attributes = kAttributeChoices[(attribute_choice >> 2) & 3];
  const UINT32 image_attributes = kAttributeChoices[(attribute_choice >> 4) & 3];
  const std::vector<uint8_t> image = in.Rest();

  sim::VirtualBoard board;
  FakeDxe dxe;
  fuzz::GuardPool(dxe);
  VariableStore &store = dxe.Variables();
  // A UEFI variable has at least one byte: an empty StdDefaults cannot exist.
  const bool image_stored = has_image && !image.empty();
  if (image_stored) {
    store.Put(u"StdDefaults", gStdDefaultsVariableGuid, image_attributes, image);
  }
  if (pnp.present) {
    store.Put(u"PNP0501_1_NV", gPnp0501VariableGuid, pnp.attributes, pnp.data);
  }
  if (setup.present) {
    store.Put(u"Setup", gSetupVariableGuid, setup.attributes, setup.data);
  }

  mBootServices = nullptr;
  mRuntimeServices = nullptr;
  if (probe_wraps) {
    gStoreGetVariable = dxe.RuntimeServices()->GetVariable;
    dxe.RuntimeServices()->GetVariable = ProbeReportingTheLargestSize;
  }
  CaptureServiceContext(dxe.SystemTable());
  const EFI_STATUS status = panel ? PatchDefaultsForPanelBoard() : PatchDefaultsForStandardBoard();
  fuzz::CheckNoLeak(dxe);
  if (probe_wraps) {
    fuzz::Check(status == EFI_BAD_BUFFER_SIZE, "a probe size that wraps is a failed read");
    fuzz::Check(store.Calls().empty() && dxe.Pool().Outstanding().empty(),
                "after a probe size that wraps nothing is read or written, nothing left allocated");
    return 0;
  }

  // The stored image.
  std::vector<uint8_t> expected_image = image;
  const std::size_t patched = panel ? ReferenceWalk(expected_image, kPanelTargets, 2, 2)
                                    : ReferenceWalk(expected_image, kStandardTargets, 1, 1);
  std::size_t image_sets = 0;
  for (const VariableCall &c : store.Calls()) {
    if (c.kind == VariableCall::kSet && c.name == u"StdDefaults") {
      ++image_sets;
      fuzz::Check(c.attributes == image_attributes && c.size_in == image.size(),
                  "StdDefaults written with the attributes and size it was read with");
    }
  }
  fuzz::Check(image_sets == (image_stored && patched != 0 ? 1u : 0u),
              "StdDefaults written back exactly when a record was patched");
  if (image_stored) {
    fuzz::Check(Stored(store, u"StdDefaults", gStdDefaultsVariableGuid)->data == expected_image,
                "StdDefaults holds the image patched by the record rules");
  }

  // The live variables: nothing without a stored image; the panel patcher reaches Setup only
  // through a readable PNP0501_1_NV of at most 3 bytes.
  const bool pnp_read = image_stored && panel && pnp.present && pnp.data.size() <= kPnpReadSize;
  const bool setup_reached = image_stored && (!panel || pnp_read);
  const bool setup_read = setup_reached && setup.present && setup.data.size() <= kSetupSize;
  CheckLive(store, u"PNP0501_1_NV", gPnp0501VariableGuid, pnp, pnp_read, 0, 0);
  CheckLive(store, u"Setup", gSetupVariableGuid, setup, setup_read, panel ? 3855 : 3574, 1);
  return 0;
}
