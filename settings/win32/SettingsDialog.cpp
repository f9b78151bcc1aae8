#include "settings/win32/SettingsDialog.h"

#include <commctrl.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <vector>

#include "common/ClientSettings.h"
#include "platform/system/win32/WideText.h"
#include "settings/SettingsLayout.h"

namespace {
constexpr wchar_t kWindowClass[] = L"OrdwynSettingsWindow";
constexpr int kFirstControlId = 100;
constexpr UINT kShowStartupError = WM_APP + 1;
// The drop-down list shows this many entries before it scrolls.
constexpr int kListRows = 8;

ATOM RegisterWindowClass(WNDPROC procedure) {
  WNDCLASSEXW wc = {};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = procedure;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  wc.lpszClassName = kWindowClass;
  const ATOM atom = RegisterClassExW(&wc);
  if (!atom) throw std::runtime_error("unable to register the settings window's class");
  return atom;
}

// Moves the message box this thread opens next to a given corner of the
// screen: MessageBox centres itself while it sets up and has no place to say
// otherwise, so its set-up is followed by a move before it is first shown.
class BoxCorner {
 public:
  explicit BoxCorner(POINT corner)
      : hook_(SetWindowsHookExW(WH_CBT, Hook, nullptr, GetCurrentThreadId())) {
    corner_ = corner;
    pending_ = true;
  }
  ~BoxCorner() {
    pending_ = false;
    if (hook_) UnhookWindowsHookEx(hook_);
  }
  BoxCorner(const BoxCorner&) = delete;
  BoxCorner& operator=(const BoxCorner&) = delete;

 private:
  static LRESULT CALLBACK Hook(int code, WPARAM wParam, LPARAM lParam) {
    if (code == HCBT_CREATEWND && pending_) {
      const HWND box = reinterpret_cast<HWND>(wParam);
      wchar_t className[16] = {};
      GetClassNameW(box, className, 16);
      if (std::wstring_view(className) == L"#32770") {
        pending_ = false;
        boxProcedure_ = reinterpret_cast<WNDPROC>(
            SetWindowLongPtrW(box, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(BoxProcedure)));
      }
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
  }
  static LRESULT CALLBACK BoxProcedure(HWND box, UINT message, WPARAM wParam, LPARAM lParam) {
    const WNDPROC original = boxProcedure_;
    const LRESULT result = CallWindowProcW(original, box, message, wParam, lParam);
    if (message == WM_INITDIALOG) {
      SetWindowPos(box, nullptr, corner_.x, corner_.y, 0, 0,
                   SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
      SetWindowLongPtrW(box, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(original));
    }
    return result;
  }
  // A hook procedure has no context of its own; one box at a time per thread.
  static thread_local POINT corner_;
  static thread_local bool pending_;
  static thread_local WNDPROC boxProcedure_;
  HHOOK hook_;
};
thread_local POINT BoxCorner::corner_ = {};
thread_local bool BoxCorner::pending_ = false;
thread_local WNDPROC BoxCorner::boxProcedure_ = nullptr;

const wchar_t* ClassOf(ControlKind kind) {
  switch (kind) {
    case ControlKind::Label:
      return L"STATIC";
    case ControlKind::Edit:
      return L"EDIT";
    case ControlKind::DropDownList:
      return L"COMBOBOX";
    case ControlKind::GroupBox:
    case ControlKind::CheckBox:
    case ControlKind::Button:
      break;
  }
  return L"BUTTON";
}

DWORD StyleOf(ControlKind kind) {
  const DWORD common = WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS;
  switch (kind) {
    case ControlKind::Label:
      return common | SS_LEFT | SS_NOPREFIX;
    case ControlKind::Edit:
      return common | WS_TABSTOP | ES_AUTOHSCROLL;
    case ControlKind::DropDownList:
      return common | WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST;
    case ControlKind::GroupBox:
      return common | BS_GROUPBOX;
    case ControlKind::CheckBox:
      return common | WS_TABSTOP | BS_AUTOCHECKBOX;
    case ControlKind::Button:
      break;
  }
  return common | WS_TABSTOP | BS_PUSHBUTTON;
}
}  // namespace

void SettingsDialog::FontDeleter::operator()(HFONT font) const {
  DeleteObject(font);
}

SettingsDialog::SettingsDialog(AudioDeviceSource devices) : devices_(std::move(devices)) {
  static const ATOM registered = RegisterWindowClass(WindowProc);
  static_cast<void>(registered);
  MeasureFont();
  // Not WS_CLIPCHILDREN: a group box paints only its frame, the window the
  // face inside it.
  const DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
  const DWORD exStyle = WS_EX_CONTROLPARENT;
  RECT frame = {0, 0, Scaled(SettingsLayout::DesignWidth), Scaled(SettingsLayout::DesignHeight)};
  AdjustWindowRectEx(&frame, style, FALSE, exStyle);
  // The window procedure learns `this` from the creation parameter.
  window_ = CreateWindowExW(exStyle, kWindowClass, L"Ordwyn Service Settings", style,
                            SettingsLayout::WindowLeft, SettingsLayout::WindowTop,
                            frame.right - frame.left, frame.bottom - frame.top, nullptr, nullptr,
                            GetModuleHandleW(nullptr), this);
  if (!window_) throw std::runtime_error("unable to create the settings window");
  try {
    CreateControls();
    LoadSettings();
  } catch (const std::exception&) {
    // No destructor runs for a constructor that throws: the window goes here.
    DestroyWindow(window_);
    throw;
  }
}

SettingsDialog::~SettingsDialog() {
  running_ = false;
  if (window_) DestroyWindow(window_);
}

void SettingsDialog::MeasureFont() {
  // The font the layout was drawn with; where Windows has another one of
  // other measure, the whole layout scales with it, as the Qt window's does.
  const HDC screen = GetDC(nullptr);
  const int dpi = GetDeviceCaps(screen, LOGPIXELSY);
  font_.reset(CreateFontW(-MulDiv(8, dpi, 72), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE,
                          DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                          DEFAULT_PITCH | FF_SWISS, L"MS Sans Serif"));
  if (!font_) font_.reset(static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT)));
  const HGDIOBJ old = SelectObject(screen, font_.get());
  TEXTMETRICW metrics = {};
  GetTextMetricsW(screen, &metrics);
  SelectObject(screen, old);
  ReleaseDC(nullptr, screen);
  scale_ = std::max({1.0, metrics.tmHeight / double(SettingsLayout::DesignTextHeight),
                     metrics.tmAveCharWidth / double(SettingsLayout::DesignCharWidth)});
}

int SettingsDialog::Scaled(int designPixels) const {
  return static_cast<int>(std::lround(designPixels * scale_));
}

int SettingsDialog::ControlId(std::string_view name) {
  const auto controls = SettingsLayout::Controls();
  const ControlPlace& place = SettingsLayout::Control(name);
  return kFirstControlId + static_cast<int>(&place - controls.data());
}

HWND SettingsDialog::Control(std::string_view name) const {
  const auto controls = SettingsLayout::Controls();
  const bool known = std::any_of(controls.begin(), controls.end(),
                                 [&](const ControlPlace& c) { return c.name == name; });
  return known ? GetDlgItem(window_, ControlId(name)) : nullptr;
}

HWND SettingsDialog::CreateControl(int index) {
  const ControlPlace& c = SettingsLayout::Controls()[static_cast<std::size_t>(index)];
  const int left = Scaled(SettingsLayout::ParentLeft(c.parent) + c.left);
  const int top = Scaled(SettingsLayout::ParentTop(c.parent) + c.top);
  int width = Scaled(c.width);
  int height = Scaled(c.height);
  const std::wstring text = WideFromUtf8(std::string(c.text));
  const HDC dc = GetDC(window_);
  const HGDIOBJ old = SelectObject(dc, font_.get());
  if (c.kind == ControlKind::Label) {
    // Sized to its text, as the Qt window's labels are.
    SIZE extent = {};
    GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &extent);
    width = extent.cx;
    height = extent.cy;
  } else if (c.kind == ControlKind::DropDownList) {
    TEXTMETRICW metrics = {};
    GetTextMetricsW(dc, &metrics);
    height += metrics.tmHeight * kListRows;  // a combo box's height includes its list
  }
  SelectObject(dc, old);
  ReleaseDC(window_, dc);

  const DWORD exStyle = c.kind == ControlKind::Edit ? WS_EX_CLIENTEDGE : 0;
  const HWND control = CreateWindowExW(
      exStyle, ClassOf(c.kind), text.c_str(), StyleOf(c.kind), left, top, width, height, window_,
      reinterpret_cast<HMENU>(static_cast<INT_PTR>(kFirstControlId + index)),
      GetModuleHandleW(nullptr), nullptr);
  if (!control) throw std::runtime_error("unable to create the settings window's controls");
  SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font_.get()), FALSE);
  // Tab visits the controls in the order they are stacked: the layout's.
  SetWindowPos(control, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);

  if (c.kind == ControlKind::DropDownList) {
    // The closed list is as high as the edits beside it, whatever the font.
    // Set and measured again: what the height read back counts differs
    // between Windows and Wine, the closed list's frame does not.
    LRESULT item = SendMessageW(control, CB_GETITEMHEIGHT, static_cast<WPARAM>(-1), 0);
    for (int attempt = 0; attempt < 2 && item > 0; ++attempt) {
      RECT closed = {};
      GetWindowRect(control, &closed);
      const LRESULT off = Scaled(c.height) - (closed.bottom - closed.top);
      if (off == 0 || item + off <= 0) break;
      item += off;
      SendMessageW(control, CB_SETITEMHEIGHT, static_cast<WPARAM>(-1), item);
    }
  }
  return control;
}

void SettingsDialog::CreateControls() {
  const INITCOMMONCONTROLSEX classes = {sizeof(INITCOMMONCONTROLSEX), ICC_STANDARD_CLASSES};
  InitCommonControlsEx(&classes);
  const auto controls = SettingsLayout::Controls();
  std::vector<HWND> groups;
  for (std::size_t i = 0; i < controls.size(); ++i) {
    const HWND control = CreateControl(static_cast<int>(i));
    if (controls[i].kind == ControlKind::GroupBox) groups.push_back(control);
  }
  // Under what they hold, or they would hide it; Tab passes them by anyway.
  for (HWND group : groups)
    SetWindowPos(group, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
}

std::string SettingsDialog::Text(std::string_view control) const {
  const HWND w = Control(control);
  std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(w)) + 1, L'\0');
  text.resize(static_cast<std::size_t>(GetWindowTextW(w, text.data(), int(text.size()))));
  return Utf8FromWide(text);
}

void SettingsDialog::SetText(std::string_view control, const std::string& text) {
  SetWindowTextW(Control(control), WideFromUtf8(text).c_str());
}

bool SettingsDialog::Checked(std::string_view control) const {
  return SendMessageW(Control(control), BM_GETCHECK, 0, 0) == BST_CHECKED;
}

void SettingsDialog::SetChecked(std::string_view control, bool checked) {
  SendMessageW(Control(control), BM_SETCHECK, checked ? BST_CHECKED : BST_UNCHECKED, 0);
}

void SettingsDialog::LoadSettings() {
  try {
    RunSettingsStartup(ProgramKind::SettingsProgram);
  } catch (const std::exception& e) {
    // The window opens all the same with what the record holds, so the
    // administrator can fix the folder and save with Apply.
    startupError_ = e.what();
  }

  const SettingsFormValues v = SettingsFormLogic::FormValues();
  for (const ControlPlace& c : SettingsLayout::Controls()) {
    if (c.textField) SetText(c.name, v.*c.textField);
    if (c.checkField) SetChecked(c.name, v.*c.checkField);
  }
  OnRealTimeToggled();

  const HWND list = Control("soundCardList");
  SendMessageW(list, CB_RESETCONTENT, 0, 0);
  for (const std::string& name : logic_.ListSoundDevices(devices_()))
    SendMessageW(list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(WideFromUtf8(name).c_str()));
  SendMessageW(list, CB_SETCURSEL, static_cast<WPARAM>(logic_.SelectedSoundDevice()), 0);
}

void SettingsDialog::OnRealTimeToggled() {
  EnableWindow(Control("realTimePortEdit"), Checked("realTimeCheck"));
}

void SettingsDialog::OnApply() {
  SettingsFormInput in;
  for (const ControlPlace& c : SettingsLayout::Controls()) {
    if (c.textField) in.*c.textField = Text(c.name);
    if (c.checkField) in.*c.checkField = Checked(c.name);
  }
  in.soundCardIndex = static_cast<int>(SendMessageW(Control("soundCardList"), CB_GETCURSEL, 0, 0));
  const ApplyResult r = logic_.Apply(in);
  if (r.kind != ApplyResult::Kind::Saved) ShowBox(r.kind == ApplyResult::Kind::Warning, r.message);
}

void SettingsDialog::ShowBox(bool warning, const std::string& text) {
  RECT frame = {};
  GetWindowRect(window_, &frame);
  const BoxCorner corner({frame.left, frame.top});
  MessageBoxW(window_, WideFromUtf8(text).c_str(), warning ? L"Warning" : L"Error",
              MB_OK | (warning ? MB_ICONWARNING : MB_ICONERROR));
}

void SettingsDialog::PaintPanels() {
  PAINTSTRUCT paint;
  const HDC dc = BeginPaint(window_, &paint);
  // Two raised panels: the fields above, the button on the bottom one.
  const int split = SettingsLayout::DesignHeight - SettingsLayout::ButtonPanelHeight;
  RECT fields = {0, 0, Scaled(SettingsLayout::DesignWidth), Scaled(split)};
  RECT buttons = {0, Scaled(split), Scaled(SettingsLayout::DesignWidth),
                  Scaled(SettingsLayout::DesignHeight)};
  DrawEdge(dc, &fields, BDR_RAISEDINNER, BF_RECT);
  DrawEdge(dc, &buttons, BDR_RAISEDINNER, BF_RECT);
  EndPaint(window_, &paint);
}

void SettingsDialog::Show() {
  ShowWindow(window_, SW_SHOWNORMAL);
  UpdateWindow(window_);
  // Told once the window is up, so the box has a window to sit on.
  if (!startupError_.empty()) PostMessageW(window_, kShowStartupError, 0, 0);
}

int SettingsDialog::RunMessages() {
  running_ = true;
  MSG message;
  while (window_ && GetMessageW(&message, nullptr, 0, 0) > 0) {
    // Tab, the arrow keys and the buttons' mnemonics as in a dialog.
    if (IsDialogMessageW(window_, &message)) continue;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  running_ = false;
  return 0;
}

LRESULT CALLBACK SettingsDialog::WindowProc(HWND window, UINT message, WPARAM wParam,
                                            LPARAM lParam) {
  SettingsDialog* self = nullptr;
  if (message == WM_NCCREATE) {
    // The first message: `this` comes with the creation parameters.
    self = static_cast<SettingsDialog*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
    self->window_ = window;
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  } else {
    self = reinterpret_cast<SettingsDialog*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  }
  if (!self) return DefWindowProcW(window, message, wParam, lParam);
  try {
    return self->Handle(message, wParam, lParam);
  } catch (const std::exception& e) {
    // Windows cannot carry an exception back through its own frames.
    MessageBoxW(window, WideFromUtf8(e.what()).c_str(), L"Error", MB_OK | MB_ICONERROR);
    return 0;
  }
}

LRESULT SettingsDialog::Handle(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_COMMAND:
      if (HIWORD(wParam) == BN_CLICKED) {
        const int id = LOWORD(wParam);
        if (id == ControlId("applyButton")) OnApply();
        if (id == ControlId("realTimeCheck")) OnRealTimeToggled();
      }
      return 0;
    case kShowStartupError: {
      const std::string text = std::move(startupError_);
      startupError_.clear();
      ShowBox(false, text);
      return 0;
    }
    case WM_PAINT:
      PaintPanels();
      return 0;
    case WM_CLOSE:
      DestroyWindow(window_);
      return 0;
    case WM_NCDESTROY: {
      const HWND window = window_;
      window_ = nullptr;
      SetWindowLongPtrW(window, GWLP_USERDATA, 0);
      // Only a running loop is ended: a window made by a test has none.
      if (running_) PostQuitMessage(0);
      return DefWindowProcW(window, message, wParam, lParam);
    }
  }
  return DefWindowProcW(window_, message, wParam, lParam);
}
