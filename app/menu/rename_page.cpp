#include "app/menu/rename_page.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "app/menu/menu_bar_view.h"
#include "app/menu/menu_texts.h"
#include "app/menu/menu_widgets.h"
#include "app/menu/page_parts.h"

namespace tiderun::app {

using namespace menu_parts;

RenamePage::RenamePage(MenuBarView* view) : QWidget(view), view_(view) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(14, 8, 14, 10);
  layout->setSpacing(6);
  BackButton* back = nullptr;
  layout->addWidget(titleRow(this, &back, QStringLiteral("重命名终端")));
  layout->addWidget(caption(QStringLiteral("只修改显示名称，不改变会话标识或终端进程。"), this));
  field_ = new QLineEdit(this);
  field_->setPlaceholderText(QStringLiteral("终端名称"));
  field_->setFont(menuFont(13));
  field_->setMinimumHeight(28);
  layout->addWidget(field_);
  counter_ = new MenuLabel(QString(), 11, Tone::secondary, QFont::Normal, this);
  counter_->setWordWrap(false);
  counter_->setFont(menuMonoFont(11));
  counter_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  cancel_ = new PillButton(QStringLiteral("取消"), PillButton::Kind::plain, false, this);
  save_ = new PillButton(QStringLiteral("保存"), PillButton::Kind::prominent, false, this);
  auto* buttons = hbox(this, {counter_}, nullptr, 8);
  static_cast<QHBoxLayout*>(buttons->layout())->addWidget(cancel_);
  static_cast<QHBoxLayout*>(buttons->layout())->addWidget(save_);
  layout->addWidget(buttons);

  connect(back, &QAbstractButton::clicked, this, [this] {
    if (auto* m = view_->model()) m->cancelRename();
  });
  connect(cancel_, &QAbstractButton::clicked, this, [this] {
    if (auto* m = view_->model()) m->cancelRename();
  });
  connect(save_, &QAbstractButton::clicked, this, [this] {
    if (auto* m = view_->model()) m->saveRename();
  });
  connect(field_, &QLineEdit::textEdited, this, [this](const QString& text) {
    if (auto* m = view_->model()) m->setRenameDraft(text);
  });
  // Return saves whatever is typed; the daemon has the last word on names.
  connect(field_, &QLineEdit::returnPressed, this, [this] {
    if (auto* m = view_->model()) m->saveRename();
  });
}

void RenamePage::sync(const AppModel& model) {
  const QString& draft = model.renameDraft();
  if (field_->text() != draft) field_->setText(draft);
  const int count = characterCount(draft);
  counter_->setText(QString::number(count) + QStringLiteral("/48"));
  counter_->setTone(count > 48 ? Tone::red : Tone::secondary);
  save_->setEnabled(!model.busy() && !draft.trimmed().isEmpty() && count <= 48);
}

}  // namespace tiderun::app
