/*
 * Builds a JSON document in one string while a stack of flags, one per open container, supplies
 * the commas and the indentation. Values, keys and opening brackets pass through BeforeValue,
 * which decides on the separator. Every Close must match an earlier Open, since the stack is
 * popped without a check.
 */
#include "json_writer.h"

#include <cstdio>

namespace board_sim {

void JsonWriter::NewLine() {
  out_ += '\n';
  out_.append(2 * hasItems_.size(), ' ');
}

void JsonWriter::BeforeValue() {
  // The key has already written the comma and line break, so its value stays on the same line.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!hasItems_.empty()) {
    if (hasItems_.back()) {
      out_ += ',';
    }
    hasItems_.back() = true;
    NewLine();
  }
}

void JsonWriter::Open(char bracket) {
  BeforeValue();
  out_ += bracket;
  hasItems_.push_back(false);
}

void JsonWriter::Close(char bracket) {
  // Popping before NewLine indents the bracket to the parent's depth. A container without items
  // closes on the same line, as {}.
  bool hadItems = hasItems_.back();
  hasItems_.pop_back();
  if (hadItems) {
    NewLine();
  }
  out_ += bracket;
  if (hasItems_.empty()) {
    out_ += '\n';
  }
}

void JsonWriter::Key(std::string_view key) {
  BeforeValue();
  Quote(key);
  out_ += ": ";
  afterKey_ = true;
}

void JsonWriter::String(std::string_view text) {
  BeforeValue();
  Quote(text);
}

void JsonWriter::Quote(std::string_view text) {
  out_ += '"';
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    switch (c) {
    case '"':
      out_ += "\\\"";
      break;
    case '\\':
      out_ += "\\\\";
      break;
    case '\n':
      out_ += "\\n";
      break;
    case '\t':
      out_ += "\\t";
      break;
    case '\r':
      out_ += "\\r";
      break;
    default:
      if (u < 0x20 || u >= 0x7F) {
        // Text from the firmware side is ASCII; any other byte is escaped as the code point
        // of the same value, which keeps the document valid whatever the bytes are.
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
        out_ += escaped;
      } else {
        out_ += c;
      }
    }
  }
  out_ += '"';
}

void JsonWriter::Number(uint64_t value) {
  BeforeValue();
  out_ += std::to_string(value);
}

void JsonWriter::Bool(bool value) {
  BeforeValue();
  out_ += value ? "true" : "false";
}

void JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
}

} // namespace board_sim
