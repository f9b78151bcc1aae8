#pragma once
// The settings program's window: shows the settings record, lets the
// administrator edit it and saves it to the settings file on Apply. What it
// does apart from the widgets lives in SettingsFormLogic.
//
// Threads: the GUI thread only. Nothing here throws to Qt: a file that cannot
// be written is shown in an error box and the window stays open.
#include <QWidget>
#include <functional>
#include <string>
#include <vector>

#include "platform/audio/AudioDevices.h"
#include "settings/SettingsFormLogic.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QFrame;

using DeviceEnumerator = std::function<std::vector<AudioDeviceInfo>()>;

class SettingsWindow : public QWidget {
  Q_OBJECT
 public:
  // The program passes EnumerateAudioDevices; tests pass devices of their own.
  explicit SettingsWindow(DeviceEnumerator enumerate, QWidget* parent = nullptr);

  void FormCreate();
  void chkEnableRealTimeClick();
  void Button1Click();

  // Design size of the client area; the window is this size times Scale().
  static constexpr int DesignWidth = 321;
  static constexpr int DesignHeight = 332;
  double Scale() const { return scale_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void BuildControls();
  void SetTabOrder();
  QRect At(int left, int top, int width, int height) const;
  QLabel* AddLabel(QWidget* parent, const char* name, const char* text, int left, int top);
  QLineEdit* AddEdit(QWidget* parent, const char* name, int left, int top, int width);
  QCheckBox* AddCheckBox(QWidget* parent, const char* name, const char* text, int left, int top,
                         int width);
  // A modal box of the given kind with its top-left corner at the window's.
  void ShowBox(bool warning, const std::string& text);

  DeviceEnumerator enumerate_;
  SettingsFormLogic logic_;
  double scale_ = 1.0;
  std::string startupError_;  // shown once the window is on screen
  bool shownOnce_ = false;

  QFrame* Panel1 = nullptr;
  QFrame* Panel2 = nullptr;
  QLabel* Label1 = nullptr;
  QLineEdit* txtServerIP = nullptr;
  QLabel* Label2 = nullptr;
  QLineEdit* txtServerPort = nullptr;
  QLabel* Label3 = nullptr;
  QLabel* Label10 = nullptr;
  QComboBox* cbSoundCard = nullptr;
  QGroupBox* GroupBox1 = nullptr;
  QCheckBox* chkEnableRealTime = nullptr;
  QLabel* Label4 = nullptr;
  QLineEdit* teRealTimePort = nullptr;
  QLabel* Label5 = nullptr;
  QLabel* Label6 = nullptr;
  QLineEdit* teIntercomPort = nullptr;
  QLabel* Label7 = nullptr;
  QLabel* Label8 = nullptr;
  QLineEdit* teBuffers = nullptr;
  QLabel* Label9 = nullptr;
  QCheckBox* chkRTP = nullptr;
  QLabel* Label11 = nullptr;
  QLineEdit* teRTPPort = nullptr;
  QPushButton* Button1 = nullptr;
};
