#include "boot_run.h"

#include "boot_session.h"
#include "efi_text.h"
#include "guest_arena.h"
#include "image_backend.h"
#include "pch_library.h"
#include "report_collect.h"
#include "pe_image.h"
#include "sim_options.h"
#include "te_image.h"
#include "sim_inputs.h"
#include "trace_sources.h"

namespace board_sim {

uint64_t InstructionLimit(const boot::BoardConfig &config) {
  uint64_t bytes = 0;
  for (const boot::VariableSetup &v : config.Variables) {
    bytes += v.Data.size();
  }
  return kBaseInstructionLimit + kInstructionsPerVariableByte * bytes;
}

host_result::Status CheckImages(const std::string &imageDir) {
  using host_result::Fault;
  for (const char *name : {boot::ImageBackend::kPeiImage, boot::ImageBackend::kDxeImage,
                           boot::ImageBackend::kSmmImage}) {
    std::string path = imageDir + "/" + name;
    // Read up to the input cap: a file that is not the image it is named for is a bad
    // --images, refused before anything runs.
    host_result::Result<std::vector<uint8_t>> read = ReadInputFile(path, kMaxInputFile);
    if (!read) {
      if (read.failure().IsLimit()) {
        return Fault("image '" + path + "' is larger than the cap of " +
                     std::to_string(kMaxInputFile) + " bytes");
      }
      return Fault("cannot read image '" + path +
                   "' (build the firmware_images target, or --images)");
    }
    const std::vector<uint8_t> &bytes = *read;
    std::string err;
    const bool te = std::string(name).ends_with(".te");
    TeImageInfo teInfo;
    PeImageInfo peInfo;
    if (te ? !ParseTeImage(bytes, teInfo, err) : !ParsePeImage(bytes, peInfo, err)) {
      return Fault("image '" + path + "' is not a " + (te ? "TE" : "PE32+") + " image: " + err);
    }
  }
  return {};
}

host_result::Status CheckFaults(const boot::BoardConfig &config) {
  // The fakes know their own service names; a world set up without the faults asks them.
  boot::BoardConfig bare = config;
  bare.Faults.clear();
  HeapGuestArena arena;
  boot::World probe(bare, arena);
  for (const boot::FaultSetup &f : config.Faults) {
    bool pei = f.Target == boot::FaultTarget::kPei;
    if (!(pei ? probe.pei.Calls() : probe.dxe.Calls()).Knows(f.Service)) {
      return host_result::Fault("--fail: '" + f.Service + "' is not a service of the fake " +
                                (pei ? "PEI core" : "DXE/SMM firmware") + " (see --help)");
    }
  }
  return {};
}

namespace {

// The PCH as the modules' own access library identifies it, asked before the boot with the
// access log off so that the question leaves no trace in the report.
PchReport DetectPch(boot::World &world) {
  PchReport pch;
  pch.DeviceId = world.Config().LpcDeviceId;
  world.board.EnableLog(false);
  PCH_SERIES series = PchDetectSeries();
  bool known = PchIsKnown() == PchKnown;
  world.board.EnableLog(true);
  pch.Series = !known ? "unknown" : series == PchSeriesLp ? "LP" : "H";
  return pch;
}

std::string PolicyStepName(unsigned run) {
  std::string name = boot::BootSession::kPeiPolicy;
  return run == 0 ? name : name + " #" + std::to_string(run + 1);
}

} // namespace

BootReport RunBoot(const boot::BoardConfig &config, const std::string &imageDir, bool traceSources,
                   const std::function<void(boot::World &)> &afterBoot) {
  BootReport report;
  report.ImageDir = imageDir;
  boot::ImageBackend images({.ImageDir = imageDir, .InstructionLimit = InstructionLimit(config)});
  boot::BootSession session(images, config);
  boot::World &world = session.world();

  if (traceSources) {
    images.Cpu32().RecordAccessOrigins();
    images.Cpu64().RecordAccessOrigins();
  }
  report.Pch = DetectPch(world);
  BoardSnapshot before = TakeSnapshot(world, report.Pch);

  std::vector<StepSpan> steps;
  session.SetStepObserver([&](const std::string &step, bool begins) {
    std::size_t at = world.board.Log().size();
    if (begins) {
      steps.push_back({step, at, at});
    } else {
      steps.back().End = at;
    }
  });

  EntryStatuses entries;
  entries.Pei = session.PeiEntry();
  // A reset asked for by the policy ends that boot; the next one runs the policy again on the
  // pads as the reset left them (the policy gives its pad the reset domain that survives a
  // platform reset), and normally needs no reset then.
  for (unsigned run = 0; run < kMaxPolicyRuns; ++run) {
    std::size_t notified = world.pei.NotifyInvocations().size();
    uint32_t resets = world.board.ResetCount();
    session.PeiTrigger();
    PolicyRun r{PolicyStepName(run), {}, world.board.ResetCount() - resets};
    const auto &invocations = world.pei.NotifyInvocations();
    for (std::size_t i = notified; i < invocations.size(); ++i) {
      r.Notifications.push_back(StatusText(invocations[i].status));
    }
    report.Resets.Runs.push_back(r);
    if (r.ResetsRequested == 0 || !session.StopReason().empty()) {
      break;
    }
    report.Resets.StillResetting = run + 1 == kMaxPolicyRuns;
  }
  session.PeiHookPpi();
  entries.Dxe = session.DxeEntry();
  session.DxeHookProtocol();
  session.ReadyToBoot();
  entries.Smm = session.SmmEntry();
  session.SmmEvents();
  session.SetStepObserver(nullptr);

  report.Resets.LastResetControl = world.board.LastResetControl();
  report.StopReason = session.StopReason();
  CollectReport(session, before, steps, report);
  CollectImages(session, entries, report);
  if (traceSources) {
    AttributeTrace(images, imageDir, report);
  }
  for (const VariableReadLine &read : VariablesRead(world.variables)) {
    report.VariablesRead.push_back({read.Name, read.SizeAsked, read.SizeReturned, read.Status});
  }
  for (const std::string &line : world.q35->Unmodelled()) {
    report.InputWarnings.push_back("q35 model: the modules accessed a register the model does not "
                                   "know, read as all ones: " +
                                   line);
  }
  if (afterBoot) {
    afterBoot(world);
  }
  return report;
}

} // namespace board_sim
