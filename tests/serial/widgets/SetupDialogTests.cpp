// The port and terminal setup dialogs offscreen: their texts and tab order, loading and applying
// outside the modal loop, one modal run driven by a timer, and what a failing setter leaves.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QTimer>
#include <algorithm>
#include <vector>

#include "serial/Cport.h"
#include "serial/widgets/ComTerminal.h"
#include "serial/widgets/Cportsetup.h"
#include "serial/widgets/Cporttrmset.h"
#include "tests/helpers/TempDirectory.h"
#include "tests/serial/Pty.h"

namespace tola {
namespace {

// Counts the times the port applies its settings; can refuse the line settings.
struct SpyPort : TComPort {
  int applies = 0;
  bool refuseDCB = false;
  void SetupComPort() override {
    ++applies;
    TComPort::SetupComPort();
  }
  void ApplyDCB() override {
    if (refuseDCB) throw EComPort(kComSetStateFailed);
    TComPort::ApplyDCB();
  }
};

// The widgets of `order` as the focus chain meets them, from the first one.
std::vector<QWidget*> FocusOrder(const std::vector<QWidget*>& order) {
  std::vector<QWidget*> met;
  QWidget* widget = order.front();
  for (int step = 0; step < 500 && met.size() < order.size(); ++step) {
    if (std::find(order.begin(), order.end(), widget) != order.end() &&
        std::find(met.begin(), met.end(), widget) == met.end())
      met.push_back(widget);
    widget = widget->nextInFocusChain();
  }
  return met;
}

class SetupDialogTest : public ::testing::Test {
 protected:
  SetupDialogTest() {
    // The port list: two ports of our own, none of the machine's.
    setenv("TOLA_SYSFS_ROOT", sysfs.Path().c_str(), 1);
    setenv("TOLA_EXTRA_PORTS", "/dev/ttyTEST1:/dev/ttyTEST0", 1);
    port.SetPort("/dev/ttyTEST0");
  }
  ~SetupDialogTest() override {
    unsetenv("TOLA_EXTRA_PORTS");
    unsetenv("TOLA_SYSFS_ROOT");
  }
  test::TempDirectory sysfs;
  SpyPort port;
};

TEST_F(SetupDialogTest, PortDialogTextsAndTabOrder) {
  TComSetupFrm form;
  EXPECT_EQ(form.windowTitle(), "Setup");
  EXPECT_EQ(form.GroupBox1->title(), " Settings ");
  const char* const labels[] = {"Port",      "Baud rate", "Data bits",
                                "Stop bits", "Parity",    "Flow control"};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(form.Label[i]->text(), labels[i]);
  EXPECT_EQ(form.Button1->text(), "OK");
  EXPECT_TRUE(form.Button1->isDefault());
  EXPECT_EQ(form.Button2->text(), "Cancel");
  EXPECT_GE(form.width(), 231);  // never below the design's size; the font may grow it
  EXPECT_GE(form.height(), 216);
  form.show();
  QApplication::processEvents();
  for (int i = 0; i < 5; ++i) EXPECT_LT(form.Combo[i]->y(), form.Combo[i + 1]->y()) << i;
  const std::vector<QWidget*> expected{form.Combo[0], form.Combo[1], form.Combo[2], form.Combo[3],
                                       form.Combo[4], form.Combo[5], form.Button1,  form.Button2};
  EXPECT_EQ(FocusOrder(expected), expected);
}

TEST_F(SetupDialogTest, PortDialogLoadsAndAppliesInOneBatch) {
  port.SetBaudRate(br19200);
  port.Parity().SetBits(prOdd);
  TComSetupFrm form;
  form.Load(port);
  EXPECT_EQ(form.Combo[0]->Text(), "/dev/ttyTEST0");
  EXPECT_EQ(form.Combo[1]->Text(), "19200");
  EXPECT_EQ(form.Combo[4]->Text(), "Odd");
  EXPECT_EQ(form.Combo[0]->count(), 2);
  const char* const picks[] = {"/dev/ttyTEST1", "115200", "7", "2", "Even", "Hardware"};
  for (int i = 0; i < 6; ++i) emit form.Combo[i]->activated(form.Combo[i]->findText(picks[i]));
  EXPECT_EQ(port.BaudRate(), br19200);  // nothing written before OK
  form.Apply(port);
  EXPECT_EQ(port.applies, 1);
  EXPECT_EQ(port.Port(), "/dev/ttyTEST1");
  EXPECT_EQ(port.BaudRate(), br115200);
  EXPECT_EQ(port.DataBits(), dbSeven);
  EXPECT_EQ(port.StopBits(), sbTwoStopBits);
  EXPECT_EQ(port.Parity().Bits(), prEven);
  EXPECT_EQ(port.FlowControl().FlowControl(), fcHardware);
}

// A name the port list does not hold is shown and kept unless the user picks another: the default
// COM1, another spelling of a listed device, and an open pseudo-terminal, which stays open.
TEST_F(SetupDialogTest, PortDialogKeepsANameThatIsNotListed) {
  for (const char* name : {"COM1", "ttyTEST0"}) {
    SCOPED_TRACE(name);
    port.SetPort(name);
    TComSetupFrm form;
    form.Load(port);
    EXPECT_EQ(form.Combo[0]->Text(), name);
    EXPECT_EQ(form.Combo[0]->count(), 3);
    form.Apply(port);
    EXPECT_EQ(port.Port(), name);
    TComSetupFrm picked;
    picked.Load(port);
    emit picked.Combo[0]->activated(picked.Combo[0]->findText("/dev/ttyTEST1"));
    picked.Apply(port);
    EXPECT_EQ(port.Port(), "/dev/ttyTEST1");
  }

  test::Pty pty;
  port.SetPort(pty.SlavePath());
  port.Events = TComEvents{};
  port.Open();
  TComSetupFrm form;
  form.Load(port);
  emit form.Combo[1]->activated(form.Combo[1]->findText("57600"));
  EXPECT_NO_THROW(form.Apply(port));
  EXPECT_TRUE(port.Connected());
  EXPECT_EQ(port.Port(), pty.SlavePath());
  EXPECT_EQ(port.BaudRate(), br57600);
  port.Close();
}

// One form loaded again, after the port's name changed between a listed and an unlisted one: it
// shows the port's name each time, and applying writes the name shown.
TEST_F(SetupDialogTest, PortDialogLoadedAgainShowsThePortsName) {
  port.SetPort("COM1");
  TComSetupFrm form;
  form.Load(port);
  for (const char* name : {"/dev/ttyTEST0", "COM1", "/dev/ttyTEST1", "ttyTEST0"}) {
    SCOPED_TRACE(name);
    port.SetPort(name);
    form.Load(port);
    EXPECT_EQ(form.Combo[0]->Text(), name);
    int shown = 0;  // each name is offered once, however often the form is loaded
    for (int i = 0; i < form.Combo[0]->count(); ++i) shown += form.Combo[0]->itemText(i) == name;
    EXPECT_EQ(shown, 1);
    port.SetPort("/dev/null");
    form.Apply(port);
    EXPECT_EQ(port.Port(), name);
  }
  port.SetPort("/dev/ttyTEST1");
  form.Combo[0]->UpdateSettings();  // the selector alone follows the port as well
  EXPECT_EQ(form.Combo[0]->Text(), "/dev/ttyTEST1");
}

// A setter that throws half way: the batch still ends, so the next one is the port's only one.
TEST_F(SetupDialogTest, FailingSetterNeverLeavesThePortBatching) {
  TComSetupFrm form;
  form.Load(port);
  emit form.Combo[1]->activated(form.Combo[1]->findText("57600"));
  port.refuseDCB = true;
  EXPECT_THROW(form.Apply(port), EComPort);
  EXPECT_EQ(port.applies, 1);
  port.refuseDCB = false;
  port.BeginUpdate();
  port.EndUpdate();
  EXPECT_EQ(port.applies, 2);
}

// The modal run through the port's own ShowSetupDialog, with nothing installed by the program:
// linking the widgets library is enough. Cancel changes nothing, OK writes.
TEST_F(SetupDialogTest, ShowSetupDialogRunsTheModalDialog) {
  const auto answer = [](bool ok) {
    QTimer::singleShot(0, [ok] {
      auto* form = dynamic_cast<TComSetupFrm*>(QApplication::activeModalWidget());
      ASSERT_NE(form, nullptr);
      emit form->Combo[1]->activated(form->Combo[1]->findText("38400"));
      (ok ? form->Button1 : form->Button2)->click();
    });
  };
  answer(false);
  port.ShowSetupDialog();
  EXPECT_EQ(port.BaudRate(), br9600);
  EXPECT_EQ(port.applies, 0);
  answer(true);
  port.ShowSetupDialog();
  EXPECT_EQ(port.BaudRate(), br38400);
  EXPECT_EQ(port.applies, 1);
}

TEST_F(SetupDialogTest, TerminalDialogTextsAndTabOrder) {
  TComTrmSetForm form;
  EXPECT_EQ(form.windowTitle(), "Setup");
  EXPECT_EQ(form.GroupBox1->title(), " ASCII Settings ");
  EXPECT_EQ(form.GroupBox2->title(), " Terminal Settings ");
  const char* const checks[] = {
      "Echo typed charachters locally", "Send line feeds with carriage return",
      "Wrap lines that exceed terminal width", "Force incoming data to 7 bit ASCII",
      "Append line feeds to incoming carriage return"};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(form.CheckBox[i]->text(), checks[i]);
  const char* const labels[] = {"Caret", "Emulation", "Columns", "Rows", "Cursor keys"};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(form.Label[i]->text(), labels[i]);
  EXPECT_EQ(form.ComboBox1->itemText(1), "Underline");
  EXPECT_EQ(form.ComboBox2->itemText(0), "ANSI/VT100");
  EXPECT_EQ(form.ComboBox2->itemText(2), "None");
  EXPECT_EQ(form.ComboBox3->itemText(1), "Act as windows keys");
  EXPECT_GE(form.width(), 295);
  EXPECT_GE(form.height(), 287);
  const std::vector<QWidget*> expected{form.CheckBox[0], form.CheckBox[1], form.CheckBox[2],
                                       form.CheckBox[3], form.CheckBox[4], form.ComboBox1,
                                       form.ComboBox2,   form.ComboBox3,   form.Edit1,
                                       form.Edit2,       form.Button1,     form.Button2};
  EXPECT_EQ(FocusOrder(expected), expected);
}

TEST_F(SetupDialogTest, TerminalDialogLoadsAndApplies) {
  struct Case {
    const char* columns;
    const char* rows;
    int32_t wantColumns, wantRows;
  } cases[] = {{"abc", "", 80, 24}, {"300", "1", 256, 2}, {"100", "50", 100, 50}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.columns);
    TComTerminal terminal;
    terminal.SetColumns(40);
    terminal.SetRows(10);
    TComTrmSetForm form;
    form.Load(terminal);
    EXPECT_EQ(form.Edit1->text(), "40");
    EXPECT_EQ(form.Edit2->text(), "10");
    form.Edit1->setText(c.columns);
    form.Edit2->setText(c.rows);
    form.Apply(terminal);
    EXPECT_EQ(terminal.Columns(), c.wantColumns);
    EXPECT_EQ(terminal.Rows(), c.wantRows);
  }

  TComTerminal terminal;
  terminal.WriteStr("kept");
  TComTrmSetForm form;
  form.Load(terminal);
  EXPECT_FALSE(form.CheckBox[0]->isChecked());
  EXPECT_EQ(form.ComboBox1->currentIndex(), 0);
  form.CheckBox[0]->setChecked(true);
  form.CheckBox[4]->setChecked(true);
  form.ComboBox1->setCurrentIndex(-1);
  form.ComboBox2->setCurrentIndex(2);
  form.ComboBox3->setCurrentIndex(1);
  form.Apply(terminal);
  EXPECT_EQ(terminal.Buffer().SaveToStream(), "kept");  // the size as loaded: no clearing
  EXPECT_TRUE(terminal.Buffer().LocalEcho);
  EXPECT_TRUE(terminal.Buffer().AppendLF);
  EXPECT_EQ(terminal.Caret(), tcNone);
  EXPECT_EQ(terminal.Emulation(), teNone);
  EXPECT_EQ(terminal.Buffer().EscapeCodes(), nullptr);
  EXPECT_EQ(terminal.Buffer().ArrowKeys, akWindows);
  TComTrmSetForm again;
  again.Load(terminal);
  EXPECT_EQ(again.ComboBox1->currentIndex(), -1);  // tcNone has no item
}

}  // namespace
}  // namespace tola
