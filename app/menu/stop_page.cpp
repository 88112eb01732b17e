/*
 * Asks for confirmation before a session is ended and passes the answer to the model. Both the
 * back button and the cancel button withdraw the request; the destructive button confirms it.
 * sync() locks the two pills while the model is busy.
 */
#include "app/menu/stop_page.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "app/menu/menu_bar_view.h"
#include "app/menu/menu_widgets.h"
#include "app/menu/page_parts.h"

namespace tiderun::app {

using namespace menu_parts;

StopPage::StopPage(MenuBarView* view) : QWidget(view), view_(view) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(14, 8, 14, 10);
  layout->setSpacing(8);
  BackButton* back = nullptr;
  layout->addWidget(titleRow(this, &back, QStringLiteral("结束终端会话？")));
  layout->addWidget(new MenuLabel(QStringLiteral("这会终止后台终端会话以及其中正在运行的 Shell 或 "
                                                 "Agent 进程。仅关闭终端窗口不会结束会话。"),
                                  12, Tone::secondary, QFont::Normal, this));
  cancel_ = new PillButton(QStringLiteral("取消"), PillButton::Kind::plain, false, this);
  stop_ = new PillButton(QStringLiteral("结束会话"), PillButton::Kind::destructive, false, this);
  auto* buttons = hbox(this, {}, nullptr, 8);
  // The cast is unchecked, so it relies on hbox() installing a QHBoxLayout on the widget it
  // returns.
  static_cast<QHBoxLayout*>(buttons->layout())->addWidget(cancel_);
  static_cast<QHBoxLayout*>(buttons->layout())->addWidget(stop_);
  layout->addWidget(buttons);
  auto cancel = [this] {
    if (auto* m = view_->model()) m->cancelStop();
  };
  connect(back, &QAbstractButton::clicked, this, cancel);
  connect(cancel_, &QAbstractButton::clicked, this, cancel);
  connect(stop_, &QAbstractButton::clicked, this, [this] {
    if (auto* m = view_->model()) m->confirmStop();
  });
}

void StopPage::sync(const AppModel& model) {
  // Disabled during a running operation, so that a second click cannot confirm again or cancel
  // midway.
  cancel_->setEnabled(!model.busy());
  stop_->setEnabled(!model.busy());
}

}  // namespace tiderun::app
