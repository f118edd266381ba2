/*
 * Moves the simulator's inputs and results between host files and the board description.
 * LoadVarsStore replaces the board's variables with those of a store file and notes in InputFiles
 * the raw bytes, where each variable came from and whether the store was usable; InputsUsed and
 * WriteVarsOut read those notes later. CheckStdDefaults inspects an image and returns warnings
 * without changing it. ExportInputs and WriteVarsOut fill stores with the same pair of calls,
 * ReadVariableStore then SetStoreVariable, parsing the bytes again before each change. Problems
 * come back as Fault or Limit values that carry a message.
 */
#include "sim_inputs.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

#include "board_interfaces.h"
#include "efi_text.h"
#include "firmware_volume.h"
#include "host_text.h"
#include "nv_variable_store.h"
#include "nvar_image.h"

namespace board_sim {

namespace {

using host_result::Fault;
using host_result::Limit;
using host_result::Result;
using host_result::Status;
using host_text::Hex;

Guid ToGuid(const EFI_GUID &g) {
  return Guid{GuidBytesOf(g)};
}

std::string Quoted(const std::string &text) {
  return "'" + text + "'";
}

// The whole file written and synced; otherwise the system's reason.
Status WriteWhole(const std::string &path, const std::vector<uint8_t> &bytes) {
  std::FILE *file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    return Fault(std::strerror(errno));
  }
  // An empty vector writes zero items where zero are expected, so an empty variable gives an empty
  // file and counts as success.
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // fflush hands the stdio buffer to the kernel and fsync then pushes it to the disk; in the other
  // order fsync would miss what is still buffered.
  const bool flushed = std::fflush(file) == 0 && fsync(fileno(file)) == 0;
  // Saved before fclose, which may change errno.
  const int error = errno;
  std::fclose(file);
  if (!written || !flushed) {
    return Fault(std::strerror(error));
  }
  return {};
}

// A flash's whole NV region is a few MiB at most; a larger file is not a store.
constexpr std::uintmax_t kMaxStoreFileSize = std::uintmax_t{64} << 20;

// The variable names the modules read, in the order the report lists their sources.
constexpr const char16_t *kModuleVariables[] = {u"Setup", u"StdDefaults", u"PNP0501_1_NV"};

} // namespace

Result<std::vector<uint8_t>> ReadInputFile(const std::string &path, uint64_t cap) {
  std::FILE *file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    return Fault(std::strerror(errno));
  }
  // Shifting right by 20 divides by 1,048,576, so a cap of 67108864 is shown as 64 MiB.
  const std::string capText =
      std::to_string(cap) + " bytes (" + std::to_string(cap >> 20) + " MiB)";
  struct stat info {};
  // A regular file's size is known up front, so an oversized one is refused without reading it.
  // Pipes and devices skip this test and are caught by the count in the loop.
  if (::fstat(::fileno(file), &info) == 0 && S_ISREG(info.st_mode) &&
      static_cast<uint64_t>(info.st_size) > cap) {
    std::fclose(file);
    return Limit(std::to_string(info.st_size) + " bytes, more than the cap of " + capText);
  }
  std::vector<uint8_t> bytes;
  uint8_t chunk[4096];
  std::size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
    // Tested before the insert, so the vector never grows past the cap; exactly `cap` bytes still
    // pass. Regular files need it too, since they can grow after fstat.
    if (bytes.size() + got > cap) {
      std::fclose(file);
      return Limit("more than the cap of " + capText);
    }
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
  // fread gives 0 both at the end of the file and on an error; ferror tells the two apart.
  const bool failed = std::ferror(file) != 0;
  const int error = errno;
  std::fclose(file);
  if (failed) {
    return Fault(std::strerror(error));
  }
  return bytes;
}

Status LoadVarsStore(const std::string &path, boot::BoardConfig &board, InputFiles &in) {
  std::error_code ec;
  // This overload reports through `ec` instead of throwing. When there is no size to be had, as
  // for a missing file, the test is skipped and ReadInputFile gives the reason or applies the same
  // cap.
  const auto size = std::filesystem::file_size(path, ec);
  if (!ec && size > kMaxStoreFileSize) {
    return Limit(Quoted(path) + " has " + std::to_string(size) +
                 " bytes; a variable store of more than " +
                 std::to_string(kMaxStoreFileSize >> 20) + " MiB is not read");
  }
  Result<std::vector<uint8_t>> read = ReadInputFile(path, kMaxStoreFileSize);
  if (!read) {
    return Fault("cannot read " + Quoted(path) + ": " + read.failure().message);
  }
  std::vector<uint8_t> file = std::move(*read);
  VolumeInfo volume;
  // Both header checks come before the first change to `board` and `in`, so a refused file leaves
  // them as they were.
  if (!LooksLikeVolume(file)) {
    return Fault(Quoted(path) + " cannot be read as a variable store: no firmware volume header "
                                "at offset 0");
  }
  if (const host_result::Status parsed = ParseVolume(file, 0, volume); !parsed) {
    return Fault(Quoted(path) + " cannot be read as a variable store: " + parsed.failure().message);
  }
  std::string err;
  in.VarsPath = path;
  in.VarsFile = file;
  in.VarsUsable = false;
  // From here the old variables are gone even if the store proves unreadable. The module variables
  // start as absent, and the loop at the end overwrites that note for each live record it passes
  // on.
  board.Variables.clear();
  const std::string source = "--vars " + path;
  for (const char16_t *name : kModuleVariables) {
    in.Sources[name] = "absent from " + source;
  }
  VariableStoreInfo store;
  if (!ReadVariableStore(file, store, err)) {
    in.Warnings.push_back("--vars " + path + ": " + err +
                          "; the modules see no variable from it (EFI_NOT_FOUND), as a firmware " +
                          "that does not know the store shows none");
    return {};
  }
  // One damage entry withholds the whole store, including the records that still read; their
  // number goes into the warning.
  if (!store.Damage.empty()) {
    for (const std::string &d : store.Damage) {
      in.Warnings.push_back("--vars " + path + ": damaged store: " + d);
    }
    in.Warnings.push_back("--vars " + path + ": the modules see no variable from the damaged " +
                          "store (EFI_NOT_FOUND); " + std::to_string(store.Variables.size()) +
                          " record(s) readable in it");
    return {};
  }
  in.VarsUsable = true;
  for (const StoreVariable &v : store.Variables) {
    // Several records can share a name and vendor. Comparing the address with Find's answer passes
    // on just the record that a lookup gives.
    if (v.Live() && &v == store.Find(v.Name, v.Vendor)) {
      board.Variables.push_back({v.Name, EfiGuidOf(v.Vendor.Bytes), v.Attributes, v.Data});
      in.Sources[v.Name] = source;
    }
  }
  if (board.FindVariable(u"Setup") == nullptr) {
    in.Warnings.push_back("--vars " + path + ": the store holds no Setup variable; the modules' " +
                          "reads of it give EFI_NOT_FOUND");
  }
  return {};
}

std::vector<std::string> CheckStdDefaults(const std::vector<UINT8> &image,
                                          const std::string &input) {
  std::vector<std::string> warnings;
  const std::string what = "StdDefaults from " + input + ": ";
  // Needs its own case: with 0 bytes the walk would end at 0, equal to the size, and none of the
  // tests below would warn.
  if (image.empty()) {
    warnings.push_back(what + "empty (0 bytes): no record is found, nothing in it is patched, " +
                       "and it is not written back");
    return warnings;
  }
  const std::vector<NvarRecordView> records = NvarWalk(image);
  // `end` becomes the offset just behind the last record: its start plus its little-endian size. A
  // record at 0x40 with size bytes 30 01 claims 0x130 bytes, so `end` is 0x170. Without records it
  // stays 0.
  std::size_t end = records.empty() ? 0 : records.back().offset;
  if (!records.empty()) {
    const std::size_t size = image[end + 4] | image[end + 5] << 8;
    end += size;
  }
  if (end < image.size()) {
    std::string why;
    // This test must come first, because the signature test and its message read four bytes at
    // `end`.
    if (end + kNvarNameOffset > image.size()) {
      why = std::to_string(image.size() - end) + " byte(s) left, fewer than a record header";
    } else if (std::memcmp(&image[end], "NVAR", 4) != 0) {
      why = "no \"NVAR\" signature (bytes " + host_text::HexDigits(image[end], 2) + " " +
            host_text::HexDigits(image[end + 1], 2) + " " +
            host_text::HexDigits(image[end + 2], 2) + " " +
            host_text::HexDigits(image[end + 3], 2) + ")";
    } else {
      // Left by elimination: a header fits here and its signature matches, yet the walk did not
      // take the record.
      why = "the record claims size 0";
    }
    warnings.push_back(what + "the record walk stops at offset " + Hex(end) + " of " +
                       std::to_string(image.size()) + " bytes: " + why + "; " +
                       std::to_string(records.size()) + " record(s) before it");
  } else if (end > image.size()) {
    warnings.push_back(what + "the last record, at offset " + Hex(records.back().offset) +
                       ", claims " + std::to_string(end - records.back().offset) +
                       " bytes; the image ends after " + std::to_string(image.size()));
  }
  bool setup = false;
  for (const NvarRecordView &r : records) {
    setup = setup || r.name == "Setup";
  }
  // With no records at all the warning about where the walk stops has already been given, so this
  // one would add nothing.
  if (!records.empty() && !setup) {
    warnings.push_back(what + "no record named Setup among its " + std::to_string(records.size()) +
                       " record(s)");
  }
  return warnings;
}

std::vector<std::string> InputsUsed(const boot::BoardConfig &board, const InputFiles &in) {
  std::vector<std::string> lines;
  lines.push_back("board: " + in.BoardName);
  if (!in.VarsPath.empty()) {
    lines.push_back("variable store: " + in.VarsPath +
                    (in.VarsUsable ? "" : " (not used: see the warnings)"));
  }
  for (const char16_t *name : kModuleVariables) {
    // The cast lets a const board use FindVariable; the result is only read.
    const boot::VariableSetup *v = const_cast<boot::BoardConfig &>(board).FindVariable(name);
    auto source = in.Sources.find(name);
    std::string from = source != in.Sources.end() ? source->second : "built-in";
    std::string line = Utf16Text(name) + ": ";
    if (v == nullptr) {
      // A source starting with "absent" means the store lacked the variable. With another source
      // the variable was there once and --absent took it out.
      line += from.starts_with("absent") ? from : "absent (--absent)";
    } else {
      line += std::to_string(v->Data.size()) + " bytes, attributes " + Hex(v->Attributes) +
              ", from " + from;
    }
    lines.push_back(line);
  }
  if (!in.VarsOutPath.empty()) {
    lines.push_back("store written after the boot: " + in.VarsOutPath);
  }
  return lines;
}

Result<std::vector<std::string>> ExportInputs(const boot::BoardConfig &board,
                                              const std::string &dir) {
  std::vector<std::string> written;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    return Fault("cannot create " + Quoted(dir) + ": " + ec.message());
  }
  std::vector<uint8_t> store = BuildVariableStore();
  std::string listing =
      "# The variables board-sim gives the modules: file, name, vendor GUID, attributes, size.\n"
      "# variables.fd holds them all as a firmware variable store (board-sim --vars, QEMU).\n";
  for (const boot::VariableSetup &v : board.Variables) {
    const std::string name = Utf16Text(v.Name);
    const std::string file = name + ".bin";
    if (Status w = WriteWhole(dir + "/" + file, v.Data); !w) {
      return Fault("cannot write " + Quoted(dir + "/" + file) + ": " + w.failure().message);
    }
    written.push_back(file);
    listing += file + " " + name + " " + ToGuid(v.Guid).ToString() + " " + Hex(v.Attributes) + " " +
               std::to_string(v.Data.size()) + "\n";
    VariableStoreInfo info;
    std::string err;
    // `info` describes the bytes as they were when parsed, so it is read afresh for each variable
    // after the previous one changed `store`.
    if (!ReadVariableStore(store, info, err) ||
        !SetStoreVariable(store, info, v.Name, ToGuid(v.Guid), v.Attributes, v.Data, err)) {
      return Fault("variable " + name + " does not go into the store: " + err);
    }
  }
  // Written last, once each variable has gone into the store. After an earlier failure the .bin
  // files written so far stay in the folder.
  for (const auto &[file, bytes] :
       {std::pair<std::string, std::vector<uint8_t>>{"variables.fd", store},
        {"inputs.txt", std::vector<uint8_t>(listing.begin(), listing.end())}}) {
    if (Status w = WriteWhole(dir + "/" + file, bytes); !w) {
      return Fault("cannot write " + Quoted(dir + "/" + file) + ": " + w.failure().message);
    }
    written.push_back(file);
  }
  return written;
}

std::vector<VariableReadLine> VariablesRead(const VariableStore &store) {
  std::vector<VariableReadLine> reads;
  for (const VariableCall &c : store.Calls()) {
    // Failed reads are listed too; their status shows the failure.
    if (c.kind == VariableCall::kGet) {
      reads.push_back({Utf16Text(c.name), c.size_in, c.size_out, StatusText(c.status)});
    }
  }
  return reads;
}

Result<std::string> WriteVarsOut(const InputFiles &in, const boot::BoardConfig &before,
                                 const VariableStore &after) {
  std::vector<uint8_t> file = in.VarsFile;
  std::string err;
  VariableStoreInfo store;
  // Empty bytes mean that no --vars file was loaded, so the base is built from the board as it was
  // before the boot.
  if (file.empty()) {
    file = BuildVariableStore();
    for (const boot::VariableSetup &v : before.Variables) {
      if (!ReadVariableStore(file, store, err) ||
          !SetStoreVariable(file, store, v.Name, ToGuid(v.Guid), v.Attributes, v.Data, err)) {
        return Fault("variable " + Utf16Text(v.Name) + " does not go into a fresh store: " + err);
      }
    }
  } else if (!in.VarsUsable) {
    return Fault(in.VarsPath + " is damaged or of another format: nothing is written into it");
  }
  unsigned appended = 0, unchanged = 0;
  for (const VariableCall &c : after.Calls()) {
    // Calls are replayed in the order Calls() gives them, and those that returned an error are
    // passed over since they changed nothing.
    if (c.kind != VariableCall::kSet || EFI_ERROR(c.status)) {
      continue;
    }
    if (!ReadVariableStore(file, store, err)) {
      return Fault("the store no longer reads: " + err);
    }
    const Guid vendor = ToGuid(c.guid);
    if (c.data.empty()) {
      return Fault("the boot deleted " + Utf16Text(c.name) + ", which --vars-out does not write");
    }
    const StoreVariable *old = store.Find(c.name, vendor);
    // Compared with the store as the earlier replayed writes left it, not with the input file.
    if (old != nullptr && old->Attributes == c.attributes && old->Data == c.data) {
      ++unchanged;
      continue;
    }
    if (!SetStoreVariable(file, store, c.name, vendor, c.attributes, c.data, err)) {
      return Fault("the write of " + Utf16Text(c.name) + " does not go into the store: " + err);
    }
    ++appended;
  }
  const std::string target = in.VarsOutPath;
  // Beside the target, because rename cannot move a file across file systems. The process id keeps
  // parallel runs apart: after.fd in process 4242 goes through after.fd.board-sim-4242.
  const std::string temporary = target + ".board-sim-" + std::to_string(getpid());
  if (Status w = WriteWhole(temporary, file); !w) {
    std::remove(temporary.c_str());
    return Fault("cannot write " + Quoted(temporary) + ": " + w.failure().message);
  }
  if (std::rename(temporary.c_str(), target.c_str()) != 0) {
    // The text is taken before std::remove, which may change errno.
    const std::string problem = std::strerror(errno);
    std::remove(temporary.c_str());
    return Fault("cannot replace " + Quoted(target) + ": " + problem);
  }
  return std::to_string(appended) + " record(s) appended, " + std::to_string(unchanged) +
         " write(s) of unchanged data left out, into " + target;
}

} // namespace board_sim
