/*
 * Renders a finished boot report as indented plain text, one titled section after another.
 * ReportText creates a single Out buffer and hands it to the section functions in the order in
 * which the sections are to appear; each one opens its section and then adds its lines. The report
 * is only read, and the buffer is the only state the functions share, so the call order decides
 * nothing but the layout. The small text helpers return strings and leave the buffer alone. The
 * finished text is moved out of the buffer at the end, so that has to be the last use of it.
 */
#include "report_format.h"

#include "host_text.h"
#include "pad_text.h"

namespace board_sim {

namespace {

// A variable write lists at most this many changed bytes; the JSON form lists them all.
constexpr std::size_t kShownChanges = 16;

using host_text::Hex;

std::string MacText(const std::array<uint8_t, 6> &mac) {
  std::string text;
  for (uint8_t byte : mac) {
    // The separator goes before every byte but the first, which the still empty text reveals, so
    // six bytes get five colons.
    text += (text.empty() ? "" : ":") + host_text::HexDigits(byte, 2);
  }
  return text;
}

// Gives "0 reads", "1 read" and "2 reads"; it only appends an s, so the noun has to have a regular
// plural.
std::string Count(unsigned n, const std::string &thing) {
  return std::to_string(n) + " " + thing + (n == 1 ? "" : "s");
}

// Collects the text. Lines carry no link to a section, they simply land under the last title
// added, so Section has to come before the lines that belong to it.
class Out {
public:
  void Section(const std::string &title) {
    // The blank line separates sections, so the first one must not get it.
    if (!text_.empty()) {
      text_ += '\n';
    }
    text_ += title + '\n';
  }
  // Each indent level is two spaces, so indent 2 starts the line at column 4. The level must not
  // be negative, because it is converted to an unsigned count.
  void Line(int indent, const std::string &line) {
    text_.append(2 * indent, ' ');
    text_ += line + '\n';
  }
  // Moves the text out, so the object should not be used for output afterwards.
  std::string Take() { return std::move(text_); }

private:
  std::string text_;
};

void Identity(Out &o, const BootReport &r) {
  o.Section("Board");
  o.Line(1, "straps: board type " + std::to_string(r.Identity.StrapType) + ", revision " +
                std::to_string(r.Identity.StrapRevision));
  if (r.Identity.Strings.empty()) {
    o.Line(1, "no string handed to BOARD_INFO_PROTOCOL");
    return;
  }
  o.Line(1, "strings handed to BOARD_INFO_PROTOCOL:");
  for (const HandedString &s : r.Identity.Strings) {
    o.Line(2, "field " + std::to_string(s.Field) + ", size " + std::to_string(s.Size) + ": \"" +
                  s.Text + "\" -> " + s.Status);
  }
}

void Pads(Out &o, const BootReport &r) {
  o.Section("GPIO pads touched (configuration and level, before -> after)");
  if (r.Pads.empty()) {
    o.Line(1, "none");
  }
  for (const PadReport &p : r.Pads) {
    std::string head = Hex(p.Pad, 8);
    if (!p.Role.empty()) {
      head += "  " + p.Role;
    }
    o.Line(1, head + "  (" + Count(p.Reads, "read") + ", " + Count(p.Writes, "write") + ")");
    o.Line(2, "before  " + PadStateText(p.Before));
    // The comparison covers the whole pad state, so a pad that was written with the values it
    // already had shows as unchanged while its write count is not zero.
    o.Line(2,
           "after   " + (p.After == p.Before ? std::string("unchanged") : PadStateText(p.After)));
  }
}

// Unlike most sections this one prints no "none" line: with no inputs and no warnings only the
// title appears.
void Inputs(Out &o, const BootReport &r) {
  o.Section("Inputs");
  for (const std::string &line : r.Inputs) {
    o.Line(1, line);
  }
  for (const std::string &line : r.InputWarnings) {
    o.Line(1, "WARNING: " + line);
  }
}

void VariablesRead(Out &o, const BootReport &r) {
  o.Section("Variables read (name, buffer size -> size returned, status)");
  if (r.VariablesRead.empty()) {
    o.Line(1, "none");
  }
  for (const VariableReadReport &v : r.VariablesRead) {
    o.Line(1, v.Name + ": " + std::to_string(v.SizeAsked) + " -> " +
                  std::to_string(v.SizeReturned) + " bytes, " + v.Status);
  }
}

void Variables(Out &o, const BootReport &r) {
  o.Section("Variables written back (byte offsets, old -> new)");
  if (r.Variables.empty()) {
    o.Line(1, "none");
  }
  for (const VariableWrite &v : r.Variables) {
    // The line is built in three parts: what was written, a note on the earlier size, then the
    // status with its outcome. A variable shrinking from 64 to 48 bytes reads "48 bytes (was 64
    // bytes) -> EFI_SUCCESS".
    std::string head =
        v.Name + ", attributes " + Hex(v.Attributes, 1) + ", " + std::to_string(v.Size) + " bytes";
    if (v.Injected) {
      // refused before the store: there is nothing to compare
    } else if (!v.OldSize) {
      head += " (a new variable)";
    } else if (*v.OldSize != v.Size) {
      head += " (was " + std::to_string(*v.OldSize) + " bytes)";
    }
    head += " -> " + v.Status;
    // The injected fault is tested before the status, otherwise a refused write with an error
    // status would be reported as an ordinary "(not written)".
    if (v.Injected) {
      head += " (injected fault: nothing written)";
    } else if (v.Status != "EFI_SUCCESS") {
      // A successful write with changed bytes gets no suffix here; the offset lines below tell
      // what happened.
      head += " (not written)";
    } else if (v.OldSize && v.Changes.empty() && *v.OldSize == v.Size) {
      head += ": written back unchanged";
    }
    o.Line(1, head);
    for (std::size_t i = 0; i < v.Changes.size() && i < kShownChanges; ++i) {
      const ByteChange &c = v.Changes[i];
      std::string where = c.Where.empty() ? "" : " (" + c.Where + ")";
      o.Line(2, "offset " + std::to_string(c.Offset) + where + ": " + Hex(c.Old, 2) + " -> " +
                    Hex(c.New, 2));
    }
    // With 20 changes the loop prints 16 and this line reports 4 more; with exactly 16 it is left
    // out. The check also keeps the unsigned subtraction from wrapping.
    if (v.Changes.size() > kShownChanges) {
      o.Line(2,
             "... and " + std::to_string(v.Changes.size() - kShownChanges) + " more changed bytes");
    }
  }
}

void Usb2(Out &o, const BootReport &r) {
  o.Section("USB2 per-port registers written");
  if (r.Usb2.empty()) {
    o.Line(1, "none");
  }
  for (const RegisterWrite &w : r.Usb2) {
    // The port number is padded so that the addresses line up below each other.
    std::string line = "port " + host_text::PadRight(std::to_string(w.Port), 3) +
                       Hex(w.Address, 8) + ": " + Hex(w.Old, 8) + " -> " + Hex(w.New, 8);
    // Shown whenever a value was read back, even if it equals the written one, so a missing note
    // means that there was no read-back.
    if (w.ReadBack) {
      line += " (read back " + Hex(*w.ReadBack, 8) + ")";
    }
    o.Line(1, line);
  }
}

std::string StructureName(const SmbiosOperation &op) {
  // For a handle that was not in the table only the handle is printed, as there is no earlier
  // structure to take a type or label from.
  if (!op.Known) {
    return Hex(op.Handle, 4) + " (not in the table before the boot)";
  }
  std::string name = Hex(op.Handle, 4) + " (type " + std::to_string(op.Type);
  if (!op.Label.empty()) {
    name += " \"" + op.Label + "\"";
  }
  return name + ")";
}

void Smbios(Out &o, const BootReport &r) {
  o.Section("SMBIOS structures deleted or edited");
  if (r.Smbios.empty()) {
    o.Line(1, "no call to SMBIOS_EDIT_PROTOCOL");
  }
  for (const SmbiosOperation &op : r.Smbios) {
    // Reads are printed one level further out than deletes and rewrites, so an edit appears nested
    // under the read printed before it.
    switch (op.Op) {
    case SmbiosOperation::kRead:
      o.Line(1, "read type " + std::to_string(op.Type) + " instance " +
                    std::to_string(op.Instance) + " -> " +
                    (op.Status == "EFI_SUCCESS" ? StructureName(op) : op.Status));
      break;
    case SmbiosOperation::kDelete:
      o.Line(2, "deleted " + StructureName(op) + " -> " + op.Status);
      break;
    case SmbiosOperation::kWrite:
      o.Line(2, "rewrote " + StructureName(op) + " -> " + op.Status);
      if (op.Changes.empty()) {
        o.Line(3, "no byte of the formatted area changed");
      }
      for (const FieldChange &c : op.Changes) {
        o.Line(3, "offset " + std::to_string(c.Offset) + " " + c.Name + ": " + Hex(c.Old, 2) +
                      " -> " + Hex(c.New, 2));
      }
      break;
    }
  }
}

void Macs(Out &o, const BootReport &r) {
  // Without a call there is no status or controller list to show, so the section gets another
  // title and ends here.
  if (!r.Hook.Called) {
    o.Section("MAC addresses");
    o.Line(1, "not asked: the hook protocol's MAC entry was not there to call");
    return;
  }
  o.Section("MAC addresses (hook protocol entry 4 -> " + r.Hook.Status + ")");
  if (r.Hook.Controllers.empty()) {
    o.Line(1, "no device locator asked for");
  }
  for (const MacReport &m : r.Hook.Controllers) {
    // A MAC that was not reported is told apart by its absence and not by its value; an address of
    // all zeros would be printed as such.
    o.Line(1, "device " + std::to_string(m.DeviceId) + ": locator " + Hex(m.Locator, 4) + ", " +
                  m.Where + ": " + (m.Mac ? MacText(*m.Mac) : "not reported (bytes untouched)"));
  }
  if (r.Hook.SecondBufferFlag) {
    o.Line(1, "second buffer, byte 0: " + Hex(*r.Hook.SecondBufferFlag, 2));
  }
}

void Resets(Out &o, const BootReport &r) {
  o.Section("Resets requested");
  for (const PolicyRun &run : r.Resets.Runs) {
    std::string line = run.Step + ": ";
    if (run.Notifications.empty()) {
      line += "no notification ran";
    } else {
      line += "notification -> ";
      for (std::size_t i = 0; i < run.Notifications.size(); ++i) {
        // Joins with commas and no trailing one: two results read "notification -> A, B".
        line += (i == 0 ? "" : ", ") + run.Notifications[i];
      }
    }
    if (run.ResetsRequested == 0) {
      line += "; no reset";
    } else {
      // The report keeps one reset control value for all runs, so every run that asked for a reset
      // shows the last one.
      line +=
          "; platform reset requested (" + Hex(r.Resets.LastResetControl, 2) + " to port 0xCF9)";
    }
    o.Line(1, line);
  }
  // More than one run means that the policy was repeated after a reset, so the note explains why
  // the lines above repeat.
  if (r.Resets.Runs.size() > 1) {
    o.Line(1, "after each reset the boot went on as after a real one: the policy ran again on "
              "the pads as the reset left them");
  }
  if (r.Resets.StillResetting) {
    o.Line(1, "the policy still asks for a reset after " + std::to_string(r.Resets.Runs.size()) +
                  " runs (this board would reset at every boot); the boot goes on without it");
  }
}

void Smi(Out &o, const BootReport &r) {
  o.Section("SMI registrations");
  // Both lists have to be empty for "none"; a report with only unregistered events lists those
  // instead.
  if (r.Smi.empty() && r.SmiNotRegistered.empty()) {
    o.Line(1, "none");
  }
  for (const SmiRegistration &s : r.Smi) {
    std::string line = s.Event + ": callback " + s.Callback;
    if (!s.Where.empty()) {
      line += " at " + s.Where;
    }
    if (!s.Active) {
      line += " (unregistered)";
    }
    // Each raise adds its own result to the same line, so a callback raised twice ends in two
    // "raised ->" parts.
    for (const std::string &result : s.Results) {
      line += ", raised -> " + result;
    }
    o.Line(1, line);
  }
  for (const std::string &event : r.SmiNotRegistered) {
    o.Line(1, event + ": not registered");
  }
}

// A driver whose entry fails is unloaded; what still points into it is listed by name.
void Images(Out &o, const BootReport &r) {
  o.Section("Images after their entries");
  for (const ImageReport &i : r.Images) {
    std::string line = i.Image + ": " +
                       (i.EntryStatus.empty() ? "entry not run" : "entry " + i.EntryStatus) + ", " +
                       i.State;
    if (i.Unloaded) {
      // The second form ends in a colon because the leftovers follow as indented lines.
      line += i.Leftovers.empty() ? "; nothing points into it" : "; still pointing into it:";
    }
    o.Line(1, line);
    for (const std::string &l : i.Leftovers) {
      o.Line(2, l);
    }
  }
}

void Statuses(Out &o, const BootReport &r) {
  o.Section("Statuses returned");
  for (const StepLines &s : r.Statuses) {
    o.Line(1, s.Step);
    for (const std::string &line : s.Lines) {
      o.Line(2, line);
    }
  }
}

std::string PlaceText(const SourcePlace &p) {
  return p.Function + " (" + p.File + ":" + std::to_string(p.Line) + ")";
}

// The access, then where it was made and by whom:
//   MMIO W32 0xFDAF04C0 = 0x00000201  GpioWritePadConfig (pch/gpio_pad_config.cpp:142)
//     <- BoardPeiGpioPolicyNotify (pei/early_gpio_policy.cpp:51)      (on one line)
// "<- firmware": the function was called by the firmware (an entry point, a notification).
std::string AccessText(const TraceAccess &a) {
  // Without a source the access text stands alone, and a caller is not looked at.
  if (!a.Source) {
    return a.Text;
  }
  return a.Text + "  " + PlaceText(*a.Source) + " <- " +
         (a.Caller ? PlaceText(*a.Caller) : std::string("firmware"));
}

void Trace(Out &o, const BootReport &r) {
  o.Section("Hardware access log");
  // Printed before the steps, so the reader knows why places are absent before reaching the
  // accesses.
  if (!r.TraceSourcesMissing.empty()) {
    o.Line(1, r.TraceSourcesMissing);
  }
  for (const StepTrace &t : r.Trace) {
    o.Line(1, t.Step + " (" + std::to_string(t.Accesses.size()) + " accesses)");
    for (const TraceAccess &a : t.Accesses) {
      o.Line(2, AccessText(a));
    }
  }
}

} // namespace

std::string ReportText(const BootReport &r, bool trace) {
  Out o;
  o.Section("board-sim: board_pei.te, board_dxe.efi and board_smm.efi from " + r.ImageDir);
  // A stopped boot still gets every section below, filled with what the report holds up to that
  // point.
  if (!r.StopReason.empty()) {
    o.Line(1, "THE BOOT STOPPED: " + r.StopReason + " (later steps did not run)");
  }
  o.Section("PCH");
  o.Line(1, "LPC bridge device id " + Hex(r.Pch.DeviceId, 4) + ": " +
                (r.Pch.Series == "unknown" ? "not a known PCH (pad operations are refused)"
                                           : r.Pch.Series + " series"));
  Inputs(o, r);
  Identity(o, r);
  Pads(o, r);
  VariablesRead(o, r);
  Variables(o, r);
  Usb2(o, r);
  Smbios(o, r);
  Macs(o, r);
  Resets(o, r);
  Smi(o, r);
  Images(o, r);
  Statuses(o, r);
  // The log comes last because it can be far longer than the other sections.
  if (trace) {
    Trace(o, r);
  }
  return o.Take();
}

} // namespace board_sim
