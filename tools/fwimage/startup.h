// Will a module start? Which volumes a core dispatches from, and for every module of an image
// the reasons it can never run there:
//   - its volume is not one a core dispatches from;
//   - the image has no core for its kind (PEI core, DXE core, SMM core), or that core is of
//     another machine type;
//   - its dependency expression cannot hold because it needs a GUID that no other module of the
//     image mentions (a best-effort scan of the bytes of the images that a core starts, not
//     those of applications), so nothing can install it. Files of an a-priori list start
//     whatever their expression says.
//
// Dispatched volumes: the PEI core dispatches from the volume that holds it (the boot volume
// the first stage hands it), the DXE core from the volume that holds it; a volume nested in a
// firmware-volume-image file of a dispatched volume is dispatched by the same core. Any other
// volume (an outer volume that only carries the compressed ones, the first stage's own volume,
// a volume added to the flash's free space) is dispatched only if a module of the platform
// announces it, which the image does not show.
#pragma once

#include "reading.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace fwimage {

struct StartFinding {
  size_t File = 0;          // entry index of the module's file
  std::string Kind;         // "volume", "core", "machine", "depex"
  std::string Text;         // what keeps it from starting
  std::optional<Guid> Need; // "depex": the GUID nothing installs
};

struct StartAnalysis {
  // Per volume entry: "PEI", "DXE", "PEI+DXE", or empty when no core dispatches from it.
  std::map<size_t, std::string> DispatchedBy;
  std::vector<StartFinding> Findings;
};

StartAnalysis AnalyzeStart(const Listing &l);

// The cores of an image and the volumes they dispatch from (entry indices).
struct Dispatch {
  struct Core {
    size_t File = SIZE_MAX; // entry of the core's file; SIZE_MAX when the image has none
    std::optional<uint16_t> Machine;
  };
  Core Pei, Dxe, Smm;
  std::set<size_t> ByPei, ByDxe;
};
Dispatch FindDispatch(const Listing &l);

// "file GUID "ui" (TYPE) in volume ... #N", for messages.
std::string DescribeFile(const Listing &l, size_t file);

// One finding as JSON: file, ui, type, volume (position), kind, text, needs, needsName.
nlohmann::json FindingJson(const Listing &l, const StartFinding &f);

} // namespace fwimage
