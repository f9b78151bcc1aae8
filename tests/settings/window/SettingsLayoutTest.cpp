// The Qt window against the layout the other front ends draw from: when one
// moves a control, this says the other no longer shows the same window.
#include <gtest/gtest.h>

#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <algorithm>
#include <cmath>

#include "common/ClientSettings.h"
#include "settings/SettingsLayout.h"
#include "settings/SettingsWindow.h"
#include "tests/support/Daemon.h"

namespace {
QString QName(std::string_view name) {
  return QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
}

class SettingsLayoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Settings.AppFolder = dir.path() + "/";
    setenv("ORDWYN_REGISTRY_FILE", dir.file("registry.ini").c_str(), 1);
  }
  TempDir dir;
};
}  // namespace

TEST_F(SettingsLayoutTest, QtWindowPlacesEveryControlAsTheLayoutSays) {
  SettingsWindow window([] { return std::vector<AudioDeviceInfo>{{"Default", "default", "0"}}; });
  const double s = window.Scale();
  // Converts a design unit to pixels by multiplying by the window's scale and rounding to the
  // nearest integer. At scale 1.5, a width of 321 gives 481.5, which std::lround makes 482.
  auto v = [s](int x) { return static_cast<int>(std::lround(x * s)); };
  EXPECT_EQ(window.size(), QSize(v(SettingsLayout::DesignWidth), v(SettingsLayout::DesignHeight)));
  // The window's position is compared with the unscaled layout values; only sizes and offsets
  // inside the window are scaled.
  EXPECT_EQ(window.pos(), QPoint(SettingsLayout::WindowLeft, SettingsLayout::WindowTop));

  QWidget* group = window.findChild<QGroupBox*>(QStringLiteral("realTimeGroup"));
  QWidget* button = window.findChild<QPushButton*>(QStringLiteral("applyButton"));
  ASSERT_TRUE(group && button);
  // Each of the three parent widgets is reached through one known child. The group's parent is the
  // fields panel and the Apply button's parent is the button panel.
  const std::map<ControlParent, QWidget*> parents = {
      {ControlParent::FieldsPanel, group->parentWidget()},
      {ControlParent::RealTimeGroup, group},
      {ControlParent::ButtonPanel, button->parentWidget()}};
  // Each panel's top-left corner, mapped into window coordinates, must sit at the scaled offset
  // that the layout gives that panel.
  for (auto [parent, widget] : parents) {
    EXPECT_EQ(widget->mapTo(&window, QPoint(0, 0)),
              QPoint(v(SettingsLayout::ParentLeft(parent)), v(SettingsLayout::ParentTop(parent))));
  }
  EXPECT_EQ(button->parentWidget()->height(), v(SettingsLayout::ButtonPanelHeight));

  for (const ControlPlace& c : SettingsLayout::Controls()) {
    // Controls are found by objectName. A control renamed on either side fails here, and the
    // layout entry's name appears in the failure message.
    QWidget* w = window.findChild<QWidget*>(QName(c.name));
    ASSERT_NE(w, nullptr) << c.name;
    EXPECT_EQ(w->parentWidget(), parents.at(c.parent)) << c.name;
    EXPECT_EQ(w->pos(), QPoint(v(c.left), v(c.top))) << c.name;
    // Label sizes are left unchecked; only their positions must match.
    if (c.kind != ControlKind::Label) {
      EXPECT_EQ(w->size(), QSize(v(c.width), v(c.height))) << c.name;
    }
    // A group box carries its caption in the title property and every other kind carries it in
    // text. A widget without that property yields an invalid QVariant and is skipped.
    const QVariant text = w->property(c.kind == ControlKind::GroupBox ? "title" : "text");
    // The buffer size's first text is replaced by the stored value.
    if (text.isValid() && c.kind != ControlKind::Edit) {
      EXPECT_EQ(text.toString(), QName(c.text)) << c.name;
    }
  }
}

// The expected tab stops are the layout's entries in order, leaving out labels and group boxes.
TEST_F(SettingsLayoutTest, QtTabOrderIsTheLayoutsOrder) {
  SettingsWindow window([] { return std::vector<AudioDeviceInfo>{}; });
  std::vector<std::string> stops;
  for (const ControlPlace& c : SettingsLayout::Controls())
    if (c.kind != ControlKind::Label && c.kind != ControlKind::GroupBox) stops.emplace_back(c.name);
  ASSERT_FALSE(stops.empty());
  QWidget* w = window.findChild<QWidget*>(QString::fromStdString(stops.front()));
  ASSERT_NE(w, nullptr);
  // Walks the focus chain stops.size() times from the first stop, skipping widgets that do not
  // take Tab focus. The modulo makes the last step expect the first stop again; with three stops
  // the expected names are stops[1], stops[2], then stops[0].
  for (std::size_t i = 1; i <= stops.size(); ++i) {
    w = w->nextInFocusChain();
    while (w && !(w->focusPolicy() & Qt::TabFocus)) w = w->nextInFocusChain();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->objectName().toStdString(), stops[i % stops.size()]) << i;
  }
}

TEST(SettingsLayout, NamesAControlOnlyOnceAndBindsEveryEntryToTheForm) {
  std::vector<std::string SettingsFormValues::*> texts;
  std::vector<bool SettingsFormValues::*> checks;
  for (const ControlPlace& c : SettingsLayout::Controls()) {
    // Looking an entry up by its own name must return that very entry. If a name appeared twice,
    // the lookup would return the first entry and the check would fail for the second.
    EXPECT_EQ(&SettingsLayout::Control(c.name), &c) << c.name;
    // A text member is bound exactly on edits, and a bool member exactly on check boxes.
    EXPECT_EQ(c.textField != nullptr, c.kind == ControlKind::Edit) << c.name;
    EXPECT_EQ(c.checkField != nullptr, c.kind == ControlKind::CheckBox) << c.name;
    if (c.textField) texts.push_back(c.textField);
    if (c.checkField) checks.push_back(c.checkField);
  }
  // Each of the form's seven texts and two switches has its one control.
  for (auto field : texts) EXPECT_EQ(std::count(texts.begin(), texts.end(), field), 1);
  // Each member pointer appears once, so no two controls write the same form field.
  for (auto field : checks) EXPECT_EQ(std::count(checks.begin(), checks.end(), field), 1);
  EXPECT_EQ(texts.size(), 7u);
  EXPECT_EQ(checks.size(), 2u);
  // An unknown name throws std::out_of_range.
  EXPECT_THROW(SettingsLayout::Control("nothing"), std::out_of_range);
}
