// Will a module start? fwimage's warnings on Debian's firmware images (packages ovmf,
// ovmf-ia32): an insertion that can never run is done with a warning naming the reason, refused
// under --strict, and `check --json` of the result gives the same finding. Which volumes a core
// dispatches from, as `list --json` says, and the run-time addresses of the images in the PEI
// volume that the first stage decompresses.
#include "flash_test_support.h"
#include "image_test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

namespace {

const std::string kOvmf = "/usr/share/OVMF/";

struct StartCase {
  const char *Name;
  const char *Image;   // under /usr/share/OVMF
  const char *Command; // {image} {out} {images} replaced
  const char *Module;  // the file GUID the warning is about; empty: no warning
  const char *Kind;    // of the finding in check --json
  const char *Says;
  bool Strict = false; // also run with --strict (refused); the fixture tests cover the rest
};

const StartCase kStart[] = {
    // The outer volume only carries the compressed PEI and DXE volumes: no core dispatches
    // from it (a boot with board_dxe there never starts it).
    {"DriverInTheOuterVolume", "OVMF_CODE_4M.secboot.fd",
     "insert {image} --volume 0 --out {out} {images}/board_dxe.ffs",
     "3F653D20-EE9C-404D-A657-158AC2D5B618", "volume",
     "will not start: no core dispatches drivers from volume 48DB5E17-707C-472D-91CD-1613E7EF51B0 "
     "@0xFFC84000 #0 (the DXE core dispatches from #2)",
     true},
    {"SmmDriverWithoutSmmCore", "OVMF_CODE_4M.fd",
     "insert {image} --volume dxe --out {out} {images}/board_smm.ffs",
     "2AE18FDA-72DC-4CC0-88AD-3EC49211EC88", "core", "will not start: the image has no SMM core"},
    {"SmmDriverWithoutSmmCore2M", "OVMF_CODE.fd",
     "insert {image} --volume dxe --out {out} {images}/board_smm.ffs",
     "2AE18FDA-72DC-4CC0-88AD-3EC49211EC88", "core", "will not start: the image has no SMM core"},
    {"SmmDispatchProtocolNothingInstalls", "OVMF_CODE_4M.secboot.fd",
     "insert {image} --volume dxe --out {out} {images}/board_smm.ffs",
     "2AE18FDA-72DC-4CC0-88AD-3EC49211EC88", "depex",
     "will not start unless the platform adds a provider: its SMM_DEPEX expression needs "
     "gEfiSmmPowerButtonDispatch2ProtocolGuid (1B1183FA-1823-46A7-8872-9C578755409D), which no "
     "module in the image mentions"},
    {"PeimUnderAnotherMachinesPeiCore", "OVMF_CODE.fd",
     "insert {image} --volume pei --allow-machine --out {out} {images}/board_pei.ffs",
     "E3CBCFD7-D611-4EE8-9DD5-0185DE19E017", "machine",
     "will not start: its image is IA32, the PEI core's is X64"},
    // A volume added to the flash's free space is reached only when a module of the platform
    // announces it (the dispatch tests' PEIM does).
    {"PeimInAnAddedVolume", "OVMF32_CODE_4M.secboot.fd",
     "add-volume {image} --out {out} --allow-duplicate {images}/board_pei.ffs",
     "E3CBCFD7-D611-4EE8-9DD5-0185DE19E017", "volume",
     "will not start: no core dispatches PEIMs from volume 3A5B0C71-9E2D-4F68-B1A4-6C0D8E27F5B3"},
    {"PeimInThePeiVolume", "OVMF32_CODE_4M.secboot.fd",
     "insert {image} --volume pei --out {out} {images}/board_pei.ffs", "", "", ""},
    {"DriverInTheDxeVolume", "OVMF_CODE_4M.secboot.fd",
     "insert {image} --volume dxe --out {out} {images}/board_dxe.ffs", "", "", ""},
};

class StartTest : public testing::TestWithParam<StartCase> {};

TEST_P(StartTest, WarnedDoneAndCheckedOrRefusedUnderStrict) {
  const StartCase &c = GetParam();
  TempDir dir;
  const std::string out = dir / "out.fd";
  std::string args = c.Command;
  for (const auto &[key, value] : {std::pair<std::string, std::string>{"{image}", kOvmf + c.Image},
                                   {"{out}", out},
                                   {"{images}", ShellWord(ImageDir())}}) {
    for (size_t at; (at = args.find(key)) != std::string::npos;) {
      args.replace(at, key.size(), value);
    }
  }
  const CommandResult done = RunCapture(FwimagePath() + " " + args);
  ASSERT_EQ(done.Status, 0) << args << "\n" << done.Err;
  ASSERT_TRUE(std::filesystem::exists(out));
  const std::string says = c.Says;
  if (says.empty()) {
    EXPECT_EQ(done.Err.find("warning"), std::string::npos) << done.Err;
  } else {
    EXPECT_NE(done.Err.find("fwimage: warning: file " + std::string(c.Module)), std::string::npos)
        << done.Err;
    EXPECT_NE(done.Err.find(says), std::string::npos) << done.Err;
  }
  // check gives the same finding, for every module of the image.
  const CommandResult check = RunCapture(FwimagePath() + " check --json " + out);
  EXPECT_EQ(check.Status, 0) << check.Err;
  const nlohmann::json j = nlohmann::json::parse(check.Out);
  size_t found = 0;
  for (const auto &w : j["warnings"]) {
    if (w["file"] == c.Module && w["kind"] == c.Kind &&
        w["text"].get<std::string>().find(says) != std::string::npos) {
      ++found;
    }
  }
  EXPECT_EQ(found, says.empty() ? 0u : 1u) << j["warnings"].dump(1);
  EXPECT_EQ(j["warnings"].size(), says.empty() ? 0u : 1u)
      << "Debian's own modules all start: " << j["warnings"].dump(1);
  EXPECT_EQ(RunCapture(FwimagePath() + " check --strict " + out).Status, says.empty() ? 0 : 1);
  if (!c.Strict) {
    return;
  }
  std::filesystem::remove(out);
  const CommandResult strict = RunCapture(FwimagePath() + " " + args + " --strict");
  EXPECT_EQ(strict.Status, 2);
  EXPECT_EQ(std::count(strict.Err.begin(), strict.Err.end(), '\n'), 1) << strict.Err;
  EXPECT_NE(strict.Err.find("refused under --strict"), std::string::npos) << strict.Err;
  EXPECT_NE(strict.Err.find(says), std::string::npos) << strict.Err;
  EXPECT_FALSE(std::filesystem::exists(out));
}

INSTANTIATE_TEST_SUITE_P(Debian, StartTest, testing::ValuesIn(kStart),
                         [](const auto &info) { return std::string(info.param.Name); });

nlohmann::json ListJson(const std::string &image) {
  const CommandResult r = RunCapture(FwimagePath() + " list --json " + image);
  EXPECT_EQ(r.Status, 0) << r.Err;
  return nlohmann::json::parse(r.Out);
}

// The x86 images: an outer volume (#0) holding the compressed PEI (#1) and DXE (#2) volumes,
// and the first stage's volume (#3). Only the volumes holding a core are dispatched.
TEST(StartDispatch, OnlyTheVolumesHoldingACoreAreDispatched) {
  for (const char *image :
       {"OVMF_CODE.fd", "OVMF_CODE_4M.secboot.fd", "OVMF32_CODE_4M.secboot.fd"}) {
    std::vector<std::string> by;
    const nlohmann::json listing = ListJson(kOvmf + image);
    for (const auto &e : listing["entries"]) {
      if (e["kind"] == "volume") {
        by.push_back(e["dispatchedBy"]);
      }
    }
    EXPECT_EQ(by, (std::vector<std::string>{"", "PEI", "DXE", ""})) << image;
  }
  // --volume pei and dxe select those two.
  for (const auto &[phase, name] :
       {std::pair<std::string, std::string>{"pei", "6938079B"}, {"dxe", "7CB8BDC9"}}) {
    TempDir dir;
    const CommandResult r =
        RunCapture(FwimagePath() + " extract " + kOvmf + "OVMF_CODE_4M.secboot.fd --volume " +
                   phase + " --out " + (dir / "x.fv"));
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(r.Out.rfind("extracted volume " + name, 0), 0u) << r.Out;
  }
}

// An image executing in place in the PEI volume must be linked for where it runs: the run
// address the listing computes from where the image lies in the decompressed volume equals the
// base its header records, for every such image of Debian's x86 images and for board_pei
// inserted there.
TEST(StartRunAddresses, ImagesInTheDecompressedPeiVolumeRunWhereTheyAreLinked) {
  TempDir dir;
  const std::string withPei = dir / "pei.fd";
  ASSERT_EQ(RunCapture(FwimagePath() + " insert " + kOvmf + "OVMF_CODE_4M.fd --volume pei --out " +
                       withPei + " " + ShellWord(ImageDir()) + "/board_pei.ffs")
                .Status,
            0);
  for (const std::string &image :
       {kOvmf + "OVMF_CODE.fd", kOvmf + "OVMF32_CODE_4M.secboot.fd", withPei}) {
    size_t placed = 0;
    bool te = false;
    const nlohmann::json listing = ListJson(image);
    for (const auto &e : listing["entries"]) {
      if (!e.contains("runBase")) {
        continue;
      }
      ++placed;
      EXPECT_EQ(e["runBase"], e["imageBase"]) << image << " " << e.dump();
      EXPECT_EQ(e["runEntryPoint"], e["entryPoint"]) << image << " " << e.dump();
      EXPECT_GE(e["runBase"].get<uint64_t>(), 0x820000u);
      if (e["type"] == "TE") {
        te = true;
        // The TE header replaces the stripped PE headers: it lies behind the image base.
        EXPECT_GT(e["runHeader"].get<uint64_t>(), e["runBase"].get<uint64_t>());
      } else {
        EXPECT_EQ(e["runHeader"], e["runBase"]);
      }
    }
    EXPECT_GE(placed, 10u) << image;
    EXPECT_EQ(te, image == withPei) << "board_pei is the TE image";
  }
}

} // namespace
