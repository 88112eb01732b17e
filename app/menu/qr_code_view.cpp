#include "app/menu/qr_code_view.h"

#include <qrencode.h>

#include <QPainter>
#include <cmath>

#include "app/menu/menu_widgets.h"

namespace tiderun::app {

QImage qrCodeImage(const QString& payload) {
  const QByteArray bytes = payload.toUtf8();
  if (bytes.isEmpty()) return {};
  QRcode* code =
      QRcode_encodeData(static_cast<int>(bytes.size()),
                        reinterpret_cast<const unsigned char*>(bytes.constData()), 0, QR_ECLEVEL_L);
  if (!code) return {};
  const int n = code->width;
  QImage image(n, n, QImage::Format_Grayscale8);
  for (int y = 0; y < n; ++y) {
    uchar* line = image.scanLine(y);
    for (int x = 0; x < n; ++x) line[x] = (code->data[y * n + x] & 1) ? 0 : 255;
  }
  QRcode_free(code);
  return image;
}

QRCodeView::QRCodeView(int side, QWidget* parent) : QWidget(parent), side_(side) {
  setFixedSize(side, side);
}

void QRCodeView::setPayload(const QString& payload) {
  if (payload == payload_ && !modules_.isNull()) return;
  payload_ = payload;
  modules_ = qrCodeImage(payload);
  update();
}

void QRCodeView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  if (modules_.isNull()) {
    p.setPen(colorsFor(this).redText);
    p.setFont(menuFont(12));
    p.drawText(rect(), Qt::AlignCenter, QStringLiteral("二维码生成失败"));
    return;
  }
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::white);
  p.drawRoundedRect(QRectF(rect()), 12, 12);

  // The code fills the area inside the margin. Module edges are rounded to
  // whole device pixels, so every module is a crisp square of the same size
  // give or take one pixel (a 57-module code at 1x would otherwise fill only
  // two thirds of the card with 2-pixel modules). The device being painted
  // decides the scale (a 2x snapshot paints into a 2x image whatever the
  // screen is).
  const qreal dpr = p.device()->devicePixelRatioF();
  const int n = modules_.width();
  const qreal margin = 10;
  const int inner = static_cast<int>(std::floor((side_ - 2 * margin) * dpr));
  const qreal origin = std::round(margin * dpr);
  p.save();
  p.scale(1 / dpr, 1 / dpr);
  p.setRenderHint(QPainter::Antialiasing, false);
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::black);
  auto edge = [&](int i) { return static_cast<int>(origin) + (i * inner + n / 2) / n; };
  for (int y = 0; y < n; ++y) {
    const uchar* line = modules_.constScanLine(y);
    for (int x = 0; x < n; ++x) {
      if (line[x] != 0) continue;
      p.drawRect(QRect(QPoint(edge(x), edge(y)), QPoint(edge(x + 1) - 1, edge(y + 1) - 1)));
    }
  }
  p.restore();
}

}  // namespace tiderun::app
