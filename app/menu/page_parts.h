// What the menu's pages share: the text inset, a few layout helpers and a
// static symbol. Only the page files include this.
#pragma once

#include <QPainter>
#include <QString>
#include <QWidget>
#include <initializer_list>
#include <string>

#include "app/menu/menu_widgets.h"

class QVBoxLayout;

namespace tiderun::app::menu_parts {

using Tone = MenuLabel::Tone;

// Horizontal inset of text blocks, so that they line up with the rows' icons.
inline constexpr int kTextInset = 8;

inline QString qs(const std::string& s) { return QString::fromStdString(s); }

// A page's top line: "‹ 返回" on the left, the title centred on the column.
QWidget* titleRow(QWidget* parent, BackButton** back, const QString& title);

QWidget* hbox(QWidget* parent, std::initializer_list<QWidget*> left, QWidget* right = nullptr,
              int spacing = 6);

MenuLabel* caption(const QString& text, QWidget* parent);
MenuLabel* sectionLabel(const QString& text, QWidget* parent);
void clearLayout(QVBoxLayout* layout);

// A small static symbol, secondary grey or red (a problem).
class SymbolLabel : public QWidget {
 public:
  SymbolLabel(Symbol symbol, int side, QWidget* parent, bool problem = false)
      : QWidget(parent), symbol_(symbol), problem_(problem) {
    setFixedSize(side, side);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    const MenuColors& c = colorsFor(this);
    paintSymbol(p, symbol_, QRectF(rect()), problem_ ? c.red : c.secondary);
  }

 private:
  Symbol symbol_;
  bool problem_;
};

}  // namespace tiderun::app::menu_parts
