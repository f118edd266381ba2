// A small JSON emitter: objects, arrays, strings, unsigned integers and booleans, indented by
// two spaces. Commas and nesting are tracked here; the caller only says what comes next.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace board_sim {

class JsonWriter {
public:
  void BeginObject() { Open('{'); }
  void EndObject() { Close('}'); }
  void BeginArray() { Open('['); }
  void EndArray() { Close(']'); }
  // The key of the next value inside an object.
  void Key(std::string_view key);

  void String(std::string_view text);
  void Number(uint64_t value);
  void Bool(bool value);
  void Null();

  // Key and value in one.
  template <class T> void Field(std::string_view key, const T &value) {
    Key(key);
    Value(value);
  }

  // The document so far, with a final newline once every container is closed.
  const std::string &Text() const { return out_; }

private:
  void Value(std::string_view v) { String(v); }
  void Value(const std::string &v) { String(v); }
  void Value(const char *v) { String(v); }
  void Value(bool v) { Bool(v); }
  template <class T> void Value(T v) { Number(static_cast<uint64_t>(v)); }

  void Open(char bracket);
  void Close(char bracket);
  // Separator and indentation before a value (not after a key).
  void BeforeValue();
  void NewLine();
  void Quote(std::string_view text);

  std::string out_;
  std::vector<bool> hasItems_; // per open container
  bool afterKey_ = false;
};

} // namespace board_sim
