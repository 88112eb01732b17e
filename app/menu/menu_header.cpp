/*
 * Shows the host's state above the pages: each sync() turns the model into a spinner, a coloured
 * dot and a status text. Its button calls MenuBarView::recheckHost() rather than the model,
 * because the view decides whether a probe is allowed and refreshes afterwards.
 */
#include "app/menu/menu_header.h"

#include <QHBoxLayout>

#include "app/menu/menu_bar_view.h"
#include "app/menu/menu_texts.h"
#include "app/menu/menu_widgets.h"
#include "app/menu/page_parts.h"

namespace tiderun::app {

using namespace menu_parts;

MenuHeader::MenuHeader(MenuBarView* view) : QWidget(view), view_(view) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(14, 9, 8, 8);
  layout->setSpacing(6);
  auto* name = new MenuLabel(QStringLiteral("Lumenfold"), 14, Tone::primary, QFont::Bold, this);
  name->setWordWrap(false);
  spinner_ = new Spinner(this);
  dot_ = new StatusDot(7, this);
  status_ = new MenuLabel(QString(), 12, Tone::secondary, QFont::Normal, this);
  status_->setWordWrap(false);
  recheck_ = new SymbolButton(Symbol::arrowClockwise, QStringLiteral("重新检测本机服务"), this);
  layout->addWidget(name);
  layout->addSpacing(2);
  layout->addWidget(spinner_);
  layout->addStretch(1);
  layout->addWidget(dot_);
  layout->addWidget(status_);
  layout->addSpacing(2);
  layout->addWidget(recheck_);
  connect(recheck_, &QAbstractButton::clicked, view_, &MenuBarView::recheckHost);
}

void MenuHeader::sync(const AppModel& model) {
  const MenuColors& c = colorsFor(this);
  spinner_->setVisible(model.busy());
  // Preview is tested first, so a preview model that also has a snapshot still shows orange.
  // Otherwise the dot is faded without a snapshot and green with one.
  if (model.isPreview()) {
    dot_->setColor(c.orange);
  } else if (!model.snapshot()) {
    dot_->setColor(c.secondary, 0.55);
  } else {
    dot_->setColor(c.green);
  }
  status_->setText(hostStatusText(model.isPreview(), model.snapshot()));
}

}  // namespace tiderun::app
