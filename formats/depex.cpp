/*
 * Translates dependency expressions between readable text and the postfix opcodes stored in
 * firmware. Compiling splits the text into tokens, and a recursive descent parser appends opcodes
 * as it recognises operands and operators. Decoding runs the opcodes on a stack of node indices,
 * builds a tree and writes text with only the parentheses it needs. Both directions apply the same
 * limits on opcodes and nesting and must count them alike, so that decoded text can be compiled
 * again.
 */
#include "depex.h"

#include "format_error.h"

#include <algorithm>
#include <cctype>

namespace {

using format_error::Fail;

// Splits at white space and makes each parenthesis a token of its own, so "NOT(A" gives "NOT",
// "(", "A". No token is ever empty, which lets the parser use an empty string to mean the end.
std::vector<std::string> Tokens(const std::string &text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    // The cast matters because isspace is undefined for negative values, which a plain char may
    // hold for non-ASCII bytes.
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (c == '(' || c == ')') {
      out.emplace_back(1, c);
      ++i;
    } else {
      size_t j = i;
      while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j])) &&
             text[j] != '(' && text[j] != ')') {
        ++j;
      }
      out.push_back(text.substr(i, j - i));
      i = j;
    }
  }
  return out;
}

// One method for each level of binding: Expression for OR, Term for AND, Factor for NOT,
// parentheses and operands. Operators are emitted after their operands, so "A OR B AND NOT C"
// becomes PUSH A, PUSH B, PUSH C, NOT, AND, OR. The name table and the output are held by
// reference and must outlive the parser.
class Parser {
public:
  Parser(std::vector<std::string> tokens, const GuidNames &names, std::vector<uint8_t> &out)
      : tokens_(std::move(tokens)), names_(names), out_(out) {}

  // The name table is asked first, so an entry in it wins over reading the token as a written
  // GUID.
  bool Guid_(const std::string &token, Guid &g, std::string &err) {
    const auto named = names_.find(token);
    if (named != names_.end()) {
      g = named->second;
      return true;
    }
    if (const auto parsed = Guid::Parse(token)) {
      g = *parsed;
      return true;
    }
    return Fail(err, "unknown GUID name '" + token + "'");
  }

  // Adds one byte, or 17 when a GUID follows the opcode.
  void Emit(uint8_t op, const Guid *g = nullptr) {
    out_.push_back(op);
    if (g != nullptr) {
      out_.insert(out_.end(), g->Bytes.begin(), g->Bytes.end());
    }
  }

  // Emitting right after each further operand groups from the left: "A OR B OR C" gives A, B, OR,
  // C, OR.
  bool Expression(std::string &err) {
    if (!Term(err)) {
      return false;
    }
    while (Peek() == "OR") {
      ++at_;
      if (!Term(err)) {
        return false;
      }
      Emit(kDepexOr);
    }
    return true;
  }
  bool Term(std::string &err) {
    if (!Factor(err)) {
      return false;
    }
    while (Peek() == "AND") {
      ++at_;
      if (!Factor(err)) {
        return false;
      }
      Emit(kDepexAnd);
    }
    return true;
  }
  // Parses one operand and leaves exactly one value on the evaluation stack when it succeeds.
  bool Factor(std::string &err) {
    const std::string t = Next();
    if (t.empty()) {
      return Fail(err, "expression ends where an operand is expected");
    }
    if (t == "NOT" || t == "(") {
      // Each NOT and each parenthesis is one level of recursion: bounded, so that no input
      // can exhaust the stack.
      if (++nesting_ > kMaxDepexNesting) {
        return Fail(err, "nested deeper than " + std::to_string(kMaxDepexNesting) + " levels");
      }
      // NOT takes only the next factor, so "NOT A AND B" means (NOT A) AND B, while a parenthesis
      // starts again at the weakest level.
      const bool ok = t == "NOT" ? Factor(err) : Expression(err);
      // Leaving the level lowers the count again, so it measures depth and not the total: "(A) AND
      // (B)" reaches only 1.
      --nesting_;
      if (!ok) {
        return false;
      }
      if (t == "NOT") {
        Emit(kDepexNot);
      } else if (Next() != ")") {
        return Fail(err, "missing ')'");
      }
      return true;
    }
    if (t == "TRUE") {
      Emit(kDepexTrue);
      return true;
    }
    if (t == "FALSE") {
      Emit(kDepexFalse);
      return true;
    }
    // Reserved words are refused before the name lookup, so a table entry spelled like one cannot
    // be used as an operand. BEFORE, AFTER and SOR are handled by CompileDepex and only as the
    // first token.
    if (t == "AND" || t == "OR" || t == ")" || t == "BEFORE" || t == "AFTER" || t == "SOR") {
      return Fail(err, "'" + t + "' where an operand is expected");
    }
    Guid g;
    if (!Guid_(t, g, err)) {
      return false;
    }
    Emit(kDepexPush, &g);
    return true;
  }

  std::string Peek() const { return at_ < tokens_.size() ? tokens_[at_] : std::string(); }
  std::string Next() { return at_ < tokens_.size() ? tokens_[at_++] : std::string(); }
  bool AtEnd() const { return at_ == tokens_.size(); }

private:
  std::vector<std::string> tokens_;
  const GuidNames &names_;
  std::vector<uint8_t> &out_;
  size_t at_ = 0;
  size_t nesting_ = 0;
};

// When several names share a GUID, the first in the table's order is used; a GUID without a name
// is written out.
std::string NameOf(const Guid &g, const GuidNames &names) {
  for (const auto &[name, value] : names) {
    if (value == g) {
      return name;
    }
  }
  return g.ToString();
}

} // namespace

// `opcodes` is meaningful only when the answer is true; a parse error can leave a partial program
// in it.
bool CompileDepex(const std::string &text, DepexKind kind, const GuidNames &names,
                  std::vector<uint8_t> &opcodes, std::string &err) {
  opcodes.clear();
  std::vector<std::string> tokens = Tokens(text);
  if (tokens.empty()) {
    return Fail(err, "empty dependency expression");
  }
  if (tokens[0] == "BEFORE" || tokens[0] == "AFTER") {
    if (kind == DepexKind::Pei) {
      return Fail(err, tokens[0] + " is not allowed in a PEI dependency expression");
    }
    if (tokens.size() != 2) {
      return Fail(err, tokens[0] + " takes exactly one GUID and stands alone");
    }
    // This parser gets no tokens and serves only for its GUID lookup and Emit. The result is 18
    // bytes: opcode, GUID and END.
    Parser p({}, names, opcodes);
    Guid g;
    if (!p.Guid_(tokens[1], g, err)) {
      return false;
    }
    p.Emit(tokens[0] == "BEFORE" ? kDepexBefore : kDepexAfter, &g);
    p.Emit(kDepexEnd);
    return true;
  }
  bool sor = false;
  if (tokens[0] == "SOR") {
    if (kind != DepexKind::Dxe) {
      return Fail(err, "SOR is allowed in DXE dependency expressions only");
    }
    sor = true;
    // With SOR removed, the rest is parsed as an ordinary expression behind the opcode written
    // here. A lone "SOR" leaves no tokens and fails in Factor for want of an operand.
    tokens.erase(tokens.begin());
    opcodes.push_back(kDepexSor);
  }
  Parser p(std::move(tokens), names, opcodes);
  if (!p.Expression(err)) {
    return false;
  }
  // Expression stops at the first token it cannot use, so "A B" gets here with "B" left over.
  if (!p.AtEnd()) {
    return Fail(err, "unexpected '" + p.Peek() + "'");
  }
  (void)sor;
  p.Emit(kDepexEnd);
  // Counts opcodes, not bytes, and includes SOR and END as DecodeDepex does: "A AND B" is 36 bytes
  // but 4 opcodes.
  size_t count = 0;
  for (size_t at = 0; at < opcodes.size(); ++count) {
    const uint8_t code = opcodes[at];
    at += (code == kDepexPush || code == kDepexBefore || code == kDepexAfter) ? 17 : 1;
  }
  if (count > kMaxDepexOpcodes) {
    opcodes.clear();
    return Fail(err, "more than " + std::to_string(kMaxDepexOpcodes) + " opcodes");
  }
  return true;
}

namespace {

// A decoded expression as a tree; the text is written from it in one pass, so that the time
// is linear in the number of opcodes however deep the expression nests.
struct DepexNode {
  uint8_t Op = 0;      // kDepexPush/True/False (leaf), kDepexNot, kDepexAnd, kDepexOr
  std::string Leaf;    // leaf text
  // Indices rather than pointers, because the node vector may move its elements as it grows.
  size_t A = 0, B = 0; // operands (indices of nodes)
  int Precedence = 3;  // 3 operand/NOT, 2 AND, 1 OR
  size_t Nesting = 0;  // parentheses and NOTs the text nests, as the parser counts them
};

// Uses its own stack instead of recursion. What is pushed last is written first, so the pieces of
// each node are pushed from right to left.
bool DepexTreeText(const std::vector<DepexNode> &nodes, size_t root, std::string &text,
                   std::string &err) {
  struct Step {
    size_t Node;
    const char *Literal; // written as it is when not null
  };
  text.clear();
  std::vector<Step> todo{{root, nullptr}};
  // The operand `child` of an operator of strength `p`, in parentheses when weaker.
  auto pushOperand = [&](size_t child, int p) {
    // The closing parenthesis goes on the stack first and the opening one last, so that they come
    // off around the child.
    if (nodes[child].Precedence < p) {
      todo.push_back({0, ")"});
      todo.push_back({child, nullptr});
      todo.push_back({0, "("});
    } else {
      todo.push_back({child, nullptr});
    }
  };
  while (!todo.empty()) {
    const Step step = todo.back();
    todo.pop_back();
    if (step.Literal != nullptr) {
      text += step.Literal;
      continue;
    }
    const DepexNode &n = nodes[step.Node];
    if (n.Op == kDepexNot) {
      // Strength 3 puts parentheses around AND and OR but not around another NOT, so a double
      // negation reads "NOT NOT A".
      pushOperand(n.A, 3);
      todo.push_back({0, "NOT "});
    } else if (n.Op == kDepexAnd || n.Op == kDepexOr) {
      // Operators group from the left: a right operand of the same strength keeps its
      // parentheses, so that the text compiles back to the same opcodes.
      pushOperand(n.B, n.Precedence + 1);
      todo.push_back({0, n.Op == kDepexAnd ? " AND " : " OR "});
      // The left operand needs no parentheses at equal strength: (A OR B) OR C is written "A OR B
      // OR C", whereas A OR (B OR C) keeps them.
      pushOperand(n.A, n.Precedence);
    } else {
      text += n.Leaf;
    }
    if (text.size() > kMaxDepexText) {
      text.clear();
      return Fail(err,
                  "readable form longer than " + std::to_string(kMaxDepexText) + " characters");
    }
  }
  return true;
}

// Nesting a child adds to its parent, with one more level if it gets parentheses. The comparison
// must stay the same as in DepexTreeText, or the count no longer fits the text.
size_t OperandNesting(const DepexNode &child, int p) {
  return child.Nesting + (child.Precedence < p ? 1 : 0);
}

} // namespace

bool DecodeDepex(std::span<const uint8_t> op, DepexKind kind, const GuidNames &names,
                 std::string &text, std::string &err) {
  std::vector<DepexNode> nodes;
  std::vector<size_t> stack;
  std::string prefix;
  size_t at = 0;
  size_t count = 0;
  while (at < op.size()) {
    if (++count > kMaxDepexOpcodes) {
      return Fail(err, "more than " + std::to_string(kMaxDepexOpcodes) + " opcodes");
    }
    const uint8_t code = op[at++];
    switch (code) {
    case kDepexBefore:
    case kDepexAfter: {
      if (kind == DepexKind::Pei) {
        return Fail(err, "BEFORE/AFTER in a PEI dependency expression");
      }
      // `at` is already past the opcode, so 1 means it was the first byte; exactly a 16-byte GUID
      // and END must follow.
      if (at != 1 || op.size() - at != 17 || op[at + 16] != kDepexEnd) {
        return Fail(err, "BEFORE/AFTER must be the whole expression");
      }
      text = std::string(code == kDepexBefore ? "BEFORE " : "AFTER ") +
             NameOf(Guid::FromBytes(op.subspan(at, 16)), names);
      return true;
    }
    case kDepexSor:
      if (kind != DepexKind::Dxe || at != 1) {
        return Fail(err, "SOR is allowed only first in a DXE dependency expression");
      }
      prefix = "SOR ";
      break;
    case kDepexPush: {
      if (op.size() - at < 16) {
        return Fail(err, "PUSH without a whole GUID");
      }
      DepexNode n;
      n.Op = kDepexPush;
      n.Leaf = NameOf(Guid::FromBytes(op.subspan(at, 16)), names);
      // The index is taken before the node is appended, so it is the position the node is about to
      // get.
      stack.push_back(nodes.size());
      nodes.push_back(std::move(n));
      at += 16;
      break;
    }
    case kDepexTrue:
    case kDepexFalse: {
      DepexNode n;
      n.Op = code;
      n.Leaf = code == kDepexTrue ? "TRUE" : "FALSE";
      stack.push_back(nodes.size());
      nodes.push_back(std::move(n));
      break;
    }
    case kDepexNot: {
      if (stack.empty()) {
        return Fail(err, "NOT on an empty stack");
      }
      DepexNode n;
      n.Op = kDepexNot;
      n.A = stack.back();
      // NOT counts as a level itself. NOT (A AND B) gives 1 + 1 = 2, the same as the parser's
      // count for the NOT and the parenthesis.
      n.Nesting = 1 + OperandNesting(nodes[n.A], 3);
      // The result takes its operand's place on the stack.
      stack.back() = nodes.size();
      nodes.push_back(std::move(n));
      if (nodes.back().Nesting > kMaxDepexNesting) {
        return Fail(err, "nested deeper than " + std::to_string(kMaxDepexNesting) + " levels");
      }
      break;
    }
    case kDepexAnd:
    case kDepexOr: {
      if (stack.size() < 2) {
        return Fail(err, "AND/OR needs two operands");
      }
      DepexNode n;
      n.Op = code;
      n.Precedence = code == kDepexAnd ? 2 : 1;
      // The operand pushed last is the right one, so PUSH A, PUSH B, AND reads "A AND B".
      n.B = stack.back();
      stack.pop_back();
      n.A = stack.back();
      // The operands stand side by side, so the deeper one decides. The strengths passed here must
      // match those DepexTreeText uses for the left and the right side.
      n.Nesting = std::max(OperandNesting(nodes[n.A], n.Precedence),
                           OperandNesting(nodes[n.B], n.Precedence + 1));
      stack.back() = nodes.size();
      nodes.push_back(std::move(n));
      if (nodes.back().Nesting > kMaxDepexNesting) {
        return Fail(err, "nested deeper than " + std::to_string(kMaxDepexNesting) + " levels");
      }
      break;
    }
    case kDepexEnd:
      if (at != op.size()) {
        return Fail(err, "bytes after END");
      }
      // A complete expression leaves one value: none means there was no operand, and more than one
      // means an operator is lacking.
      if (stack.size() != 1) {
        return Fail(err, "END with " + std::to_string(stack.size()) + " values on the stack");
      }
      if (!DepexTreeText(nodes, stack.back(), text, err)) {
        return false;
      }
      text = prefix + text;
      return true;
    default:
      return Fail(err, "unknown opcode " + std::to_string(code));
    }
  }
  // Reached when the bytes run out before END, which includes empty input.
  return Fail(err, "no END opcode");
}

// Collects GUIDs in stored order, duplicates included, without checking that the expression is
// valid. Other opcodes are stepped over as single bytes. After a GUID cut short by the end of the
// input nothing more can be added, as fewer than 16 bytes remain.
std::vector<Guid> DepexGuids(std::span<const uint8_t> op) {
  std::vector<Guid> out;
  size_t at = 0;
  while (at < op.size()) {
    const uint8_t code = op[at++];
    if ((code == kDepexPush || code == kDepexBefore || code == kDepexAfter) &&
        op.size() - at >= 16) {
      out.push_back(Guid::FromBytes(op.subspan(at, 16)));
      at += 16;
    } else if (code == kDepexEnd) {
      break;
    }
  }
  return out;
}
