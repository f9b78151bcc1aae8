#pragma once
// The settings window as drawn: each control's kind, text and place in design
// pixels (for a font whose text is 13 pixels high and 5 wide on average), in
// the order Tab visits them. A front end that places its controls from here
// shows the same window as the others; a taller or wider font scales every
// place and size alike.
//
// Threads: constant data, any thread.
#include <span>
#include <string>
#include <string_view>

#include "settings/SettingsFormLogic.h"

enum class ControlKind { Label, Edit, DropDownList, GroupBox, CheckBox, Button };

// Where a control's left and top are counted from.
enum class ControlParent { FieldsPanel, RealTimeGroup, ButtonPanel };

struct ControlPlace {
  std::string_view name;  // the Qt window's object name for the same control
  ControlKind kind;
  std::string_view text;
  ControlParent parent;
  int left, top, width, height;  // a label's size is its text's
  // The form's value an edit or check box shows and Apply takes; none for
  // the others.
  std::string SettingsFormValues::*textField = nullptr;
  bool SettingsFormValues::*checkField = nullptr;
};

struct SettingsLayout {
  static constexpr int DesignWidth = 321;  // the client area
  static constexpr int DesignHeight = 380;
  static constexpr int DesignTextHeight = 13;
  static constexpr int DesignCharWidth = 5;
  static constexpr int ButtonPanelHeight = 42;  // the upper panel fills the rest
  static constexpr int WindowLeft = 244;
  static constexpr int WindowTop = 277;

  // Every control but the panels, in tab order (labels where they stand, a
  // group box before its contents).
  static std::span<const ControlPlace> Controls();
  // The control of that name; throws std::out_of_range for a name not there.
  static const ControlPlace& Control(std::string_view name);
  // Left and top of a parent within the window's client area.
  static int ParentLeft(ControlParent parent);
  static int ParentTop(ControlParent parent);
};
