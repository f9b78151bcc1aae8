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
constexpr int kEditHeight = 21;
constexpr int kCheckBoxHeight = 17;
constexpr int kBottomPanelHeight = 42;

QFont DesignFont() {
  QFont font;
  // The font the layout was drawn with, else one of the same measure
  // (fonts-dejavu-extra), else the platform's sans serif and a scaled layout.
  font.setFamilies({QStringLiteral("MS Sans Serif"), QStringLiteral("DejaVu Sans Condensed")});
  font.setStyleHint(QFont::SansSerif);
  font.setPointSize(8);
  return font;
}

QString Q(const std::string& s) {
  return QString::fromStdString(s);
}
std::string S(const QString& s) {
  return s.toStdString();
}
}  // namespace

SettingsWindow::SettingsWindow(DeviceEnumerator enumerate, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::MSWindowsFixedSizeDialogHint | Qt::CustomizeWindowHint |
                          Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint),
      enumerate_(std::move(enumerate)) {
  setObjectName(QStringLiteral("Form1"));
  setWindowTitle(QStringLiteral("Ordwyn Service Settings"));
  setFont(DesignFont());
  const QFontMetrics metrics(font());
  scale_ = std::max({1.0, metrics.height() / double(kDesignTextHeight),
                     metrics.averageCharWidth() / double(kDesignCharWidth)});
  setFixedSize(At(0, 0, DesignWidth, DesignHeight).size());
  move(244, 277);
  BuildControls();
  SetTabOrder();
  FormCreate();
}

QRect SettingsWindow::At(int left, int top, int width, int height) const {
  auto s = [this](int v) { return static_cast<int>(std::lround(v * scale_)); };
  return QRect(s(left), s(top), s(width), s(height));
}

QLabel* SettingsWindow::AddLabel(QWidget* parent, const char* name, const char* text, int left, int top) {
  auto* label = new QLabel(QString::fromUtf8(text), parent);
  label->setObjectName(QString::fromUtf8(name));
  label->move(At(left, top, 0, 0).topLeft());
  label->adjustSize();  // sized to its text
  return label;
}

QLineEdit* SettingsWindow::AddEdit(QWidget* parent, const char* name, int left, int top, int width) {
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(QString::fromUtf8(name));
  edit->setGeometry(At(left, top, width, kEditHeight));
  return edit;
}

QCheckBox* SettingsWindow::AddCheckBox(QWidget* parent, const char* name, const char* text, int left,
                               int top, int width) {
  auto* box = new QCheckBox(QString::fromUtf8(text), parent);
  box->setObjectName(QString::fromUtf8(name));
  box->setGeometry(At(left, top, width, kCheckBoxHeight));
  return box;
}

void SettingsWindow::BuildControls() {
  // Children of a QWidget are owned by it; Qt releases them with the window.
  Panel1 = new QFrame(this);
  Panel1->setObjectName(QStringLiteral("Panel1"));
  Panel1->setFrameStyle(QFrame::Panel | QFrame::Raised);
  Panel1->setGeometry(At(0, 0, DesignWidth, DesignHeight - kBottomPanelHeight));
  Panel2 = new QFrame(this);
  Panel2->setObjectName(QStringLiteral("Panel2"));
  Panel2->setFrameStyle(QFrame::Panel | QFrame::Raised);
  Panel2->setGeometry(At(0, DesignHeight - kBottomPanelHeight, DesignWidth, kBottomPanelHeight));

  Label1 = AddLabel(Panel1, "Label1", "Server:", 8, 16);
  txtServerIP = AddEdit(Panel1, "txtServerIP", 72, 16, 193);
  Label2 = AddLabel(Panel1, "Label2", "Port:", 8, 48);
  txtServerPort = AddEdit(Panel1, "txtServerPort", 72, 48, 65);
  Label3 = AddLabel(Panel1, "Label3", "(Default 17344)", 144, 56);
  Label10 = AddLabel(Panel1, "Label10", "Sound Card: ", 8, 84);
  cbSoundCard = new QComboBox(Panel1);
  cbSoundCard->setObjectName(QStringLiteral("cbSoundCard"));
  cbSoundCard->setEditable(false);
  cbSoundCard->setGeometry(At(72, 80, 241, kEditHeight));

  GroupBox1 = new QGroupBox(QStringLiteral("Real-Time Audio Support"), Panel1);
  GroupBox1->setObjectName(QStringLiteral("GroupBox1"));
  GroupBox1->setGeometry(At(8, 112, 305, 169));
  chkEnableRealTime =
      AddCheckBox(GroupBox1, "chkEnableRealTime", "Enable Real-Time Audio Support", 8, 16, 185);
  Label4 = AddLabel(GroupBox1, "Label4", "Port:", 50, 42);
  teRealTimePort = AddEdit(GroupBox1, "teRealTimePort", 80, 40, 49);
  Label5 = AddLabel(GroupBox1, "Label5", "(Default 17347)", 136, 48);
  Label6 = AddLabel(GroupBox1, "Label6", "Intercom Port:", 6, 68);
  teIntercomPort = AddEdit(GroupBox1, "teIntercomPort", 80, 64, 49);
  Label7 = AddLabel(GroupBox1, "Label7", "(Default 3030)", 136, 72);
  Label8 = AddLabel(GroupBox1, "Label8", "Buffer Size:", 17, 92);
  teBuffers = AddEdit(GroupBox1, "teBuffers", 80, 88, 49);
  teBuffers->setText(QStringLiteral("8000"));
  Label9 = AddLabel(GroupBox1, "Label9", "(5500-50000)", 136, 96);
  chkRTP = AddCheckBox(GroupBox1, "chkRTP", "Enable RTP Audio (for SIP)", 8, 118, 161);
  Label11 = AddLabel(GroupBox1, "Label11", "RTP Port:", 24, 144);
  teRTPPort = AddEdit(GroupBox1, "teRTPPort", 80, 140, 49);

  Button1 = new QPushButton(QStringLiteral("Apply Settings"), Panel2);
  Button1->setObjectName(QStringLiteral("Button1"));
  Button1->setGeometry(At(96, 8, 113, 25));
  Button1->setAutoDefault(false);

  connect(chkEnableRealTime, &QCheckBox::clicked, this, [this] { chkEnableRealTimeClick(); });
  connect(Button1, &QPushButton::clicked, this, [this] { Button1Click(); });
}

void SettingsWindow::SetTabOrder() {
  QWidget* order[] = {txtServerIP, txtServerPort, chkEnableRealTime, teRealTimePort, teIntercomPort,
                      teBuffers,   chkRTP,        teRTPPort,         cbSoundCard,    Button1};
  for (std::size_t i = 0; i + 1 < std::size(order); ++i) setTabOrder(order[i], order[i + 1]);
}

void SettingsWindow::FormCreate() {
  try {
    RunSettingsStartup(ProgramKind::SettingsProgram);
  } catch (const std::exception& e) {
    // The window opens all the same with what the record holds, so the
    // administrator can fix the folder and save with Apply.
    startupError_ = e.what();
  }

  const SettingsFormValues v = SettingsFormLogic::FormValues();
  chkEnableRealTime->setChecked(v.realTimeAudio);
  txtServerIP->setText(Q(v.serverIP));
  txtServerPort->setText(Q(v.serverPort));
  teIntercomPort->setText(Q(v.intercomPort));
  teRealTimePort->setText(Q(v.realTimePort));
  teBuffers->setText(Q(v.buffers));
  chkRTP->setChecked(v.enableRTP);
  teRTPPort->setText(Q(v.rtpPort));
  chkEnableRealTimeClick();

  cbSoundCard->clear();
  for (const std::string& name : logic_.ListSoundDevices(enumerate_()))
    cbSoundCard->addItem(Q(name));
  cbSoundCard->setCurrentIndex(logic_.SelectedSoundDevice());
}

void SettingsWindow::chkEnableRealTimeClick() {
  teRealTimePort->setEnabled(chkEnableRealTime->isChecked());
}

void SettingsWindow::Button1Click() {
  SettingsFormInput in;
  in.serverIP = S(txtServerIP->text());
  in.serverPort = S(txtServerPort->text());
  in.realTimeAudio = chkEnableRealTime->isChecked();
  in.enableRTP = chkRTP->isChecked();
  in.buffers = S(teBuffers->text());
  in.realTimePort = S(teRealTimePort->text());
  in.intercomPort = S(teIntercomPort->text());
  in.rtpPort = S(teRTPPort->text());
  in.soundCardIndex = cbSoundCard->currentIndex();
  const ApplyResult r = logic_.Apply(in);
  if (r.kind != ApplyResult::Kind::Saved)
    ShowBox(r.kind == ApplyResult::Kind::Warning, r.message);
}

void SettingsWindow::ShowBox(bool warning, const std::string& text) {
  QMessageBox box(warning ? QMessageBox::Warning : QMessageBox::Critical,
                  warning ? QStringLiteral("Warning") : QStringLiteral("Error"), Q(text),
                  QMessageBox::Ok, this);
  box.setObjectName(warning ? QStringLiteral("WarningBox") : QStringLiteral("ErrorBox"));
  box.move(frameGeometry().topLeft());
  box.exec();
}

void SettingsWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (shownOnce_) return;
  shownOnce_ = true;
  // Told once the window is up, so the box has a window to sit on.
  if (!startupError_.empty())
    QTimer::singleShot(0, this, [this] {
      const std::string text = std::move(startupError_);
      startupError_.clear();
      ShowBox(false, text);
    });
}
