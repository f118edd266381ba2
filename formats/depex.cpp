#include "depex.h"

#include "format_error.h"
#include <cctype>

namespace {

using format_error::Fail;

std::vector<std::string> Tokens(const std::string &text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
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

class Parser {
public:
  Parser(std::vector<std::string> tokens, const GuidNames &names, std::vector<uint8_t> &out)
      : tokens_(std::move(tokens)), names_(names), out_(out) {}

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

  void Emit(uint8_t op, const Guid *g = nullptr) {
    out_.push_back(op);
    if (g != nullptr) {
      out_.insert(out_.end(), g->Bytes.begin(), g->Bytes.end());
    }
  }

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
  bool Factor(std::string &err) {
    const std::string t = Next();
    if (t.empty()) {
      return Fail(err, "expression ends where an operand is expected");
    }
    if (t == "NOT") {
      if (!Factor(err)) {
        return false;
      }
      Emit(kDepexNot);
      return true;
    }
    if (t == "(") {
      if (!Expression(err)) {
        return false;
      }
      if (Next() != ")") {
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
};

std::string NameOf(const Guid &g, const GuidNames &names) {
  for (const auto &[name, value] : names) {
    if (value == g) {
      return name;
    }
  }
  return g.ToString();
}

} // namespace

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
    tokens.erase(tokens.begin());
    opcodes.push_back(kDepexSor);
  }
  Parser p(std::move(tokens), names, opcodes);
  if (!p.Expression(err)) {
    return false;
  }
  if (!p.AtEnd()) {
    return Fail(err, "unexpected '" + p.Peek() + "'");
  }
  (void)sor;
  p.Emit(kDepexEnd);
  return true;
}

bool DecodeDepex(std::span<const uint8_t> op, DepexKind kind, const GuidNames &names,
                 std::string &text, std::string &err) {
  // Each stack entry: text and whether it is a bare operand (no parentheses needed).
  struct Item {
    std::string Text;
    int Precedence; // 3 operand/NOT, 2 AND, 1 OR
  };
  std::vector<Item> stack;
  std::string prefix;
  size_t at = 0;
  auto wrap = [](const Item &i, int p) { return i.Precedence < p ? "(" + i.Text + ")" : i.Text; };
  while (at < op.size()) {
    const uint8_t code = op[at++];
    switch (code) {
    case kDepexBefore:
    case kDepexAfter: {
      if (kind == DepexKind::Pei) {
        return Fail(err, "BEFORE/AFTER in a PEI dependency expression");
      }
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
    case kDepexPush:
      if (op.size() - at < 16) {
        return Fail(err, "PUSH without a whole GUID");
      }
      stack.push_back({NameOf(Guid::FromBytes(op.subspan(at, 16)), names), 3});
      at += 16;
      break;
    case kDepexTrue:
    case kDepexFalse:
      stack.push_back({code == kDepexTrue ? "TRUE" : "FALSE", 3});
      break;
    case kDepexNot:
      if (stack.empty()) {
        return Fail(err, "NOT on an empty stack");
      }
      stack.back() = {"NOT " + wrap(stack.back(), 3), 3};
      break;
    case kDepexAnd:
    case kDepexOr: {
      if (stack.size() < 2) {
        return Fail(err, "AND/OR needs two operands");
      }
      const int p = code == kDepexAnd ? 2 : 1;
      Item b = stack.back();
      stack.pop_back();
      Item a = stack.back();
      // Operators group from the left: a right operand of the same strength keeps its
      // parentheses, so that the text compiles back to the same opcodes.
      stack.back() = {wrap(a, p) + (code == kDepexAnd ? " AND " : " OR ") + wrap(b, p + 1), p};
      break;
    }
    case kDepexEnd:
      if (at != op.size()) {
        return Fail(err, "bytes after END");
      }
      if (stack.size() != 1) {
        return Fail(err, "END with " + std::to_string(stack.size()) + " values on the stack");
      }
      text = prefix + stack.back().Text;
      return true;
    default:
      return Fail(err, "unknown opcode " + std::to_string(code));
    }
  }
  return Fail(err, "no END opcode");
}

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
