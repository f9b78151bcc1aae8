/*
 * Keeps registry keys in a text file: each key is a "[\path]" header followed by "name=type:data"
 * lines, with type sz, expand_sz or dword. TextFileKeyStore holds a copy of one open key's values
 * in memory, and reads answer from that copy without touching the file. Every write, delete or key
 * creation re-reads the whole file, replaces one section and writes everything back atomically, so
 * sections written by other objects survive. Keys and value names compare without regard to letter
 * case.
 */
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/system/AtomicFile.h"
#include "platform/system/RegistryKeyStore.h"

namespace {
// Values escape backslash and line ends; names also '=' (the separator) and a
// leading '[' (a section header otherwise), as \xHH.
std::string escape(const std::string& s, bool name = false) {
  std::string out;
  for (char c : s) {
    // Only a leading '[' is escaped, since out is empty only before the first character; for
    // example the name "[a=b" becomes "\x5ba\x3db".
    if (name && (c == '=' || (c == '[' && out.empty())))
      out += c == '=' ? "\\x3d" : "\\x5b";
    else if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else
      out += c;
  }
  return out;
}

std::string unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // "\xHH" needs exactly two hex digits. Any other backslash pair yields its second character,
    // with 'n' and 'r' turned back into line ends, and a lone trailing backslash is kept.
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 3]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 2, 2), nullptr, 16));
      i += 3;
    } else if (s[i] == '\\' && i + 1 < s.size()) {
      char n = s[++i];
      out += n == 'n' ? '\n' : n == 'r' ? '\r' : n;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string normalKey(std::string key) {
  // "SOFTWARE\X\" and "\SOFTWARE\X" both become "\SOFTWARE\X"; an empty key becomes "\", which
  // keeps its single backslash.
  if (key.empty() || key[0] != '\\') key = "\\" + key;
  while (key.size() > 1 && key.back() == '\\') key.pop_back();
  return key;
}

struct NoCase {
  bool operator()(const std::string& a, const std::string& b) const {
    // Compares the tolower of each byte, so names that differ only in letter case land on the same
    // map entry.
    return std::lexicographical_compare(
        a.begin(), a.end(), b.begin(), b.end(),
        [](unsigned char x, unsigned char y) { return std::tolower(x) < std::tolower(y); });
  }
};

// text is used only by the two string types, and dword only by DWord.
struct Value {
  RegDataType type;
  std::string text;
  uint32_t dword = 0;
};
using Values = std::map<std::string, Value, NoCase>;
using Store = std::map<std::string, Values, NoCase>;

class TextFileKeyStore : public RegistryKeyStore {
 public:
  explicit TextFileKeyStore(std::string path) : path_(std::move(path)) {}
  bool OpenKey(const std::string& key, bool canCreate) override;
  bool KeyExists(const std::string& key) override;
  void CloseKey() override;
  bool ValueExists(const std::string& name) const override;
  std::string ReadString(const std::string& name) const override;
  uint32_t ReadDWord(const std::string& name) const override;
  void WriteString(const std::string& name, const std::string& value, RegDataType type) override;
  void WriteDWord(const std::string& name, uint32_t value) override;
  void DeleteValue(const std::string& name) override;

 private:
  Store Load() const;
  void Save(const Store& store) const;
  void Commit();

  std::string path_;
  // The normalized name of the open key; values_ is this object's copy of its values, and Commit
  // writes it back whole.
  std::string key_;
  bool open_ = false;
  Values values_;
};
}  // namespace

// A missing or unreadable file yields an empty store. Lines before the first header, and lines
// without '=' or a ':' after it, are skipped.
Store TextFileKeyStore::Load() const {
  Store store;
  std::ifstream in(path_);
  std::string line, key;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    // A header creates its key even when no values follow, which is how KeyExists finds an empty
    // key.
    if (line.front() == '[' && line.back() == ']') {
      key = line.substr(1, line.size() - 2);
      store[key];
      continue;
    }
    auto eq = line.find('=');
    // The name is everything before the first '=', which is why escape turns '=' in names into
    // \x3d.
    auto colon = line.find(':', eq);
    if (key.empty() || eq == std::string::npos || colon == std::string::npos) continue;
    std::string name = unescape(line.substr(0, eq));
    std::string type = line.substr(eq + 1, colon - eq - 1);
    std::string data = line.substr(colon + 1);
    Value v{RegDataType::String, {}, 0};
    if (type == "dword") {
      v.type = RegDataType::DWord;
      // Text that is not a decimal number reads as 0; any type other than dword or expand_sz reads
      // as sz.
      v.dword = static_cast<uint32_t>(std::strtoul(data.c_str(), nullptr, 10));
    } else {
      v.type = type == "expand_sz" ? RegDataType::ExpandString : RegDataType::String;
      v.text = unescape(data);
    }
    store[key][name] = v;
  }
  return store;
}

// Sections come out in the map's case-insensitive order, so the file is rewritten sorted; only
// names and text are escaped, not headers.
void TextFileKeyStore::Save(const Store& store) const {
  std::ostringstream out;
  for (const auto& [key, values] : store) {
    out << '[' << key << "]\n";
    for (const auto& [name, v] : values) {
      out << escape(name, true) << '=';
      switch (v.type) {
        case RegDataType::DWord:
          out << "dword:" << v.dword;
          break;
        case RegDataType::ExpandString:
          out << "expand_sz:" << escape(v.text);
          break;
        case RegDataType::String:
          out << "sz:" << escape(v.text);
          break;
      }
      out << '\n';
    }
  }
  const std::string& path = path_;
  std::error_code ec;
  // If creating the folder fails, the error is ignored here; the write below then fails and throws
  // RegistryError.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  if (!WriteFileAtomically(path, out.str())) throw RegistryError("Unable to write to " + path);
}

bool TextFileKeyStore::KeyExists(const std::string& key) {
  Store store = Load();
  return store.count(normalKey(key)) > 0;
}

bool TextFileKeyStore::OpenKey(const std::string& key, bool canCreate) {
  // Any previous key is dropped first, so a false return leaves no key open.
  CloseKey();
  Store store = Load();
  std::string k = normalKey(key);
  auto it = store.find(k);
  if (it == store.end()) {
    if (!canCreate) return false;
    store[k];
    // A created key is written to the file at once, even before it has a value.
    Save(store);
    values_.clear();
  } else {
    // This is a snapshot: changes other objects make to this key later are not seen until it is
    // opened again.
    values_ = it->second;
  }
  key_ = k;
  open_ = true;
  return true;
}

void TextFileKeyStore::CloseKey() {
  open_ = false;
  key_.clear();
  values_.clear();
}

// Throws when no key is open. The file is reloaded so other sections written since the open are
// kept; this key's section is replaced whole by values_.
void TextFileKeyStore::Commit() {
  if (!open_) throw RegistryError("No registry key is open");
  Store store = Load();
  store[key_] = values_;
  Save(store);
}

bool TextFileKeyStore::ValueExists(const std::string& name) const {
  return values_.count(name) > 0;
}

std::string TextFileKeyStore::ReadString(const std::string& name) const {
  auto it = values_.find(name);
  if (it == values_.end()) return {};
  if (it->second.type == RegDataType::DWord)
    throw RegistryError("Invalid data type for '" + name + "'");
  return it->second.text;
}

uint32_t TextFileKeyStore::ReadDWord(const std::string& name) const {
  auto it = values_.find(name);
  if (it == values_.end() || it->second.type != RegDataType::DWord)
    throw RegistryError("Invalid data type for '" + name + "'");
  return it->second.dword;
}

void TextFileKeyStore::WriteString(const std::string& name, const std::string& value,
                                   RegDataType type) {
  // A DWord type given with text is stored as a plain string.
  values_[name] = Value{type == RegDataType::DWord ? RegDataType::String : type, value, 0};
  Commit();
}

void TextFileKeyStore::WriteDWord(const std::string& name, uint32_t value) {
  values_[name] = Value{RegDataType::DWord, {}, value};
  Commit();
}

void TextFileKeyStore::DeleteValue(const std::string& name) {
  // A missing name still rewrites the file.
  values_.erase(name);
  Commit();
}

std::unique_ptr<RegistryKeyStore> MakeTextFileKeyStore(const std::string& path) {
  return std::make_unique<TextFileKeyStore>(path);
}
