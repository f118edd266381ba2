/*
 * Turns the command line into a SimOptions value and holds the text of --help. ParseOptions goes
 * through the arguments twice: first to pick the base board, then to look up each option in
 * kOptions and apply it in command-line order as a number, a pad setting, a handler call or a
 * flag. The handlers are methods of Parser, which works directly on the SimOptions being built and
 * collects the --absent names for the end. The first problem ends the parse with a message that
 * names the option, so a half-changed board is never returned.
 */
#include "sim_options.h"

#include <functional>

#include "board_interfaces.h"
#include "option_values.h"
#include "virtual_board.h"

namespace board_sim {

namespace {

using boot::BoardConfig;

// Names of the variables the modules read, as --absent accepts them.
constexpr const char16_t *kKnownVariables[] = {u"Setup", u"StdDefaults", u"PNP0501_1_NV"};

// Each char becomes one UTF-16 unit without decoding, which is enough for comparing with the ASCII
// names in kKnownVariables.
std::u16string Widen(std::string_view text) {
  return std::u16string(text.begin(), text.end());
}

std::string Quoted(std::string_view text) {
  return "'" + std::string(text) + "'";
}

// What an option handler reports: success, or the problem with its value (a fault).
using host_result::Fault;
using Problem = host_result::Status;

// A "PAD=VALUE" setting of one pad: `value` names what follows PAD= in the messages, `apply`
// sets it in the pad's setup, or returns the problem with it (the pad then stays as it was).
struct PadField {
  const char *value = nullptr;
  // A plain function pointer, so that lambdas without captures convert to it and the option table
  // can be constexpr.
  Problem (*apply)(boot::PadSetup &pad, std::string_view value) = nullptr;
};

struct Parser {
  // Refers to the result ParseOptions is building, so each handler's change is at once visible to
  // the handlers after it.
  SimOptions &o;
  // Names are only collected while parsing. Removing them at once would let a later --vars or
  // --std-defaults bring the variable back.
  std::vector<std::u16string> absent;

  // Gives nullptr when the pad has no setup yet. The pointer goes into the Pads vector, so it must
  // not be used after another pad is added.
  boot::PadSetup *FindPad(uint32_t pad) {
    for (boot::PadSetup &p : o.Board.Pads) {
      if (p.Pad == pad) {
        return &p;
      }
    }
    return nullptr;
  }

  // "PAD=VALUE" with PAD a pad id (hexadecimal) of either PCH series.
  Problem PadPair(std::string_view value, std::string_view what, uint32_t *pad,
                  std::string_view *rest) {
    // `pad` and `rest` are set only once the checks below have passed. `rest` is a view into the
    // argument text, not a copy.
    auto pair = SplitPair(value);
    if (!pair) {
      return Fault("expected PAD=" + std::string(what) + ", got " + Quoted(value));
    }
    auto id = ParseHex(pair->first, 0xFFFFFFFF);
    if (!id) {
      return Fault(Quoted(pair->first) + " is not a pad id (hexadecimal, e.g. 0x01010000)");
    }
    // The lookup takes just the pad id and not the board's PCH, so pad options may stand before or
    // after --pch-id. The cast loses no bits, since the id was limited to 32 bits above.
    if (!sim::VirtualBoard::FindPadRegs(static_cast<uint32_t>(*id))) {
      return Fault(Quoted(pair->first) + " is not a GPIO pad of either PCH series");
    }
    *pad = static_cast<uint32_t>(*id);
    *rest = pair->second;
    return {};
  }

  // A pad option's value: the pad's setup so far (a new pad's when none) with the setting
  // applied, kept only when the whole value is good.
  Problem PadSetting(const PadField &field, std::string_view v) {
    // Several options for one pad add up in a single entry. `--pad-owner 0x0106000C=1` creates the
    // entry with Ownership 1; a following `--pad-lock 0x0106000C=tx` copies it, sets TxLocked in
    // the copy and stores it back, so both settings remain.
    uint32_t pad = 0;
    std::string_view rest;
    if (Problem p = PadPair(v, field.value, &pad, &rest); !p) {
      return p;
    }
    boot::PadSetup *known = FindPad(pad);
    boot::PadSetup setup;
    setup.Pad = pad;
    if (known != nullptr) {
      setup = *known;
    }
    // Works on the copy, so a bad value leaves the board's pad untouched and adds no new entry.
    if (Problem p = field.apply(setup, rest); !p) {
      return p;
    }
    if (known != nullptr) {
      *known = setup;
    } else {
      o.Board.Pads.push_back(setup);
    }
    return {};
  }

  // For `978=1` the byte at offset 978 becomes 1. The edit goes to the variables the board holds
  // at this moment, so a --vars further along the command line replaces the edited Setup together
  // with the rest.
  Problem Setup(std::string_view v) {
    auto pair = SplitPair(v);
    if (!pair) {
      return Fault("expected OFFSET=VALUE, got " + Quoted(v));
    }
    // The limit is the last valid offset, not the size, because ParseNumber accepts its maximum.
    auto offset = ParseNumber(pair->first, SetupVariableSize - 1);
    if (!offset) {
      return Fault(Quoted(pair->first) + " is not a Setup offset (0 to " +
                   std::to_string(SetupVariableSize - 1) + ")");
    }
    auto byte = ParseNumber(pair->second, 0xFF);
    if (!byte) {
      return Fault(Quoted(pair->second) + " is not a byte value (0 to 255)");
    }
    o.Board.SetSetupByte(*offset, static_cast<UINT8>(*byte));
    // Set for each accepted --setup, even when the byte already had that value.
    o.SetupEdited = true;
    return {};
  }

  // Reads the file and makes it the board's StdDefaults variable. An unreadable or oversized file
  // is an error; an odd record layout is not. Like --setup it changes the variables present at
  // this moment, so a later --vars discards the image.
  Problem StdDefaults(std::string_view v) {
    std::string path(v);
    std::vector<UINT8> image;
    // `read` stays in scope in the else branch, where its bytes are moved out.
    if (host_result::Result<std::vector<UINT8>> read = ReadInputFile(path, kMaxInputFile); !read) {
      return Fault("cannot read " + Quoted(path) + ": " + read.failure().message);
    } else {
      image = std::move(*read);
    }
    // Whatever the file holds goes to the modules as it is: a malformed image is a case to
    // run, not an error of the command line; what the walk will not read becomes a warning.
    for (std::string &w : CheckStdDefaults(image, Quoted(path))) {
      o.Inputs.Warnings.push_back(std::move(w));
    }
    // InputsUsed prints this text as the variable's origin, in place of "built-in" or a note left
    // by --vars.
    o.Inputs.Sources[u"StdDefaults"] = "--std-defaults " + path;
    // An existing variable keeps its GUID and attributes and gets new data only. The defaults
    // below serve a board without one, for instance after --vars with a store that lacks
    // StdDefaults.
    if (boot::VariableSetup *stored = o.Board.FindVariable(u"StdDefaults")) {
      stored->Data = std::move(image);
    } else {
      o.Board.Variables.push_back({u"StdDefaults", gStdDefaultsVariableGuid,
                                   boot::kStdDefaultsAttributes, std::move(image)});
    }
    return {};
  }

  // Checks the name and queues it for ApplyAbsences. The match is exact, so `setup` is refused. A
  // variable the board does not hold may still be named; removing it then does nothing.
  Problem Absent(std::string_view v) {
    for (const char16_t *known : kKnownVariables) {
      if (Widen(v) == known) {
        absent.push_back(known);
        return {};
      }
    }
    return Fault(Quoted(v) +
                 " is not a variable the modules use (Setup, StdDefaults, PNP0501_1_NV)");
  }

  Problem LanMac(std::string_view v) {
    auto mac = ParseMac(v);
    if (!mac) {
      return Fault(Quoted(v) + " is not a MAC address (six hex bytes, e.g. 02:B0:A4:10:20:30)");
    }
    // Giving an address implies that the controller exists. With --no-lan on the same command line
    // the later option decides: `--no-lan --lan-mac ...` ends with a controller, the reverse order
    // without one.
    o.Board.LanPresent = true;
    o.Board.LanMac = *mac;
    return {};
  }

  // Sets the answer for one device id; a second --locator for the same id replaces the first.
  Problem Locator(std::string_view v) {
    auto pair = SplitPair(v);
    if (!pair) {
      return Fault("expected ID=LOCATOR, got " + Quoted(v));
    }
    auto id = ParseNumber(pair->first, UINT32_MAX);
    if (!id) {
      return Fault(Quoted(pair->first) + " is not a device id");
    }
    uint64_t locator = 0;
    // The BUS:DEV.FN form is tried first and a plain number second. So `33=0:28.0` stores
    // LocatorOf's value for that port under id 33, while `1=0xFFFF` stores 65535 under id 1.
    if (auto bdf = ParseBdf(pair->second)) {
      locator = LocatorOf(*bdf);
    } else if (auto number = ParseNumber(pair->second, 0xFFFF)) {
      locator = *number;
    } else {
      return Fault(Quoted(pair->second) +
                   " is not a locator (0, 0xFFFF or a root port BUS:DEV.FN)");
    }
    o.Board.DeviceLocators[*id] = locator;
    return {};
  }

  // "BUS:DEV.FN[,secondary=N][,serial=HEX64][,caps=ID/ID/...]"
  Problem RootPort(std::string_view v) {
    // The first part names the port and the others are settings, applied from left to right. A
    // port already on the board is changed in place and keeps whatever the settings do not
    // mention.
    std::vector<std::string_view> parts = Split(v, ',');
    // The emptiness test has to come first, since parts[0] does not exist in an empty list.
    auto bdf = parts.empty() ? std::nullopt : ParseBdf(parts[0]);
    if (!bdf) {
      return Fault("expected BUS:DEV.FN[,secondary=N][,serial=HEX][,caps=ID/ID/...], got " +
                   Quoted(v));
    }
    boot::RootPortSetup *port = nullptr;
    for (boot::RootPortSetup &r : o.Board.RootPorts) {
      if (r.Bus == bdf->Bus && r.Device == bdf->Device && r.Function == bdf->Function) {
        port = &r;
      }
    }
    if (port == nullptr) {
      // A new port gets the first bus number behind every other port's.
      uint8_t bus = 1;
      for (const boot::RootPortSetup &r : o.Board.RootPorts) {
        // With ports whose subordinate buses are 1 and 2 the new port gets bus 3; with no ports at
        // all it gets 1.
        bus = std::max<uint8_t>(bus, static_cast<uint8_t>(r.SubordinateBus + 1));
      }
      o.Board.RootPorts.push_back({.Bus = bdf->Bus,
                                   .Device = bdf->Device,
                                   .Function = bdf->Function,
                                   .SecondaryBus = bus,
                                   .SubordinateBus = bus,
                                   .Endpoint = {}});
      // Taken after push_back, which may move the vector's elements and leave older pointers
      // dangling.
      port = &o.Board.RootPorts.back();
    }
    // Settings go straight into the board's port, not into a copy as for pads. A bad one further
    // along still does no harm, because ParseOptions then returns the fault and drops the whole
    // result.
    for (std::size_t i = 1; i < parts.size(); ++i) {
      std::string_view part = parts[i];
      std::size_t eq = part.find('=');
      // Without '=' `eq` is npos, and substr then gives the whole part as the key. The branches
      // test `eq` again so that a bare `secondary` is refused and not read as an empty value.
      std::string_view key = part.substr(0, eq);
      std::string_view value = eq == part.npos ? std::string_view() : part.substr(eq + 1);
      if (eq != part.npos && key == "secondary") {
        auto bus = ParseNumber(value, 255);
        if (!bus) {
          return Fault(Quoted(value) + " is not a bus number (0 to 255)");
        }
        port->SecondaryBus = static_cast<uint8_t>(*bus);
        // The subordinate bus is raised but never lowered, which keeps it at or above the
        // secondary bus. A new port on bus 2 given `secondary=5` ends with 5 and 5; given
        // `secondary=1` it has secondary 1 and subordinate 2.
        port->SubordinateBus = std::max(port->SubordinateBus, port->SecondaryBus);
      } else if (eq != part.npos && key == "serial") {
        auto serial = ParseHex(value, UINT64_MAX);
        if (!serial) {
          return Fault(Quoted(value) + " is not a 64-bit serial number (hexadecimal)");
        }
        // Lowest byte first: 0x001B21FFFE0A0B0C puts 0x0C in Serial[0], 0x0B in Serial[1] and 0x00
        // in Serial[7].
        for (std::size_t k = 0; k < 8; ++k) {
          port->Endpoint.Serial[k] = static_cast<uint8_t>(*serial >> (8 * k));
        }
      } else if (eq != part.npos && key == "caps") {
        // The given list replaces the port's old ids instead of adding to them, and the order on
        // the command line is kept.
        port->Endpoint.CapabilityIds.clear();
        for (std::string_view cap : Split(value, '/')) {
          auto id = ParseNumber(cap, 0xFFFF);
          if (!id) {
            return Fault(Quoted(cap) + " is not an extended capability id");
          }
          port->Endpoint.CapabilityIds.push_back(static_cast<uint16_t>(*id));
        }
      } else {
        return Fault(Quoted(part) + " is not a root port setting (secondary=, serial=, caps=)");
      }
    }
    return {};
  }

  // "TYPE:N=HANDLE": the N-th structure of TYPE in the table (as ReadStructure numbers them,
  // from 1) gets HANDLE.
  Problem SmbiosHandle(std::string_view v) {
    // A missing '=' leaves `which` empty, so that case and a missing or extra ':' share one
    // message.
    auto pair = SplitPair(v);
    std::vector<std::string_view> which;
    if (pair) {
      which = Split(pair->first, ':');
    }
    if (!pair || which.size() != 2) {
      return Fault("expected TYPE:N=HANDLE, got " + Quoted(v));
    }
    auto type = ParseNumber(which[0], 0xFF);
    if (!type) {
      return Fault(Quoted(which[0]) + " is not a structure type (0 to 255)");
    }
    auto instance = ParseNumber(which[1], 0xFF);
    // Instances count from 1, so 0 could never match and is refused here with a clearer message
    // than the one at the end.
    if (!instance || *instance == 0) {
      return Fault(Quoted(which[1]) + " is not an instance number (1 for the first)");
    }
    auto handle = ParseNumber(pair->second, 0xFFFF);
    if (!handle) {
      return Fault(Quoted(pair->second) + " is not a 16-bit handle");
    }
    // The && counts a structure only when its type matches. For `8:9=0xFFFE` eight structures of
    // type 8 are passed, the ninth makes `seen` 9 and gets the handle; structures of other types
    // in between do not count.
    uint64_t seen = 0;
    for (boot::SmbiosSetup &s : o.Board.Smbios) {
      if (s.Type == *type && ++seen == *instance) {
        s.Handle = static_cast<UINT16>(*handle);
        return {};
      }
    }
    // Reached only when the table ran out, so `seen` is now the full number of structures of this
    // type.
    return Fault("the table has " + std::to_string(seen) + " structure(s) of type " +
                 std::to_string(*type) + ", no " + Quoted(which[1]));
  }

  // Looks the name up in a table of BoardConfig switches and turns the switch off; naming one
  // twice has no further effect. The message at the end lists the names by hand, so a new row must
  // be added there as well.
  Problem Without(std::string_view v) {
    struct Named {
      const char *name;
      bool BoardConfig::*flag;
    };
    static constexpr Named kInterfaces[] = {
        {"board-info", &BoardConfig::BoardInfoInstalled},
        {"smbios-edit", &BoardConfig::SmbiosEditInstalled},
        {"variable-ppi", &BoardConfig::VariablePpiInstalled},
        {"smm-base2", &BoardConfig::SmmBase2Installed},
        {"sx-dispatch", &BoardConfig::SxDispatchPresent},
        {"power-button-dispatch", &BoardConfig::PowerButtonDispatchPresent},
    };
    for (const Named &n : kInterfaces) {
      if (v == n.name) {
        o.Board.*n.flag = false;
        return {};
      }
    }
    return Fault(Quoted(v) +
                 " is not a firmware interface (board-info, smbios-edit, variable-ppi, " +
                 "smm-base2, sx-dispatch, power-button-dispatch)");
  }

  // "[pei:|dxe:]SERVICE[=STATUS][@N[+]]"
  Problem Fail(std::string_view v) {
    // The value is taken apart from the outside in: first the prefix, then the call number behind
    // '@', then the status behind '=', until the service name is left. For
    // `pei:GetVariable=EFI_NOT_FOUND@2+` this gives target kPei, nth 2 with and_later set, status
    // EFI_NOT_FOUND and service GetVariable.
    boot::FaultSetup fault{
        .Target = boot::FaultTarget::kDxe, .Service = {}, .Status = EFI_DEVICE_ERROR, .When = {}};
    if (v.starts_with("pei:")) {
      fault.Target = boot::FaultTarget::kPei;
      v.remove_prefix(4);
    } else if (v.starts_with("dxe:")) {
      v.remove_prefix(4);
    }
    // '@' is cut off before '=' is looked for; otherwise the call number would end up in the text
    // given to ParseStatus.
    std::size_t at = v.find('@');
    if (at != v.npos) {
      std::string_view nth = v.substr(at + 1);
      // The plus must be removed before the number is parsed, as it is not part of it.
      if (nth.ends_with('+')) {
        fault.When.and_later = true;
        nth.remove_suffix(1);
      }
      auto n = ParseNumber(nth, UINT32_MAX);
      if (!n || *n == 0) {
        return Fault(Quoted(nth) + " is not a call number (1 for the first call)");
      }
      fault.When.nth = static_cast<unsigned>(*n);
      v = v.substr(0, at);
    }
    std::size_t eq = v.find('=');
    if (eq != v.npos) {
      auto status = ParseStatus(v.substr(eq + 1));
      if (!status) {
        return Fault(Quoted(v.substr(eq + 1)) +
                     " is not a status (a name such as EFI_NOT_FOUND, or a " + "number)");
      }
      fault.Status = *status;
      v = v.substr(0, eq);
    }
    // Checked after the cuts, so `=EFI_NOT_FOUND` or `pei:@2`, which name no service, are caught
    // too.
    if (v.empty()) {
      return Fault("expected [pei:]SERVICE[=STATUS][@N[+]]");
    }
    // The name is copied as given; this handler checks only that there is one. Each --fail adds
    // its own entry, so several faults can be active in one run.
    fault.Service = std::string(v);
    o.Board.Faults.push_back(fault);
    return {};
  }

  // Applied before every other option (ParseOptions looks for it first); here only checked.
  Problem Board(std::string_view v) {
    // Only looks the name up. Assigning the board here would throw away what the options before
    // --board had already changed.
    for (const boot::NamedBoard &b : boot::NamedBoards()) {
      if (v == b.Name) {
        return {};
      }
    }
    std::string names;
    for (const boot::NamedBoard &b : boot::NamedBoards()) {
      names += std::string("\n  ") + b.Name + "  " + b.Description;
    }
    return Fault(Quoted(v) + " is not a board; the boards are:" + names);
  }

  // A store that was damaged or of another format also counts as success here; its reasons are
  // then among the warnings.
  Problem Vars(std::string_view v) {
    if (Problem p = LoadVarsStore(std::string(v), o.Board, o.Inputs); !p) {
      return p;
    }
    // The store's StdDefaults gets the same check as a --std-defaults file. After an unusable
    // store the board has no variables, so nothing is found and no check is made.
    if (const boot::VariableSetup *d = o.Board.FindVariable(u"StdDefaults")) {
      for (std::string &w : CheckStdDefaults(d->Data, "--vars " + std::string(v))) {
        o.Inputs.Warnings.push_back(std::move(w));
      }
    }
    return {};
  }

  // Notes the path and writes nothing. Whether the store can be written is tested at the end of
  // ParseOptions, because --vars may still follow.
  Problem VarsOut(std::string_view v) {
    if (v.empty()) {
      return Fault("needs a file name");
    }
    o.Inputs.VarsOutPath = std::string(v);
    return {};
  }

  // Only notes the folder. Exporting has to wait until the remaining options have changed the
  // board.
  Problem ExportInputs(std::string_view v) {
    if (v.empty()) {
      return Fault("needs a folder");
    }
    o.Inputs.ExportDir = std::string(v);
    return {};
  }

  Problem Images(std::string_view v) {
    o.ImageDir = std::string(v);
    return {};
  }

  // Must run after the last option. It goes by name alone, so variables of that name are removed
  // whatever their GUID.
  void ApplyAbsences() {
    for (const std::u16string &name : absent) {
      std::erase_if(o.Board.Variables,
                    [&](const boot::VariableSetup &var) { return var.Name == name; });
    }
  }
};

// A number up to `max` stored into the board; otherwise "'VALUE' is not <what>".
struct NumberField {
  // The largest value accepted, itself included.
  uint64_t max = 0;
  const char *what = nullptr;
  void (*store)(BoardConfig &board, uint64_t value) = nullptr;
};

// Each option is one of: a number into a board field, a setting of a pad, a value for a
// handler, or a flag that sets a program switch or turns a part of the board off.
struct OptionDef {
  const char *name;
  // The first non-null member decides how ParseOptions treats the option. `sets` and `clears`
  // differ in the object they point into: `sets` into SimOptions, where the switch becomes true,
  // `clears` into its Board, where it becomes false.
  Problem (Parser::*handler)(std::string_view) = nullptr;
  bool SimOptions::*sets = nullptr;
  bool BoardConfig::*clears = nullptr;
  NumberField number = {};
  PadField pad = {};

  // True for the three kinds that need an argument. ParseOptions takes a false answer to mean that
  // `sets` or `clears` is filled in, so a row with neither must not be added.
  bool TakesValue() const {
    return handler != nullptr || number.store != nullptr || pad.apply != nullptr;
  }
};

// Fills OptionDef by position, with nulls for handler, sets and clears. A change in the order of
// OptionDef's members has to be repeated here, in PadOption and in the rows of the table.
constexpr OptionDef Number(const char *name, uint64_t max, const char *what,
                           void (*store)(BoardConfig &, uint64_t)) {
  return {name, nullptr, nullptr, nullptr, {max, what, store}};
}

// The empty braces leave the number field without a store function; otherwise ParseOptions, which
// tests for a number first, would never reach the pad branch.
constexpr OptionDef PadOption(const char *name, const char *value,
                              Problem (*apply)(boot::PadSetup &, std::string_view)) {
  return {name, nullptr, nullptr, nullptr, {}, {value, apply}};
}

// Names are compared whole, so the order of the rows does not matter, and `--vars` is not mistaken
// for `--vars-out`. HelpText is separate text, so a new row or a changed limit needs its line
// there as well.
constexpr OptionDef kOptions[] = {
    Number("--board-type", 7, "a board type (0 to 7)",
           [](BoardConfig &b, uint64_t n) { b.BoardType = static_cast<uint8_t>(n); }),
    Number("--revision", 3, "a board revision (0 to 3)",
           [](BoardConfig &b, uint64_t n) { b.BoardRevision = static_cast<uint8_t>(n); }),
    Number("--pch-id", 0xFFFF, "a 16-bit device id",
           [](BoardConfig &b, uint64_t n) { b.LpcDeviceId = static_cast<uint16_t>(n); }),
    {"--setup", &Parser::Setup},
    {"--std-defaults", &Parser::StdDefaults},
    {"--board", &Parser::Board},
    {"--vars", &Parser::Vars},
    {"--vars-out", &Parser::VarsOut},
    {"--export-inputs", &Parser::ExportInputs},
    {"--absent", &Parser::Absent},
    PadOption("--pad-owner", "OWNER",
              [](boot::PadSetup &p, std::string_view v) -> Problem {
                // Range and text checks belong to each lambda; PadSetting has already dealt with
                // the pad id and passes on only what follows the '='.
                auto owner = ParseNumber(v, 3);
                if (!owner) {
                  return Fault(Quoted(v) + " is not a pad owner (0 host, 1 to 3 other agents)");
                }
                p.Ownership = static_cast<uint8_t>(*owner);
                return {};
              }),
    PadOption("--pad-dw0", "VALUE",
              [](boot::PadSetup &p, std::string_view v) -> Problem {
                auto dw0 = ParseNumber(v, 0xFFFFFFFF);
                if (!dw0) {
                  return Fault(Quoted(v) + " is not a 32-bit register value");
                }
                p.Dw0 = static_cast<uint32_t>(*dw0);
                return {};
              }),
    PadOption("--pad-input", "high|low",
              [](boot::PadSetup &p, std::string_view v) -> Problem {
                if (v != "high" && v != "low") {
                  return Fault(Quoted(v) + " is not an input level (high or low)");
                }
                p.InputHigh = v == "high";
                return {};
              }),
    PadOption("--pad-lock", "cfg|tx|both",
              [](boot::PadSetup &p, std::string_view v) -> Problem {
                if (v != "cfg" && v != "tx" && v != "both") {
                  return Fault(Quoted(v) + " is not a lock (cfg, tx or both)");
                }
                // Locks are only added, never taken away. `cfg` differs from "tx" and so sets
                // CfgLocked, `tx` sets TxLocked, and `both` differs from each and sets the two.
                // `cfg` followed by `tx` for one pad therefore equals `both`.
                p.CfgLocked = p.CfgLocked || v != "tx";
                p.TxLocked = p.TxLocked || v != "cfg";
                return {};
              }),
    Number("--lan-bar", 0xFFFFFFFF, "a 32-bit base address",
           [](BoardConfig &b, uint64_t n) {
             // As with --lan-mac, setting a register brings the controller back after an earlier
             // --no-lan.
             b.LanPresent = true;
             b.LanBar0 = static_cast<uint32_t>(n);
           }),
    Number("--lan-bar1", 0xFFFFFFFF, "a 32-bit value",
           [](BoardConfig &b, uint64_t n) {
             b.LanPresent = true;
             b.LanBar1 = static_cast<uint32_t>(n);
           }),
    {"--lan-mac", &Parser::LanMac},
    {"--no-lan", nullptr, nullptr, &BoardConfig::LanPresent},
    {"--locator", &Parser::Locator},
    {"--root-port", &Parser::RootPort},
    {"--smbios-handle", &Parser::SmbiosHandle},
    {"--without", &Parser::Without},
    {"--not-in-smm", nullptr, nullptr, &BoardConfig::InSmm},
    {"--fail", &Parser::Fail},
    {"--images", &Parser::Images},
    {"--trace", nullptr, &SimOptions::Trace},
    {"--json", nullptr, &SimOptions::Json},
    {"--help", nullptr, &SimOptions::Help},
    {"-h", nullptr, &SimOptions::Help},
    {"--version", nullptr, &SimOptions::Version},
};

} // namespace

// On success the result holds the base board with the options applied in order, the absent
// variables removed last. On failure it holds one message, for the first problem met.
host_result::Result<SimOptions> ParseOptions(const std::vector<std::string> &args,
                                             const std::string &defaultImageDir) {
  SimOptions o;
  o.Board = boot::DefaultBoard();
  o.ImageDir = defaultImageDir;
  // The board description is the base that every other option changes, wherever --board
  // stands on the command line.
  for (std::size_t i = 0; i < args.size(); ++i) {
    // Both spellings, `--board q35` and `--board=q35`, are recognised; 8 is the length of
    // "--board=".
    std::string_view name;
    if (args[i] == "--board" && i + 1 < args.size()) {
      name = args[i + 1];
    } else if (args[i].starts_with("--board=")) {
      name = std::string_view(args[i]).substr(8);
    }
    // An unknown name matches nothing and keeps the board chosen so far; the Board handler reports
    // it in the second pass. When several boards are named, the last one wins.
    for (const boot::NamedBoard &b : boot::NamedBoards()) {
      if (name == b.Name) {
        o.Board = b.Make();
        o.Inputs.BoardName = b.Name;
      }
    }
  }
  // Created only now, though a reference to `o` would survive the assignments above. It must not
  // outlive `o`.
  Parser parser{o, {}};

  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    std::optional<std::string_view> inlineValue;
    // The first '=' separates name and value, so `--setup=978=1` becomes the option `--setup` with
    // the value `978=1`, just as `--setup 978=1` does.
    std::size_t eq = arg.find('=');
    if (arg.starts_with("--") && eq != arg.npos) {
      inlineValue = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    }
    const OptionDef *def = nullptr;
    for (const OptionDef &d : kOptions) {
      if (arg == d.name) {
        def = &d;
      }
    }
    if (def == nullptr) {
      return Fault("unknown option " + Quoted(args[i]) + " (see --help)");
    }
    if (!def->TakesValue()) {
      // Refused rather than ignored, so that `--json=false` does not switch JSON on.
      if (inlineValue) {
        return Fault(std::string(def->name) + " takes no value");
      }
      if (def->sets != nullptr) {
        o.*def->sets = true;
      } else {
        o.Board.*def->clears = false;
      }
      continue;
    }
    std::string_view value;
    if (inlineValue) {
      value = *inlineValue;
    } else if (i + 1 < args.size()) {
      // The increment uses up the next argument, whatever it looks like, so the loop does not take
      // it for an option: in `--images --json` the folder is "--json".
      value = args[++i];
    } else {
      return Fault(std::string(def->name) + " needs a value (see --help)");
    }
    // Starts as success and is changed only by a failure. The branches below follow the kind of
    // the table row.
    Problem problem;
    if (def->number.store != nullptr) {
      // Parsing checks the limit before the store function narrows the number, so its cast loses
      // nothing. `--board-type 9` exceeds the maximum of 7 and ends as "--board-type: '9' is not a
      // board type (0 to 7)".
      if (auto n = ParseNumber(value, def->number.max)) {
        def->number.store(o.Board, *n);
      } else {
        problem = Fault(Quoted(value) + " is not " + def->number.what);
      }
    } else if (def->pad.apply != nullptr) {
      problem = parser.PadSetting(def->pad, value);
    } else {
      problem = (parser.*def->handler)(value);
    }
    if (!problem) {
      return Fault(std::string(def->name) + ": " + problem.failure().message);
    }
  }
  parser.ApplyAbsences();
  // Tested after the loop because the two options may come in either order. A store that cannot be
  // used is accepted on its own; only the wish to write it back makes it an error, raised here
  // before anything is booted.
  if (!o.Inputs.VarsOutPath.empty() && !o.Inputs.VarsPath.empty() && !o.Inputs.VarsUsable) {
    return Fault("--vars-out: " + o.Inputs.VarsPath +
                 " is damaged or of another format; nothing is written into it");
  }
  return o;
}

// The raw string is returned as it stands, line breaks and quotes included, so the columns must be
// aligned by hand. It ends at the first closing parenthesis directly followed by a double quote, a
// pair that must not occur in the text. Ranges, defaults and limits are typed out here and not
// taken from kOptions or the constants, so they need changing together with the code.
std::string HelpText() {
  return R"(Usage: board-sim [OPTION]...

Boots the shipped images (board_pei.te, board_dxe.efi, board_smm.efi) in the x86 emulator on a
virtual board with fake firmware services, and reports what they did: the PCH detected, the
board type and revision with the strings handed over, each GPIO pad touched (configuration and
level before -> after), each variable rewritten (byte offsets old -> new, and write-backs that
changed nothing), the USB2 registers written, the SMBIOS structures deleted or edited, the MAC
addresses reported, the resets requested, the SMI registrations and every status returned.

The boot: PEI entry; the trigger PPI is installed, which runs the early GPIO policy (when it
requests a platform reset, the reset is reported and the policy runs again on the board as the
reset left it); the hook PPI's entries are called; DXE entry; the hook protocol's entries are
called (the MAC entry with two buffers); ready to boot is signalled; SMM entry; S3, S4 and S5
entry and the power button are raised.

With no options the built-in board is used: an H-series PCH (device id 0xA145), a standard
board (type 0) of revision 1, Setup (byte 978 = 0, byte 3573 = 2), StdDefaults with Setup and
PNP0501_1_NV records, PNP0501_1_NV, an SMBIOS table with BIOS and system information (types 0 and 1,
handles 0x0000 and 0x0001), four memory devices (type 17, handles 0x1100 up), three onboard
devices (type 41, 0x2900 up) and twelve port connectors (type 8, 0x0800 up), the integrated
LAN controller (32-bit BAR 0xF7D00000, MAC 02:B0:A4:10:20:30) as device 1 and a controller
with a serial number behind root port 0:28.0 as device 33.

Numbers are decimal, or hexadecimal with 0x. Pad ids are hexadecimal (0x01010000).

Board:
  --board-type N            strap-wired board type, 0 to 7 (1 is the panel variant)
  --revision N              strap-wired board revision, 0 to 3
  --pch-id ID               LPC bridge device id (picks the PCH series)
  --setup OFFSET=VALUE      set a byte of the live Setup variable (repeatable)
  --std-defaults FILE       use FILE's bytes as the StdDefaults variable, as they are (format
                            below; at most 16 MiB, a larger file is refused with its size);
                            what the modules' record walk will not read is a warning
  --absent NAME             remove a variable: Setup, StdDefaults or PNP0501_1_NV (repeatable;
                            applied after every other option)
  --pad-owner PAD=OWNER     pad ownership: 0 host, 1 to 3 another agent
  --pad-dw0 PAD=VALUE       the pad's DW0 register before the boot
  --pad-input PAD=high|low  the level the board wires to the pad's input
  --pad-lock PAD=cfg|tx|both  lock the pad's configuration and/or output state
  --lan-bar ADDRESS         the integrated LAN controller's BAR0 (bits 2..1 = 10b: a 64-bit
                            BAR, whose upper address half is BAR1)
  --lan-bar1 VALUE          its BAR1: the upper half of a 64-bit BAR0's address (a window
                            above 4 GiB), an unrelated register beside a 32-bit BAR0
  --lan-mac MAC             the MAC address in its registers (02:B0:A4:10:20:30)
  --no-lan                  no integrated LAN controller (its configuration space reads ones)
  --locator ID=LOCATOR      what BOARD_INFO_PROTOCOL answers for device ID (1: first
                            controller, 33: second): 0 none, 0xFFFF the integrated controller,
                            or a root port as BUS:DEV.FN
  --root-port BUS:DEV.FN[,secondary=N][,serial=HEX][,caps=ID/ID/...]
                            add or change a root port with a controller behind it: its
                            secondary bus, the 64-bit Device Serial Number, and the extended
                            capability ids in list order (3 is the serial number; caps= with
                            nothing after it: no capabilities)
  --smbios-handle TYPE:N=HANDLE
                            give the N-th SMBIOS structure of TYPE (as ReadStructure numbers
                            them, from 1) another 16-bit handle (repeatable)

Inputs and outputs:
  --board NAME              the board description to start from, whatever its place on the
                            command line: built-in (the default) or q35 (what the modules find on
                            QEMU's q35 machine: no PCH, the machine's legacy configuration ports)
  --vars FILE               the variables from a firmware variable store (the format of the
                            variable files QEMU's firmware keeps, OVMF_VARS*.fd): every live
                            variable in it, in place of the built-in ones. A file that is no
                            firmware volume is refused; a damaged store, one of another format
                            or one without Setup is used as a firmware would use it: the modules
                            see no variable from it (EFI_NOT_FOUND), and the report says why
  --vars-out FILE           after the boot, write the store (FILE of --vars, or a fresh one of the
                            board's variables) with the modules' writes applied as the firmware
                            applies them: the old record marked deleted, the new one appended
                            with the attributes given; a write of unchanged data adds nothing.
                            FILE is replaced whole (a temporary file renamed), so it may be the
                            --vars file; a damaged store is not written
  --export-inputs DIR       write the variables the modules would be given (after every other
                            option) into DIR: NAME.bin per variable, variables.fd (all of them in
                            one store, for --vars or QEMU) and inputs.txt (name, GUID,
                            attributes, size of each); nothing is booted

StdDefaults record format: records laid back to back from byte 0, each
  offset 0   4 bytes  "NVAR"
  offset 4   2 bytes  the record's size, little-endian: the distance to the next record
  offset 6   5 bytes  not read
  offset 11  the variable's name, 8-bit characters, ended by a zero byte
  then       the variable's default data (data byte N stands for byte N of the variable)
The walk stops at the first record without "NVAR", of size 0 or running past the end.

Firmware:
  --without INTERFACE       leave out board-info, smbios-edit, variable-ppi, smm-base2,
                            sx-dispatch or power-button-dispatch
  --not-in-smm              InSmm answers FALSE
  --fail [pei:]SERVICE[=STATUS][@N[+]]
                            make the N-th call (default the first; with + also every later one)
                            of a fake firmware service return STATUS (default EFI_DEVICE_ERROR)
                            instead of working; pei: for the PEI core's services. Services:
                            GetVariable, SetVariable, AllocatePool, FreePool, LocateProtocol,
                            CreateEventEx, CloseEvent, InstallProtocolInterface,
                            UninstallProtocolInterface, SetBoardString, GetDeviceLocator, ReadStructure, DeleteStructure,
                            WriteStructure, InSmm, GetSmstLocation, SmmLocateProtocol,
                            SxDispatch2.Register, PowerButtonDispatch2.Register; PEI: NotifyPpi,
                            InstallPpi, LocatePpi, AllocatePool, GetVariable

Program:
  --images DIR              folder with the three images (default: images/ beside the
                            program's folder, as in a build folder; otherwise
                            ../share/board-firmware, as installed by the package)
  --trace                   add the ordered hardware access log of every step, each access
                            with the function and source line that made it and its caller
                            (from the symbol files beside the images: board_dxe.debug, ...)
  --json                    print the report as JSON
  -h, --help                this text
  --version                 the release version of the program and of the images it ships with

Limits: a file named by an option is read up to 16 MiB, a variable store (--vars) up to 64 MiB
(a larger one is a bad command line).
A call into an image that runs more than 20,000,000 instructions plus 64 for each byte of
the variables given (Setup, StdDefaults, PNP0501_1_NV) is taken for a runaway loop and stops
the boot; the message gives the limit. The fake firmware's pool holds at most 8 MiB
outstanding: AllocatePool answers EFI_OUT_OF_RESOURCES past that, as firmware does when its
memory is used up.

Exit status: 0 when every step ran, 1 when the emulator had to stop the boot (or --vars-out
could not be written: the report is printed, the reason goes to stderr), 2 for a bad command
line or option value, or a board the options describe that cannot be set up (nothing is run).

Examples:
  board-sim                                  the built-in standard board
  board-sim --board-type 1 --revision 3      the panel variant
  board-sim --setup 978=1                    ask for pad 0x01010000 high: a reset, then a boot
                                             that needs none
  board-sim --setup 3573=0 --trace           control pads low, with every hardware access
  board-sim --absent PNP0501_1_NV --board-type 1
  board-sim --std-defaults defaults.bin      a stored-defaults image of your own
  board-sim --export-inputs inputs/          the built-in inputs as files to start from
  board-sim --board q35 --vars inputs/variables.fd --vars-out after.fd
                                             QEMU's machine with a variable store, and the
                                             store as the boot leaves it
  board-sim --pad-owner 0x0106000C=1         a strap pad owned by another agent
  board-sim --locator 33=0:28.0 --root-port 0:28.0,serial=0x001B21FFFE0A0B0C
  board-sim --fail SetVariable@2 --json      the second variable write fails; JSON report
  board-sim --fail CreateEventEx --fail UninstallProtocolInterface=EFI_ACCESS_DENIED
                                             the entry cannot withdraw the hook protocol: it
                                             succeeds, and the hook stays
  board-sim --lan-bar 0xF7D0000C --lan-bar1 1 --trace
                                             the LAN controller's registers above 4 GiB
  board-sim --board-type 1 --smbios-handle 8:9=0xFFFE
                                             a port connector at the top of the handles
)";
}

} // namespace board_sim
