#include "flash_edit.h"

#include "format_error.h"
#include "image_rebase.h"

#include <algorithm>

namespace {

using format_error::Fail;
using format_error::Hex;

// The file of that name; refused when the volume has none, or more than one (a lookup by name
// finds only the first: an edit of it would leave the others behind).
const FileInfo *FindFile(const VolumeInfo &v, const Guid &name, std::string &err) {
  const FileInfo *found = nullptr;
  size_t count = 0;
  for (const FileInfo &f : v.Files) {
    if (f.Type != kFilePad && !f.Deleted() && f.Name == name) {
      found = found != nullptr ? found : &f;
      ++count;
    }
  }
  if (count == 0) {
    Fail(err, "no file " + name.ToString() + " in " + v.Describe());
  } else if (count > 1) {
    Fail(err, "file " + name.ToString() + " is " + std::to_string(count) + " times in " +
                  v.Describe() + " (first at " + Hex(found->Offset) +
                  "); a lookup by name finds only the first, so the edit is refused");
    return nullptr;
  }
  return found;
}

// The first byte behind a file up to which a new file may reach: the next file that is not a
// pad file, or the end of the volume.
size_t RoomEnd(const VolumeInfo &v, const FileInfo &f, bool &nextIsFile) {
  nextIsFile = false;
  bool after = false;
  for (const FileInfo &n : v.Files) {
    if (after && n.Type != kFilePad) {
      nextIsFile = true;
      return n.Offset;
    }
    after = after || n.Offset == f.Offset;
  }
  return v.Length;
}

// Rebases (or checks) a file that executes in place for its header at `runsAt + at`.
bool PlaceXip(std::vector<uint8_t> &file, const RebaseChoice &rebase,
              std::optional<uint64_t> runsAt, size_t at, const VolumeInfo &v, bool polarity,
              std::optional<uint64_t> &rebasedTo, std::string &err) {
  const std::optional<uint64_t> linked = FileLinkedAddress(file);
  if (!linked) {
    return true;
  }
  std::optional<uint64_t> base = runsAt;
  if (rebase.How == RebaseChoice::Mode::Address) {
    base = rebase.VolumeAddress;
  }
  const std::string name = "file " + Guid::FromBytes(file).ToString();
  if (!base) {
    return Fail(err, name + ": executes in place, and the address where " + v.Describe() +
                         " runs cannot be determined (no image in it says so); give it with "
                         "--rebase ADDR");
  }
  if (rebase.How == RebaseChoice::Mode::None) {
    if (*linked != *base + at) {
      return Fail(err, name + ": executes in place and is linked for " + Hex(*linked) +
                           ", but would lie at " + Hex(*base + at) + "; let it be rebased");
    }
    return true;
  }
  if (!RebaseFileImages(file, *base + at, polarity, err)) {
    err = name + ": " + err;
    return false;
  }
  rebasedTo = *base + at;
  return true;
}

// Runs the edit of one volume and hands its report on the compressed data to the caller's.
host_result::Status RunEdit(std::vector<uint8_t> &image, const VolumeEdit &edit,
                            FileEditReport &report) {
  VolumeEditReport r;
  if (host_result::Status done = EditFlashVolume(image, edit, r); !done) {
    return done;
  }
  report.Compressed = r.Compressed;
  report.CompressedBefore = r.CompressedBefore;
  report.CompressedAfter = r.CompressedAfter;
  return {};
}

} // namespace

host_result::Status ReplaceFile(std::vector<uint8_t> &image, const FileEditRequest &request,
                                FileEditReport &report) {
  report = FileEditReport{};
  if (request.NewFile.size() < kFileHeaderSize ||
      Guid::FromBytes(request.NewFile) != request.File) {
    return host_result::Fault("the new file is not named " + request.File.ToString());
  }
  FileInfo given;
  std::string err;
  if (!ParseFileHeader(request.NewFile, 0, true, given, err) ||
      given.Size != request.NewFile.size()) {
    return host_result::Fault("the new file: " +
                              (err.empty() ? "size differs from its header" : err));
  }
  VolumeEdit edit;
  edit.VolumeIndex = request.VolumeIndex;
  edit.FlashBase = request.FlashBase;
  edit.DecodedBudget = request.DecodedBudget;
  edit.Changes = {request.File};
  edit.Apply = [&](std::vector<uint8_t> &fv, const VolumeInfo &v, std::optional<uint64_t> runsAt,
                   std::string &e) {
    const FileInfo *old = FindFile(v, request.File, e);
    if (old == nullptr) {
      return false;
    }
    report.OldOffset = old->Offset;
    std::vector<uint8_t> file = request.NewFile;
    if ((file[19] & kFfsAttribLargeFile) && v.FileSystem != guids::kFfs3FileSystem) {
      return Fail(e, "file " + request.File.ToString() +
                         " has the large-file header, which only an FFS3 volume holds; " +
                         v.Describe() + " is not one");
    }
    // The new file comes with the state bits of erase polarity 1; in a volume of polarity 0
    // they are stored as they are (the header checksum leaves the state out).
    if (!v.ErasePolarity) {
      file[23] = static_cast<uint8_t>(~file[23]);
    }
    const uint32_t alignment = FitFileAlignment(file, v);
    const size_t headerSize =
        (file[19] & kFfsAttribLargeFile) ? kLargeFileHeaderSize : kFileHeaderSize;
    bool nextIsFile = false;
    const size_t limit = RoomEnd(v, *old, nextIsFile);
    const size_t end = (old->Offset + file.size() + 7) & ~size_t{7};
    const size_t gap = limit > end ? limit - end : 0;
    const bool fits = (old->Offset + headerSize) % alignment == 0 && end <= limit &&
                      !(nextIsFile && gap != 0 && gap < kFileHeaderSize);
    if (fits) {
      if (!PlaceXip(file, request.Rebase, runsAt, old->Offset, v, v.ErasePolarity, report.RebasedTo,
                    e)) {
        return false;
      }
      const size_t at = old->Offset;
      std::fill(fv.begin() + at, fv.begin() + limit, v.Erased());
      std::copy(file.begin(), file.end(), fv.begin() + at);
      if (nextIsFile && gap != 0) {
        const std::vector<uint8_t> pad = MakePadFile(gap, v.ErasePolarity);
        std::copy(pad.begin(), pad.end(), fv.begin() + end);
      }
      report.NewOffset = at;
      edit.Written = {file};
      return true;
    }
    // Elsewhere: the old file becomes a pad file, the new one goes to the free space.
    const std::vector<uint8_t> pad = MakePadFile(old->Size, v.ErasePolarity);
    std::copy(pad.begin(), pad.end(), fv.begin() + old->Offset);
    VolumeInfo padded;
    if (!format_error::Ok(ParseVolume(fv, v.Offset, padded), e)) {
      return false;
    }
    const Placement p = PlaceFile(padded.FreeSpaceOffset, headerSize, alignment);
    if (!PlaceXip(file, request.Rebase, runsAt, p.HeaderOffset, v, v.ErasePolarity,
                  report.RebasedTo, e)) {
      return false;
    }
    size_t at = 0;
    if (!AppendFileToVolume(fv, padded, file, at, e, nullptr, nullptr, alignment)) {
      return false;
    }
    report.NewOffset = at;
    report.Moved = true;
    edit.Written = {file};
    return true;
  };
  return RunEdit(image, edit, report);
}

host_result::Status RemoveFile(std::vector<uint8_t> &image, const FileEditRequest &request,
                               FileEditReport &report) {
  report = FileEditReport{};
  VolumeEdit edit;
  edit.VolumeIndex = request.VolumeIndex;
  edit.FlashBase = request.FlashBase;
  edit.DecodedBudget = request.DecodedBudget;
  edit.Changes = {request.File};
  edit.Apply = [&](std::vector<uint8_t> &fv, const VolumeInfo &v, std::optional<uint64_t>,
                   std::string &e) {
    const FileInfo *old = FindFile(v, request.File, e);
    if (old == nullptr) {
      return false;
    }
    report.OldOffset = old->Offset;
    bool nextIsFile = false;
    const size_t limit = RoomEnd(v, *old, nextIsFile);
    if (!nextIsFile) {
      // The last file: it and the pad files behind it become free space.
      std::fill(fv.begin() + old->Offset, fv.begin() + limit, v.Erased());
      return true;
    }
    const std::vector<uint8_t> pad = MakePadFile(old->Size, v.ErasePolarity);
    std::copy(pad.begin(), pad.end(), fv.begin() + old->Offset);
    return true;
  };
  return RunEdit(image, edit, report);
}
