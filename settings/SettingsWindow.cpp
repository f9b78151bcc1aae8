/*
 * Builds the Qt settings window by hand from design-pixel places, all scaled by one factor taken
 * from the font, and joins it to SettingsFormLogic. The constructor measures the font to set
 * scale_, builds the panels and controls, chains the tab order, then loads settings; loading must
 * come last because it writes through the control pointers the build sets. Loading runs the
 * settings startup, copies the record's values into the fields and fills the sound card list from
 * the enumerator. Apply gathers the fields into a SettingsFormInput and shows a box unless logic_
 * reports Saved. A startup failure waits in startupError_ until the window first appears.
 */
#include "settings/SettingsWindow.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <exception>

namespace {
// The layout was drawn for a font whose text is 13 pixels high and 5 wide on
// average; a taller or wider platform font scales every position and size
// alike, so that texts still fit beside their fields.
constexpr int kDesignTextHeight = 13;
constexpr int kDesignCharWidth = 5;
// Every edit and check box has these fixed heights in design pixels, the same as in the layout
// table.
constexpr int kEditHeight = 21;
constexpr int kCheckBoxHeight = 17;
constexpr int kBottomPanelHeight = SettingsLayout::ButtonPanelHeight;

QFont DesignFont() {
  QFont font;
  // The font the layout was drawn with, else one of the same measure
  // (fonts-dejavu-extra), else the platform's sans serif and a scaled layout.
  font.setFamilies({QStringLiteral("MS Sans Serif"), QStringLiteral("DejaVu Sans Condensed")});
  font.setStyleHint(QFont::SansSerif);
  // Only the point size is fixed; whatever pixel size it comes to on this screen, the
  // constructor's scale absorbs.
  font.setPointSize(8);
  return font;
}

// fromStdString reads the bytes as UTF-8 and toStdString writes UTF-8, so the form logic sees one
// encoding both ways.
QString QText(const std::string& s) {
  return QString::fromStdString(s);
}
std::string StdText(const QString& s) {
  return s.toStdString();
}
}  // namespace

// A fixed-size window with caption, system menu, minimise and close; CustomizeWindowHint makes
// only the listed hints apply, so no maximise button.
SettingsWindow::SettingsWindow(DeviceEnumerator enumerate, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::MSWindowsFixedSizeDialogHint | Qt::CustomizeWindowHint |
                          Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint),
      enumerate_(std::move(enumerate)) {
  setObjectName(QStringLiteral("SettingsWindow"));
  setWindowTitle(QStringLiteral("Ordwyn Service Settings"));
  setFont(DesignFont());
  const QFontMetrics metrics(font());
  // Scale is the larger of the height and width ratios, never below 1. Example: a font 16 high and
  // 6 wide gives max(1, 1.23, 1.2) = 1.23, so the 321 by 380 client area becomes 395 by 468.
  scale_ = std::max({1.0, metrics.height() / double(kDesignTextHeight),
                     metrics.averageCharWidth() / double(kDesignCharWidth)});
  // Sized through At so the window grows with its contents; setFixedSize keeps the user from
  // resizing it.
  setFixedSize(At(0, 0, DesignWidth, DesignHeight).size());
  // The same place as SettingsLayout::WindowLeft and WindowTop.
  move(244, 277);
  BuildControls();
  SetTabOrder();
  // Must follow BuildControls: it fills the fields through the pointers the build has just set.
  LoadSettings();
}

QRect SettingsWindow::At(int left, int top, int width, int height) const {
  // Each value is scaled and rounded to nearest on its own. Example at 1.23: left 72 becomes 89
  // (from 88.6).
  auto s = [this](int v) { return static_cast<int>(std::lround(v * scale_)); };
  return QRect(s(left), s(top), s(width), s(height));
}

QLabel* SettingsWindow::AddLabel(QWidget* parent, const char* name, const char* text, int left,
                                 int top) {
  auto* label = new QLabel(QString::fromUtf8(text), parent);
  label->setObjectName(QString::fromUtf8(name));
  // Only the position is scaled; adjustSize then fits the label to its text in the already larger
  // font.
  label->move(At(left, top, 0, 0).topLeft());
  label->adjustSize();  // sized to its text
  return label;
}

QLineEdit* SettingsWindow::AddEdit(QWidget* parent, const char* name, int left, int top,
                                   int width) {
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(QString::fromUtf8(name));
  edit->setGeometry(At(left, top, width, kEditHeight));
  return edit;
}

QCheckBox* SettingsWindow::AddCheckBox(QWidget* parent, const char* name, const char* text,
                                       int left, int top, int width) {
  auto* box = new QCheckBox(QString::fromUtf8(text), parent);
  box->setObjectName(QString::fromUtf8(name));
  box->setGeometry(At(left, top, width, kCheckBoxHeight));
  return box;
}

QFrame* SettingsWindow::AddPanel(const char* name, int top, int height) {
  auto* panel = new QFrame(this);
  panel->setObjectName(QString::fromUtf8(name));
  panel->setFrameStyle(QFrame::Panel | QFrame::Raised);
  panel->setGeometry(At(0, top, DesignWidth, height));
  return panel;
}

void SettingsWindow::BuildControls() {
  // Children of a QWidget are owned by it; Qt releases them with the window.
  QFrame* fields = AddPanel("fieldsPanel", 0, DesignHeight - kBottomPanelHeight);
  // Top at 380 - 42 = 338, so the button panel begins where the fields panel ends.
  QFrame* buttons = AddPanel("buttonPanel", DesignHeight - kBottomPanelHeight, kBottomPanelHeight);
  BuildServerFields(fields);
  BuildRealTimeGroup(fields);
  BuildLiveSourcesField(fields);

  applyButton_ = new QPushButton(QStringLiteral("Apply Settings"), buttons);
  applyButton_->setObjectName(QStringLiteral("applyButton"));
  applyButton_->setGeometry(At(96, 8, 113, 25));
  applyButton_->setAutoDefault(false);

  // clicked comes only from the user, not from setChecked, so loading has to call
  // OnRealTimeToggled itself.
  connect(realTimeCheck_, &QCheckBox::clicked, this, [this] { OnRealTimeToggled(); });
  connect(applyButton_, &QPushButton::clicked, this, [this] { OnApply(); });
}

void SettingsWindow::BuildServerFields(QWidget* panel) {
  AddLabel(panel, "serverAddressLabel", "Server:", 8, 16);
  serverAddressEdit_ = AddEdit(panel, "serverAddressEdit", 72, 16, 193);
  AddLabel(panel, "serverPortLabel", "Port:", 8, 48);
  serverPortEdit_ = AddEdit(panel, "serverPortEdit", 72, 48, 65);
  AddLabel(panel, "serverPortDefaultLabel", "(Default 17344)", 144, 56);
  AddLabel(panel, "soundCardLabel", "Sound Card: ", 8, 84);
  soundCardList_ = new QComboBox(panel);
  soundCardList_->setObjectName(QStringLiteral("soundCardList"));
  // The user can only pick a listed entry, so the current index is all Apply needs from the list.
  soundCardList_->setEditable(false);
  soundCardList_->setGeometry(At(72, 80, 241, kEditHeight));
}

void SettingsWindow::BuildRealTimeGroup(QWidget* panel) {
  auto* group = new QGroupBox(QStringLiteral("Real-Time Audio Support"), panel);
  group->setObjectName(QStringLiteral("realTimeGroup"));
  // The same 8, 112 as the layout table's group; every control below is placed relative to the
  // group's origin, as Qt positions children in their parent.
  group->setGeometry(At(8, 112, 305, 169));
  realTimeCheck_ =
      AddCheckBox(group, "realTimeCheck", "Enable Real-Time Audio Support", 8, 16, 185);
  AddLabel(group, "realTimePortLabel", "Port:", 50, 42);
  realTimePortEdit_ = AddEdit(group, "realTimePortEdit", 80, 40, 49);
  AddLabel(group, "realTimePortDefaultLabel", "(Default 17347)", 136, 48);
  AddLabel(group, "intercomPortLabel", "Intercom Port:", 6, 68);
  intercomPortEdit_ = AddEdit(group, "intercomPortEdit", 80, 64, 49);
  AddLabel(group, "intercomPortDefaultLabel", "(Default 3030)", 136, 72);
  AddLabel(group, "bufferSizeLabel", "Buffer Size:", 17, 92);
  bufferSizeEdit_ = AddEdit(group, "bufferSizeEdit", 80, 88, 49);
  // A starting text only; LoadSettings replaces it with the record's value.
  bufferSizeEdit_->setText(QStringLiteral("8000"));
  AddLabel(group, "bufferSizeRangeLabel", "(5500-50000)", 136, 96);
  rtpCheck_ = AddCheckBox(group, "rtpCheck", "Enable RTP Audio (for SIP)", 8, 118, 161);
  AddLabel(group, "rtpPortLabel", "RTP Port:", 24, 144);
  rtpPortEdit_ = AddEdit(group, "rtpPortEdit", 80, 140, 49);
}

void SettingsWindow::BuildLiveSourcesField(QWidget* panel) {
  AddLabel(panel, "liveSourcesLabel", "Live audio from:", 8, 292);
  liveSourcesEdit_ = AddEdit(panel, "liveSourcesEdit", 88, 288, 225);
  // Shows "any" while the field is empty, the same meaning the tooltip gives an empty entry.
  liveSourcesEdit_->setPlaceholderText(QStringLiteral("any"));
  liveSourcesEdit_->setToolTip(
      QStringLiteral("Who may play live audio here: any (empty), server, or IPv4 addresses and "
                     "prefixes separated by commas, such as server, 10.1.0.0/16"));
  AddLabel(panel, "liveSourcesHintLabel", "any, server, or addresses such as 10.1.0.0/16", 88, 314);
}

void SettingsWindow::SetTabOrder() {
  // The same order as SettingsLayout's table: the sound card list comes after the group even
  // though it sits above it.
  QWidget* order[] = {serverAddressEdit_, serverPortEdit_,  realTimeCheck_, realTimePortEdit_,
                      intercomPortEdit_,  bufferSizeEdit_,  rtpCheck_,      rtpPortEdit_,
                      soundCardList_,     liveSourcesEdit_, applyButton_};
  // Each neighbouring pair is chained; stopping at i + 1 < size keeps the last entry from pairing
  // past the end.
  for (std::size_t i = 0; i + 1 < std::size(order); ++i) setTabOrder(order[i], order[i + 1]);
}

void SettingsWindow::LoadSettings() {
  try {
    RunSettingsStartup(ProgramKind::SettingsProgram);
  } catch (const std::exception& e) {
    // The window opens all the same with what the record holds, so the
    // administrator can fix the folder and save with Apply.
    startupError_ = e.what();
  }

  // Whatever the record holds after startup, whether the file loaded or not.
  const SettingsFormValues v = SettingsFormLogic::FormValues();
  realTimeCheck_->setChecked(v.realTimeAudio);
  serverAddressEdit_->setText(QText(v.serverIP));
  serverPortEdit_->setText(QText(v.serverPort));
  intercomPortEdit_->setText(QText(v.intercomPort));
  realTimePortEdit_->setText(QText(v.realTimePort));
  bufferSizeEdit_->setText(QText(v.buffers));
  rtpCheck_->setChecked(v.enableRTP);
  rtpPortEdit_->setText(QText(v.rtpPort));
  liveSourcesEdit_->setText(QText(v.liveSources));
  // setChecked above emits no clicked signal, so the real-time port's enabled state is set here.
  OnRealTimeToggled();

  // Cleared first so that loading again does not list the devices twice.
  soundCardList_->clear();
  for (const std::string& name : logic_.ListSoundDevices(enumerate_()))
    soundCardList_->addItem(QText(name));
  // A -1 leaves nothing selected, and OnApply then reads -1 back as none.
  soundCardList_->setCurrentIndex(logic_.SelectedSoundDevice());
}

void SettingsWindow::OnRealTimeToggled() {
  realTimePortEdit_->setEnabled(realTimeCheck_->isChecked());
}

void SettingsWindow::OnApply() {
  SettingsFormInput in;
  in.serverIP = StdText(serverAddressEdit_->text());
  in.serverPort = StdText(serverPortEdit_->text());
  in.realTimeAudio = realTimeCheck_->isChecked();
  in.enableRTP = rtpCheck_->isChecked();
  in.buffers = StdText(bufferSizeEdit_->text());
  in.realTimePort = StdText(realTimePortEdit_->text());
  in.intercomPort = StdText(intercomPortEdit_->text());
  in.rtpPort = StdText(rtpPortEdit_->text());
  in.liveSources = StdText(liveSourcesEdit_->text());
  // -1 when nothing is selected; keptSoundDeviceName is left unset here.
  in.soundCardIndex = soundCardList_->currentIndex();
  const ApplyResult r = logic_.Apply(in);
  // Saved shows nothing, Warning a warning box, Error a critical box.
  if (r.kind != ApplyResult::Kind::Saved) ShowBox(r.kind == ApplyResult::Kind::Warning, r.message);
}

void SettingsWindow::ShowBox(bool warning, const std::string& text) {
  QMessageBox box(warning ? QMessageBox::Warning : QMessageBox::Critical,
                  warning ? QStringLiteral("Warning") : QStringLiteral("Error"), QText(text),
                  QMessageBox::Ok, this);
  box.setObjectName(warning ? QStringLiteral("WarningBox") : QStringLiteral("ErrorBox"));
  // Placed at the window frame's top-left corner instead of Qt's default place.
  box.move(frameGeometry().topLeft());
  box.exec();
}

void SettingsWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // showEvent comes again each time the window is shown, for example after a restore, and the
  // startup error must be told only once.
  if (shownOnce_) return;
  shownOnce_ = true;
  // Told once the window is up, so the box has a window to sit on.
  if (!startupError_.empty())
    QTimer::singleShot(0, this, [this] {
      const std::string text = std::move(startupError_);
      // Cleared after the move because a moved-from string is not guaranteed to be empty.
      startupError_.clear();
      ShowBox(false, text);
    });
}
