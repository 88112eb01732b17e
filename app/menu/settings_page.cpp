/*
 * Builds the settings page once, as rows of a title with a control or value, and afterwards
 * refreshes the widgets it kept pointers to. Data comes in through sync(), which copies the
 * model's snapshot and the view's theme into the widgets. User input goes out through signal
 * handlers to the view, its model or its service callbacks. The handlers listen to signals Qt does
 * not emit for programmatic changes of value, so a sync cannot send a command back. A missing
 * snapshot is an ordinary state with its own texts.
 */
#include "app/menu/settings_page.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "app/menu/menu_bar_view.h"
#include "app/menu/menu_texts.h"
#include "app/menu/menu_widgets.h"
#include "app/menu/page_parts.h"

namespace tiderun::app {

using namespace menu_parts;

namespace {

// Title on the left, a control on the right.
QWidget* controlRow(QWidget* parent, const QString& title, QWidget* control) {
  auto* label = new MenuLabel(title, 13, Tone::primary, QFont::Normal, parent);
  label->setWordWrap(false);
  auto* row = hbox(parent, {label}, control);
  row->setMinimumHeight(26);
  return row;
}

// Small type: title on the left, value on the right, an optional mark (the
// warning sign of a problem) just before the value.
QWidget* detailRow(QWidget* parent, const QString& title, MenuLabel** value,
                   QWidget* extra = nullptr, QWidget* mark = nullptr) {
  // Hands the value label back through `value`, so the caller can keep it and sync() can fill it
  // in later. Adding the widgets to the layout makes the row their parent, whatever parent they
  // were built with.
  auto* label = new MenuLabel(title, 11, Tone::secondary, QFont::Normal, parent);
  label->setWordWrap(false);
  *value = new MenuLabel(QString(), 11, Tone::primary, QFont::Normal, parent);
  (*value)->setWordWrap(false);
  (*value)->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  auto* row = new QWidget(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(6);
  layout->addWidget(label);
  layout->addStretch(1);
  // A hidden widget takes no room in a Qt layout, so the mark can be shown and hidden without
  // rebuilding the row.
  if (mark) {
    layout->addWidget(mark, 0, Qt::AlignVCenter);
    // The negative spacer pulls the mark closer to the value than the layout's spacing of 6 would.
    layout->addSpacing(-2);
  }
  layout->addWidget(*value);
  if (extra) layout->addWidget(extra);
  // A row with a button needs more height: the version row gets 22, the plain ones 18.
  row->setMinimumHeight(extra ? 22 : 18);
  return row;
}

QComboBox* picker(QWidget* parent) {
  auto* box = new QComboBox(parent);
  box->setFont(menuFont(12));
  box->setMinimumWidth(120);
  box->setMaximumWidth(170);
  // Items arrive or change after the box is built, so its width follows them, within the limits of
  // 120 and 170 set above.
  box->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  return box;
}

}  // namespace

SettingsPage::SettingsPage(MenuBarView* view) : QWidget(view), view_(view) {
  // The rows at the bottom span the column like the home page's; everything
  // above is inset so that its text lines up with the rows' icons.
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(6, 8, 6, 6);
  outer->setSpacing(4);
  auto* content = new QWidget(this);
  auto* layout = new QVBoxLayout(content);
  layout->setContentsMargins(kTextInset, 0, kTextInset, 0);
  layout->setSpacing(6);
  outer->addWidget(content);
  // titleRow() fills this in, and the connection to `back` further down depends on it.
  BackButton* back = nullptr;
  layout->addWidget(titleRow(this, &back, QStringLiteral("设置")));
  layout->addSpacing(2);

  theme_ = picker(this);
  // The title is what the user sees; the raw value travels as item data, which sync() searches and
  // the handler passes on. Lengths are given explicitly, so the text needs no terminating null.
  for (const auto& c : kit::AppThemePreference::allCases()) {
    theme_->addItem(
        QString::fromUtf8(c.title().data(), static_cast<qsizetype>(c.title().size())),
        QString::fromUtf8(c.rawValue().data(), static_cast<qsizetype>(c.rawValue().size())));
  }
  layout->addWidget(controlRow(this, QStringLiteral("外观"), theme_));
  layout->addWidget(caption(QStringLiteral("仅影响状态栏菜单；终端应用外观不受影响。"), this));
  layout->addSpacing(2);

  terminal_ = picker(this);
  layout->addWidget(controlRow(this, QStringLiteral("默认终端"), terminal_));
  layout->addSpacing(2);
  layout->addWidget(new Divider(this));

  claude_ = new ToggleSwitch(this);
  // The visible title is a separate label, so the switch needs its own name for assistive tools.
  claude_->setAccessibleName(QStringLiteral("Claude 状态识别"));
  layout->addWidget(controlRow(this, QStringLiteral("Claude 状态识别"), claude_));
  layout->addWidget(caption(QStringLiteral("启用后向 ~/.claude/settings.json 添加 Lumenfold "
                                           "hooks，仅上报工作/等待状态，不提供远程审批。"),
                            this));
  codex_ = new ToggleSwitch(this);
  codex_->setAccessibleName(QStringLiteral("Codex 状态识别"));
  layout->addWidget(controlRow(this, QStringLiteral("Codex 状态识别"), codex_));
  layout->addWidget(
      caption(QStringLiteral(
                  "向 ~/.codex/hooks.json 添加只读状态 hook；Codex 可能要求在终端里确认信任一次。"),
              this));
  layout->addWidget(new Divider(this));

  // Both marks are made before their rows, which only place them; sync() decides when they show.
  engineWarning_ = new SymbolLabel(Symbol::exclamationTriangle, 12, this, /*problem=*/true);
  relayWarning_ = new SymbolLabel(Symbol::exclamationTriangle, 12, this, /*problem=*/true);
  engineWarning_->setToolTip(QStringLiteral("终端会话服务不可用"));
  layout->addWidget(detailRow(this, QStringLiteral("会话引擎"), &engine_, nullptr, engineWarning_));
  layout->addWidget(detailRow(this, QStringLiteral("运行方式"), &source_));
  auto* update = new PillButton(QStringLiteral("检测更新"), PillButton::Kind::plain, true, this);
  update->setToolTip(QStringLiteral("检查 Lumenfold 是否有新版本"));
  layout->addWidget(detailRow(this, QStringLiteral("服务版本"), &version_, update));
  layout->addWidget(detailRow(this, QStringLiteral("远程连接"), &relay_, nullptr, relayWarning_));
  layout->addWidget(caption(
      QStringLiteral("终端启动失败时，Session 会保留；点击任务可重试，不会重复创建。"), this));
  layout->addWidget(new Divider(this));

  auto* rows = new QWidget(this);
  auto* rowsLayout = new QVBoxLayout(rows);
  rowsLayout->setContentsMargins(0, 0, 0, 0);
  rowsLayout->setSpacing(0);
  auto* shortcuts = new CompactActionRow(Symbol::keyboard, QStringLiteral("快捷键"), rows);
  shortcuts->setShowsChevron(true);
  auto* logs = new CompactActionRow(Symbol::folder, QStringLiteral("日志"), rows);
  logs->setTrailing(QStringLiteral("最近 15 天"));
  auto* access =
      new CompactActionRow(Symbol::externalDriveCheckmark, QStringLiteral("文件访问权限"), rows);
  access->setTrailing(QStringLiteral("完全磁盘访问"));
  rowsLayout->addWidget(shortcuts);
  rowsLayout->addWidget(logs);
  rowsLayout->addWidget(access);
  outer->addWidget(rows);

  connect(back, &QAbstractButton::clicked, this, [this] {
    // The model is looked up at the time of the click and may be null, in which case the click
    // does nothing.
    if (auto* m = view_->model()) m->setPage(MenuPage::home);
  });
  // activated fires when the user picks an item, not on setCurrentIndex(). With
  // currentIndexChanged, the selection made by sync() would come back as a user's choice.
  connect(theme_, &QComboBox::activated, this,
          [this](int index) { view_->chooseTheme(theme_->itemData(index).toString()); });
  connect(terminal_, &QComboBox::activated, this, [this](int index) {
    if (auto* m = view_->model()) m->setDefaultTerminal(terminal_->itemData(index).toString());
  });
  // clicked carries the new checked state and, unlike toggled, is not emitted by setChecked(),
  // which sync() calls.
  connect(claude_, &QAbstractButton::clicked, this, [this](bool on) {
    if (auto* m = view_->model()) m->setAgentHooks(on);
  });
  connect(codex_, &QAbstractButton::clicked, this, [this](bool on) {
    if (auto* m = view_->model()) m->setCodexHooks(on);
  });
  connect(update, &QAbstractButton::clicked, this, [this] {
    // The service callbacks are optional; an unset one leaves the button without effect.
    if (view_->services().checkForUpdates) view_->services().checkForUpdates();
  });
  connect(shortcuts, &QAbstractButton::clicked, this, [this] {
    if (auto* m = view_->model()) m->setPage(MenuPage::shortcuts);
  });
  connect(logs, &QAbstractButton::clicked, this, [this] {
    if (view_->services().openLogFolder) view_->services().openLogFolder();
  });
  connect(access, &QAbstractButton::clicked, this, [this] {
    if (view_->services().openFullDiskAccessSettings)
      view_->services().openFullDiskAccessSettings();
  });
}

// Safe to repeat with the same state: each widget is set from the snapshot and the view, not from
// what it showed before.
void SettingsPage::sync(const AppModel& model) {
  const auto& snapshot = model.snapshot();
  const int themeIndex = theme_->findData(view_->themeRaw());
  // findData() gives -1 for a raw value that is not in the list; the first theme is shown then.
  theme_->setCurrentIndex(themeIndex >= 0 ? themeIndex : 0);

  std::vector<kit::TerminalDescriptor> installed;
  if (snapshot) {
    for (const auto& t : snapshot->terminals) {
      if (t.installed) installed.push_back(t);
    }
  }
  // The items are rebuilt when the installed terminals differ from those last shown. Clearing on
  // each sync would needlessly disturb the box while the user is working with it.
  if (installed != shownTerminals_ || terminal_->count() == 0) {
    shownTerminals_ = installed;
    terminal_->clear();
    for (const auto& t : installed) terminal_->addItem(qs(t.name), qs(t.bundleId));
  }
  const QString selected =
      snapshot ? qs(snapshot->host.defaultTerminal) : QStringLiteral("com.apple.Terminal");
  // The list holds installed terminals only, so a default that is not among them gives -1 and
  // leaves the box without a selection, rather than naming another terminal. With no snapshot the
  // list is empty and the box is disabled.
  terminal_->setCurrentIndex(terminal_->findData(selected));
  terminal_->setEnabled(terminal_->count() > 0);

  // The snapshot decides, whatever position a click left the switch in. No snapshot and an
  // unreported setting both read as off.
  claude_->setChecked(snapshot && snapshot->host.agentHooksEnabled.value_or(false));
  codex_->setChecked(snapshot && snapshot->host.codexHooksEnabled.value_or(false));

  // Problems read as problems: red, with the warning sign, as the banner
  // and the home page's "终端会话服务不可用" do.
  const bool engineOk = snapshot && snapshot->host.tmuxAvailable;
  // Without a snapshot engineOk is false, so a page that has heard nothing from the daemon reports
  // the engine as unavailable.
  engine_->setText(engineOk ? QStringLiteral("可用") : QStringLiteral("不可用"));
  engine_->setTone(engineOk ? Tone::primary : Tone::red);
  engineWarning_->setVisible(!engineOk);
  // Comparing the optional directly is enough: an unset source is unequal to "bundled" and takes
  // the second text.
  source_->setText(snapshot && snapshot->host.tmuxSource == std::optional<std::string>("bundled")
                       ? QStringLiteral("内置")
                       : QStringLiteral("系统"));
  const QString version = snapshot ? qs(snapshot->host.version) : QStringLiteral("—");
  // A long version is cut in the middle to fit 150 pixels, keeping its start and end; the tooltip
  // has it whole.
  version_->setText(QFontMetrics(version_->font()).elidedText(version, Qt::ElideMiddle, 150));
  version_->setToolTip(version);
  const QString relay = relayStatusText(snapshot);
  // Failure is recognised by the displayed text, so this literal must stay identical to the one
  // relayStatusText() returns. If they drift apart, the red tone and the mark no longer appear.
  const bool relayFailed = relay == QStringLiteral("连接失败");
  relay_->setText(relay);
  relay_->setTone(relayFailed ? Tone::red : Tone::primary);
  relayWarning_->setVisible(relayFailed);
  // The error is optional and is read only after the check; an empty string removes the tooltip
  // left by an earlier failure.
  relayWarning_->setToolTip(relayFailed && snapshot && snapshot->host.relayError
                                ? localizedTechnicalTerms(qs(*snapshot->host.relayError))
                                : QString());
}

}  // namespace tiderun::app
