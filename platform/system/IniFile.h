#pragma once
// An INI text file as Windows reads it: sections and keys matched without
// regard to letter case, values trimmed, lines of other sections and keys kept
// as they are when a value is changed and the file written again.
//
// Threads: one object per thread. Load never throws; Save returns false on failure.
#include <optional>
#include <string>
#include <vector>

class IniFile {
 public:
  // False when the file is missing or cannot be read (a folder, no permission).
  bool Load(const std::string& path);
  // The same from text already read.
  void Parse(const std::string& text);
  std::optional<std::string> Value(const std::string& section, const std::string& key) const;
  // Replaces the key's value, or adds the key at the end of its section, or
  // the section at the end of the file.
  void SetValue(const std::string& section, const std::string& key, const std::string& value);
  std::string Text() const;
  // Writes the whole file atomically (temporary file and rename).
  bool Save(const std::string& path) const;

 private:
  struct Line {
    std::string raw;
    std::string section;  // the section this line belongs to
    std::string key;      // empty for a header, a comment or anything else
    bool header = false;
  };
  std::vector<Line> lines_;
};

// Integer as Windows INI readers take it: decimal, or hexadecimal after "0x"
// or "0X" when the text is at least three characters long. nullopt when the
// text is not such a number or does not fit 32 bits.
std::optional<int32_t> ParseIniInteger(const std::string& text);
