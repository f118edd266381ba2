# gdb extension for the agreement test: the hardware accesses that the board modules' own
# instructions make while one of their functions runs, recorded by single-stepping under QEMU's
# gdb stub (QEMU's device trace sees only accesses that reach a device; most of ours meet
# unassigned space on q35).
#
#   board-trace-function NAME   at a stop in NAME (at its entry or after its prologue):
#                               single-steps until NAME returns and prints each access, in
#                               board-sim's notation:
#                                 MMIO R16 0xE00F8002 -> 0xFFFF
#                                 IO W32 0x0CF8 = 0x8000E518
#
# Whose instruction: one whose address has a line in one of our modules' symbol files (loaded by
# board-symbols / board-follow) is ours; everything else (firmware services, the test modules'
# doubles) is the firmware's, run at full speed to the return into our code. An access of ours
# is an instruction of ours that the line table places in the hardware-access primitives
# (platform/hw_access.h, inlined into the callers): a memory operand there is a memory-mapped
# register, and port instructions (in, out) are I/O. The value is the register written by a
# read, after the step, or the register or immediate written, before it.
import re

import gdb

OUR_SYMBOL_FILES = ("board_pei.debug", "board_dxe.debug", "board_smm.debug")
PRIMITIVES_SOURCE = "hw_access.h"
WIDTH = {"BYTE": 8, "WORD": 16, "DWORD": 32, "QWORD": 64}
REGISTER_WIDTH = {}
for names, width in ((("al", "bl", "cl", "dl", "sil", "dil", "r8b", "r9b", "r10b", "r11b", "r12b",
                       "r13b", "r14b", "r15b", "r8l", "r9l", "r10l", "r11l", "r12l", "r13l",
                       "r14l", "r15l"), 8),
                     (("ax", "bx", "cx", "dx", "si", "di", "r8w", "r9w", "r10w", "r11w", "r12w",
                       "r13w", "r14w", "r15w"), 16),
                     (("eax", "ebx", "ecx", "edx", "esi", "edi", "ebp", "esp", "r8d", "r9d",
                       "r10d", "r11d", "r12d", "r13d", "r14d", "r15d"), 32)):
    for n in names:
        REGISTER_WIDTH[n] = width
# The register that holds a sub-register.
FULL = {"al": "eax", "ax": "eax", "bl": "ebx", "bx": "ebx", "cl": "ecx", "cx": "ecx",
        "dl": "edx", "dx": "edx", "sil": "esi", "si": "esi", "dil": "edi", "di": "edi"}


def our_pc(pc):
    line = gdb.find_pc_line(pc)
    if line.symtab is None:
        return None
    name = line.symtab.objfile.filename
    if not name.endswith(OUR_SYMBOL_FILES):
        return None
    return line


def register(name):
    full = FULL.get(name, name)
    if re.match(r"r\d+[bwdl]$", name):
        full = name[:-1]
    value = int(gdb.parse_and_eval("$" + full)) & (2**64 - 1)
    return value & ((1 << REGISTER_WIDTH.get(name, 64)) - 1)


def value_of(operand):
    operand = operand.strip()
    if operand in REGISTER_WIDTH or re.match(r"r\w+$", operand):
        return register(operand)
    return int(operand, 0)


def address_of(expression, next_pc):
    text = expression.replace("rip", str(next_pc)).replace("eip", str(next_pc))
    text = re.sub(r"\b([re]?[a-z]{2}|r\d+[dwb]?)\b",
                  lambda m: "$" + m.group(1) if not m.group(1).startswith("0x") else m.group(1),
                  text)
    return int(gdb.parse_and_eval(text)) & 0xFFFFFFFFFFFFFFFF


def split_operands(text):
    depth, parts, current = 0, [], ""
    for ch in text:
        if ch == "[":
            depth += 1
        elif ch == "]":
            depth -= 1
        if ch == "," and depth == 0:
            parts.append(current)
            current = ""
        else:
            current += ch
    parts.append(current)
    return [p.strip() for p in parts if p.strip()]


class Access:
    def __init__(self, kind, width, address, value=None, dest=None):
        self.kind, self.width, self.address, self.value, self.dest = kind, width, address, value, dest

    def text(self):
        digits = self.width // 4
        if self.kind.startswith("IO"):
            where = "0x%04X" % self.address
        else:
            where = "0x%08X" % self.address
        arrow = "->" if self.kind.endswith("R") else "="
        return "%s%d %s %s 0x%0*X" % (self.kind, self.width, where, arrow, digits,
                                      self.value & ((1 << self.width) - 1))


def decode(asm, pc, length):
    """The accesses an instruction of the primitives makes; value of reads filled in later."""
    asm = re.sub(r"\s+", " ", asm.strip())
    mnemonic, _, rest = asm.partition(" ")
    operands = split_operands(rest)
    next_pc = pc + length
    if mnemonic in ("in", "out"):
        port_operand = operands[1] if mnemonic == "in" else operands[0]
        data = operands[0] if mnemonic == "in" else operands[1]
        port = value_of(port_operand) & 0xFFFF
        width = REGISTER_WIDTH[data]
        if mnemonic == "in":
            return [Access("IO R", width, port, dest=data)]
        return [Access("IO W", width, port, value=register(data))]
    accesses = []
    for index, op in enumerate(operands):
        if "PTR" not in op:
            continue
        # "DWORD PTR [rax+0x10]", or an absolute address: "WORD PTR ds:0xe00f8002".
        m = re.match(r"(BYTE|WORD|DWORD|QWORD) PTR (?:\w+:)?(?:\[(.*)\]|(0x[0-9a-fA-F]+)$)", op)
        if not m:
            raise gdb.GdbError("board-trace-function: operand not decoded: 0x%X %s" % (pc, asm))
        width = WIDTH[m.group(1)]
        address = address_of(m.group(2), next_pc) if m.group(2) else int(m.group(3), 16)
        if mnemonic in ("mov", "movzx", "movsx", "movsxd") and index == 1:
            accesses.append(Access("MMIO R", width, address, dest=operands[0]))
        elif mnemonic == "mov" and index == 0:
            accesses.append(Access("MMIO W", width, address, value=value_of(operands[1])))
        else:
            raise gdb.GdbError("board-trace-function: instruction of the primitives not decoded: "
                               "0x%X %s" % (pc, asm))
    return accesses


class TraceFunction(gdb.Command):
    """Single-step the function at whose entry the target is stopped, printing its hardware
accesses. Usage: board-trace-function NAME"""

    def __init__(self):
        super().__init__("board-trace-function", gdb.COMMAND_RUNNING)

    def invoke(self, argument, from_tty):
        name = argument.strip()
        frame = gdb.newest_frame()
        # The stop's own function, not one inlined into it at that place.
        while frame.type() == gdb.INLINE_FRAME and frame.older() is not None:
            frame = frame.older()
        stopped_in = frame.function().name if frame.function() is not None else "?"
        if not re.match(re.escape(name) + r"\b", stopped_in):
            raise gdb.GdbError("board-trace-function: stopped in %s, not in %s" % (stopped_in, name))
        arch = frame.architecture()
        sp_name = "$rsp" if "x86-64" in arch.name() else "$esp"
        # The stop may be past the prologue (a breakpoint by name): the trace then starts
        # there, which is before any access.
        pointer = 8 if "x86-64" in arch.name() else 4
        inferior = gdb.selected_inferior()

        def read_pointer(address):
            return int.from_bytes(bytes(inferior.read_memory(address, pointer)), "little")

        print("==== trace %s" % name)
        stepped = calls = 0
        accesses = []
        returned = False
        while True:
            pc = int(gdb.parse_and_eval("$pc")) & (2**64 - 1)
            sp = int(gdb.parse_and_eval(sp_name)) & (2**64 - 1)
            line = our_pc(pc)
            if line is None and returned:
                break  # the traced function's own return: every inner return lands in our code
            if line is None:
                # The firmware's code, called from ours: run to the return into our code.
                back = read_pointer(sp)
                if our_pc(back) is None:
                    raise gdb.GdbError("board-trace-function: left our code at 0x%X" % pc)
                breakpoint = gdb.Breakpoint("*0x%X" % back, internal=True, temporary=True)
                gdb.execute("continue", to_string=True)
                if breakpoint.is_valid():
                    breakpoint.delete()
                calls += 1
                continue
            pending = []
            insn = arch.disassemble(pc)[0]
            returned = insn["asm"].split()[0] in ("ret", "retq", "retl", "ret2", "iret")
            if line.symtab.filename.endswith(PRIMITIVES_SOURCE):
                pending = decode(insn["asm"], pc, insn["length"])
            gdb.execute("stepi", to_string=True)
            # A step the stub reports before the instruction completed leaves the processor
            # where it was; the instruction runs on the next step, and is recorded then. (Under
            # load this showed as one write recorded twice.) None of our accessors repeats an
            # instruction on itself.
            # Likewise an instruction that faulted: the processor went to the firmware's handler
            # instead of a call's target, and the instruction runs again on the way back.
            after = int(gdb.parse_and_eval("$pc")) & (2**64 - 1)
            mnemonic = insn["asm"].split()[0]
            if (after == pc and not mnemonic.startswith("rep")) or \
                    (our_pc(after) is None and not mnemonic.startswith(("call", "jmp", "ret"))):
                continue
            stepped += 1
            for access in pending:
                if access.dest is not None:
                    access.value = register(access.dest)
                accesses.append(access)
                print(access.text())
        print("==== end trace %s: %d accesses, %d instructions of ours stepped, %d calls into "
              "the firmware" % (name, len(accesses), stepped, calls))


gdb.execute("set disassembly-flavor intel")
TraceFunction()
