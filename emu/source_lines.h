// Source places of guest code addresses in the loaded images, from the symbol files the image
// build writes beside them (<image name without extension>.debug: DWARF of exactly the shipped
// code). LLVM's symbolizer reads the DWARF: one llvm-symbolizer process for all lookups,
// started at the first one, with every answer cached per address.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "image_loader.h"

namespace emu {

struct SourcePlace {
  std::string Function;
  std::string File; // relative to the source root when it lies under it
  unsigned Line = 0;
};

class SourceLines {
public:
  struct Module {
    LoadedImage Image;     // where it runs in the guest
    std::string ImageFile; // the file it was loaded from
  };

  // `sourceRoot`: source paths under it are given relative to it. `symbolizer`: the
  // llvm-symbolizer program (a name is looked up on PATH).
  SourceLines(std::vector<Module> modules, std::string sourceRoot, std::string symbolizer);
  ~SourceLines();
  SourceLines(const SourceLines &) = delete;
  SourceLines &operator=(const SourceLines &) = delete;

  // The symbol file of an image, beside it: the one its CodeView record names, or, for an
  // image without one, <stem>.debug.
  static std::string SymbolFileOf(const std::string &imageFile);

  // Empty while every module has a usable symbol file and the symbolizer answers; otherwise
  // one line that says which modules have no source places and why.
  std::string Missing() const;

  // The frames at a guest code address, innermost first: the inlined functions, then the
  // function they were inlined into. Empty when the address lies in no module with a usable
  // symbol file or the symbol file knows nothing of it.
  const std::vector<SourcePlace> &At(uint64_t address);

private:
  struct Symbolizer;
  struct Entry {
    Module Source;
    std::string SymbolFile;
    std::string Problem; // why this module has no source places; empty when it has them
  };

  std::vector<SourcePlace> Ask(const Entry &module, uint64_t linkedAddress);

  std::vector<Entry> modules_;
  std::string source_root_;
  std::string symbolizer_path_;
  std::unique_ptr<Symbolizer> symbolizer_;
  std::string symbolizer_problem_;
  std::map<uint64_t, std::vector<SourcePlace>> cache_;
};

} // namespace emu
