// debug_record stamp IMAGE --name NAME
// debug_record symbols SYMBOLFILE --image IMAGE [--name NAME]
// debug_record show IMAGE
//
// The CodeView records of a linked module and of its symbol file (formats/debug_record.h),
// rewritten in place:
//   stamp    points the linker's debug directory entry at the module's record template for
//            the symbol file NAME and fills in the GUID derived from the image;
//   symbols  gives the symbol file its image's GUID and age: in the linker's own record of the
//            symbol file (which names no file) and, with NAME, in its copy of the template;
//            an image without a record gives the GUID derived from it, and age 1;
//   show     prints the record, or that there is none.
#include "debug_record.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace {

bool ReadFile(const std::string &path, std::vector<uint8_t> &bytes) {
  std::ifstream in(path, std::ios::binary);
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return static_cast<bool>(in) || in.eof();
}

bool WriteFile(const std::string &path, const std::vector<uint8_t> &bytes) {
  const std::string temporary = path + ".tmp";
  std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  out.close();
  return out && std::rename(temporary.c_str(), path.c_str()) == 0;
}

int Fail(const std::string &message) {
  std::cerr << "debug_record: " << message << "\n";
  return 1;
}

} // namespace

int main(int argc, char **argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const bool stamp = args.size() == 4 && args[0] == "stamp" && args[2] == "--name";
  const bool symbols = (args.size() == 4 || (args.size() == 6 && args[4] == "--name")) &&
                       args[0] == "symbols" && args[2] == "--image";
  const bool show = args.size() == 2 && args[0] == "show";
  if (!stamp && !symbols && !show) {
    std::cerr << "usage: debug_record stamp IMAGE --name NAME\n"
                 "       debug_record symbols SYMBOLFILE --image IMAGE [--name NAME]\n"
                 "       debug_record show IMAGE\n";
    return 2;
  }
  const std::string &path = args[1];
  std::vector<uint8_t> image;
  if (!ReadFile(path, image)) {
    return Fail("cannot read " + path);
  }
  std::string err;
  std::optional<CodeViewRecord> record;
  if (show) {
    if (!ReadDebugRecord(image, record, err)) {
      return Fail(path + ": " + err);
    }
    std::cout << (record ? DebugRecordText(*record) : std::string("no debug directory")) << "\n";
    return 0;
  }
  if (stamp) {
    if (!StampCodeViewRecord(image, args[3], err)) {
      return Fail(path + ": " + err);
    }
  } else {
    std::vector<uint8_t> shipped;
    if (!ReadFile(args[3], shipped)) {
      return Fail("cannot read " + args[3]);
    }
    if (!ReadDebugRecord(shipped, record, err)) {
      return Fail(args[3] + ": " + err);
    }
    const std::string name = args.size() == 6 ? args[5] : "";
    if (record && record->Name != name) {
      return Fail(args[3] + " names " + record->Name + ", not " + name);
    }
    const Guid guid = record ? record->Signature : DerivedDebugGuid(shipped, nullptr);
    if (!StampSymbolFileRecord(image, guid, record ? record->Age : 1, name, err)) {
      return Fail(path + ": " + err);
    }
  }
  // Read back what was written: a record the readers accept.
  if (!ReadDebugRecord(image, record, err)) {
    return Fail(path + ": the rewritten image's debug directory: " + err);
  }
  if (!WriteFile(path, image)) {
    return Fail("cannot write " + path);
  }
  return 0;
}
