#include "app/menu/pair_page.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "app/menu/menu_bar_view.h"
#include "app/menu/menu_texts.h"
#include "app/menu/menu_widgets.h"
#include "app/menu/page_parts.h"
#include "app/menu/qr_code_view.h"

namespace tiderun::app {

using namespace menu_parts;

namespace {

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

}  // namespace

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
    clipboard->setText(view_->currentPairingPayload());
  });
}

void PairPage::sync(const AppModel& model) {
  const bool offer = model.pairingOffer().has_value();
  generate_->setText(offer ? QStringLiteral("重新生成") : QStringLiteral("生成配对码"));
  generate_->setEnabled(!model.busy());
  generate_->updateGeometry();
  offerBox_->setVisible(offer);
  noOffer_->setVisible(!offer);
  if (offer) qr_->setPayload(view_->currentPairingPayload());
  rebuildClaims(model);
  rebuildDevices(model);
  built_ = true;
}

void PairPage::rebuildClaims(const AppModel& model) {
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
    connect(deny, &QAbstractButton::clicked, this, [this, claim] {
      if (auto* m = view_->model()) m->denyPairing(claim);
    });
    connect(view, &QAbstractButton::clicked, this, [this, claim] {
      if (auto* m = view_->model()) m->confirmPairing(claim, false);
    });
    connect(control, &QAbstractButton::clicked, this, [this, claim] {
      if (auto* m = view_->model()) m->confirmPairing(claim, true);
    });
    claimsLayout_->addWidget(panel);
  }
  claims_->setVisible(!shownClaims_.empty());
}

void PairPage::rebuildDevices(const AppModel& model) {
  const auto devices = model.activePairedDevices();
  if (built_ && devices == shownDevices_) return;
  shownDevices_ = devices;
  clearLayout(devicesLayout_);
  if (devices.empty()) {
    auto* none =
        new MenuLabel(QStringLiteral("暂无设备"), 12, Tone::secondary, QFont::Normal, devices_);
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
    texts->addWidget(new MenuLabel(permissions.join(QStringLiteral(" · ")), 11, Tone::secondary,
                                   QFont::Normal, row));
    texts->addWidget(new MenuLabel(QStringLiteral("配对于 ") + pairedAtText(device.createdAtMs), 11,
                                   Tone::secondary, QFont::Normal, row));
    h->addLayout(texts, 1);
    auto* revoke =
        new PillButton(QStringLiteral("撤销"), PillButton::Kind::destructiveText, true, row);
    h->addWidget(revoke, 0, Qt::AlignVCenter);
    connect(revoke, &QAbstractButton::clicked, this, [this, device] {
      if (auto* m = view_->model()) m->revokeDevice(device);
    });
    devicesLayout_->addWidget(row);
  }
}

}  // namespace tiderun::app
