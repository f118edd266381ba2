// Dependency expressions: the readable form used in the build ("gA AND (gB OR NOT gC)",
// "TRUE", "BEFORE gX", "AFTER gX") and the postfix opcodes that the PEI core, the DXE
// dispatcher and the SMM core evaluate.
//
// Opcodes: BEFORE 0x00 + GUID, AFTER 0x01 + GUID, PUSH 0x02 + GUID, AND 0x03, OR 0x04,
// NOT 0x05, TRUE 0x06, FALSE 0x07, END 0x08, SOR 0x09. PEI expressions may not use BEFORE,
// AFTER or SOR; SMM expressions may not use SOR.
#pragma once

#include "guid.h"

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

enum class DepexKind { Pei, Dxe, Smm };

inline constexpr uint8_t kDepexBefore = 0x00;
inline constexpr uint8_t kDepexAfter = 0x01;
inline constexpr uint8_t kDepexPush = 0x02;
inline constexpr uint8_t kDepexAnd = 0x03;
inline constexpr uint8_t kDepexOr = 0x04;
inline constexpr uint8_t kDepexNot = 0x05;
inline constexpr uint8_t kDepexTrue = 0x06;
inline constexpr uint8_t kDepexFalse = 0x07;
inline constexpr uint8_t kDepexEnd = 0x08;
inline constexpr uint8_t kDepexSor = 0x09;

using GuidNames = std::map<std::string, Guid>;

// Parentheses and NOTs nest at most this deep in the readable form: the compiler refuses
// deeper text (its recursion stays bounded) and the decoder refuses opcodes whose text would
// be deeper, so that every decoded expression compiles back. Real expressions nest a few
// levels.
inline constexpr size_t kMaxDepexNesting = 256;
// Opcodes an expression may hold, and characters its readable form may take: a few hundred
// bytes of compressed opcodes could otherwise decode to millions of nodes and a text of
// hundreds of megabytes. The compiler refuses longer expressions too. Real expressions hold a
// few dozen opcodes.
inline constexpr size_t kMaxDepexOpcodes = 4096;
inline constexpr size_t kMaxDepexText = 256 * 1024;

// Compiles the readable form. Operands are GUID names from `names` or GUIDs written out.
// NOT binds tighter than AND, AND tighter than OR; parentheses group. BEFORE and AFTER take
// one GUID and stand alone (DXE and SMM only).
bool CompileDepex(const std::string &text, DepexKind kind, const GuidNames &names,
                  std::vector<uint8_t> &opcodes, std::string &err);

// Decodes opcodes back to the readable form (names where `names` has the GUID), checking the
// stack discipline, the END and the nesting limit; time linear in the number of opcodes.
// Used by the listing and the tests.
bool DecodeDepex(std::span<const uint8_t> opcodes, DepexKind kind, const GuidNames &names,
                 std::string &text, std::string &err);

// The GUIDs an expression pushes, in order.
std::vector<Guid> DepexGuids(std::span<const uint8_t> opcodes);
