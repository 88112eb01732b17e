/*
 * Shows the current error or notice as a tinted strip that can be copied or dismissed. sync()
 * takes the text from bannerText(), keeps it as received in raw_ and gives the label a localized
 * form. Copying and the close button's choice therefore work on raw_, not on what is displayed.
 */
#include "app/menu/menu_banner.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "app/menu/menu_bar_view.h"
#include "app/menu/menu_texts.h"
#include "app/menu/menu_widgets.h"
#include "app/menu/page_parts.h"

namespace tiderun::app {

using namespace menu_parts;

MenuBanner::MenuBanner(MenuBarView* view) : QWidget(view), view_(view) {
  auto* outer = new QHBoxLayout(this);
  outer->setContentsMargins(10, 7, 6, 7);
  outer->setSpacing(7);
  dot_ = new StatusDot(6, this);
  text_ = new MenuLabel(QString(), 11, Tone::primary, QFont::Normal, this);
  text_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  auto* copy = new SymbolButton(Symbol::docOnDoc, QStringLiteral("复制"), this);
  auto* close = new SymbolButton(Symbol::xmark, QStringLiteral("关闭"), this);
  auto* dotBox = new QVBoxLayout;
  dotBox->setContentsMargins(0, 5, 0, 0);
  dotBox->addWidget(dot_);
  dotBox->addStretch(1);
  outer->addLayout(dotBox);
  outer->addWidget(text_, 1);
  outer->addWidget(copy, 0, Qt::AlignTop);
  outer->addWidget(close, 0, Qt::AlignTop);
  connect(copy, &QAbstractButton::clicked, this, [this] {
    QClipboard* clipboard = QApplication::clipboard();
    clipboard->clear();
    clipboard->setText(raw_);
  });
  connect(close, &QAbstractButton::clicked, this, [this] {
    AppModel* model = view_->model();
    if (!model) return;
    // The text decides what gets dismissed: if it equals one of the two model errors, the errors
    // are cleared, and anything else counts as a notice. Comparing the label's text would fail as
    // soon as a term had been localized.
    if (raw_ == model->actionError() || raw_ == model->lastError()) {
      model->clearErrors();
    } else {
      model->clearNotice();
    }
  });
}

void MenuBanner::sync(const AppModel& model) {
  const auto text = bannerText(model);
  // MenuBarView::sync() reads this hidden flag afterwards to hide the padded box around the
  // banner.
  setVisible(text.has_value());
  raw_ = text.value_or(QString());
  text_->setText(localizedTechnicalTerms(raw_));
  dot_->setColor(colorsFor(this).red);
}

void MenuBanner::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QColor tint = colorsFor(this).red;
  tint.setAlphaF(colorsFor(this).dark ? 0.16 : 0.09);
  p.setPen(Qt::NoPen);
  p.setBrush(tint);
  p.drawRoundedRect(QRectF(rect()), 8, 8);
}

}  // namespace tiderun::app
