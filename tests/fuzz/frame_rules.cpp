// Everything a received frame passes before any file or socket is touched:
// classification, attribute values, command words, numbers and the file-name
// check. An accepted name always stays directly inside the sounds folder, on
// Linux and on Windows.
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "control/ControlProtocol.h"
#include "platform/system/CodePage.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  const FrameKind kind = ClassifyFrame(payload);
  FUZZ_CHECK((kind == FrameKind::MulticastCommand) == payload.starts_with("<MULTICAST"));
  if (auto word = CommandWord(payload)) {
    FUZZ_CHECK(!word->empty() && word->find('"') == std::string::npos);
  }
  (void)EndsTransfer(payload);
  for (const char* name :
       {"FILENAME", "FILESIZE", "COMMAND", "ADDRESS", "PORT", "VOLUME", "PRIORITY", "STATUS"}) {
    auto value = AttributeValue(payload, name);
    if (!value) continue;
    FUZZ_CHECK(value->find('"') == std::string::npos);
    int32_t n = 0, again = 0;
    if (ParseInt32(*value, n)) {
      FUZZ_CHECK(value->find_first_not_of("+-0123456789") == std::string::npos);
      FUZZ_CHECK(ParseInt32(std::to_string(n), again) && again == n);
    }
  }
  auto name = AttributeValue(payload, "FILENAME");
  const std::string diskName = Win1252ToUtf8(name ? *name : std::string(payload));
  if (IsPlainFileName(diskName)) {
    const std::filesystem::path sounds("/app/sounds");
    const std::filesystem::path file = (sounds / diskName).lexically_normal();
    FUZZ_CHECK(file.parent_path() == sounds);
    FUZZ_CHECK(file.filename() == diskName);
    // Nor does it leave the folder, or name a device or a stream, on Windows:
    // no separator, drive or stream colon, and nothing Windows would trim.
    FUZZ_CHECK(diskName.find_first_of("\\:") == std::string::npos);
    FUZZ_CHECK(diskName.back() != '.' && diskName.back() != ' ');
    std::string base = diskName.substr(0, diskName.find('.'));
    while (!base.empty() && base.back() == ' ') base.pop_back();
    for (char& ch : base) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    FUZZ_CHECK(base != "CON" && base != "PRN" && base != "AUX" && base != "NUL");
    FUZZ_CHECK(!(base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) &&
                 std::isdigit(static_cast<unsigned char>(base[3]))));
  }
  return 0;
}
