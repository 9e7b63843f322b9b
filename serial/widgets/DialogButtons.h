/**
 * @brief The OK and Cancel row at the foot of the setup dialogs.
 */
#pragma once

#include <QBoxLayout>
#include <QDialog>
#include <QPushButton>

namespace tola {

/// Adds "OK" (the default button, accepting) and "Cancel" (rejecting), right-aligned and at least
/// 75 pixels wide, as the last row of `column`; named Button1 and Button2.
void AddOkCancel(QDialog& dialog, QBoxLayout& column, QPushButton*& ok, QPushButton*& cancel);

}  // namespace tola
