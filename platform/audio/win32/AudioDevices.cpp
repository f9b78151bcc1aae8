// The render endpoints Windows has active, by their friendly names: what the
// sound settings and DirectSound's device lists show for them.
#include "platform/audio/AudioDevices.h"

#include <mmdeviceapi.h>
#include <propidl.h>
#include <windows.h>

#include "platform/audio/win32/Com.h"
#include "platform/system/win32/WideText.h"

namespace {

// PKEY_Device_FriendlyName, spelt out so that no GUID definitions are needed.
const PROPERTYKEY FriendlyNameKey = {
    {0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}}, 14};

// Owns a string COM handed out.
struct CoTaskText {
  // Filled by GetId and freed with CoTaskMemFree when the holder goes out of scope, on every path
  // out of the loop body.
  LPWSTR text = nullptr;
  ~CoTaskText() { ::CoTaskMemFree(text); }
};

// Empty when the property store cannot be opened, the value is missing or is not a wide string;
// the caller skips such devices.
std::string FriendlyName(IMMDevice& device) {
  ComPtr<IPropertyStore> properties;
  if (FAILED(device.OpenPropertyStore(STGM_READ, properties.Receive()))) return {};
  // Initialised first so that PropVariantClear below is valid even when GetValue fails.
  PROPVARIANT value;
  ::PropVariantInit(&value);
  std::string name;
  if (SUCCEEDED(properties->GetValue(FriendlyNameKey, &value)) && value.vt == VT_LPWSTR)
    name = value.pwszVal ? Utf8FromWide(value.pwszVal) : std::string();
  ::PropVariantClear(&value);
  // Lists show one line.
  for (char& c : name)
    if (c == '\r' || c == '\n') c = ' ';
  return name;
}

}  // namespace

// Always entry 0; the pcm name "default" makes WasapiSink::Open use the console default render
// endpoint.
AudioDeviceInfo DefaultAudioDevice() {
  return {"Primary Sound Driver", "default", "0"};
}

std::vector<AudioDeviceInfo> EnumerateAudioDevices() {
  std::vector<AudioDeviceInfo> out;
  out.push_back(DefaultAudioDevice());
  // Without COM only the default entry is listed.
  if (!EnsureComOnThisThread()) return out;
  ComPtr<IMMDeviceEnumerator> enumerator;
  if (FAILED(::CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                __uuidof(IMMDeviceEnumerator), enumerator.ReceiveVoid())))
    return out;
  ComPtr<IMMDeviceCollection> endpoints;
  if (FAILED(enumerator->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, endpoints.Receive())))
    return out;
  // Starts at 0, so a failed GetCount lists nothing past the default.
  UINT count = 0;
  endpoints->GetCount(&count);
  // MaxAudioDevices bounds the whole list, the default entry included.
  for (UINT i = 0; i < count && out.size() < size_t(MaxAudioDevices); ++i) {
    ComPtr<IMMDevice> device;
    if (FAILED(endpoints->Item(i, device.Receive()))) continue;
    CoTaskText id;
    if (FAILED(device->GetId(&id.text))) continue;
    // This endpoint id is the pcm name that WasapiSink::Open passes to GetDevice.
    const std::string endpointId = id.text ? Utf8FromWide(id.text) : std::string();
    const std::string name = FriendlyName(*device.get());
    if (endpointId.empty() || name.empty()) continue;
    out.push_back({name, endpointId, DeviceIdText(endpointId)});
  }
  return out;
}
