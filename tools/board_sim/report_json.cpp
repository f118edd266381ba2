// The boot report as one JSON document, built with nlohmann::ordered_json so that the keys come
// out in the order written here (the order of the text report) and every string is escaped by
// the library. Absent optional values are null; numbers are unsigned integers.
#include "pad_text.h"
#include "report_format.h"

#include <nlohmann/json.hpp>

namespace board_sim {

namespace {

using Json = nlohmann::ordered_json;

// Text that comes from the firmware side (board strings, SMBIOS labels) is ASCII on a sound
// board; any other byte is taken as the code point of the same value, so the document stays
// valid whatever the bytes are.
std::string FirmwareText(const std::string &bytes) {
  // The byte is read as unsigned because a signed char of 0x80 or above would be negative and pass
  // the ASCII test below.
  std::string utf8;
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      utf8 += static_cast<char>(c);
    } else {
      // Two bytes are enough for 0x80 to 0xFF: the top two bits go into the lead byte and the low
      // six into the continuation byte. For example 0xE9 gives 0xC3 0xA9, which is U+00E9 in
      // UTF-8.
      utf8 += static_cast<char>(0xC0 | (c >> 6));
      utf8 += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return utf8;
}

// The test is on presence and not on the value, so a stored 0 comes out as 0 and only an absent
// value as null.
template <class T> Json OrNull(const std::optional<T> &value) {
  return value ? Json(*value) : Json(nullptr);
}

// Writes one pad state; Pads calls it for both the before and the after side. The two levels are
// decoded from DW0, bit 0 for the output and bit 1 for the input, so a DW0 of 0x00000201 gives
// output_high true and input_high false. The raw words stay next to the decoded values so that a
// reader can check one against the other.
Json Pad(const PadState &p) {
  return Json{{"dw0", p.Dw0},
              {"dw1", p.Dw1},
              {"output_high", (p.Dw0 & 1) != 0},
              {"input_high", (p.Dw0 & 2) != 0},
              {"ownership", p.Ownership},
              {"host_software_owned", p.HostSoftwareOwned},
              {"gpe_enabled", p.GpeEnabled},
              {"configuration_locked", p.CfgLocked},
              {"output_locked", p.TxLocked},
              {"description", PadConfigText(p)}};
}

Json Identity(const BootReport &r) {
  // Starting from an explicit array makes an empty list come out as []; a default-constructed Json
  // would come out as null. The other lists here are started the same way.
  Json strings = Json::array();
  for (const HandedString &s : r.Identity.Strings) {
    strings.push_back(Json{{"field", s.Field},
                           {"size", s.Size},
                           {"text", FirmwareText(s.Text)},
                           {"status", s.Status}});
  }
  return Json{{"strap_board_type", r.Identity.StrapType},
              {"strap_revision", r.Identity.StrapRevision},
              {"strings", std::move(strings)}};
}

Json Pads(const BootReport &r) {
  Json pads = Json::array();
  for (const PadReport &p : r.Pads) {
    // Both states are written in full even when they are equal, whereas the text report shortens
    // an equal pair to "unchanged".
    pads.push_back(Json{{"pad", p.Pad},
                        {"role", p.Role},
                        {"reads", p.Reads},
                        {"writes", p.Writes},
                        {"before", Pad(p.Before)},
                        {"after", Pad(p.After)}});
  }
  return pads;
}

Json Variables(const BootReport &r) {
  Json variables = Json::array();
  for (const VariableWrite &v : r.Variables) {
    Json changes = Json::array();
    for (const ByteChange &c : v.Changes) {
      changes.push_back(
          Json{{"offset", c.Offset}, {"old", c.Old}, {"new", c.New}, {"where", c.Where}});
    }
    // An empty change list alone does not mean that the same data was written back. The write must
    // also have succeeded without an injected fault, and the variable must have existed with the
    // same size. Old and new size 64 with no changes gives true; a new variable, or one going from
    // 64 to 48 bytes, gives false. The text report applies the same conditions, so change both
    // together.
    bool unchanged = !v.Injected && v.Status == "EFI_SUCCESS" && v.OldSize &&
                     *v.OldSize == v.Size && v.Changes.empty();
    variables.push_back(Json{{"name", v.Name},
                             {"attributes", v.Attributes},
                             {"size", v.Size},
                             {"old_size", OrNull(v.OldSize)},
                             {"status", v.Status},
                             {"injected", v.Injected},
                             {"unchanged", unchanged},
                             {"changes", std::move(changes)}});
  }
  return variables;
}

Json Usb2(const BootReport &r) {
  Json writes = Json::array();
  for (const RegisterWrite &w : r.Usb2) {
    // A null read_back means that no value was recorded, which differs from a register that read
    // back as 0.
    writes.push_back(Json{{"port", w.Port},
                          {"address", w.Address},
                          {"old", w.Old},
                          {"new", w.New},
                          {"read_back", OrNull(w.ReadBack)}});
  }
  return writes;
}

Json Smbios(const BootReport &r) {
  // Indexed directly by the operation's value, so the order here has to match the enumerators, and
  // a new operation needs its own entry.
  static const char *const kOps[] = {"read", "delete", "write"};
  Json operations = Json::array();
  for (const SmbiosOperation &op : r.Smbios) {
    Json o{{"operation", kOps[op.Op]}};
    // The key set depends on the operation: "instance" appears only for reads and "changes" only
    // for writes. Keys keep the order of their assignment, so moving a statement moves the key in
    // the document.
    if (op.Op == SmbiosOperation::kRead) {
      o["instance"] = op.Instance;
    }
    o["type"] = op.Type;
    o["handle"] = op.Handle;
    o["known"] = op.Known;
    o["label"] = FirmwareText(op.Label);
    o["status"] = op.Status;
    if (op.Op == SmbiosOperation::kWrite) {
      Json changes = Json::array();
      for (const FieldChange &c : op.Changes) {
        changes.push_back(
            Json{{"offset", c.Offset}, {"field", c.Name}, {"old", c.Old}, {"new", c.New}});
      }
      // A write that changed nothing still gets an empty array, so a missing key tells "not a
      // write" from "no change".
      o["changes"] = std::move(changes);
    }
    operations.push_back(std::move(o));
  }
  return operations;
}

Json Macs(const BootReport &r) {
  Json controllers = Json::array();
  for (const MacReport &m : r.Hook.Controllers) {
    controllers.push_back(Json{{"device_id", m.DeviceId},
                               {"locator", m.Locator},
                               {"where", m.Where},
                               {"mac", OrNull(m.Mac)}});
  }
  // All four keys are present even when the hook was not called, so a consumer has to look at
  // "called" before it uses the others.
  return Json{{"called", r.Hook.Called},
              {"status", r.Hook.Status},
              {"second_buffer_flag", OrNull(r.Hook.SecondBufferFlag)},
              {"controllers", std::move(controllers)}};
}

Json Resets(const BootReport &r) {
  Json runs = Json::array();
  for (const PolicyRun &run : r.Resets.Runs) {
    runs.push_back(Json{{"step", run.Step},
                        {"notifications", run.Notifications},
                        {"resets_requested", run.ResetsRequested}});
  }
  // The reset control value belongs to the boot as a whole and not to a single run, hence its
  // place beside the run list.
  return Json{{"policy_runs", std::move(runs)},
              {"last_reset_control", r.Resets.LastResetControl},
              {"still_resetting", r.Resets.StillResetting}};
}

Json Smi(const BootReport &r) {
  Json registrations = Json::array();
  for (const SmiRegistration &s : r.Smi) {
    // A callback that was unregistered later stays in the list with "active" false.
    registrations.push_back(Json{{"event", s.Event},
                                 {"callback", s.Callback},
                                 {"active", s.Active},
                                 {"raised", s.Results},
                                 {"where", s.Where}});
  }
  return registrations;
}

Json Images(const BootReport &r) {
  Json images = Json::array();
  for (const ImageReport &i : r.Images) {
    // An empty entry_status stands for an entry that did not run; the text report spells that out.
    images.push_back(Json{{"image", i.Image},
                          {"entry_status", i.EntryStatus},
                          {"state", i.State},
                          {"unloaded", i.Unloaded},
                          {"leftovers", i.Leftovers}});
  }
  return images;
}

Json Statuses(const BootReport &r) {
  Json steps = Json::array();
  for (const StepLines &s : r.Statuses) {
    steps.push_back(Json{{"step", s.Step}, {"results", s.Lines}});
  }
  return steps;
}

Json Place(const SourcePlace &p) {
  return Json{{"function", p.Function}, {"file", p.File}, {"line", p.Line}};
}

Json Trace(const BootReport &r) {
  Json steps = Json::array();
  for (const StepTrace &t : r.Trace) {
    Json accesses = Json::array();
    for (const TraceAccess &a : t.Accesses) {
      Json access{{"kind", a.Kind}, {"width", a.Width}, {"address", a.Address}, {"value", a.Value}};
      // Where the image made it, and the caller (null: called by the firmware); both absent
      // without a symbol file.
      if (a.Source) {
        access["source"] = Place(*a.Source);
        access["caller"] = a.Caller ? Place(*a.Caller) : Json(nullptr);
      }
      accesses.push_back(std::move(access));
    }
    // A step without accesses is kept with an empty list, so the trace still shows that the step
    // is there.
    steps.push_back(Json{{"step", t.Step}, {"accesses", std::move(accesses)}});
  }
  return steps;
}

} // namespace

// Builds the whole document in memory and serializes it once at the end. An empty stop reason is
// the only sign of a completed boot, so "completed" is derived from it. The dump replaces invalid
// UTF-8 instead of throwing, which covers strings that do not go through FirmwareText.
std::string ReportJson(const BootReport &r, bool trace) {
  Json doc{{"images", r.ImageDir},
           {"completed", r.StopReason.empty()},
           {"stop_reason", r.StopReason},
           {"pch", Json{{"device_id", r.Pch.DeviceId}, {"series", r.Pch.Series}}},
           {"board", Identity(r)},
           {"pads", Pads(r)},
           {"variables", Variables(r)},
           {"usb2_registers", Usb2(r)},
           {"smbios", Smbios(r)},
           {"mac_addresses", Macs(r)},
           {"resets", Resets(r)},
           {"smi_registrations", Smi(r)},
           {"smi_not_registered", r.SmiNotRegistered},
           {"images_after_entries", Images(r)},
           {"statuses", Statuses(r)}};
  // Assigned after the initializer list, so "inputs" and then "variables_read" follow "statuses"
  // in the output.
  doc["inputs"] = Json{{"used", r.Inputs}, {"warnings", r.InputWarnings}};
  Json reads = Json::array();
  for (const VariableReadReport &v : r.VariablesRead) {
    reads.push_back(Json{{"name", v.Name},
                         {"size_asked", v.SizeAsked},
                         {"size_returned", v.SizeReturned},
                         {"status", v.Status}});
  }
  doc["variables_read"] = reads;
  // Without the trace option both keys are left out and not set to null, so a consumer can tell
  // "not asked for" from an empty log.
  if (trace) {
    doc["trace"] = Trace(r);
    // Why accesses have no "source": empty when every image has its symbol file.
    doc["trace_sources_missing"] = r.TraceSourcesMissing;
  }
  // Two-space indentation; everything outside ASCII escaped as \uXXXX.
  return doc.dump(2, ' ', true, Json::error_handler_t::replace) + "\n";
}

} // namespace board_sim
