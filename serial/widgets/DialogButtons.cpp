/*
 * Builds the OK/Cancel row shared by the setup dialogs: a stretch pushes both buttons right, OK is
 * the default so Enter accepts, and the clicks end exec with accept or reject.
 */
#include "serial/widgets/DialogButtons.h"

namespace tola {

void AddOkCancel(QDialog& dialog, QBoxLayout& column, QPushButton*& ok, QPushButton*& cancel) {
  auto* row = new QHBoxLayout;
  row->addStretch();
  ok = new QPushButton("OK", &dialog);
  ok->setObjectName("Button1");
  ok->setDefault(true);
  cancel = new QPushButton("Cancel", &dialog);
  cancel->setObjectName("Button2");
  for (QPushButton* button : {ok, cancel}) {
    button->setMinimumWidth(75);
    row->addWidget(button);
  }
  column.addLayout(row);
  QObject::connect(ok, &QPushButton::clicked, &dialog, &QDialog::accept);
  QObject::connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
}

}  // namespace tola
