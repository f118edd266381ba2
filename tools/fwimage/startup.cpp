/*
 * Works out, from a surveyed flash image, which firmware modules cannot start and why.
 * FindDispatch picks the PEI, DXE and SMM cores and the volumes they dispatch from; AnalyzeStart
 * then holds each driver or PEIM against its core, its processor type, its volume and finally its
 * dependency expressions. The helpers share one convention: everything is an index into the
 * depth-first entry list, and SIZE_MAX stands for none. FindingJson and DescribeFile turn the
 * results into output and look up volumes through the listing, so Index() must have run on it
 * first.
 */
#include "startup.h"

#include "depex.h"
#include "ffs.h"

#include <array>
#include <bitset>
#include <cstring>
#include <memory>
#include <set>

namespace fwimage {

namespace {

// Pad, deleted and invalid files are left out here, so they can neither serve as a core nor
// receive a finding. A-priori files do pass, which AnalyzeStart relies on to read their lists.
bool IsModuleFile(const FlashEntry &e) {
  return e.What == FlashEntry::Kind::File && e.File.Type != kFilePad && !e.File.Deleted() &&
         e.File.Valid();
}

// The parent of every entry (a file's volume, a section's file or enclosing section, a nested
// volume's section); entries come depth first.
std::vector<size_t> Parents(const std::vector<FlashEntry> &entries) {
  // The stack holds the index of the latest entry at each depth. For depths 0, 1, 2, 1 the parents
  // are none, 0, 1, 0: the fourth entry cuts the stack back to one element before it looks up its
  // parent. This needs depth to grow by at most one from an entry to the next; a larger jump would
  // fill the gap with index 0.
  std::vector<size_t> parent(entries.size(), SIZE_MAX), stack;
  for (size_t i = 0; i < entries.size(); ++i) {
    const size_t depth = static_cast<size_t>(entries[i].Depth);
    stack.resize(depth);
    parent[i] = depth == 0 ? SIZE_MAX : stack[depth - 1];
    stack.push_back(i);
  }
  return parent;
}

// Climbs from the parent, not from `i` itself, so asking for the volume of a volume entry gives
// the enclosing one. The nearest match wins, and SIZE_MAX means that there is none.
size_t Ancestor(const std::vector<FlashEntry> &entries, const std::vector<size_t> &parent, size_t i,
                FlashEntry::Kind kind) {
  for (size_t p = parent[i]; p != SIZE_MAX; p = parent[p]) {
    if (entries[p].What == kind) {
      return p;
    }
  }
  return SIZE_MAX;
}

// The sections of a file, without those of volumes nested in it.
template <typename F> void ForSections(const std::vector<FlashEntry> &entries, size_t file, F f) {
  const size_t end = EndOfSubtree(entries, file);
  for (size_t i = file + 1; i < end; ++i) {
    if (entries[i].What == FlashEntry::Kind::Volume) {
      // The loop's own increment adds the one taken off here, landing on the first entry after the
      // nested volume. Without the subtraction a section right behind that volume would be
      // skipped.
      i = EndOfSubtree(entries, i) - 1;
      continue;
    }
    if (entries[i].What == FlashEntry::Kind::Section) {
      f(i, entries[i]);
    }
  }
}

// The first PE32 or TE section whose facts can be read decides. An empty result means no such
// image was found, and the machine comparison in AnalyzeStart is then left out instead of being
// reported as a mismatch.
std::optional<uint16_t> FileMachine(const std::vector<FlashEntry> &entries, size_t file) {
  std::optional<uint16_t> machine;
  ForSections(entries, file, [&](size_t, const FlashEntry &s) {
    ImageFacts facts;
    if (!machine && (s.Section.Type == kSectionPe32 || s.Section.Type == kSectionTe) &&
        ReadImageFacts(SectionBody(s), s.Section.Type, facts)) {
      machine = facts.Machine;
    }
  });
  return machine;
}

// Evaluates a dependency expression with the GUIDs of `missing` false and every other one
// true (BEFORE and AFTER order files; they do not keep a module from starting).
bool DepexCanHold(std::span<const uint8_t> op, const std::set<Guid> &missing) {
  // A stack machine over the postfix opcodes. With B missing, PUSH A, PUSH B, AND, END leaves true
  // and false, which combine to false, so the module cannot start; with OR in place of AND the
  // result is true.
  std::vector<bool> stack;
  for (size_t i = 0; i < op.size();) {
    const uint8_t code = op[i];
    // A GUID operand takes 1 opcode byte and 16 GUID bytes, hence 17. An operand cut off by the
    // end of the section fails this test and falls through to the unknown case below, which
    // returns true.
    if ((code == kDepexPush || code == kDepexBefore || code == kDepexAfter) &&
        i + 17 <= op.size()) {
      const Guid g = Guid::FromBytes(op.subspan(i + 1, 16));
      stack.push_back(code != kDepexPush || missing.count(g) == 0);
      i += 17;
      continue;
    }
    ++i;
    if (code == kDepexTrue) {
      stack.push_back(true);
    } else if (code == kDepexFalse) {
      stack.push_back(false);
    } else if ((code == kDepexAnd || code == kDepexOr) && stack.size() >= 2) {
      const bool b = stack.back();
      stack.pop_back();
      stack.back() = code == kDepexAnd ? (stack.back() && b) : (stack.back() || b);
    } else if (code == kDepexNot && !stack.empty()) {
      stack.back() = !stack.back();
    } else if (code == kDepexEnd) {
      break;
    } else if (code != kDepexSor) {
      // An AND or OR with fewer than two operands and a NOT on an empty stack end up here too, so
      // a malformed expression never leads to a finding.
      return true; // not an expression this reads: no claim
    }
  }
  // An expression that pushed nothing sets no condition and counts as satisfied.
  return stack.empty() || stack.back();
}

// Which of `wanted` appear in the bytes of the images of which files (modules a core starts): one
// pass over every image, a 16-bit prefilter on the first two bytes of each position.
std::map<Guid, std::set<size_t>> Mentions(const std::vector<FlashEntry> &entries,
                                          const std::vector<size_t> &parent,
                                          const std::set<Guid> &wanted) {
  std::map<Guid, std::set<size_t>> found;
  if (wanted.empty()) {
    return found;
  }
  // One bit for each possible pair of leading bytes, 8 KiB in all, kept on the heap. Most
  // positions can be dismissed with this one lookup before the map is searched.
  auto filter = std::make_unique<std::bitset<65536>>();
  std::map<uint32_t, std::vector<Guid>> byPrefix;
  for (const Guid &g : wanted) {
    // The pair is read low byte first, so a GUID starting with bytes 12 34 (hex) sets bit 0x3412.
    // The scan below must build its index the same way.
    filter->set(g.Bytes[0] | g.Bytes[1] << 8);
    uint32_t prefix;
    // The four-byte key is copied in the host's byte order both here and in the scan, so the two
    // agree on any host. GUIDs that share these bytes sit in one list and are told apart by the
    // full 16-byte comparison.
    std::memcpy(&prefix, g.Bytes.data(), 4);
    byPrefix[prefix].push_back(g);
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    const FlashEntry &e = entries[i];
    if (e.What != FlashEntry::Kind::Section ||
        (e.Section.Type != kSectionPe32 && e.Section.Type != kSectionTe &&
         e.Section.Type != kSectionPic)) {
      continue;
    }
    const size_t file = Ancestor(entries, parent, i, FlashEntry::Kind::File);
    // Applications run after dispatch (and a shell carries a table of every well-known GUID's
    // name): their mentions install nothing.
    if (file == SIZE_MAX || entries[file].File.Type == kFileApplication) {
      continue;
    }
    const auto body = SectionBody(e);
    // Every byte offset is tried, since a GUID may lie unaligned in an image. Writing the bound as
    // a sum keeps bodies shorter than 16 bytes out of the loop, where `size() - 16` would wrap
    // around.
    for (size_t at = 0; at + 16 <= body.size(); ++at) {
      if (!filter->test(body[at] | body[at + 1] << 8)) {
        continue;
      }
      uint32_t prefix;
      std::memcpy(&prefix, body.data() + at, 4);
      const auto it = byPrefix.find(prefix);
      if (it == byPrefix.end()) {
        continue;
      }
      for (const Guid &g : it->second) {
        if (std::memcmp(g.Bytes.data(), body.data() + at, 16) == 0) {
          found[g].insert(file);
        }
      }
    }
  }
  return found;
}

std::string GuidWithName(const GuidNames &names, const Guid &g) {
  for (const auto &[name, guid] : names) {
    if (guid == g) {
      return name + " (" + g.ToString() + ")";
    }
  }
  return g.ToString();
}

} // namespace

// The keys `ui`, `needs` and `needsName` appear only when there is something to put in them, so a
// reader of the JSON must treat them as optional.
nlohmann::json FindingJson(const Listing &l, const StartFinding &f) {
  const FlashEntry &e = l.Entry(f.File);
  nlohmann::json j;
  j["file"] = e.File.Name.ToString();
  if (!e.Ui.empty()) {
    j["ui"] = e.Ui;
  }
  j["type"] = FileTypeName(e.File.Type);
  j["volume"] = l.PositionOf(l.VolumeOf(f.File));
  j["kind"] = f.Kind;
  j["text"] = f.Text;
  if (f.Need) {
    j["needs"] = f.Need->ToString();
    for (const auto &[name, guid] : l.Names) {
      if (guid == *f.Need) {
        j["needsName"] = name;
      }
    }
  }
  return j;
}

std::string DescribeFile(const Listing &l, size_t file) {
  const FlashEntry &e = l.Entry(file);
  return "file " + e.File.Name.ToString() + (e.Ui.empty() ? "" : " \"" + e.Ui + "\"") + " (" +
         FileTypeName(e.File.Type) + ") in " + l.Describe(l.VolumeOf(file));
}

// The first core of each kind in entry order is taken and later ones are ignored. If volume #0
// holds the PEI core and #1, nested in it, holds the DXE core, ByPei becomes {#0, #1} and ByDxe
// {#1}. The SMM core gets no volume set, because SMM drivers are judged by the DXE one.
Dispatch FindDispatch(const Listing &l) {
  const auto &entries = l.Survey.Entries;
  const std::vector<size_t> parent = Parents(entries);
  Dispatch d;
  for (size_t i = 0; i < entries.size(); ++i) {
    const FlashEntry &e = entries[i];
    if (!IsModuleFile(e)) {
      continue;
    }
    Dispatch::Core *core = e.File.Type == kFilePeiCore   ? &d.Pei
                           : e.File.Type == kFileDxeCore ? &d.Dxe
                           : e.File.Type == kFileSmmCore ? &d.Smm
                                                         : nullptr;
    if (core != nullptr && core->File == SIZE_MAX) {
      core->File = i;
      core->Machine = FileMachine(entries, i);
    }
  }
  // Dispatched volumes: those holding a core, and those nested in them (depth first, so a
  // volume's enclosing volume is decided before it).
  const size_t peiVolume = d.Pei.File == SIZE_MAX
                               ? SIZE_MAX
                               : Ancestor(entries, parent, d.Pei.File, FlashEntry::Kind::Volume);
  const size_t dxeVolume = d.Dxe.File == SIZE_MAX
                               ? SIZE_MAX
                               : Ancestor(entries, parent, d.Dxe.File, FlashEntry::Kind::Volume);
  for (size_t v : l.Volumes) {
    bool byPei = v == peiVolume;
    bool byDxe = v == dxeVolume;
    const size_t outer = Ancestor(entries, parent, v, FlashEntry::Kind::Volume);
    if (outer != SIZE_MAX) {
      byPei = byPei || d.ByPei.count(outer) != 0;
      byDxe = byDxe || d.ByDxe.count(outer) != 0;
    }
    if (byPei) {
      d.ByPei.insert(v);
    }
    if (byDxe) {
      d.ByDxe.insert(v);
    }
  }
  return d;
}

// Findings come out in entry order, and one file can collect several. The tables built first
// (dispatched volumes, GUID mentions, a-priori lists) must cover the whole image before the loop
// over files, since a provider or a list may come after the file that depends on it.
StartAnalysis AnalyzeStart(const Listing &l) {
  const auto &entries = l.Survey.Entries;
  const std::vector<size_t> parent = Parents(entries);
  StartAnalysis a;

  const Dispatch d = FindDispatch(l);
  const Dispatch::Core &pei = d.Pei, &dxe = d.Dxe, &smm = d.Smm;
  std::map<size_t, std::pair<bool, bool>> dispatched; // volume entry -> (PEI, DXE)
  for (size_t v : l.Volumes) {
    const bool byPei = d.ByPei.count(v) != 0, byDxe = d.ByDxe.count(v) != 0;
    dispatched[v] = {byPei, byDxe};
    a.DispatchedBy[v] = byPei && byDxe ? "PEI+DXE" : byPei ? "PEI" : byDxe ? "DXE" : "";
  }
  auto dispatchers = [&](bool wantPei) {
    std::string list;
    for (size_t v : l.Volumes) {
      if (wantPei ? dispatched[v].first : dispatched[v].second) {
        list += (list.empty() ? "#" : ", #") + std::to_string(l.PositionOf(v));
      }
    }
    return list;
  };

  // Every GUID that some dependency expression needs, and the files whose images mention it.
  std::set<Guid> wanted;
  for (const FlashEntry &e : entries) {
    if (e.What == FlashEntry::Kind::Section &&
        (e.Section.Type == kSectionPeiDepex || e.Section.Type == kSectionDxeDepex ||
         e.Section.Type == kSectionSmmDepex)) {
      for (const Guid &g : DepexGuids(SectionBody(e))) {
        wanted.insert(g);
      }
    }
  }
  // Computed once for all GUIDs together, so the images are scanned a single time and not once per
  // module.
  const auto mentions = Mentions(entries, parent, wanted);
  // Files started by a-priori lists (their expressions are not evaluated).
  std::set<std::pair<size_t, Guid>> apriori; // (volume, file)
  for (size_t i = 0; i < entries.size(); ++i) {
    const FlashEntry &e = entries[i];
    if (IsModuleFile(e) &&
        (e.File.Name == guids::kPeiAprioriFile || e.File.Name == guids::kDxeAprioriFile)) {
      for (const Guid &g : AprioriEntries(e)) {
        // Keyed by volume as well as by name: a list exempts only files in the volume that holds
        // it, and a copy of the same file elsewhere still has its expressions evaluated.
        apriori.insert({Ancestor(entries, parent, i, FlashEntry::Kind::Volume), g});
      }
    }
  }

  for (size_t i = 0; i < entries.size(); ++i) {
    const FlashEntry &e = entries[i];
    if (!IsModuleFile(e)) {
      continue;
    }
    const uint8_t type = e.File.Type;
    const bool isPeim = type == kFilePeim || type == kFileCombinedPeimDriver;
    const bool isDriver =
        type == kFileDriver || type == kFileCombinedPeimDriver || type == kFileCombinedSmmDxe;
    const bool isSmm = type == kFileSmm || type == kFileCombinedSmmDxe;
    if (!isPeim && !isDriver && !isSmm) {
      continue;
    }
    const size_t volume = Ancestor(entries, parent, i, FlashEntry::Kind::Volume);
    const auto [byPei, byDxe] = dispatched[volume];
    const std::optional<uint16_t> machine = FileMachine(entries, i);
    auto add = [&](const char *kind, const std::string &text, std::optional<Guid> need = {}) {
      // Findings of kind `depex` bring their own, conditional opening; the other kinds get the
      // flat statement put in front.
      a.Findings.push_back(
          {i, kind, std::string(kind) == "depex" ? text : "will not start: " + text, need});
    };
    auto checkCore = [&](const Dispatch::Core &core, const char *name) {
      if (core.File == SIZE_MAX) {
        add("core", std::string("the image has no ") + name + " core");
        return false;
      }
      // Compared only when both machine types are known.
      if (machine && core.Machine && *machine != *core.Machine) {
        add("machine", std::string("its image is ") + MachineName(*machine) + ", the " + name +
                           " core's is " + MachineName(*core.Machine));
        return false;
      }
      return true;
    };
    bool startable = true;
    // A combined PEIM and driver is tested against one phase only when the other phase does not
    // dispatch its volume. In a volume dispatched by DXE alone just the DXE tests apply; in one
    // dispatched by neither, both sets do.
    if (isPeim && !(type == kFileCombinedPeimDriver && byDxe)) {
      startable = checkCore(pei, "PEI");
      if (startable && !byPei) {
        add("volume", "no core dispatches PEIMs from " + l.Describe(volume) +
                          " (the PEI core dispatches from " + dispatchers(true) + ")");
        startable = false;
      }
    }
    if (isDriver && !(type == kFileCombinedPeimDriver && byPei)) {
      // checkCore stands first so that it runs, and records its finding, even when `startable` is
      // already false.
      startable = checkCore(dxe, "DXE") && startable;
      // Without a DXE core the finding about the core says enough, and there would be no volumes
      // to list.
      if (dxe.File != SIZE_MAX && !byDxe) {
        add("volume", "no core dispatches drivers from " + l.Describe(volume) +
                          " (the DXE core dispatches from " + dispatchers(false) + ")");
        startable = false;
      }
    }
    // Combined SMM and DXE files were already tested as drivers above, so a missing SMM core is
    // not held against them.
    if (isSmm && type == kFileSmm) {
      startable = checkCore(smm, "SMM") && startable;
      if (dxe.File != SIZE_MAX && !byDxe) {
        add("volume", "no core dispatches SMM drivers from " + l.Describe(volume) +
                          " (the SMM core loads them from the volumes the DXE core dispatches: " +
                          dispatchers(false) + ")");
        startable = false;
      }
    }
    // Files on an a-priori list drop out only here, after the tests of core, machine and volume,
    // which apply to them as well.
    if (!startable || apriori.count({volume, e.File.Name}) != 0) {
      continue;
    }
    // Dependencies nothing in the image provides.
    ForSections(entries, i, [&](size_t, const FlashEntry &s) {
      if (s.Section.Type != kSectionPeiDepex && s.Section.Type != kSectionDxeDepex &&
          s.Section.Type != kSectionSmmDepex) {
        return;
      }
      const auto body = SectionBody(s);
      std::set<Guid> missing;
      for (const Guid &g : DepexGuids(body)) {
        const auto m = mentions.find(g);
        // The file's own image does not count, since a module normally contains the GUIDs it asks
        // for. Any other file's mention does, even if that file merely consumes the GUID too, so
        // the lack of a finding does not prove that a provider exists.
        const bool elsewhere =
            m != mentions.end() &&
            std::any_of(m->second.begin(), m->second.end(), [&](size_t f) { return f != i; });
        if (!elsewhere) {
          missing.insert(g);
        }
      }
      // Missing GUIDs alone are not enough: for `A OR B` with just B missing the expression still
      // holds and nothing is reported. With both missing, the loop below adds one finding for
      // each.
      if (missing.empty() || DepexCanHold(body, missing)) {
        return;
      }
      for (const Guid &g : missing) {
        add("depex",
            std::string("will not start unless the platform adds a provider: its ") +
                SectionTypeName(s.Section.Type) + " expression needs " + GuidWithName(l.Names, g) +
                ", which no module in the image mentions",
            g);
      }
    });
  }
  return a;
}

} // namespace fwimage
