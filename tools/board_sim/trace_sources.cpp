#include "trace_sources.h"

#include <unordered_map>

#include "guest_cpu.h"
#include "source_lines.h"

namespace board_sim {

namespace {

// Where the images' hardware access primitives are defined (relative to the repository).
constexpr const char *kAccessPrimitives = "platform/";

SourcePlace Place(const emu::SourcePlace &p) {
  return {p.Function, p.File, p.Line};
}

} // namespace

void AttributeTrace(boot::ImageBackend &images, const std::string &imageDir, BootReport &report) {
  const std::string dir = imageDir + "/";
  // The symbol files name sources relative to the source root, in the compilation folder "."
  // (the symbolizer prints them as ./pch/...): shown without that prefix.
  emu::SourceLines lines({{images.PeiImage(), dir + boot::ImageBackend::kPeiImage},
                          {images.DxeImage(), dir + boot::ImageBackend::kDxeImage},
                          {images.SmmImage(), dir + boot::ImageBackend::kSmmImage}},
                         ".", BOARD_SIM_SYMBOLIZER);
  std::unordered_map<std::size_t, const emu::GuestCpu::AccessOrigin *> origins;
  for (emu::GuestCpu *cpu : {&images.Cpu32(), &images.Cpu64()}) {
    for (const emu::GuestCpu::AccessOrigin &o : cpu->AccessOrigins()) {
      origins[o.LogIndex] = &o;
    }
  }
  for (StepTrace &step : report.Trace) {
    for (TraceAccess &access : step.Accesses) {
      auto found = origins.find(access.LogIndex);
      if (found == origins.end()) {
        continue;
      }
      const emu::GuestCpu::AccessOrigin &origin = *found->second;
      const std::vector<emu::SourcePlace> &frames = lines.At(origin.Pc);
      // The volatile load, store, in or out itself is one of platform/'s access primitives,
      // inlined: the access is named after the code that used it.
      std::size_t first = 0;
      while (first + 1 < frames.size() && frames[first].File.starts_with(kAccessPrimitives)) {
        ++first;
      }
      if (first >= frames.size()) {
        continue;
      }
      access.Source = Place(frames[first]);
      if (first + 1 < frames.size()) {
        // Inlined: the caller is the function it was inlined into, at the line of the call.
        access.Caller = Place(frames[first + 1]);
      } else if (!origin.ReturnAddresses.empty()) {
        // The call instruction ends just before the return address.
        const std::vector<emu::SourcePlace> &caller = lines.At(origin.ReturnAddresses[0] - 1);
        if (!caller.empty()) {
          access.Caller = Place(caller[0]);
        }
      }
    }
  }
  report.TraceSourcesMissing = lines.Missing();
}

} // namespace board_sim
