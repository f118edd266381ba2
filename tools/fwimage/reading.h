// Reading an image for the commands: the survey of its tree with the volumes indexed, the
// selection of volumes and files as the command line names them, and the texts that the
// listing and the messages share.
#pragma once

#include "cli.h"

#include "flash_image.h"
#include "flash_survey.h"
#include "guid.h"
#include "guid_names.h"
#include "host_result.h"
#include "host_text.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace fwimage {

using host_text::Hex;

// Volume name of a volume built by make-volume or add-volume without --name, and the file
// that add-volume wraps it in without --file-guid.
inline const char *const kDefaultVolumeName = "3A5B0C71-9E2D-4F68-B1A4-6C0D8E27F5B3";
inline const char *const kDefaultVolumeFileName = "D4F1A8E6-27B3-4C59-8E0A-93B6C2F71D45";

std::string GuidText(const Guid &g);
std::span<const uint8_t> SectionBody(const FlashEntry &e);
// A dependency expression section's text, GUIDs by the names given.
std::string DepexText(const FlashEntry &e, const GuidNames &names);

// Where the flash is mapped: --flash-base, or what the images that execute in place in the
// top-level volumes were linked for, or (none) the image ending at 4 GiB.
std::optional<uint64_t> FlashBase(const Arguments &a, std::span<const uint8_t> image);

std::string VolumeName(const VolumeInfo &v);

// The VERSION section of a file (the first one among its own sections).
struct FileVersion {
  bool Found = false;
  bool TooShort = false; // too short for a build number
  uint16_t Build = 0;
  std::string Text;
  // "build N "text"" (found and not too short).
  std::string BuildText() const;
};
struct Listing;
FileVersion VersionOf(const Listing &l, size_t file);
// The entry of the first section of `type` among a file's sections (encapsulations included,
// up to the first volume nested in it); SIZE_MAX when there is none.
size_t FirstSectionOf(const Listing &l, size_t file, uint8_t type);
std::string Where(const FlashEntry &e);

struct Listing {
  FlashSurvey Survey;
  std::vector<size_t> Volumes; // entry index of volume #n
  std::map<Guid, std::string> UiByFile;
  std::set<Guid> Files; // names of every file but pad files
  EntryIndex At;        // volume of each entry, position of each volume
  // The names the listing and the findings use for GUIDs: the well-known ones of the
  // specifications and those of --description.
  GuidNames Names = WellKnownGuidNames();

  void Index() {
    At = IndexEntries(Survey.Entries);
    Volumes = At.Volumes;
    for (const FlashEntry &e : Survey.Entries) {
      if (e.What == FlashEntry::Kind::File && e.File.Type != kFilePad) {
        Files.insert(e.File.Name);
        if (!e.Ui.empty()) {
          UiByFile.emplace(e.File.Name, e.Ui);
        }
      }
    }
  }
  // Position #n of a volume entry.
  size_t PositionOf(size_t entry) const { return At.Position[entry]; }
  const FlashEntry &Entry(size_t i) const { return Survey.Entries[i]; }
  std::string Describe(size_t volumeEntry) const {
    const FlashEntry &e = Entry(volumeEntry);
    const std::string where =
        e.Address ? "@" + Hex(*e.Address) : (e.InFlash ? "+" : "~") + Hex(e.Offset);
    return "volume " + VolumeName(e.Volume) + " " + where + " #" +
           std::to_string(PositionOf(volumeEntry));
  }
  // The volume a file or section entry belongs to.
  size_t VolumeOf(size_t entry) const { return At.Owner[entry]; }
};

FlashReadOptions ReadOptions(std::optional<uint64_t> flashBase, uint64_t budget);

// An edit reads the image strictly first: any fault refuses it.
Listing ReadForEdit(const std::string &path, std::span<const uint8_t> image,
                    std::optional<uint64_t> flashBase, uint64_t budget);

// Resolves VOL to an entry index: position, name, a file-system GUID that is unique, or a
// phase (pei, dxe).
size_t ResolveVolume(const Listing &l, const std::string &path, const std::string &option,
                     const std::string &text);
// Resolves FILE (--file): a GUID, or the user-interface name of exactly one file GUID.
Guid ResolveFile(const Listing &l, const std::string &path, const std::string &option,
                 const std::string &text);
// The volume that holds the file (given by --volume, or the only one that holds it).
size_t VolumeHolding(const Listing &l, const std::string &path, const Arguments &a,
                     const Guid &file);

// Whether `bytes` are one whole FFS file: the fault says why not.
host_result::Status CheckFfsFile(std::span<const uint8_t> bytes);
// A single FFS file where an image is read: its listing (read inside a volume made for it, the
// volume and its pad files left out, offsets from the file's first byte). False when `bytes`
// are not one whole FFS file or reading it found a fault; the limit when reading it ran into one.
host_result::Result<bool> ReadFfsFileListing(std::span<const uint8_t> bytes, Listing &l,
                                             uint64_t budget);

// A top-level volume whose header says it is longer than what the image holds.
struct Truncation {
  uint64_t Expected = 0; // bytes the image needs for its volumes
  uint64_t Actual = 0;
  size_t Volume = 0; // entry of the volume that runs past the end
  uint64_t VolumeLength = 0;
};
std::optional<Truncation> FindTruncation(std::span<const uint8_t> image, const Listing &l);
std::string TruncationText(const Listing &l, const Truncation &t);

// What the reading commands (list, check, extract) take: a flash image, read strictly
// (extract) or as far as it can be read, or one FFS file. A cut image is placed by the length
// its volumes say it has (when no --flash-base and no image in it says where it is).
struct Input {
  Listing L;
  bool FfsFile = false;
  std::optional<uint64_t> Base;
  std::optional<Truncation> Truncated;
};
Input ReadInput(const Arguments &a, const std::string &path, std::span<const uint8_t> image,
                bool strict);

// Refuses an edit by name of a file that the volume holds more than once (a lookup by name
// finds only the first), from the listing, before any edit work.
void RefuseSecondCopy(const Listing &l, const std::string &path, size_t volume, const Guid &file);

// Reads FFS files given on the command line: each must be one whole FFS file.
std::vector<std::vector<uint8_t>> ReadFfsFiles(const std::vector<std::string> &paths);

} // namespace fwimage
