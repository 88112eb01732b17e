#include "app/menu/home_page.h"

#include <QEnterEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include "app/menu/menu_bar_view.h"
#include "app/menu/menu_texts.h"
#include "app/menu/menu_widgets.h"
#include "app/menu/page_parts.h"

namespace tiderun::app {

using namespace menu_parts;

namespace {

// Where CompactActionRow centres its icon and starts its title.
constexpr int kRowIconCenter = 8 + 8;
constexpr int kRowTitleLeft = 8 + 16 + 10;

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

// The plain button covering a session's dot, name and subtitle.
class SessionButton : public QAbstractButton {
 public:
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

}  // namespace

HomePage::HomePage(MenuBarView* view) : QWidget(view), view_(view) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(6, 6, 6, 6);
  layout->setSpacing(2);

  create_ = new CompactActionRow(Symbol::plus, QStringLiteral("新建终端"), this);
  create_->setTrailing(displayHotkeyLabel(QStringLiteral("⌥ ⌘ N")));
  create_->setEmphasized(true);
  layout->addWidget(create_);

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

  connect(create_, &QAbstractButton::clicked, this, [this] {
    if (auto* m = view_->model()) m->createTerminal();
  });
  connect(pairing_, &QAbstractButton::clicked, this, [this] {
    if (auto* m = view_->model()) {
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
  create_->setEnabled(!model.busy() && tmux);
  const bool missing = snapshot && !snapshot->host.tmuxAvailable;
  const bool note = snapshot && snapshot->host.terminalFallbackNote;
  tmuxMissing_->setVisible(missing);
  fallbackNote_->setVisible(note);
  if (note) fallbackNote_->setText(qs(*snapshot->host.terminalFallbackNote));
  tmuxMissing_->parentWidget()->setVisible(missing || note);

  const QString& closeLabel = view_->closeHotKeyLabel();
  closeHint_->setVisible(!closeLabel.isEmpty());
  closeHint_->setText(displayHotkeyLabel(closeLabel) + QStringLiteral(" 结束"));
  const auto sessions = model.activeSessions();
  count_->setText(QStringLiteral("(") + QString::number(sessions.size()) + QStringLiteral(")"));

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
  if (scroll_->verticalScrollBar()->styleSheet() != bar) {
    scroll_->verticalScrollBar()->setStyleSheet(bar);
  }
  scroll_->setVisible(!sessions.empty());
  empty_->setVisible(sessions.empty());
  empty_->setText(snapshot ? QStringLiteral("暂无托管终端")
                           : QStringLiteral("启动本机服务后，在这里创建终端。"));
  for (auto* button : list_->findChildren<QAbstractButton*>()) button->setEnabled(!model.busy());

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
    connect(main, &QAbstractButton::clicked, this, [this, session] {
      if (auto* m = view_->model()) m->reattach(session);
    });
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
  scroll_->setFixedHeight(std::min(rowsHeight, 174));
}

}  // namespace tiderun::app
