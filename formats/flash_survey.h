// What can be read of a flash image that may be damaged, and the facts the listing shows
// beside the tree: the machine, entry point and image base of each PE32/TE image, the phase
// that dispatches a volume's files, and where the flash is mapped.
//
// The survey is the walk of ReadFlashImage that does not stop at a fault: a volume
// with a wrong header checksum, a file with a wrong checksum, a section stream that does not
// parse or a compressed section that does not decompress is listed as far as it can be read
// and the fault recorded on its entry. An input without any volume is refused, and a limit
// (nesting depth, decoded-data budget) ends the survey with that limit.
#pragma once

#include "flash_image.h"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct FlashSurvey {
  std::vector<FlashEntry> Entries;
  // Faults by the index of the entry they belong to.
  std::map<size_t, std::vector<std::string>> Faults;
  size_t FaultCount() const;
};

host_result::Status SurveyFlashImage(std::span<const uint8_t> image, FlashSurvey &survey,
                                     const FlashReadOptions &options = {});

// The flash base (address of the image's first byte) that the images executing in place in
// the top-level volumes were linked for, when they all agree; none otherwise.
std::optional<uint64_t> InferFlashBase(std::span<const uint8_t> image);

struct ImageFacts {
  uint16_t Machine = 0;
  uint64_t EntryPoint = 0; // address, for the image at its recorded base
  uint64_t ImageBase = 0;  // as recorded in the header (PE numbering for TE)
};
// The facts of the body of a PE32 or TE section; false when it is not a readable image.
bool ReadImageFacts(std::span<const uint8_t> body, uint8_t sectionType, ImageFacts &facts);
const char *MachineName(uint16_t machine);

// The volume of every entry and the position of every volume, found in one pass over a
// listing (lookups in linear time over millions of entries, not a search per entry).
struct EntryIndex {
  std::vector<size_t> Volumes;  // position #n -> entry index of the volume
  std::vector<size_t> Position; // entry index -> its volume's position (volumes: their own)
  std::vector<size_t> Owner;    // entry index -> entry index of the volume that encloses it
                                // (0 for a volume at the top level)
};
EntryIndex IndexEntries(const std::vector<FlashEntry> &entries);

// Index range of the entries below entry `index` (its files, sections and nested volumes).
size_t EndOfSubtree(const std::vector<FlashEntry> &entries, size_t index);

// The phase whose dispatcher starts the files of the volume at `index` (its own files, not
// those of nested volumes): "PEI", "DXE", "PEI+DXE", or empty when it holds no module.
std::string VolumePhase(const std::vector<FlashEntry> &entries, size_t index);
// The machine types of the PE32/TE images in the files of the volume at `index` (not nested
// volumes).
std::vector<uint16_t> VolumeMachines(const std::vector<FlashEntry> &entries, size_t index);

// Files of an a-priori list file: the GUIDs of its raw sections.
std::vector<Guid> AprioriEntries(const FlashEntry &file);
// How many entries AprioriEntries gives, without making them.
size_t AprioriEntryCount(const FlashEntry &file);
