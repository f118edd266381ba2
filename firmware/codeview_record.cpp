// The module's CodeView debug record, which names its symbol file (BOARD_SYMBOL_FILE, given by
// the image build: "board_pei.debug", ...). The linker's debug directory entry of the module
// is pointed here after linking, and the GUID and age are filled in then, the GUID derived
// from the image's bytes (tools/debug_record, formats/debug_record.h); until then the record
// is a template the tool finds by its signature, zero GUID and name. Firmware loaders and
// debuggers read it to name the module's symbol file; nothing in the module reads it.
struct CodeViewRecord {
  char Signature[4];      // "RSDS"
  unsigned char Guid[16]; // written after linking
  unsigned int Age;       // written after linking: 1
  char SymbolFile[sizeof(BOARD_SYMBOL_FILE)];
};

// `used`: kept by the linker although no code refers to it.
extern "C" __attribute__((used))
const CodeViewRecord BoardCodeViewRecord = {{'R', 'S', 'D', 'S'}, {}, 0, BOARD_SYMBOL_FILE};
