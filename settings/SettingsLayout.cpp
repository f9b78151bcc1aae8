/*
 * Holds the settings window's table of controls as constant data and answers lookups on it: the
 * whole list in tab order, one row by name, and where each parent's origin lies in the client
 * area. A row's left and top count from its parent, so a front end adds ParentLeft and ParentTop
 * before scaling, as the Win32 dialog does. That dialog also numbers its control IDs by each row's
 * index here, so moving a row changes both its tab position and its ID.
 */
#include "settings/SettingsLayout.h"

#include <stdexcept>
#include <string>

namespace {
// Design pixels; kGroupLeft and kGroupTop serve both as the group box row's place and as the
// origin ParentLeft and ParentTop give its contents, so the two cannot drift apart.
constexpr int kEditHeight = 21;
constexpr int kCheckBoxHeight = 17;
constexpr int kGroupLeft = 8;
constexpr int kGroupTop = 112;

using K = ControlKind;
using P = ControlParent;
using V = SettingsFormValues;
// An edit or check box row names the SettingsFormValues member it shows, so a front end can fill
// and read every field in one loop. Labels give size 0 because they are sized to their text. The
// sound card list has no field: its selection is an index handled apart.
constexpr ControlPlace kControls[] = {
    {"serverAddressLabel", K::Label, "Server:", P::FieldsPanel, 8, 16, 0, 0},
    {"serverAddressEdit", K::Edit, "", P::FieldsPanel, 72, 16, 193, kEditHeight, &V::serverIP},
    {"serverPortLabel", K::Label, "Port:", P::FieldsPanel, 8, 48, 0, 0},
    {"serverPortEdit", K::Edit, "", P::FieldsPanel, 72, 48, 65, kEditHeight, &V::serverPort},
    {"serverPortDefaultLabel", K::Label, "(Default 17344)", P::FieldsPanel, 144, 56, 0, 0},
    {"realTimeGroup", K::GroupBox, "Real-Time Audio Support", P::FieldsPanel, kGroupLeft, kGroupTop,
     305, 169},
    {"realTimeCheck", K::CheckBox, "Enable Real-Time Audio Support", P::RealTimeGroup, 8, 16, 185,
     kCheckBoxHeight, nullptr, &V::realTimeAudio},
    {"realTimePortLabel", K::Label, "Port:", P::RealTimeGroup, 50, 42, 0, 0},
    {"realTimePortEdit", K::Edit, "", P::RealTimeGroup, 80, 40, 49, kEditHeight, &V::realTimePort},
    {"realTimePortDefaultLabel", K::Label, "(Default 17347)", P::RealTimeGroup, 136, 48, 0, 0},
    {"intercomPortLabel", K::Label, "Intercom Port:", P::RealTimeGroup, 6, 68, 0, 0},
    {"intercomPortEdit", K::Edit, "", P::RealTimeGroup, 80, 64, 49, kEditHeight, &V::intercomPort},
    {"intercomPortDefaultLabel", K::Label, "(Default 3030)", P::RealTimeGroup, 136, 72, 0, 0},
    {"bufferSizeLabel", K::Label, "Buffer Size:", P::RealTimeGroup, 17, 92, 0, 0},
    {"bufferSizeEdit", K::Edit, "8000", P::RealTimeGroup, 80, 88, 49, kEditHeight, &V::buffers},
    {"bufferSizeRangeLabel", K::Label, "(5500-50000)", P::RealTimeGroup, 136, 96, 0, 0},
    {"rtpCheck", K::CheckBox, "Enable RTP Audio (for SIP)", P::RealTimeGroup, 8, 118, 161,
     kCheckBoxHeight, nullptr, &V::enableRTP},
    {"rtpPortLabel", K::Label, "RTP Port:", P::RealTimeGroup, 24, 144, 0, 0},
    {"rtpPortEdit", K::Edit, "", P::RealTimeGroup, 80, 140, 49, kEditHeight, &V::rtpPort},
    {"soundCardLabel", K::Label, "Sound Card: ", P::FieldsPanel, 8, 84, 0, 0},
    {"soundCardList", K::DropDownList, "", P::FieldsPanel, 72, 80, 241, kEditHeight},
    {"liveSourcesLabel", K::Label, "Live audio from:", P::FieldsPanel, 8, 292, 0, 0},
    {"liveSourcesEdit", K::Edit, "", P::FieldsPanel, 88, 288, 225, kEditHeight, &V::liveSources},
    {"liveSourcesHintLabel", K::Label, "any, server, or addresses such as 10.1.0.0/16",
     P::FieldsPanel, 88, 314, 0, 0},
    {"applyButton", K::Button, "Apply Settings", P::ButtonPanel, 96, 8, 113, 25},
};
}  // namespace

std::span<const ControlPlace> SettingsLayout::Controls() {
  return kControls;
}

// Compares names exactly and returns the first match. An unknown name throws instead of handing
// back a reference to nothing.
const ControlPlace& SettingsLayout::Control(std::string_view name) {
  for (const ControlPlace& c : kControls)
    if (c.name == name) return c;
  throw std::out_of_range("no control " + std::string(name) + " in the settings window");
}

// Only the group is offset sideways; both panels span the full width. Example: realTimePortEdit at
// 80 in the group lands at 8 + 80 = 88 in the client area.
int SettingsLayout::ParentLeft(ControlParent parent) {
  return parent == ControlParent::RealTimeGroup ? kGroupLeft : 0;
}

// Example: the button panel starts at 380 - 42 = 338, so applyButton's top 8 becomes 346; the
// group's contents move down by 112, so realTimeCheck's 16 becomes 128.
int SettingsLayout::ParentTop(ControlParent parent) {
  switch (parent) {
    case ControlParent::RealTimeGroup:
      return kGroupTop;
    case ControlParent::ButtonPanel:
      return DesignHeight - ButtonPanelHeight;
    // The fields panel's top is the client area's top.
    case ControlParent::FieldsPanel:
      break;
  }
  return 0;
}
