/*
 * Translates guest addresses into functions, files and lines with the help of an llvm-symbolizer
 * child process. The constructor pairs each image with a symbol file and records in Problem why a
 * pair cannot be used, without throwing. At() looks in the cache, finds the usable module that
 * contains the address, converts the address to the one the image was linked for and lets Ask()
 * query the child, which is started on the first question. A failure of the child is kept in
 * symbolizer_problem_ and ends all further queries. Missing() puts both kinds of problem into
 * words.
 */
#include "source_lines.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "debug_record.h"
#include "pe_image.h"
#include "te_image.h"
#include "host_text.h"

namespace emu {

namespace {

// `ok` tells only whether the file could be opened: an empty file gives true and no bytes.
std::vector<uint8_t> ReadAll(const std::string &path, bool &ok) {
  std::ifstream in(path, std::ios::binary);
  ok = static_cast<bool>(in);
  return ok ? std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {}) : std::vector<uint8_t>{};
}

// The code section as linked: its address (image base + relative address) and its bytes, up
// to the debug directory that lld-link appends to it (whose address fields differ between an
// image and its symbol file).
struct LinkedCode {
  uint64_t Address = 0;
  std::vector<uint8_t> Bytes;
};

void TakeCode(const std::vector<uint8_t> &file, uint64_t fileOffset, uint32_t rawSize,
              uint32_t virtualSize, uint32_t rva, uint64_t imageBase, uint32_t debugRva,
              LinkedCode &code) {
  // The raw size may include padding up to the file alignment, and the virtual size may exceed
  // what the file holds, so the smaller one counts. Example: raw 0x600, virtual 0x5A4, section at
  // 0x1000 and debug directory at 0x1580 give 0x5A4 first and then 0x580.
  uint64_t n = std::min(rawSize, virtualSize);
  if (debugRva > rva && debugRva - rva < n) {
    n = debugRva - rva;
  }
  if (fileOffset + n > file.size()) {
    n = fileOffset < file.size() ? file.size() - fileOffset : 0;
  }
  code.Address = imageBase + rva;
  code.Bytes.assign(file.begin() + static_cast<std::ptrdiff_t>(fileOffset),
                    file.begin() + static_cast<std::ptrdiff_t>(fileOffset + n));
}

// The bytes "VZ" mark a TE image; everything else is parsed as PE. Only the first section named
// .text is taken.
bool CodeOf(const std::vector<uint8_t> &file, LinkedCode &code, std::string &err) {
  if (file.size() >= 2 && file[0] == 'V' && file[1] == 'Z') {
    TeImageInfo te;
    if (!ParseTeImage(file, te, err)) {
      return false;
    }
    for (const TeSectionHeader &s : te.Sections) {
      if (s.Name == ".text") {
        // TE section headers keep the file offsets from before the headers were stripped, so
        // Adjust is taken off. An absent debug directory is passed as 0, which TakeCode treats as
        // nothing to cut.
        TakeCode(file, s.PointerToRawData - te.Adjust(), s.SizeOfRawData, s.VirtualSize,
                 s.VirtualAddress, te.ImageBase, te.Debug.Size ? te.Debug.VirtualAddress : 0, code);
        return true;
      }
    }
  } else {
    PeImageInfo pe;
    if (!ParsePeImage(file, pe, err)) {
      return false;
    }
    const PeDataDirectory &debug = pe.DataDirectory[kPeDirDebug];
    for (const PeSection &s : pe.Sections) {
      if (s.Name == ".text") {
        TakeCode(file, s.PointerToRawData, s.SizeOfRawData, s.VirtualSize, s.VirtualAddress,
                 pe.ImageBase, debug.Size ? debug.VirtualAddress : 0, code);
        return true;
      }
    }
  }
  err = "no .text section";
  return false;
}

std::string BaseName(const std::string &path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Why `symbolFile` cannot name the source of `imageFile`'s code; empty when it can. An image
// with a CodeView record takes only a symbol file with the same record (GUID and age); the
// code, byte for byte, is the proof either way.
std::string CheckSymbolFile(const std::string &imageFile, const std::string &symbolFile) {
  bool ok = false;
  const std::vector<uint8_t> symbols = ReadAll(symbolFile, ok);
  if (!ok) {
    return "no symbol file " + symbolFile;
  }
  const std::vector<uint8_t> image = ReadAll(imageFile, ok);
  LinkedCode imageCode, symbolCode;
  std::string err;
  if (!ok || !CodeOf(image, imageCode, err)) {
    return "cannot read the code of " + imageFile + (err.empty() ? "" : ": " + err);
  }
  std::optional<CodeViewRecord> imageRecord, symbolRecord;
  // An image without a readable record is not rejected; the comparison of the code below then
  // decides alone.
  if (ReadDebugRecord(image, imageRecord, err) && imageRecord) {
    if (!ReadDebugRecord(symbols, symbolRecord, err) || !symbolRecord) {
      return symbolFile + " has no CodeView record to match " + imageFile + "'s";
    }
    if (symbolRecord->Signature != imageRecord->Signature ||
        symbolRecord->Age != imageRecord->Age) {
      return symbolFile + " does not describe " + imageFile +
             " (their CodeView records differ: another build)";
    }
  }
  if (!CodeOf(symbols, symbolCode, err)) {
    return "cannot read " + symbolFile + ": " + err;
  }
  // The symbol file may hold more code than the image, but must begin with the same bytes at the
  // same linked address. The size test has to come before std::equal, which reads as many bytes
  // from the second range as the first one has.
  if (symbolCode.Address != imageCode.Address || symbolCode.Bytes.size() < imageCode.Bytes.size() ||
      !std::equal(imageCode.Bytes.begin(), imageCode.Bytes.end(), symbolCode.Bytes.begin())) {
    return symbolFile + " does not describe " + imageFile + " (their code differs: another build)";
  }
  return {};
}

} // namespace

// One llvm-symbolizer process: a line "<file> <address>" in, the frames and an empty line out.
struct SourceLines::Symbolizer {
  pid_t pid = -1;
  FILE *to = nullptr;
  FILE *from = nullptr;

  bool Start(const std::string &program) {
    int in[2], out[2];
    // Close-on-exec leaves the child only the copies that dup2 makes. If it inherited the write
    // end of its own input, it would never see end of input, and the destructor would wait for it
    // forever.
    if (pipe2(in, O_CLOEXEC) != 0) {
      return false;
    }
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return false;
    }
    pid = fork();
    if (pid == 0) {
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      const int null = open("/dev/null", O_WRONLY);
      if (null >= 0) {
        dup2(null, STDERR_FILENO);
      }
      execlp(program.c_str(), program.c_str(), "--functions=short", "--inlining", "--demangle",
             static_cast<char *>(nullptr));
      // _exit skips the exit handlers and stdio buffers copied from the parent. Start() does not
      // notice a failed exec; the first Query() does, when it finds the pipe closed.
      _exit(127);
    }
    // The parent must drop the child's ends: while it held the write end of the output pipe,
    // reading would not end when the child dies.
    close(in[0]);
    close(out[1]);
    if (pid < 0) {
      close(in[1]);
      close(out[0]);
      return false;
    }
    to = fdopen(in[1], "w");
    from = fdopen(out[0], "r");
    return to != nullptr && from != nullptr;
  }

  // The answer's lines, without the closing empty line; false when the process is gone.
  bool Query(const std::string &request, std::vector<std::string> &lines) {
    // A process that has exited must not end this one with SIGPIPE: the signal is held while
    // writing and a pending one taken back.
    sigset_t pipe_signal, previous;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
    // The flush is needed because a stream on a pipe is buffered; without it both processes would
    // wait for each other.
    const bool written = std::fputs(request.c_str(), to) >= 0 && std::fflush(to) == 0;
    if (!written) {
      const timespec none{0, 0};
      // The zero timeout makes this return at once when no SIGPIPE is pending. It must run before
      // the old mask is restored, or the signal would be delivered then.
      sigtimedwait(&pipe_signal, nullptr, &none);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (!written) {
      return false;
    }
    lines.clear();
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, from) != nullptr) {
      std::string line(buffer);
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.pop_back();
      }
      // The empty line is the only mark of the end of an answer. Reading on would block, as the
      // child waits for the next request.
      if (line.empty()) {
        return true;
      }
      lines.push_back(line);
    }
    return false;
  }

  ~Symbolizer() {
    if (to != nullptr) {
      std::fclose(to); // end of input: the symbolizer exits
    }
    if (from != nullptr) {
      std::fclose(from);
    }
    // Wait only after the input is closed, since the child runs until then. After a failed fork
    // pid is -1 and there is nothing to wait for.
    if (pid > 0) {
      int status = 0;
      waitpid(pid, &status, 0);
    }
  }
};

SourceLines::SourceLines(std::vector<Module> modules, std::string sourceRoot,
                         std::string symbolizer)
    : source_root_(std::move(sourceRoot)), symbolizer_path_(std::move(symbolizer)) {
  for (Module &m : modules) {
    // The module is moved into the entry, so the lines below read the path from e.Source and not
    // from m.
    Entry e{std::move(m), {}, {}};
    e.SymbolFile = SymbolFileOf(e.Source.ImageFile);
    e.Problem = CheckSymbolFile(e.Source.ImageFile, e.SymbolFile);
    modules_.push_back(std::move(e));
  }
  if (symbolizer_path_.empty()) {
    symbolizer_problem_ = "LLVM's llvm-symbolizer was not found when board-sim was built";
  }
}

// Defined here because destroying the Symbolizer needs its complete type.
SourceLines::~SourceLines() = default;

std::string SourceLines::SymbolFileOf(const std::string &imageFile) {
  const std::size_t slash = imageFile.rfind('/');
  // The file that the image's CodeView record names, beside the image.
  bool ok = false;
  const std::vector<uint8_t> image = ReadAll(imageFile, ok);
  std::optional<CodeViewRecord> record;
  std::string err;
  // A recorded name with a directory in it is not used, since the symbol file is looked for beside
  // the image.
  if (ok && ReadDebugRecord(image, record, err) && record &&
      record->Name.find('/') == std::string::npos) {
    return imageFile.substr(0, slash == std::string::npos ? 0 : slash + 1) + record->Name;
  }
  const std::size_t dot = imageFile.rfind('.');
  // A dot counts only after the last slash: out/a.efi becomes out/a.debug, while out.d/a becomes
  // out.d/a.debug.
  const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  return (hasExtension ? imageFile.substr(0, dot) : imageFile) + ".debug";
}

std::string SourceLines::Missing() const {
  std::string line;
  bool all = true;
  for (const Entry &e : modules_) {
    if (e.Problem.empty()) {
      all = false;
    }
  }
  // The symbolizer matters only if at least one module could use it; otherwise the reasons of the
  // modules are reported. Ask() can set this problem later, so the answer may change after a
  // lookup.
  if (!symbolizer_problem_.empty() && !all) {
    return "no source lines: " + symbolizer_problem_;
  }
  for (const Entry &e : modules_) {
    if (!e.Problem.empty()) {
      line += (line.empty() ? "" : "; ") + BaseName(e.Source.ImageFile) + ": " + e.Problem;
    }
  }
  return line.empty() ? line : "no source lines for " + line;
}

std::vector<SourcePlace> SourceLines::Ask(const Entry &module, uint64_t linkedAddress) {
  std::vector<SourcePlace> frames;
  if (!symbolizer_problem_.empty()) {
    return frames;
  }
  if (!symbolizer_) {
    symbolizer_ = std::make_unique<Symbolizer>();
    if (!symbolizer_->Start(symbolizer_path_)) {
      symbolizer_problem_ = "cannot start " + symbolizer_path_;
      return frames;
    }
  }
  const std::string address = " " + host_text::Hex(linkedAddress) + "\n";
  std::vector<std::string> lines;
  // The path is quoted so that spaces in it do not split the request.
  if (!symbolizer_->Query("\"" + module.SymbolFile + "\"" + address, lines)) {
    symbolizer_problem_ = symbolizer_path_ + " did not answer (is LLVM installed?)";
    return frames;
  }
  // Pairs of lines: function, then file:line:column.
  for (std::size_t i = 0; i + 1 < lines.size(); i += 2) {
    SourcePlace place;
    place.Function = lines[i];
    std::string where = lines[i + 1];
    // file:line:column; the file itself may hold colons.
    std::size_t column = where.rfind(':');
    std::size_t line =
        column == std::string::npos ? std::string::npos : where.rfind(':', column - 1);
    if (line == std::string::npos) {
      continue;
    }
    place.File = where.substr(0, line);
    place.Line = static_cast<unsigned>(std::strtoul(where.c_str() + line + 1, nullptr, 10));
    if (place.Function == "??" || place.File == "??") {
      continue;
    }
    // The added slash keeps a root of /src from matching /src2/x.c.
    const std::string root = source_root_ + "/";
    if (!source_root_.empty() && place.File.rfind(root, 0) == 0) {
      place.File = place.File.substr(root.size());
    }
    frames.push_back(std::move(place));
  }
  return frames;
}

const std::vector<SourcePlace> &SourceLines::At(uint64_t address) {
  auto cached = cache_.find(address);
  if (cached != cache_.end()) {
    return cached->second;
  }
  std::vector<SourcePlace> frames;
  for (const Entry &e : modules_) {
    if (e.Problem.empty() && e.Source.Image.Contains(address)) {
      // Example: with RvaOrigin 0x60001000 and PreferredBase 0x10000000, address 0x60002234 is
      // asked for as 0x10001234.
      frames = Ask(e, address - e.Source.Image.RvaOrigin + e.Source.Image.PreferredBase);
      break;
    }
  }
  // Empty results are cached as well, so an address that gave no frames is not asked for again.
  return cache_.emplace(address, std::move(frames)).first->second;
}

} // namespace emu
