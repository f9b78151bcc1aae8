#pragma once
// The settings window on Windows: plain Win32 controls placed as
// SettingsLayout draws them, over the same form logic as the Qt window, with
// its texts, tab order and warning boxes.
//
// Threads: the thread that creates it, which must also run its messages
// (RunMessages, or a modal box's loop). Nothing here throws out of a window
// procedure: a file that cannot be written is shown in an error box and the
// window stays open. The constructor throws std::runtime_error when Windows
// refuses the window itself.
#include <windows.h>

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "settings/SettingsCommandLine.h"
#include "settings/SettingsFormLogic.h"

class SettingsDialog {
 public:
  // Makes the window hidden, reads the settings file (made when missing) and
  // fills the controls from it. `devices` is EnumerateAudioDevices in the
  // program; tests pass devices of their own.
  explicit SettingsDialog(AudioDeviceSource devices);
  ~SettingsDialog();
  SettingsDialog(const SettingsDialog&) = delete;
  SettingsDialog& operator=(const SettingsDialog&) = delete;

  // Shows the window; a problem met while opening is told once it is up.
  void Show();
  // Runs this thread's messages until the window is closed; the exit status.
  int RunMessages();

  HWND Window() const { return window_; }
  // The control the layout names so; nullptr for a name it does not have.
  HWND Control(std::string_view name) const;
  // The control's identifier, as WM_COMMAND and GetDlgItem know it.
  static int ControlId(std::string_view name);
  // How much larger than designed the platform's font draws the window.
  double Scale() const { return scale_; }

 private:
  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam);

  void MeasureFont();
  void CreateControls();
  HWND CreateControl(int index);
  int Scaled(int designPixels) const;
  void LoadSettings();
  void OnRealTimeToggled();
  void OnApply();
  void ShowBox(bool warning, const std::string& text);
  void PaintPanels();
  std::string Text(std::string_view control) const;
  void SetText(std::string_view control, const std::string& text);
  bool Checked(std::string_view control) const;
  void SetChecked(std::string_view control, bool checked);

  // The font the controls share; released with the window.
  struct FontDeleter {
    void operator()(HFONT font) const;
  };
  using FontOwner = std::unique_ptr<std::remove_pointer_t<HFONT>, FontDeleter>;

  AudioDeviceSource devices_;
  SettingsFormLogic logic_;
  FontOwner font_;
  double scale_ = 1.0;
  HWND window_ = nullptr;
  bool running_ = false;      // RunMessages waits for the window's end
  std::string startupError_;  // shown once the window is on screen
};
