#include "json_writer.h"
#include "pad_text.h"
#include "report_format.h"

namespace board_sim {

namespace {

void Pad(JsonWriter &j, const char *key, const PadState &p) {
  j.Key(key);
  j.BeginObject();
  j.Field("dw0", p.Dw0);
  j.Field("dw1", p.Dw1);
  j.Field("output_high", (p.Dw0 & 1) != 0);
  j.Field("input_high", (p.Dw0 & 2) != 0);
  j.Field("ownership", p.Ownership);
  j.Field("host_software_owned", p.HostSoftwareOwned);
  j.Field("gpe_enabled", p.GpeEnabled);
  j.Field("configuration_locked", p.CfgLocked);
  j.Field("output_locked", p.TxLocked);
  j.Field("description", PadConfigText(p));
  j.EndObject();
}

void Strings(JsonWriter &j, const std::vector<std::string> &lines) {
  j.BeginArray();
  for (const std::string &line : lines) {
    j.String(line);
  }
  j.EndArray();
}

void Identity(JsonWriter &j, const BootReport &r) {
  j.Key("board");
  j.BeginObject();
  j.Field("strap_board_type", r.Identity.StrapType);
  j.Field("strap_revision", r.Identity.StrapRevision);
  j.Key("strings");
  j.BeginArray();
  for (const HandedString &s : r.Identity.Strings) {
    j.BeginObject();
    j.Field("field", s.Field);
    j.Field("size", s.Size);
    j.Field("text", s.Text);
    j.Field("status", s.Status);
    j.EndObject();
  }
  j.EndArray();
  j.EndObject();
}

void Pads(JsonWriter &j, const BootReport &r) {
  j.Key("pads");
  j.BeginArray();
  for (const PadReport &p : r.Pads) {
    j.BeginObject();
    j.Field("pad", p.Pad);
    j.Field("role", p.Role);
    j.Field("reads", p.Reads);
    j.Field("writes", p.Writes);
    Pad(j, "before", p.Before);
    Pad(j, "after", p.After);
    j.EndObject();
  }
  j.EndArray();
}

void Variables(JsonWriter &j, const BootReport &r) {
  j.Key("variables");
  j.BeginArray();
  for (const VariableWrite &v : r.Variables) {
    j.BeginObject();
    j.Field("name", v.Name);
    j.Field("attributes", v.Attributes);
    j.Field("size", v.Size);
    j.Key("old_size");
    if (v.OldSize) {
      j.Number(*v.OldSize);
    } else {
      j.Null();
    }
    j.Field("status", v.Status);
    j.Field("injected", v.Injected);
    j.Field("unchanged", !v.Injected && v.Status == "EFI_SUCCESS" && v.OldSize &&
                             *v.OldSize == v.Size && v.Changes.empty());
    j.Key("changes");
    j.BeginArray();
    for (const ByteChange &c : v.Changes) {
      j.BeginObject();
      j.Field("offset", c.Offset);
      j.Field("old", c.Old);
      j.Field("new", c.New);
      j.Field("where", c.Where);
      j.EndObject();
    }
    j.EndArray();
    j.EndObject();
  }
  j.EndArray();
}

void Usb2(JsonWriter &j, const BootReport &r) {
  j.Key("usb2_registers");
  j.BeginArray();
  for (const RegisterWrite &w : r.Usb2) {
    j.BeginObject();
    j.Field("port", w.Port);
    j.Field("address", w.Address);
    j.Field("old", w.Old);
    j.Field("new", w.New);
    j.Key("read_back");
    if (w.ReadBack) {
      j.Number(*w.ReadBack);
    } else {
      j.Null();
    }
    j.EndObject();
  }
  j.EndArray();
}

void Smbios(JsonWriter &j, const BootReport &r) {
  static const char *const kOps[] = {"read", "delete", "write"};
  j.Key("smbios");
  j.BeginArray();
  for (const SmbiosOperation &op : r.Smbios) {
    j.BeginObject();
    j.Field("operation", kOps[op.Op]);
    if (op.Op == SmbiosOperation::kRead) {
      j.Field("instance", op.Instance);
    }
    j.Field("type", op.Type);
    j.Field("handle", op.Handle);
    j.Field("known", op.Known);
    j.Field("label", op.Label);
    j.Field("status", op.Status);
    if (op.Op == SmbiosOperation::kWrite) {
      j.Key("changes");
      j.BeginArray();
      for (const FieldChange &c : op.Changes) {
        j.BeginObject();
        j.Field("offset", c.Offset);
        j.Field("field", c.Name);
        j.Field("old", c.Old);
        j.Field("new", c.New);
        j.EndObject();
      }
      j.EndArray();
    }
    j.EndObject();
  }
  j.EndArray();
}

void Macs(JsonWriter &j, const BootReport &r) {
  j.Key("mac_addresses");
  j.BeginObject();
  j.Field("called", r.Hook.Called);
  j.Field("status", r.Hook.Status);
  j.Key("second_buffer_flag");
  if (r.Hook.SecondBufferFlag) {
    j.Number(*r.Hook.SecondBufferFlag);
  } else {
    j.Null();
  }
  j.Key("controllers");
  j.BeginArray();
  for (const MacReport &m : r.Hook.Controllers) {
    j.BeginObject();
    j.Field("device_id", m.DeviceId);
    j.Field("locator", m.Locator);
    j.Field("where", m.Where);
    j.Key("mac");
    if (m.Mac) {
      j.BeginArray();
      for (uint8_t b : *m.Mac) {
        j.Number(b);
      }
      j.EndArray();
    } else {
      j.Null();
    }
    j.EndObject();
  }
  j.EndArray();
  j.EndObject();
}

void Resets(JsonWriter &j, const BootReport &r) {
  j.Key("resets");
  j.BeginObject();
  j.Key("policy_runs");
  j.BeginArray();
  for (const PolicyRun &run : r.Resets.Runs) {
    j.BeginObject();
    j.Field("step", run.Step);
    j.Key("notifications");
    Strings(j, run.Notifications);
    j.Field("resets_requested", run.ResetsRequested);
    j.EndObject();
  }
  j.EndArray();
  j.Field("last_reset_control", r.Resets.LastResetControl);
  j.Field("still_resetting", r.Resets.StillResetting);
  j.EndObject();
}

void Smi(JsonWriter &j, const BootReport &r) {
  j.Key("smi_registrations");
  j.BeginArray();
  for (const SmiRegistration &s : r.Smi) {
    j.BeginObject();
    j.Field("event", s.Event);
    j.Field("callback", s.Callback);
    j.Field("active", s.Active);
    j.Key("raised");
    Strings(j, s.Results);
    j.EndObject();
  }
  j.EndArray();
}

void Statuses(JsonWriter &j, const BootReport &r) {
  j.Key("statuses");
  j.BeginArray();
  for (const StepLines &s : r.Statuses) {
    j.BeginObject();
    j.Field("step", s.Step);
    j.Key("results");
    Strings(j, s.Lines);
    j.EndObject();
  }
  j.EndArray();
}

void Trace(JsonWriter &j, const BootReport &r) {
  j.Key("trace");
  j.BeginArray();
  for (const StepTrace &t : r.Trace) {
    j.BeginObject();
    j.Field("step", t.Step);
    j.Key("accesses");
    j.BeginArray();
    for (const TraceAccess &a : t.Accesses) {
      j.BeginObject();
      j.Field("kind", a.Kind);
      j.Field("width", a.Width);
      j.Field("address", a.Address);
      j.Field("value", a.Value);
      j.EndObject();
    }
    j.EndArray();
    j.EndObject();
  }
  j.EndArray();
}

} // namespace

std::string ReportJson(const BootReport &r, bool trace) {
  JsonWriter j;
  j.BeginObject();
  j.Field("images", r.ImageDir);
  j.Field("completed", r.StopReason.empty());
  j.Field("stop_reason", r.StopReason);
  j.Key("pch");
  j.BeginObject();
  j.Field("device_id", r.Pch.DeviceId);
  j.Field("series", r.Pch.Series);
  j.EndObject();
  Identity(j, r);
  Pads(j, r);
  Variables(j, r);
  Usb2(j, r);
  Smbios(j, r);
  Macs(j, r);
  Resets(j, r);
  Smi(j, r);
  Statuses(j, r);
  if (trace) {
    Trace(j, r);
  }
  j.EndObject();
  return j.Text();
}

} // namespace board_sim
