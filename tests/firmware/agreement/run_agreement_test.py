#!/usr/bin/env python3
"""board-sim against the real firmware on the same input.

1. board-sim --board q35 --setup 978=1 --export-inputs: the inputs as files and one variable
   store, with a Setup whose byte 978 asks the early GPIO policy for a pad change (a reset on
   the built-in board); Setup is then set once more with fwimage vars set, byte 0 changed (a
   new record appended, the exported one marked deleted): the firmware must read fwimage's
   record.
2. The dispatch scenario "agreement" boots all three modules in QEMU (q35, SMM, Debian's
   firmware) on a copy of that store; the store as the boot left it stays in the run folder.
3. board-sim --board q35 --vars <the same store> --vars-out <its own store> --json.
4. Variables: every variable the modules wrote in board-sim's boot is, in QEMU's store, the
   same record for record (states, attributes) and byte for byte (read with fwimage vars), and
   the variables they only read are unchanged in both. Records the firmware and the test
   modules wrote for themselves are filtered out, by name, and counted.
5. The reset: the Setup the PEI policy read in QEMU asks for the change; neither run resets
   (QEMU ends its one boot with the power-off of the test modules, board-sim reports no reset).
6. Hardware accesses: the same flash and store booted again under gdb (qemu-system-i386 for
   the 32-bit PEI phase, qemu-system-x86_64 for DXE and SMM), where access_trace.py single-steps
   each of our entry points and notifications and records the memory and I/O accesses of our
   own instructions; each must equal board-sim's --trace of the same step: same kinds,
   addresses, widths, values, order.

Prints one line per comparison and a summary; exits 1 on the first difference.
"""
import argparse
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", "..", ".."))

# board-sim's step -> the function of ours that QEMU's boot runs for it, and the QEMU that
# traces it (the firmware's PEI phase is 32-bit).
TRACED = [("PEI entry", "BoardPeiEntryPoint", "i386"),
          ("PEI policy", "BoardPeiGpioPolicyNotify", "i386"),
          ("SMM entry", "BoardSmmEntryPoint", "x86_64"),
          ("DXE entry", "BoardDxeEntryPoint", "x86_64"),
          ("hook protocol", "GetOnboardLanMacAddresses", "x86_64"),
          ("ready to boot", "BoardReadyToBoot", "x86_64")]


SETUP_GUID = "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9"


def run(command, **kwargs):
    result = subprocess.run(command, capture_output=True, text=True, **kwargs)
    if result.returncode != 0:
        sys.exit("FAIL: %s exited %d\n%s%s" % (" ".join(command), result.returncode,
                                             result.stdout[-4000:], result.stderr[-4000:]))
    return result


def records(fwimage, store):
    """The store's records: (name, guid, state, attributes, size) in store order."""
    listing = json.loads(run([fwimage, "vars", "list", store, "--json"]).stdout)
    if listing["damage"]:
        sys.exit("FAIL: %s is damaged: %s" % (store, listing["damage"]))
    return [(v["name"], v["guid"], v["state"], v["attributes"], v["size"])
            for v in listing["variables"]]


def data(fwimage, store, name, guid, out):
    run([fwimage, "vars", "get", store, "--name", name, "--guid", guid, "--out", out])
    with open(out, "rb") as f:
        return f.read()


def main():
    p = argparse.ArgumentParser()
    for option in ("board-sim", "fwimage", "dispatch-script", "code", "images", "modules",
                   "expect", "work"):
        p.add_argument("--" + option, required=True)
    p.add_argument("--timeout", default="300")
    a = p.parse_args()
    for tool in ("qemu-system-i386", "qemu-system-x86_64", "gdb"):
        if shutil.which(tool) is None:
            sys.exit("FAIL: %s missing (packages qemu-system-x86, gdb: "
                     "scripts/setup-machine.sh)" % tool)
    work = os.path.abspath(a.work)
    subprocess.run(["rm", "-rf", work], check=True)
    os.makedirs(work)
    inputs = os.path.join(work, "inputs")
    board = ["--board", "q35"]

    run([a.board_sim] + board + ["--setup", "978=1", "--export-inputs", inputs])
    # Setup once more through fwimage vars set, with byte 0 changed: the firmware must read the
    # appended record, not the one marked deleted before it.
    with open(os.path.join(inputs, "Setup.bin"), "rb") as f:
        setup = bytearray(f.read())
    setup[0] ^= 0xFF
    set_data = os.path.join(work, "Setup-set.bin")
    with open(set_data, "wb") as f:
        f.write(setup)
    store = os.path.join(work, "given.fd")
    run([a.fwimage, "vars", "set", os.path.join(inputs, "variables.fd"), "--out", store,
         "--name", "Setup", "--guid", SETUP_GUID, "--data", set_data])
    with open(store, "rb") as f:
        store_before = f.read()

    started = time.monotonic()
    qemu = run([a.dispatch_script, "--scenario", "agreement", "--code", a.code, "--vars", store,
                "--fwimage", a.fwimage, "--images", a.images, "--modules", a.modules,
                "--expect", a.expect, "--work", os.path.join(work, "qemu"),
                "--timeout", a.timeout])
    qemu_seconds = time.monotonic() - started
    with open(store, "rb") as f:
        if f.read() != store_before:
            sys.exit("FAIL: the exported store changed (the boot must run on a copy)")
    qemu_store = os.path.join(work, "qemu", "vars.fd")
    log = open(os.path.join(work, "qemu", "debug.log"), errors="replace").read()

    sim_store = os.path.join(work, "board-sim.fd")
    sim = json.loads(run([a.board_sim] + board + ["--vars", store, "--vars-out", sim_store,
                                                  "--json"]).stdout)

    # ---- variables
    written = []
    for w in sim["variables"]:
        if w["status"] == "EFI_SUCCESS" and w["name"] not in written:
            written.append(w["name"])
    read = []
    for r in sim["variables_read"]:
        if r["name"] not in read:
            read.append(r["name"])
    if not written:
        sys.exit("FAIL: board-sim's boot wrote no variable: nothing to compare")
    given = []
    for line in open(os.path.join(inputs, "inputs.txt")):
        if not line.startswith("#") and line.split():
            given.append(line.split()[1])
    sim_records = records(a.fwimage, sim_store)
    qemu_records = records(a.fwimage, qemu_store)
    ours = set(written) | set(read) | set(given)
    compared = 0
    for name in sorted(ours):
        mine = [r for r in sim_records if r[0] == name]
        theirs = [r for r in qemu_records if r[0] == name]
        if mine != theirs:
            sys.exit("FAIL: %s: board-sim's records %s, QEMU's %s" % (name, mine, theirs))
        live = [r for r in mine if r[2] in ("added", "in transition")]
        if not live:
            print("%s: absent in both stores" % name)
            continue
        guid = live[-1][1]
        ours_bytes = data(a.fwimage, sim_store, name, guid, os.path.join(work, name + ".sim"))
        theirs_bytes = data(a.fwimage, qemu_store, name, guid, os.path.join(work, name + ".qemu"))
        if ours_bytes != theirs_bytes:
            at = next(i for i in range(min(len(ours_bytes), len(theirs_bytes)) + 1)
                      if i >= min(len(ours_bytes), len(theirs_bytes)) or
                      ours_bytes[i] != theirs_bytes[i])
            sys.exit("FAIL: %s differs from byte %d (board-sim %d bytes, QEMU %d)" %
                     (name, at, len(ours_bytes), len(theirs_bytes)))
        compared += 1
        what = ("written by the modules" if name in written else
                "read only" if name in read else "given, not read")
        print("%s (%s): %d record(s) %s, %d bytes equal, attributes 0x%X" %
              (name, what, len(mine), "/".join(r[2] for r in mine), len(ours_bytes),
               live[-1][3]))
    qemu_setup = data(a.fwimage, qemu_store, "Setup", SETUP_GUID, os.path.join(work, "Setup.qemu"))
    if qemu_setup[0] != setup[0]:
        sys.exit("FAIL: the firmware did not read the Setup record fwimage vars set appended")
    print("fwimage vars set: the firmware read the appended Setup record (byte 0 = 0x%02X, "
          "the deleted record's 0x%02X)" % (setup[0], setup[0] ^ 0xFF))
    filtered = sorted({r[0] for r in qemu_records if r[0] not in ours})
    print("variables compared: %d (%d written by the modules, %d read or given only); "
          "filtered: %d "
          "record(s) of %d other variable(s) the firmware and the test modules wrote: %s" %
          (compared, len(written), compared - len(written),
           sum(1 for r in qemu_records if r[0] not in ours), len(filtered), ", ".join(filtered)))

    # ---- the reset
    m = re.search(r"Setup in the flash store: (\d+) bytes, byte 978 = (\d+)", log)
    if not m or m.group(2) != "1":
        sys.exit("FAIL: QEMU's PEI policy did not read the Setup that asks for the change")
    resets = [run_["resets_requested"] for run_ in sim["resets"]["policy_runs"]]
    if any(resets) or "[NEXT]" in log or "[END]" not in log:
        sys.exit("FAIL: a reset: board-sim %s, QEMU %s" % (resets, "ran on" if "[END]" in log
                                                           else "stopped"))
    print("reset: Setup byte 978 = 1 read in both; no reset in either (the policy finds no PCH "
          "whose pad it could read, so it never writes 0xCF9; QEMU's one boot ran to the "
          "power-off, board-sim's policy ran once)")
    # ---- what the modules handed on, as far as the test modules in QEMU observe it (their
    # [PASS] lines state the values they saw)
    handed = []
    for string in sim["board"]["strings"]:
        kind = {5: "model", 10: "revision"}.get(string["field"], "field")
        handed.append('[PASS] %s "%s" to field %d, size %d' %
                      (kind, string["text"], string["field"], string["size"]))
    hook = sim["mac_addresses"]
    handed.append("[PASS] MAC hook returns %s" % hook["status"])
    if hook["second_buffer_flag"] == 1 and all(c["mac"] is None for c in hook["controllers"]):
        handed.append("[PASS] MAC hook: only second buffer byte 0 set, to 1")
    handed.append("[PASS] MAC hook asks locators of devices %s" %
                  " then ".join(str(c["device_id"]) for c in hook["controllers"]))
    operations = [(o["operation"], o["type"]) for o in sim["smbios"]]
    if operations == [("read", 17), ("delete", 17), ("delete", 17), ("read", 41),
                      ("write", 41)]:
        handed.append("[PASS] ready-to-boot: memory device 17/2: handles ...")
        handed.append("[PASS] ready-to-boot: onboard device 41/3 written back with its handle ...")
        handed.append("[PASS] ready-to-boot: no other SMBIOS calls (no type 8 on board type 0)")
    else:
        sys.exit("FAIL: board-sim's SMBIOS edits %s are not those QEMU's boot checks" % operations)
    lines = log.splitlines()
    for want in handed:
        if not any(l == want or (want.endswith("...") and l.startswith(want[:-3]))
                   for l in lines):
            sys.exit("FAIL: board-sim handed on what QEMU's boot did not show: %s" % want)
    print("handed on: %d observations equal (%d board strings, the MAC hook's status, buffers "
          "and locator questions, the SMBIOS edits by kind and type; the SMBIOS handles differ "
          "with the tables: QEMU's test double has its own)" %
          (len(handed), len(sim["board"]["strings"])))

    # ---- hardware accesses
    started = time.monotonic()
    flash = os.path.join(work, "qemu", "flash.fd")
    traced = {}
    for arch in ("i386", "x86_64"):
        functions = [f for _, f, a in TRACED if a == arch]
        traced.update(trace_in_qemu(arch, flash, store, a.images, functions, work,
                                    int(a.timeout)))
    trace_seconds = time.monotonic() - started
    sim_trace = json.loads(run([a.board_sim] + board + ["--vars", store, "--trace",
                                                        "--json"]).stdout)["trace"]
    sim_steps = {t["step"]: [access_text(x) for x in t["accesses"]] for t in sim_trace}
    total = 0
    for step, function, _ in TRACED:
        if function not in traced:
            sys.exit("FAIL: %s never ran under gdb" % function)
        mine, theirs = sim_steps.get(step), traced[function]
        if mine is None:
            sys.exit("FAIL: board-sim has no step %r" % step)
        if mine != theirs:
            first = next(i for i in range(max(len(mine), len(theirs)))
                         if i >= len(mine) or i >= len(theirs) or mine[i] != theirs[i])
            sys.exit("FAIL: %s (%s): board-sim %d accesses, QEMU %d; first difference at %d:\n"
                     "  board-sim: %s\n  QEMU:      %s" %
                     (step, function, len(mine), len(theirs), first,
                      mine[first] if first < len(mine) else "(none)",
                      theirs[first] if first < len(theirs) else "(none)"))
        total += len(mine)
        print("accesses %s (%s): %d equal" % (step, function, len(mine)))
    untraced = [t["step"] for t in sim_trace if t["step"] not in [s for s, _, _ in TRACED]]
    print("accesses compared: %d in %d steps; not traced in QEMU: %s (board-sim: %s accesses)" %
          (total, len(TRACED), ", ".join(untraced),
           "/".join(str(len(sim_steps[s])) for s in untraced)))
    print("OK: QEMU boot %.0f s, traced boots %.0f s" % (qemu_seconds, trace_seconds))


def access_text(a):
    digits = a["width"] // 4
    where = ("0x%04X" if a["kind"].startswith("IO") else "0x%08X") % a["address"]
    arrow = "->" if a["kind"].endswith("R") else "="
    return "%s%d %s %s 0x%0*X" % (a["kind"], a["width"], where, arrow, digits, a["value"])


def trace_in_qemu(arch, flash, store, symbols, functions, work, timeout):
    """Boots the flash under QEMU's gdb stub and traces each function once: name -> accesses."""
    vars_copy = os.path.join(work, "trace-%s-vars.fd" % arch)
    shutil.copyfile(store, vars_copy)
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    qemu = subprocess.Popen(
        ["qemu-system-" + arch, "-machine", "q35,smm=on", "-global",
         "driver=cfi.pflash01,property=secure,value=on", "-m", "256", "-no-reboot",
         "-drive", "if=pflash,format=raw,unit=0,readonly=on,file=" + flash,
         "-drive", "if=pflash,format=raw,unit=1,file=" + vars_copy, "-display", "none",
         "-nodefaults", "-debugcon", "file:" + os.path.join(work, "trace-%s-debug.log" % arch),
         "-global", "isa-debugcon.iobase=0x402", "-gdb", "tcp:127.0.0.1:%d" % port, "-S"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
    try:
        for _ in range(100):
            with socket.socket() as s:
                if s.connect_ex(("127.0.0.1", port)) == 0:
                    break
            time.sleep(0.1)
        commands = ["set pagination off", "set confirm off", "set width 0",
                    "target remote 127.0.0.1:%d" % port,
                    "source " + os.path.join(SOURCE, "tools", "gdb", "board_modules.py"),
                    "set board-symbols-dir " + symbols,
                    "source " + os.path.join(HERE, "access_trace.py"),
                    "set breakpoint pending on"]
        commands += ["break " + f for f in functions]
        if arch == "i386":
            commands += ["board-symbols"] + sum(
                [["continue", "board-trace-function " + f] for f in functions], [])
        else:
            commands += ["board-follow"] + sum(
                [["board-continue", "board-trace-function " + f] for f in functions], [])
        commands += ["kill"]
        args = ["gdb", "-nx", "-batch"]
        for c in commands:
            args += ["-ex", c]
        log_path = os.path.join(work, "trace-%s-gdb.log" % arch)
        with open(log_path, "w") as log:
            subprocess.run(args, stdout=log, stderr=subprocess.STDOUT, timeout=timeout)
    finally:
        qemu.kill()
        qemu.wait()
    result, current = {}, None
    for line in open(log_path, errors="replace"):
        line = line.rstrip("\n")
        m = re.match(r"==== trace (\w+)", line)
        if m:
            current = m.group(1)
            result[current] = []
        elif line.startswith("==== end trace"):
            current = None
        elif current and re.match(r"(MMIO|IO) [RW]\d+ ", line):
            result[current].append(line)
        elif line.startswith("board-trace-function:"):
            sys.exit("FAIL: %s (see %s)" % (line, log_path))
    return result


if __name__ == "__main__":
    main()
