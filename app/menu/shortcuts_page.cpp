/*
 * Lists the keyboard shortcuts, one row each. The constructor writes the fixed key for a new
 * terminal once and keeps the labels of the other two, which sync() fills from the view's current
 * hotkey labels. Those stay blank until the first sync.
 */
#include "app/menu/shortcuts_page.h"

#include <QVBoxLayout>

#include "app/menu/menu_bar_view.h"
#include "app/menu/menu_texts.h"
#include "app/menu/menu_widgets.h"
#include "app/menu/page_parts.h"

namespace tiderun::app {

using namespace menu_parts;

namespace {

// The key label goes back through `keys`, for showKeys() to fill.
QWidget* shortcutRow(QWidget* parent, const QString& title, MenuLabel** keys) {
  auto* label = new MenuLabel(title, 12, Tone::primary, QFont::Normal, parent);
  label->setWordWrap(false);
  *keys = new MenuLabel(QString(), 13, Tone::secondary, QFont::Medium, parent);
  (*keys)->setWordWrap(false);
  (*keys)->setFont(menuMonoFont(13, QFont::Medium));
  auto* row = hbox(parent, {label}, *keys);
  row->setMinimumHeight(24);
  return row;
}

// An empty string means the hotkey is not registered. Both branches set text, font and tone,
// because the same label may switch between the two states from one sync to the next.
void showKeys(MenuLabel* label, const QString& keys) {
  if (keys.isEmpty()) {
    label->setText(QStringLiteral("未注册"));
    label->setFont(menuFont(12, QFont::Medium));
    label->setTone(Tone::red);
  } else {
    label->setText(displayHotkeyLabel(keys));
    label->setFont(menuMonoFont(13, QFont::Medium));
    label->setTone(Tone::primary);
  }
}

}  // namespace

ShortcutsPage::ShortcutsPage(MenuBarView* view) : QWidget(view), view_(view) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(14, 8, 14, 10);
  layout->setSpacing(4);
  BackButton* back = nullptr;
  layout->addWidget(titleRow(this, &back, QStringLiteral("快捷键")));
  layout->addSpacing(4);
  MenuLabel* createKeys = nullptr;
  layout->addWidget(shortcutRow(this, QStringLiteral("新建终端"), &createKeys));
  showKeys(createKeys, QStringLiteral("⌥⌘N"));
  layout->addWidget(shortcutRow(this, QStringLiteral("结束当前聚焦会话"), &closeKeys_));
  layout->addWidget(shortcutRow(this, QStringLiteral("重命名当前聚焦会话"), &renameKeys_));
  layout->addSpacing(4);
  layout->addWidget(caption(
      QStringLiteral("“当前聚焦会话”指桌面上正在使用的终端窗口；无法确定焦点时不会结束其他会话。"),
      this));
  connect(back, &QAbstractButton::clicked, this, [this] {
    // Back leads to the settings page, where this page is opened from, not to the home page.
    if (auto* m = view_->model()) m->setPage(MenuPage::settings);
  });
}

// The model is not read: the hotkey labels come from the view.
void ShortcutsPage::sync(const AppModel&) {
  showKeys(closeKeys_, view_->closeHotKeyLabel());
  showKeys(renameKeys_, view_->renameHotKeyLabel());
}

}  // namespace tiderun::app
