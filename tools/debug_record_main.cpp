// debug_record stamp IMAGE --name NAME [--guid-of IMAGE2]
// debug_record drop IMAGE
// debug_record show IMAGE
//
// The CodeView record of a linked module (formats/debug_record.h), rewritten in place:
//   stamp  points the linker's debug directory entry at the module's record template for the
//          symbol file NAME and fills in the GUID derived from the image, or, with --guid-of,
//          the GUID of IMAGE2's record (a symbol file takes its image's);
//   drop   removes the debug directory (a symbol file whose image carries none);
//   show   prints the record, or that there is none.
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
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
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
  const bool stamp = args.size() >= 4 && args[0] == "stamp" && args[2] == "--name" &&
                     (args.size() == 4 || (args.size() == 6 && args[4] == "--guid-of"));
  const bool other = args.size() == 2 && (args[0] == "drop" || args[0] == "show");
  if (!stamp && !other) {
    std::cerr << "usage: debug_record stamp IMAGE --name NAME [--guid-of IMAGE2]\n"
                 "       debug_record drop IMAGE\n"
                 "       debug_record show IMAGE\n";
    return 2;
  }
  const std::string &path = args[1];
  std::vector<uint8_t> image;
  if (!ReadFile(path, image)) {
    return Fail("cannot read " + path);
  }
  std::string err;
  if (args[0] == "show") {
    std::optional<CodeViewRecord> record;
    if (!ReadDebugRecord(image, record, err)) {
      return Fail(path + ": " + err);
    }
    std::cout << (record ? DebugRecordText(*record) : std::string("no debug directory")) << "\n";
    return 0;
  }
  if (args[0] == "drop") {
    if (!DropDebugDirectory(image, err)) {
      return Fail(path + ": " + err);
    }
  } else {
    std::optional<Guid> guid;
    if (args.size() == 6) {
      std::vector<uint8_t> other;
      std::optional<CodeViewRecord> record;
      if (!ReadFile(args[5], other)) {
        return Fail("cannot read " + args[5]);
      }
      if (!ReadDebugRecord(other, record, err) || !record) {
        return Fail(args[5] + ": " + (record ? err : "no CodeView record"));
      }
      if (record->Name != args[3]) {
        return Fail(args[5] + " names " + record->Name + ", not " + args[3]);
      }
      guid = record->Signature;
    }
    if (!StampCodeViewRecord(image, args[3], guid, err)) {
      return Fail(path + ": " + err);
    }
  }
  // Read back what was written: a record the readers accept, or none.
  std::optional<CodeViewRecord> check;
  if (!ReadDebugRecord(image, check, err)) {
    return Fail(path + ": the rewritten image's debug directory: " + err);
  }
  if (!WriteFile(path, image)) {
    return Fail("cannot write " + path);
  }
  return 0;
}
