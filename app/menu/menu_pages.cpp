/*
 * Builds the menu's widgets once and maps the model onto them. User actions go from a widget
 * through view_ to the model, or to the view's services; when the model reports a change,
 * MenuBarView calls sync() on each page, which writes texts, enabled states and visibility back.
 * Sessions, pairing claims and paired devices are lists of varying length, so their rows are
 * recreated, but only when the data differs from the copy kept from the last build. Handlers fetch
 * the model at click time and do nothing if it is gone.
 */
#include "app/menu/menu_pages.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include "app/menu/menu_bar_view.h"
#include "app/menu/menu_texts.h"
#include "app/menu/menu_widgets.h"
#include "app/menu/qr_code_view.h"

namespace tiderun::app {

namespace {

using Tone = MenuLabel::Tone;

// Horizontal inset of text blocks, so that they line up with the rows' icons.
constexpr int kTextInset = 8;
// Where CompactActionRow centres its icon and starts its title.
constexpr int kRowIconCenter = 8 + 8;
// Equals 34, with the icon centred at 16. SessionButton paints with both values, so they must
// change together with CompactActionRow or session names stop lining up with the action rows.
constexpr int kRowTitleLeft = 8 + 16 + 10;

QString qs(const std::string& s) { return QString::fromStdString(s); }

// The switch has no default, so a compiler can warn when a status colour is added; the final
// return covers values outside the enumeration.
QColor statusColor(const MenuColors& c, SessionStatusColor color) {
  switch (color) {
    case SessionStatusColor::orange:
      return c.orange;
    case SessionStatusColor::green:
      return c.green;
    case SessionStatusColor::secondary:
      return c.secondary;
  }
  return c.secondary;
}

// A page's top line: "‹ 返回" on the left, the title centred on the column.
QWidget* titleRow(QWidget* parent, BackButton** back, const QString& title) {
  auto* row = new QWidget(parent);
  auto* grid = new QGridLayout(row);
  grid->setContentsMargins(0, 0, 0, 0);
  *back = new BackButton(row);
  auto* label = new MenuLabel(title, 13, Tone::primary, QFont::DemiBold, row);
  label->setWordWrap(false);
  label->setAlignment(Qt::AlignCenter);
  // Title and back button share one grid cell. The title is thus centred on the full row width,
  // whatever the width of the button; in a horizontal box the button would push it to the right.
  grid->addWidget(label, 0, 0, Qt::AlignCenter);
  grid->addWidget(*back, 0, 0, Qt::AlignLeft | Qt::AlignVCenter);
  row->setFixedHeight(24);
  return row;
}

// Puts the left widgets first, then a stretch, then the optional right one. Widgets that a caller
// appends to the layout later land after the stretch and so at the right edge, which the rename
// and stop pages rely on.
QWidget* hbox(QWidget* parent, std::initializer_list<QWidget*> left, QWidget* right = nullptr,
              int spacing = 6) {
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

// The plain button covering a session's dot, name and subtitle.
class SessionButton : public QAbstractButton {
 public:
  // The name goes into the button's own text, which also names it for accessibility; paintEvent()
  // draws everything itself. The fixed height of 38 must match the row height that
  // HomePage::rebuildSessions() counts with.
  SessionButton(const QString& name, const QString& subtitle, SessionStatusColor status,
                QWidget* parent)
      : QAbstractButton(parent), subtitle_(subtitle), status_(status) {
    setText(name);
    setToolTip(QStringLiteral("重新打开 ") + name);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(38);
  }
  SessionStatusColor status() const { return status_; }
  QSize sizeHint() const override { return {200, 38}; }

 protected:
  void enterEvent(QEnterEvent* e) override {
    hovered_ = true;
    update();
    QAbstractButton::enterEvent(e);
  }
  void leaveEvent(QEvent* e) override {
    hovered_ = false;
    update();
    QAbstractButton::leaveEvent(e);
  }
  void paintEvent(QPaintEvent*) override {
    const MenuColors& c = colorsFor(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // A disabled button gets no hover background, since it would suggest that a click does
    // something.
    if (isEnabled() && (hovered_ || isDown())) {
      p.setPen(Qt::NoPen);
      p.setBrush(c.hover);
      p.drawRoundedRect(QRectF(rect()), 6, 6);
    }
    p.setPen(Qt::NoPen);
    QColor dot = statusColor(c, status_);
    if (!isEnabled()) dot.setAlphaF(0.5);
    p.setBrush(dot);
    // The dot sits on the action rows' icon column and the name starts where
    // their titles do.
    p.drawEllipse(QRectF(kRowIconCenter - 4, 10, 8, 8));
    const int left = kRowTitleLeft;
    // The 4 pixels keep text off the right edge. A button 200 wide leaves 200 - 34 - 4 = 162
    // pixels for the name and the subtitle, and longer text ends in an ellipsis.
    const int w = width() - left - 4;
    QFont name = menuFont(13, QFont::Medium);
    p.setFont(name);
    p.setPen(isEnabled() ? c.text : c.tertiary);
    p.drawText(QRect(left, 3, w, 18), Qt::AlignLeft | Qt::AlignVCenter,
               QFontMetrics(name).elidedText(text(), Qt::ElideRight, w));
    QFont sub = menuFont(11);
    p.setFont(sub);
    p.setPen(isEnabled() ? c.secondary : c.tertiary);
    p.drawText(QRect(left, 20, w, 15), Qt::AlignLeft | Qt::AlignVCenter,
               QFontMetrics(sub).elidedText(subtitle_, Qt::ElideRight, w));
  }

 private:
  QString subtitle_;
  SessionStatusColor status_;
  bool hovered_ = false;
};

// A tinted rounded panel (claim rows).
class TintPanel : public QWidget {
 public:
  TintPanel(QWidget* parent) : QWidget(parent) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor tint = colorsFor(this).orange;
    tint.setAlphaF(0.09);
    p.setPen(Qt::NoPen);
    p.setBrush(tint);
    p.drawRoundedRect(QRectF(rect()), 8, 8);
  }
};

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

// Empties a list before it is refilled. A click in a row can change the model and lead here while
// that button is still emitting its signal, so the widget is deleted later, not at once. Hiding it
// first keeps the old row from showing beside the new ones. The layout item belongs to the caller
// after takeAt() and is deleted directly.
void clearLayout(QVBoxLayout* layout) {
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      w->hide();
      w->deleteLater();
    }
    delete item;
  }
}

}  // namespace

// --- Header -------------------------------------------------------------------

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
  // Goes to the view, not the model: recheckHost() skips preview mode and follows the probe with a
  // silent refresh.
  connect(recheck_, &QAbstractButton::clicked, view_, &MenuBarView::recheckHost);
}

void MenuHeader::sync(const AppModel& model) {
  const MenuColors& c = colorsFor(this);
  spinner_->setVisible(model.busy());
  // The order matters: preview outranks the snapshot test, so sample data never shows the green of
  // a real host.
  if (model.isPreview()) {
    dot_->setColor(c.orange);
  } else if (!model.snapshot()) {
    dot_->setColor(c.secondary, 0.55);
  } else {
    dot_->setColor(c.green);
  }
  status_->setText(hostStatusText(model.isPreview(), model.snapshot()));
}

// --- Banner -------------------------------------------------------------------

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
    // Copies the text as received, so that an error can be searched or reported in its original
    // words and not in the localized form shown.
    clipboard->setText(raw_);
  });
  connect(close, &QAbstractButton::clicked, this, [this] {
    AppModel* model = view_->model();
    if (!model) return;
    // Errors and notices share this banner but are cleared by different calls. The stored text is
    // matched against both errors; if neither fits, what is on screen is a notice.
    if (raw_ == model->actionError() || raw_ == model->lastError()) {
      model->clearErrors();
    } else {
      model->clearNotice();
    }
  });
}

void MenuBanner::sync(const AppModel& model) {
  const auto text = bannerText(model);
  setVisible(text.has_value());
  // Becomes empty when there is nothing to show, so rawText() does not return a dismissed message.
  raw_ = text.value_or(QString());
  text_->setText(localizedTechnicalTerms(raw_));
  dot_->setColor(colorsFor(this).red);
}

void MenuBanner::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QColor tint = colorsFor(this).red;
  // The same red is laid on at 16 percent in the dark scheme and 9 percent in the light one.
  tint.setAlphaF(colorsFor(this).dark ? 0.16 : 0.09);
  p.setPen(Qt::NoPen);
  p.setBrush(tint);
  p.drawRoundedRect(QRectF(rect()), 8, 8);
}

// --- Home ---------------------------------------------------------------------

HomePage::HomePage(MenuBarView* view) : QWidget(view), view_(view) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(6, 6, 6, 6);
  layout->setSpacing(2);

  create_ = new CompactActionRow(Symbol::plus, QStringLiteral("新建终端"), this);
  create_->setTrailing(displayHotkeyLabel(QStringLiteral("⌥ ⌘ N")));
  create_->setEmphasized(true);
  layout->addWidget(create_);

  // The two notes have a container of their own so that sync() can hide its margin as well when
  // neither applies.
  auto* notes = new QWidget(this);
  auto* notesLayout = new QVBoxLayout(notes);
  notesLayout->setContentsMargins(kTextInset, 0, kTextInset, 2);
  notesLayout->setSpacing(2);
  tmuxMissing_ =
      new MenuLabel(QStringLiteral("终端会话服务不可用"), 11, Tone::red, QFont::Normal, notes);
  fallbackNote_ = new MenuLabel(QString(), 11, Tone::orange, QFont::Normal, notes);
  notesLayout->addWidget(tmuxMissing_);
  notesLayout->addWidget(fallbackNote_);
  layout->addWidget(notes);

  auto* sectionRow = new QWidget(this);
  auto* section = new QHBoxLayout(sectionRow);
  section->setContentsMargins(kTextInset, 6, kTextInset, 2);
  section->setSpacing(6);
  section->addWidget(sectionLabel(QStringLiteral("终端任务"), sectionRow));
  section->addStretch(1);
  closeHint_ = new MenuLabel(QString(), 11, Tone::secondary, QFont::Normal, sectionRow);
  closeHint_->setWordWrap(false);
  count_ = new MenuLabel(QString(), 11, Tone::secondary, QFont::Normal, sectionRow);
  count_->setWordWrap(false);
  section->addWidget(closeHint_);
  section->addWidget(count_);
  layout->addWidget(sectionRow);

  scroll_ = new QScrollArea(this);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The list widget follows the viewport's width, so rows fill the column and long names are
  // elided; with the horizontal bar off, nothing could be scrolled sideways.
  scroll_->setWidgetResizable(true);
  scroll_->viewport()->setAutoFillBackground(false);
  list_ = new QWidget(scroll_);
  list_->setAutoFillBackground(false);
  listLayout_ = new QVBoxLayout(list_);
  listLayout_->setContentsMargins(0, 0, 0, 0);
  listLayout_->setSpacing(0);
  scroll_->setWidget(list_);
  layout->addWidget(scroll_);
  // More rows than fit scroll under a slim bar without arrows.
  scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);

  empty_ = new MenuLabel(QString(), 12, Tone::secondary, QFont::Normal, this);
  empty_->setContentsMargins(kTextInset, 6, kTextInset, 8);
  layout->addWidget(empty_);

  layout->addSpacing(2);
  layout->addWidget(new Divider(this));
  layout->addSpacing(2);

  pairing_ = new CompactActionRow(Symbol::iphone, QStringLiteral("配对设备"), this);
  settings_ = new CompactActionRow(Symbol::gearshape, QStringLiteral("设置"), this);
  settings_->setShowsChevron(true);
  layout->addWidget(pairing_);
  layout->addWidget(settings_);
  layout->addSpacing(2);
  layout->addWidget(new Divider(this));
  layout->addSpacing(2);
  quit_ = new CompactActionRow(Symbol::power, QStringLiteral("退出 Lumenfold"), this);
  layout->addWidget(quit_);

  // The view holds the model through a guarded pointer, so each handler asks for it anew and
  // checks it instead of keeping a copy from construction.
  connect(create_, &QAbstractButton::clicked, this, [this] {
    if (auto* m = view_->model()) m->createTerminal();
  });
  connect(pairing_, &QAbstractButton::clicked, this, [this] {
    if (auto* m = view_->model()) {
      // Switching the page starts the claims poll through sync(), and that poll does not load
      // devices. The explicit call with true fetches the device list for the page that is opening.
      m->setPage(MenuPage::pair);
      m->refreshPairing(true);
    }
  });
  connect(settings_, &QAbstractButton::clicked, this, [this] {
    if (auto* m = view_->model()) m->setPage(MenuPage::settings);
  });
  connect(quit_, &QAbstractButton::clicked, view_, &MenuBarView::quit);
}

void HomePage::sync(const AppModel& model) {
  const auto& snapshot = model.snapshot();
  const bool tmux = snapshot && snapshot->host.tmuxAvailable;
  // Creating needs a snapshot that reports the session engine as available and no operation in
  // progress.
  create_->setEnabled(!model.busy() && tmux);
  // No snapshot is not the same as no engine: before the first snapshot the red note stays hidden,
  // and the empty text asks for the service to be started instead.
  const bool missing = snapshot && !snapshot->host.tmuxAvailable;
  const bool note = snapshot && snapshot->host.terminalFallbackNote;
  tmuxMissing_->setVisible(missing);
  fallbackNote_->setVisible(note);
  if (note) fallbackNote_->setText(qs(*snapshot->host.terminalFallbackNote));
  // The container is shown if at least one note is, otherwise its spacing would leave a gap under
  // the create row.
  tmuxMissing_->parentWidget()->setVisible(missing || note);

  const QString& closeLabel = view_->closeHotKeyLabel();
  // An empty label means that the hotkey is not registered, so the hint disappears instead of
  // advertising a key that does nothing.
  closeHint_->setVisible(!closeLabel.isEmpty());
  closeHint_->setText(displayHotkeyLabel(closeLabel) + QStringLiteral(" 结束"));
  const auto sessions = model.activeSessions();
  count_->setText(QStringLiteral("(") + QString::number(sessions.size()) + QStringLiteral(")"));

  // Must run before the buttons are enabled or disabled further down, because freshly built rows
  // start out enabled.
  rebuildSessions(model);
  const MenuColors& colors = colorsFor(this);
  const QString bar =
      QStringLiteral(
          "QScrollBar:vertical{background:transparent;width:6px;margin:2px 0 2px 0;border:none}"
          "QScrollBar::handle:vertical{background:%1;border-radius:3px;min-height:24px}"
          "QScrollBar::add-line:vertical,QScrollBar::sub-line:vertical{height:0;border:none;"
          "background:none}"
          "QScrollBar::add-page:vertical,QScrollBar::sub-page:vertical{background:none}")
          .arg(colors.tertiary.name());
  // Setting a style sheet makes Qt restyle the widget even if the text is the same. sync() runs on
  // every model change, so it is set only when the colour for the handle has changed.
  if (scroll_->verticalScrollBar()->styleSheet() != bar) {
    scroll_->verticalScrollBar()->setStyleSheet(bar);
  }
  scroll_->setVisible(!sessions.empty());
  // Exactly one of the list and the empty text is shown, and the text depends on whether the host
  // has answered yet.
  empty_->setVisible(sessions.empty());
  empty_->setText(snapshot ? QStringLiteral("暂无托管终端")
                           : QStringLiteral("启动本机服务后，在这里创建终端。"));
  // Applied on each sync() and not only on a rebuild: a change of the busy state alone leaves the
  // sessions equal, so the existing rows are kept and must be updated here.
  for (auto* button : list_->findChildren<QAbstractButton*>()) button->setEnabled(!model.busy());

  // A relay state that the host did not report counts as not connected. Pairing is then disabled
  // and the trailing text gives the reason in place of the device count.
  const bool relay = snapshot && snapshot->host.relayConnected.value_or(false);
  pairing_->setEnabled(relay);
  pairing_->setTrailing(relay ? QString::number(model.activePairedDevices().size()) +
                                    QStringLiteral(" 台已连接")
                              : QStringLiteral("远程连接未就绪"));
}

void HomePage::rebuildSessions(const AppModel& model) {
  const auto sessions = model.activeSessions();
  const auto terminals =
      model.snapshot() ? model.snapshot()->terminals : std::vector<kit::TerminalDescriptor>{};
  // The periodic refresh usually brings equal data; keeping the rows then preserves hover, a press
  // in progress and the scroll position. Terminals are compared too, because the subtitle is made
  // from the snapshot as well as the session. The flag lets the first call through even with no
  // sessions, so that the scroll area gets its height.
  if (built_ && sessions == shownSessions_ && terminals == shownTerminals_) return;
  built_ = true;
  shownSessions_ = sessions;
  shownTerminals_ = terminals;
  clearLayout(listLayout_);
  for (const auto& session : sessions) {
    auto* row = new QWidget(list_);
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 4, 0);
    h->setSpacing(0);
    auto* main =
        new SessionButton(qs(session.displayName), sessionSubtitle(model.snapshot(), session),
                          sessionStatusColor(session), row);
    h->addWidget(main, 1);
    // The session is captured by value: the loop variable refers to a local list that is gone by
    // the time of a click. The handler acts on the session as it was when the row was built.
    connect(main, &QAbstractButton::clicked, this, [this, session] {
      if (auto* m = view_->model()) m->reattach(session);
    });
    // The button to take back control exists only on rows under remote control. A change of that
    // state makes the sessions differ and so rebuilds the list.
    if (session.remoteControlled.value_or(false)) {
      auto* revoke = new SymbolButton(Symbol::handRaised, QStringLiteral("收回远程控制权"), row);
      revoke->setTint(colorsFor(this).orange);
      h->addWidget(revoke);
      connect(revoke, &QAbstractButton::clicked, this, [this, session] {
        if (auto* m = view_->model()) m->revokeControl(session);
      });
    }
    auto* rename = new SymbolButton(Symbol::pencil, QStringLiteral("重命名"), row);
    auto* stop = new SymbolButton(Symbol::xmarkCircle, QStringLiteral("结束会话"), row);
    h->addWidget(rename);
    h->addWidget(stop);
    connect(rename, &QAbstractButton::clicked, this, [this, session] {
      if (auto* m = view_->model()) m->beginRename(session);
    });
    connect(stop, &QAbstractButton::clicked, this, [this, session] {
      if (auto* m = view_->model()) m->beginStop(session);
    });
    listLayout_->addWidget(row);
  }
  // At most 174 pixels of rows; more scroll.
  const int rowsHeight = static_cast<int>(sessions.size()) * 38;
  // Four sessions need 4 * 38 = 152 pixels and fit. Five need 190 and are cut to 174, which leaves
  // part of the fifth row visible as a sign that there is more. With none the height is 0.
  scroll_->setFixedHeight(std::min(rowsHeight, 174));
}

// --- Settings -----------------------------------------------------------------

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
  // Creates the value label and hands it back through the pointer, so the page can keep it and
  // fill it in sync(). Until then the row shows only its title.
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
  if (mark) {
    layout->addWidget(mark, 0, Qt::AlignVCenter);
    // The negative spacer takes back part of the layout's spacing, so the mark sits closer to the
    // value it belongs to.
    layout->addSpacing(-2);
  }
  layout->addWidget(*value);
  if (extra) layout->addWidget(extra);
  // Rows with a button are 22 high so that the button fits; plain ones stay at 18.
  row->setMinimumHeight(extra ? 22 : 18);
  return row;
}

QComboBox* picker(QWidget* parent) {
  auto* box = new QComboBox(parent);
  box->setFont(menuFont(12));
  // The box grows with its contents between these limits, which leaves room for the title on the
  // same line of the 310-pixel column.
  box->setMinimumWidth(120);
  box->setMaximumWidth(170);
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
  // The outer margin of 6 plus this inset of 8 gives 14, the same side margin the other inner
  // pages set directly.
  layout->setContentsMargins(kTextInset, 0, kTextInset, 0);
  layout->setSpacing(6);
  outer->addWidget(content);
  BackButton* back = nullptr;
  layout->addWidget(titleRow(this, &back, QStringLiteral("设置")));
  layout->addSpacing(2);

  theme_ = picker(this);
  for (const auto& c : kit::AppThemePreference::allCases()) {
    // Each entry shows the title and carries the raw value as its data; the raw value is what gets
    // stored and what sync() searches for. The length is passed along, so the text need not end in
    // a null character.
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

  // The marks are made once and shown or hidden by sync(); they must exist before the detail rows
  // that place them in front of their values.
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
    if (auto* m = view_->model()) m->setPage(MenuPage::home);
  });
  // activated fires only when the user picks an entry, not when sync() sets the index. With
  // currentIndexChanged, every sync() that moved the selection would write the setting back.
  connect(theme_, &QComboBox::activated, this,
          [this](int index) { view_->chooseTheme(theme_->itemData(index).toString()); });
  connect(terminal_, &QComboBox::activated, this, [this](int index) {
    if (auto* m = view_->model()) m->setDefaultTerminal(terminal_->itemData(index).toString());
  });
  // clicked comes from the user alone, so setChecked() in sync() does not send the state back to
  // the host. If the request fails, the next sync() restores the switch from the snapshot.
  connect(claude_, &QAbstractButton::clicked, this, [this](bool on) {
    if (auto* m = view_->model()) m->setAgentHooks(on);
  });
  connect(codex_, &QAbstractButton::clicked, this, [this](bool on) {
    if (auto* m = view_->model()) m->setCodexHooks(on);
  });
  connect(update, &QAbstractButton::clicked, this, [this] {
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

void SettingsPage::sync(const AppModel& model) {
  const auto& snapshot = model.snapshot();
  const int themeIndex = theme_->findData(view_->themeRaw());
  // A stored value that matches no entry selects the first one, so the box is not left blank.
  theme_->setCurrentIndex(themeIndex >= 0 ? themeIndex : 0);

  // Only installed terminals are offered. The filtered list is also what gets compared, so a
  // change among the others does not touch the box.
  std::vector<kit::TerminalDescriptor> installed;
  if (snapshot) {
    for (const auto& t : snapshot->terminals) {
      if (t.installed) installed.push_back(t);
    }
  }
  // Clearing and refilling would disturb a list that the user has open, so it happens only when
  // the entries differ. With an empty box the refill costs nothing.
  if (installed != shownTerminals_ || terminal_->count() == 0) {
    shownTerminals_ = installed;
    terminal_->clear();
    for (const auto& t : installed) terminal_->addItem(qs(t.name), qs(t.bundleId));
  }
  const QString selected =
      snapshot ? qs(snapshot->host.defaultTerminal) : QStringLiteral("com.apple.Terminal");
  // findData() returns -1 if the default terminal is not among the installed ones, and the box
  // then shows no selection instead of a wrong one.
  terminal_->setCurrentIndex(terminal_->findData(selected));
  terminal_->setEnabled(terminal_->count() > 0);

  // Both switches read as off without a snapshot and when the host leaves the value out.
  claude_->setChecked(snapshot && snapshot->host.agentHooksEnabled.value_or(false));
  codex_->setChecked(snapshot && snapshot->host.codexHooksEnabled.value_or(false));

  // Problems read as problems: red, with the warning sign, as the banner
  // and the home page's "终端会话服务不可用" do.
  const bool engineOk = snapshot && snapshot->host.tmuxAvailable;
  engine_->setText(engineOk ? QStringLiteral("可用") : QStringLiteral("不可用"));
  engine_->setTone(engineOk ? Tone::primary : Tone::red);
  engineWarning_->setVisible(!engineOk);
  // Anything other than "bundled" is shown as the system's own, including an absent value or no
  // snapshot.
  source_->setText(snapshot && snapshot->host.tmuxSource == std::optional<std::string>("bundled")
                       ? QStringLiteral("内置")
                       : QStringLiteral("系统"));
  const QString version = snapshot ? qs(snapshot->host.version) : QStringLiteral("—");
  // Long versions are shortened in the middle to 150 pixels, so the beginning and the end stay
  // readable beside the update button; the tooltip has the full text.
  version_->setText(QFontMetrics(version_->font()).elidedText(version, Qt::ElideMiddle, 150));
  version_->setToolTip(version);
  const QString relay = relayStatusText(snapshot);
  // The failure is recognised by the wording that relayStatusText() returns. If that text changes,
  // this one must change with it, or the red tone and the warning sign no longer appear.
  const bool relayFailed = relay == QStringLiteral("连接失败");
  relay_->setText(relay);
  relay_->setTone(relayFailed ? Tone::red : Tone::primary);
  relayWarning_->setVisible(relayFailed);
  // The error is optional and is read only after it has been checked; in the other cases the
  // tooltip is cleared so that an old error does not linger.
  relayWarning_->setToolTip(relayFailed && snapshot && snapshot->host.relayError
                                ? localizedTechnicalTerms(qs(*snapshot->host.relayError))
                                : QString());
}

// --- Shortcuts ----------------------------------------------------------------

namespace {

// Like detailRow(), returns the row and passes the label for the keys back through the pointer, to
// be filled by showKeys().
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

// Sets text, font and tone in both branches, because the same label can switch between registered
// and unregistered when the settings are read again. The notice in words uses the normal menu
// font, the key symbols the monospaced one.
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
  // This combination is fixed text, so it is filled in once here and its label is not kept; the
  // other two are refreshed in sync().
  showKeys(createKeys, QStringLiteral("⌥⌘N"));
  layout->addWidget(shortcutRow(this, QStringLiteral("结束当前聚焦会话"), &closeKeys_));
  layout->addWidget(shortcutRow(this, QStringLiteral("重命名当前聚焦会话"), &renameKeys_));
  layout->addSpacing(4);
  layout->addWidget(caption(
      QStringLiteral("“当前聚焦会话”指桌面上正在使用的终端窗口；无法确定焦点时不会结束其他会话。"),
      this));
  connect(back, &QAbstractButton::clicked, this, [this] {
    if (auto* m = view_->model()) m->setPage(MenuPage::settings);
  });
}

// The labels come from the view's stored settings and not from the model, so the argument is
// unused. reloadSettings() ends in a sync(), which brings new labels here.
void ShortcutsPage::sync(const AppModel&) {
  showKeys(closeKeys_, view_->closeHotKeyLabel());
  showKeys(renameKeys_, view_->renameHotKeyLabel());
}

// --- Rename -------------------------------------------------------------------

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
  // hbox() has already added a stretch after the counter, so both buttons end up on the right. The
  // cast holds because hbox() creates a QHBoxLayout.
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
  // textEdited reports typing but not setText(), so writing the draft into the field in sync()
  // does not come back as an edit.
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
  // While the user types, the draft already equals the field. Setting the text anyway would move
  // the cursor to the end and make editing in the middle of a name impossible.
  if (field_->text() != draft) field_->setText(draft);
  const int count = characterCount(draft);
  counter_->setText(QString::number(count) + QStringLiteral("/48"));
  // 48 characters are still accepted: "48/48" stays grey and can be saved, while "49/48" turns red
  // and disables the button.
  counter_->setTone(count > 48 ? Tone::red : Tone::secondary);
  // A draft of nothing but spaces is longer than zero yet empty once trimmed, so it cannot be
  // saved with the button.
  save_->setEnabled(!model.busy() && !draft.trimmed().isEmpty() && count <= 48);
}

// --- Stop ---------------------------------------------------------------------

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
  static_cast<QHBoxLayout*>(buttons->layout())->addWidget(cancel_);
  static_cast<QHBoxLayout*>(buttons->layout())->addWidget(stop_);
  layout->addWidget(buttons);
  // The back button and the cancel button share this handler, so leaving by either one drops the
  // pending stop in the model.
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
  // Both buttons are locked while an operation runs, which also prevents a second confirmation of
  // the same stop.
  cancel_->setEnabled(!model.busy());
  stop_->setEnabled(!model.busy());
}

// --- Pair ---------------------------------------------------------------------

PairPage::PairPage(MenuBarView* view) : QWidget(view), view_(view) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(14, 8, 14, 10);
  layout->setSpacing(6);
  BackButton* back = nullptr;
  layout->addWidget(titleRow(this, &back, QStringLiteral("设备配对")));
  auto* sub = caption(QStringLiteral("一次性配对码 · 5 分钟有效"), this);
  sub->setAlignment(Qt::AlignCenter);
  layout->addWidget(sub);

  generate_ =
      new PillButton(QStringLiteral("生成配对码"), PillButton::Kind::prominent, false, this);
  layout->addWidget(generate_, 0, Qt::AlignHCenter);

  // Everything that makes sense only with a current offer lives in this box, the claims included,
  // so one call in sync() shows or hides it all.
  offerBox_ = new QWidget(this);
  auto* offer = new QVBoxLayout(offerBox_);
  offer->setContentsMargins(0, 2, 0, 0);
  offer->setSpacing(6);
  qr_ = new QRCodeView(168, offerBox_);
  offer->addWidget(qr_, 0, Qt::AlignHCenter);
  auto* copy =
      new PillButton(QStringLiteral("复制配对 JSON"), PillButton::Kind::plain, true, offerBox_);
  offer->addWidget(copy, 0, Qt::AlignHCenter);
  auto* waiting = new MenuLabel(QStringLiteral("等待手机扫码并请求配对"), 11, Tone::blue,
                                QFont::Normal, offerBox_);
  waiting->setAlignment(Qt::AlignCenter);
  offer->addWidget(waiting);
  claims_ = new QWidget(offerBox_);
  claimsLayout_ = new QVBoxLayout(claims_);
  claimsLayout_->setContentsMargins(0, 0, 0, 0);
  claimsLayout_->setSpacing(6);
  offer->addWidget(claims_);
  layout->addWidget(offerBox_);

  noOffer_ = caption(
      QStringLiteral("生成后使用 iOS 或 Android App 扫码，只有在本机点击允许后才会建立设备授权。"),
      this);
  // Centred like the title, caption and button above it.
  noOffer_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  layout->addWidget(noOffer_);

  layout->addSpacing(2);
  layout->addWidget(new Divider(this));
  layout->addWidget(sectionLabel(QStringLiteral("已配对设备"), this));
  devices_ = new QWidget(this);
  devicesLayout_ = new QVBoxLayout(devices_);
  devicesLayout_->setContentsMargins(0, 0, 0, 0);
  devicesLayout_->setSpacing(6);
  layout->addWidget(devices_);

  connect(back, &QAbstractButton::clicked, this, [this] {
    if (auto* m = view_->model()) m->closePairing();
  });
  connect(generate_, &QAbstractButton::clicked, this, [this] {
    if (auto* m = view_->model()) m->createPairingOffer();
  });
  connect(copy, &QAbstractButton::clicked, this, [this] {
    QClipboard* clipboard = QApplication::clipboard();
    clipboard->clear();
    // The payload is made at the time of the click from the model's current offer, by the same
    // function that feeds the QR code, so both describe the same offer. Without an offer it is
    // empty.
    clipboard->setText(view_->currentPairingPayload());
  });
}

void PairPage::sync(const AppModel& model) {
  const bool offer = model.pairingOffer().has_value();
  generate_->setText(offer ? QStringLiteral("重新生成") : QStringLiteral("生成配对码"));
  generate_->setEnabled(!model.busy());
  // The two captions differ in width, so the layout is told to ask for the button's size again.
  generate_->updateGeometry();
  offerBox_->setVisible(offer);
  noOffer_->setVisible(!offer);
  // Set only with an offer; without one the whole box is hidden, and the code left in the view is
  // replaced when the next offer arrives.
  if (offer) qr_->setPayload(view_->currentPairingPayload());
  rebuildClaims(model);
  rebuildDevices(model);
  // Set after both rebuilds, since each tests it. Set any earlier, the first pass would compare an
  // empty device list with an empty copy, return, and leave out the line that says there are no
  // devices.
  built_ = true;
}

void PairPage::rebuildClaims(const AppModel& model) {
  // The poll asks for claims every 2 seconds. Rebuilding only on a difference keeps the buttons in
  // place under the pointer while the user decides.
  if (built_ && model.pairingClaims() == shownClaims_) return;
  shownClaims_ = model.pairingClaims();
  clearLayout(claimsLayout_);
  for (const auto& claim : shownClaims_) {
    auto* panel = new TintPanel(claims_);
    auto* v = new QVBoxLayout(panel);
    v->setContentsMargins(10, 8, 10, 8);
    v->setSpacing(6);
    auto* top = new QHBoxLayout;
    top->setSpacing(8);
    top->addWidget(new SymbolLabel(Symbol::iphone, 16, panel), 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(1);
    auto* name = new MenuLabel(qs(claim.deviceName), 12, Tone::primary, QFont::Medium, panel);
    auto* hash = new ElidedLabel(QString(), 10, Tone::secondary, panel);
    hash->setFont(menuMonoFont(10));
    // The hash is kept in full by a label that shortens it to the width at hand, so a long value
    // does not widen the panel.
    hash->setFullText(qs(claim.publicKeyHash));
    texts->addWidget(name);
    texts->addWidget(hash);
    top->addLayout(texts, 1);
    v->addLayout(top);
    auto* deny = new PillButton(QStringLiteral("拒绝"), PillButton::Kind::plain, true, panel);
    auto* view = new PillButton(QStringLiteral("仅查看"), PillButton::Kind::plain, true, panel);
    auto* control =
        new PillButton(QStringLiteral("允许控制"), PillButton::Kind::prominent, true, panel);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(6);
    buttons->addStretch(1);
    buttons->addWidget(deny);
    buttons->addWidget(view);
    buttons->addWidget(control);
    v->addLayout(buttons);
    // Each handler keeps its own copy of the claim, so the answer goes to the device named on this
    // panel even if the list has changed since it was built.
    connect(deny, &QAbstractButton::clicked, this, [this, claim] {
      if (auto* m = view_->model()) m->denyPairing(claim);
    });
    connect(view, &QAbstractButton::clicked, this, [this, claim] {
      // The second argument is the permission to control: false admits the device for viewing
      // only, true from the button below also lets it control.
      if (auto* m = view_->model()) m->confirmPairing(claim, false);
    });
    connect(control, &QAbstractButton::clicked, this, [this, claim] {
      if (auto* m = view_->model()) m->confirmPairing(claim, true);
    });
    claimsLayout_->addWidget(panel);
  }
  // An empty container would still take up the spacing of the offer's layout, so it is hidden when
  // there are no claims.
  claims_->setVisible(!shownClaims_.empty());
}

void PairPage::rebuildDevices(const AppModel& model) {
  const auto devices = model.activePairedDevices();
  // On the first call the flag is still false, so an empty list is not skipped and gets its
  // placeholder.
  if (built_ && devices == shownDevices_) return;
  shownDevices_ = devices;
  clearLayout(devicesLayout_);
  if (devices.empty()) {
    auto* none =
        new MenuLabel(QStringLiteral("暂无设备"), 12, Tone::secondary, QFont::Normal, devices_);
    // The placeholder sits in the same layout as the device rows, so the next rebuild removes it
    // like any other row.
    devicesLayout_->addWidget(none);
    return;
  }
  for (const auto& device : devices) {
    auto* row = new QWidget(devices_);
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(8);
    h->addWidget(new SymbolLabel(Symbol::iphone, 16, row), 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(1);
    texts->addWidget(new MenuLabel(qs(device.name), 12, Tone::primary, QFont::Medium, row));
    QStringList permissions;
    for (const auto& p : device.permissions) permissions << qs(p);
    // Permissions are shown as the host names them, in its order: two entries "a" and "b" become
    // "a · b", and none gives an empty line.
    texts->addWidget(new MenuLabel(permissions.join(QStringLiteral(" · ")), 11, Tone::secondary,
                                   QFont::Normal, row));
    texts->addWidget(new MenuLabel(QStringLiteral("配对于 ") + pairedAtText(device.createdAtMs), 11,
                                   Tone::secondary, QFont::Normal, row));
    h->addLayout(texts, 1);
    auto* revoke =
        new PillButton(QStringLiteral("撤销"), PillButton::Kind::destructiveText, true, row);
    h->addWidget(revoke, 0, Qt::AlignVCenter);
    // The device is copied into the handler because the list it comes from is local to this call.
    // The row itself disappears only when the model reports a changed list.
    connect(revoke, &QAbstractButton::clicked, this, [this, device] {
      if (auto* m = view_->model()) m->revokeDevice(device);
    });
    devicesLayout_->addWidget(row);
  }
}

}  // namespace tiderun::app
