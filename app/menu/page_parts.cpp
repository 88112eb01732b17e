#include "app/menu/page_parts.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLayoutItem>
#include <QVBoxLayout>

namespace tiderun::app::menu_parts {

// A page's top line: "‹ 返回" on the left, the title centred on the column.
QWidget* titleRow(QWidget* parent, BackButton** back, const QString& title) {
  auto* row = new QWidget(parent);
  auto* grid = new QGridLayout(row);
  grid->setContentsMargins(0, 0, 0, 0);
  *back = new BackButton(row);
  auto* label = new MenuLabel(title, 13, Tone::primary, QFont::DemiBold, row);
  label->setWordWrap(false);
  label->setAlignment(Qt::AlignCenter);
  grid->addWidget(label, 0, 0, Qt::AlignCenter);
  grid->addWidget(*back, 0, 0, Qt::AlignLeft | Qt::AlignVCenter);
  row->setFixedHeight(24);
  return row;
}

QWidget* hbox(QWidget* parent, std::initializer_list<QWidget*> left, QWidget* right, int spacing) {
  auto* row = new QWidget(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(spacing);
  for (auto* w : left) layout->addWidget(w);
  layout->addStretch(1);
  if (right) layout->addWidget(right);
  return row;
}

MenuLabel* caption(const QString& text, QWidget* parent) {
  return new MenuLabel(text, 11, Tone::secondary, QFont::Normal, parent);
}

MenuLabel* sectionLabel(const QString& text, QWidget* parent) {
  auto* label = new MenuLabel(text, 11, Tone::secondary, QFont::DemiBold, parent);
  label->setWordWrap(false);
  return label;
}

void clearLayout(QVBoxLayout* layout) {
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      w->hide();
      w->deleteLater();
    }
    delete item;
  }
}

}  // namespace tiderun::app::menu_parts
