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
#include "settings/SettingsLayout.h"

class QCheckBox;
class QComboBox;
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

  // Design size of the client area, as both front ends' layout table has it;
  // the window is this size times Scale().
  static constexpr int DesignWidth = SettingsLayout::DesignWidth;
  static constexpr int DesignHeight = SettingsLayout::DesignHeight;
  double Scale() const { return scale_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  // Reads the settings file (made when missing) and fills the fields from it.
  void LoadSettings();
  // The real-time port is editable only while real-time audio is on.
  void OnRealTimeToggled();
  // Validates the fields and saves them, or says why not in a box.
  void OnApply();

  void BuildControls();
  void BuildServerFields(QWidget* panel);
  void BuildRealTimeGroup(QWidget* panel);
  void BuildLiveSourcesField(QWidget* panel);
  void SetTabOrder();
  QRect At(int left, int top, int width, int height) const;
  QFrame* AddPanel(const char* name, int top, int height);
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

  // The controls the window reads and fills; labels and panels only sit there.
  QLineEdit* serverAddressEdit_ = nullptr;
  QLineEdit* serverPortEdit_ = nullptr;
  QComboBox* soundCardList_ = nullptr;
  QCheckBox* realTimeCheck_ = nullptr;
  QLineEdit* realTimePortEdit_ = nullptr;
  QLineEdit* intercomPortEdit_ = nullptr;
  QLineEdit* bufferSizeEdit_ = nullptr;
  QCheckBox* rtpCheck_ = nullptr;
  QLineEdit* rtpPortEdit_ = nullptr;
  QLineEdit* liveSourcesEdit_ = nullptr;
  QPushButton* applyButton_ = nullptr;
};
