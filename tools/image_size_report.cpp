// image_size_report [--out <file>] [--budget <file name>=<bytes>]... <image>...
//
// Prints the size of each firmware image (PE32/PE32+ or TE) and of each of its sections, with
// the flash budget when one is given, and writes the same text to --out. Runs at every image
// build so that growth shows in the build output.
#include "pe_image.h"
#include "te_image.h"
#include "host_text.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// One row of the report. FileBytes comes from the section's SizeOfRawData and MemoryBytes from its
// VirtualSize, so the two can differ through file padding or zero-filled data.
struct SectionLine {
  std::string Name;
  uint32_t FileBytes;
  uint32_t MemoryBytes;
  bool Writable;
};

struct ImageSizes {
  std::string Format;
  uint32_t HeaderBytes = 0;
  std::vector<SectionLine> Sections;
};

// Picks the parser from the first two bytes: "VZ" selects TE, and everything else, even an empty
// file, goes to the PE parser. On false, sizes is unchanged and main prints err.
bool Measure(const std::vector<uint8_t> &file, ImageSizes &sizes, std::string &err) {
  if (file.size() >= 2 && file[0] == 'V' && file[1] == 'Z') {
    TeImageInfo te;
    if (!ParseTeImage(file, te, err)) {
      return false;
    }
    sizes.Format = "TE";
    // Start at the whole file so that std::min can only lower the value. An image whose sections
    // hold no raw data is thus counted entirely as headers.
    sizes.HeaderBytes = static_cast<uint32_t>(file.size());
    for (const TeSectionHeader &s : te.Sections) {
      // A section without file data has no meaningful raw pointer, so it must not take part in the
      // minimum. It still gets a row below.
      if (s.SizeOfRawData != 0) {
        // Headers end where the earliest section data begins. Adjust() turns the section's pointer
        // into an offset in this file: a pointer of 0x400 with an adjustment of 0x180 gives 0x280.
        sizes.HeaderBytes = std::min(sizes.HeaderBytes, s.PointerToRawData - te.Adjust());
      }
      sizes.Sections.push_back(
          {s.Name, s.SizeOfRawData, s.VirtualSize, (s.Characteristics & kPeSectionMemWrite) != 0});
    }
    return true;
  }
  PeImageInfo pe;
  if (!ParsePeImage(file, pe, err)) {
    return false;
  }
  sizes.Format = pe.Pe32Plus ? "PE32+" : "PE32";
  sizes.HeaderBytes = pe.SizeOfHeaders;
  for (const PeSection &s : pe.Sections) {
    sizes.Sections.push_back(
        {s.Name, s.SizeOfRawData, s.VirtualSize, (s.Characteristics & kPeSectionMemWrite) != 0});
  }
  return true;
}

} // namespace

int main(int argc, char **argv) {
  std::string outPath;
  std::map<std::string, uint64_t> budgets;
  std::vector<std::string> images;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--out" && i + 1 < argc) {
      outPath = argv[++i];
    } else if (arg == "--budget" && i + 1 < argc) {
      const std::string spec = argv[++i];
      const size_t eq = spec.find('=');
      if (eq == std::string::npos) {
        std::fprintf(stderr, "image_size_report: bad budget %s\n", spec.c_str());
        return 2;
      }
      // The key is the text before the first '='. A repeated name keeps the last budget.
      budgets[spec.substr(0, eq)] = std::stoull(spec.substr(eq + 1));
    } else {
      images.push_back(arg);
    }
  }

  // Text is collected here and printed after the loop, so an image that fails leaves stdout empty
  // and the --out file untouched.
  std::ostringstream report;
  report << "Firmware image sizes in bytes (file bytes; memory bytes where they differ)\n";
  for (const std::string &path : images) {
    // Budgets are looked up by this name without its directory, so same-named images in different
    // directories share one budget.
    const std::string name = std::filesystem::path(path).filename().string();
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "image_size_report: cannot read %s\n", path.c_str());
      return 1;
    }
    const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    ImageSizes sizes;
    std::string err;
    if (!Measure(file, sizes, err)) {
      std::fprintf(stderr, "image_size_report: %s: %s\n", path.c_str(), err.c_str());
      return 1;
    }
    using host_text::PadLeft;
    using host_text::PadRight;
    report << PadRight(name, 16) << " " << PadRight(sizes.Format, 6) << " "
           << PadLeft(std::to_string(file.size()), 7);
    if (auto b = budgets.find(name); b != budgets.end()) {
      // Meeting the budget exactly reads "under by 0". The sizes are unsigned, so the smaller is
      // always subtracted: 5000 bytes against 4096 gives "OVER by 904". An overrun changes only
      // the text, not the exit code.
      const bool under = file.size() <= b->second;
      report << "   budget " << b->second << ": " << (under ? "under" : "OVER") << " by "
             << (under ? b->second - file.size() : file.size() - b->second);
    }
    report << "\n";
    report << "  " << PadRight("headers", 21) << " "
           << PadLeft(std::to_string(sizes.HeaderBytes), 7) << "\n";
    for (const SectionLine &s : sizes.Sections) {
      report << "  " << PadRight(s.Name, 21) << " " << PadLeft(std::to_string(s.FileBytes), 7);
      if (s.MemoryBytes != s.FileBytes) {
        report << "   (memory " << s.MemoryBytes << ")";
      }
      if (s.Writable) {
        report << "   writable";
      }
      report << "\n";
    }
  }
  std::fputs(report.str().c_str(), stdout);
  if (!outPath.empty()) {
    std::ofstream out(outPath, std::ios::trunc);
    out << report.str();
    // A failed open also sets the stream's error state, so this test covers it too.
    if (!out) {
      std::fprintf(stderr, "image_size_report: cannot write %s\n", outPath.c_str());
      return 1;
    }
  }
  return 0;
}
