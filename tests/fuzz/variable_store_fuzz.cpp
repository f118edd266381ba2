// Fuzz target: the firmware variable store reader on arbitrary bytes, and a set on every store
// it reads.
//
// Checked besides the sanitizers: every record the reader lists lies inside the store, in order;
// the free space starts inside the store; a damaged store refuses the set and stays as it was;
// on a whole store a set either succeeds -- the store then reads whole again, the variable
// reads back with the data set, and every other live variable is unchanged -- or is refused as
// full, leaving the bytes as they were.
#include <cstdio>
#include <cstdlib>

#include "nv_variable_store.h"

namespace {

void Check(bool condition, const char *what) {
  if (!condition) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

const Guid kVendor = *Guid::Parse("0E2C4A61-7B3D-4F59-8A1C-2D6E0F4B8C37");

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<uint8_t> file(data, data + size);
  VariableStoreInfo store;
  std::string err;
  if (!ReadVariableStore(file, store, err)) {
    Check(!err.empty(), "a refusal names its reason");
    return 0;
  }
  Check(store.StoreOffset < store.StoreEnd && store.StoreEnd <= file.size(),
        "store inside the file");
  Check(store.FreeOffset <= store.StoreEnd, "free space inside the store");
  size_t previous = 0;
  for (const StoreVariable &v : store.Variables) {
    Check(v.Offset >= previous && v.Offset >= store.StoreOffset, "records in order");
    Check(v.DataOffset + v.Data.size() <= store.StoreEnd, "record inside the store");
    previous = v.Offset + 1;
  }
  const std::vector<uint8_t> before = file;
  const std::vector<uint8_t> value = {1, 2, 3, static_cast<uint8_t>(size)};
  const bool set = SetStoreVariable(file, store, u"Fuzz", kVendor, std::nullopt, value, err);
  if (!store.Damage.empty() || !set) {
    Check(!set || store.Damage.empty(), "a damaged store is never written");
    Check(file == before, "a refused set leaves the store as it was");
    return 0;
  }
  VariableStoreInfo after;
  Check(ReadVariableStore(file, after, err), "the store reads after a set");
  Check(after.Damage.empty(), "a set leaves a whole store");
  const StoreVariable *written = after.Find(u"Fuzz", kVendor);
  Check(written != nullptr && written->Data == value, "the variable reads back");
  for (const StoreVariable &v : store.Variables) {
    if (v.Live() && !(v.Name == u"Fuzz" && v.Vendor == kVendor) &&
        &v == store.Find(v.Name, v.Vendor)) {
      const StoreVariable *same = after.Find(v.Name, v.Vendor);
      Check(same != nullptr && same->Data == v.Data && same->Attributes == v.Attributes,
            "other variables unchanged");
    }
  }
  return 0;
}
