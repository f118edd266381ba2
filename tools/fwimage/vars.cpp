// The variable-store commands: vars list, vars get, vars set, on the firmware's non-volatile
// variable store (a variable file a virtual machine keeps beside its code flash, or a board's
// NV region cut out of its flash image).
#include "commands.h"

#include "host_text.h"
#include "nv_variable_store.h"

#include <nlohmann/json.hpp>

#include <iostream>

namespace fwimage {

namespace {

using host_text::Hex;

// A store that cannot be parsed ends the command through Bad, with the path in front of the
// parser's message. Damage is another matter: a store that reads but is damaged comes back
// normally with its Damage list filled, and the calling command decides what that means.
VariableStoreInfo ReadStore(const std::string &path, const std::vector<uint8_t> &file) {
  VariableStoreInfo store;
  std::string err;
  if (!ReadVariableStore(file, store, err)) {
    Bad(path + ": " + err);
  }
  return store;
}

// The callers get a usable name or none at all: a missing --name leaves through Get, a text that
// does not convert or is empty through the first Bad, and a name longer than kVariableNameMaxChars
// through the second.
std::u16string NameArgument(const Arguments &a) {
  const std::string text = a.Get("--name");
  const std::optional<std::u16string> name = VariableNameFromText(text);
  if (!name || name->empty()) {
    Bad("--name: '" + text + "' is not a variable name (printable ASCII characters)");
  }
  if (name->size() > kVariableNameMaxChars) {
    Bad("--name: the name has " + std::to_string(name->size()) + " characters; at most " +
        std::to_string(kVariableNameMaxChars) + " are accepted");
  }
  return *name;
}

void PrintDamage(const VariableStoreInfo &store) {
  for (const std::string &d : store.Damage) {
    std::cout << "DAMAGED: " << d << "\n";
  }
}

// Both output forms end with the same status, 0 for a store without damage and kExitFaultFound
// otherwise, so a script can test for damage without reading the output.
int List(const Arguments &a) {
  if (a.Positional.size() != 1) {
    Bad("vars list takes one variable store");
  }
  const std::string path = a.Positional[0];
  const std::vector<uint8_t> file = ReadFile(path);
  const VariableStoreInfo store = ReadStore(path, file);
  if (a.Flag("--json")) {
    using nlohmann::json;
    json variables = json::array();
    for (const StoreVariable &v : store.Variables) {
      variables.push_back(json{{"offset", v.Offset},
                               {"name", v.NameText()},
                               {"guid", v.Vendor.ToString()},
                               {"attributes", v.Attributes},
                               {"size", v.Data.size()},
                               {"state", v.StateName()},
                               {"state_byte", v.State}});
    }
    json doc{{"store", path},
             {"store_offset", store.StoreOffset},
             {"store_end", store.StoreEnd},
             {"free_offset", store.FreeOffset},
             {"free", store.FreeSpace()},
             {"variables", variables},
             {"damage", store.Damage}};
    // The key exists only when the store has a working block; whoever reads the JSON has to test
    // for it.
    if (store.WorkingBlock) {
      doc["working_block"] = json{{"offset", store.WorkingBlock->Offset},
                                  {"crc_good", store.WorkingBlock->CrcGood},
                                  {"queue_bytes_used", store.WorkingBlock->QueueBytesUsed}};
    }
    std::cout << doc.dump(2) << "\n";
    return store.Damage.empty() ? 0 : kExitFaultFound;
  }
  // StoreEnd is exclusive, so the size is a plain difference: a store from 0x48 to 0x1048 is shown
  // with 4096 bytes.
  std::cout << "variable store " << path << ": authenticated variables at "
            << Hex(store.StoreOffset) << ", " << store.StoreEnd - store.StoreOffset << " bytes, "
            << store.FreeSpace() << " bytes free from " << Hex(store.FreeOffset) << "\n";
  if (store.WorkingBlock) {
    const FaultTolerantWorkingBlock &w = *store.WorkingBlock;
    std::cout << "fault-tolerant-write working block at " << Hex(w.Offset) << ": header CRC "
              << (w.CrcGood ? "good" : "WRONG") << ", write queue "
              << (w.QueueBytesUsed == 0 ? "empty"
                                        : std::to_string(w.QueueBytesUsed) + " bytes used")
              << "\n";
  }
  // There is no filter on the state: each record the reader collected is printed with its state
  // beside it, and the count below covers the same records.
  for (const StoreVariable &v : store.Variables) {
    std::cout << "  " << Hex(v.Offset, 5) << " " << v.StateName() << " " << v.Vendor.ToString()
              << " " << v.NameText() << " attributes " << Hex(v.Attributes) << " ("
              << VariableAttributesText(v.Attributes) << ") size " << v.Data.size() << "\n";
  }
  std::cout << store.Variables.size() << " record(s)\n";
  PrintDamage(store);
  if (!store.Damage.empty()) {
    std::cout << "listed as far as the store reads; nothing is written into it\n";
  }
  return store.Damage.empty() ? 0 : kExitFaultFound;
}

int Get(const Arguments &a) {
  if (a.Positional.size() != 1) {
    Bad("vars get takes one variable store");
  }
  const std::string path = a.Positional[0];
  const std::vector<uint8_t> file = ReadFile(path);
  const VariableStoreInfo store = ReadStore(path, file);
  const std::u16string name = NameArgument(a);
  const Guid guid = ParseGuidArgument("--guid", a.Get("--guid"));
  const std::string out = a.Get("--out");
  const StoreVariable *v = store.Find(name, guid);
  if (v == nullptr) {
    std::string why = "no variable '" + a.Get("--name") + "' with GUID " + guid.ToString() +
                      " in " + path + " (fwimage vars list shows what it holds)";
    // Damage can be the reason that a record is not seen, so the first entry is added to the
    // message.
    if (!store.Damage.empty()) {
      why += "; the store is damaged (" + store.Damage.front() + ")";
    }
    Bad(why);
  }
  // Only the variable's data goes into the file. The attributes appear on stdout alone and have to
  // be noted from there if the variable is to be set again elsewhere.
  WriteFile(out, v->Data);
  std::cout << "variable " << v->NameText() << " " << guid.ToString() << ": " << v->Data.size()
            << " bytes, attributes " << Hex(v->Attributes) << " ("
            << VariableAttributesText(v->Attributes) << "), record at " << Hex(v->Offset) << " -> "
            << out << "\n";
  return 0;
}

// The edit is made on the bytes in memory and the result goes to --out, so the store that was read
// changes only when --out names it. A refusal by SetStoreVariable leaves before WriteFile, and
// then no output exists.
int Set(const Arguments &a) {
  if (a.Positional.size() != 1) {
    Bad("vars set takes one variable store");
  }
  const std::string path = a.Positional[0];
  std::vector<uint8_t> file = ReadFile(path);
  const VariableStoreInfo store = ReadStore(path, file);
  const std::u16string name = NameArgument(a);
  const Guid guid = ParseGuidArgument("--guid", a.Get("--guid"));
  const std::string out = a.Get("--out");
  // Stays empty without --attributes, which lets SetStoreVariable tell "not given" from an
  // explicit 0.
  std::optional<uint32_t> attributes;
  if (a.Has("--attributes")) {
    // The bound makes the cast lossless: 0x100000000 is refused instead of being cut to 0.
    attributes =
        static_cast<uint32_t>(ParseNumber("--attributes", a.Get("--attributes"), UINT32_MAX));
  }
  const std::vector<uint8_t> data = ReadFile(a.Get("--data"));
  // store keeps describing the bytes as they were before the edit, so the old record's offset can
  // still be printed at the end.
  const StoreVariable *old = store.Find(name, guid);
  std::string err;
  if (!SetStoreVariable(file, store, name, guid, attributes, data, err)) {
    Bad(path + ": " + err);
  }
  WriteFile(out, file);
  // The result is read back from the edited bytes, so the offset, attributes and free space
  // printed are those that a later reading of the output finds. Taking back() depends on
  // SetStoreVariable putting the new record last.
  VariableStoreInfo after;
  ReadVariableStore(file, after, err);
  const StoreVariable &written = after.Variables.back();
  std::cout << "set " << written.NameText() << " " << guid.ToString() << ": " << data.size()
            << " bytes, attributes " << Hex(written.Attributes) << " ("
            << VariableAttributesText(written.Attributes) << "), record appended at "
            << Hex(written.Offset);
  if (old != nullptr) {
    std::cout << ", old record at " << Hex(old->Offset) << " marked deleted";
  }
  std::cout << "; " << after.FreeSpace() << " bytes free -> " << out << "\n";
  return 0;
}

} // namespace

// Each row's option list agrees with its usage text. An option added to a handler has to go into
// both.
std::vector<Command> VarsCommands() {
  return {
      {"vars list", "VARS.fd [--json]", {"--json"}, List},
      {"vars get",
       "VARS.fd --name NAME --guid GUID --out FILE",
       {"--name", "--guid", "--out"},
       Get},
      {"vars set",
       "VARS.fd --out OUT --name NAME --guid GUID [--attributes N] --data FILE",
       {"--out", "--name", "--guid", "--attributes", "--data"},
       Set},
  };
}

} // namespace fwimage
