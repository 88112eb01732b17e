/*
 * Turns a text into a QR code and paints it in a fixed square widget. Setting a payload encodes it
 * once into an image with one pixel per module; painting only scales that cached image, so
 * repaints never encode again. A null image stands for failure all the way through: the encoder
 * returns it, and the paint step shows an error text instead of a code.
 */
#include "app/qr_code_view.h"

#include <qrencode.h>

#include <QPainter>
#include <cmath>

#include "app/menu_widgets.h"

namespace tiderun::app {

QImage qrCodeImage(const QString& payload) {
  const QByteArray bytes = payload.toUtf8();
  if (bytes.isEmpty()) return {};
  // Version 0 lets the library pick the smallest symbol that fits the bytes; it returns null when
  // they fit none.
  QRcode* code =
      QRcode_encodeData(static_cast<int>(bytes.size()),
                        reinterpret_cast<const unsigned char*>(bytes.constData()), 0, QR_ECLEVEL_L);
  if (!code) return {};
  const int n = code->width;
  QImage image(n, n, QImage::Format_Grayscale8);
  for (int y = 0; y < n; ++y) {
    // Fetched for each row because QImage pads rows to four bytes, so a row can be longer than n.
    uchar* line = image.scanLine(y);
    // Only the lowest bit of a module byte says dark or light; the other bits describe its role in
    // the symbol.
    for (int x = 0; x < n; ++x) line[x] = (code->data[y * n + x] & 1) ? 0 : 255;
  }
  QRcode_free(code);
  return image;
}

QRCodeView::QRCodeView(int side, QWidget* parent) : QWidget(parent), side_(side) {
  setFixedSize(side, side);
}

void QRCodeView::setPayload(const QString& payload) {
  // The null check lets the same payload be encoded again after a failure.
  if (payload == payload_ && !modules_.isNull()) return;
  payload_ = payload;
  modules_ = qrCodeImage(payload);
  update();
}

void QRCodeView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  if (modules_.isNull()) {
    p.setPen(colorsFor(this).red);
    p.setFont(menuFont(12));
    p.drawText(rect(), Qt::AlignCenter, QStringLiteral("二维码生成失败"));
    return;
  }
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::white);
  p.drawRoundedRect(QRectF(rect()), 12, 12);

  // Whole device pixels per module, centred in the area inside the margin.
  // The device being painted decides the scale (a 2x snapshot paints into a
  // 2x image whatever the screen is).
  const qreal dpr = p.device()->devicePixelRatioF();
  const qreal inner = (side_ - 20) * dpr;
  const int n = modules_.width();
  // With side_ 200, dpr 2 and 29 modules, inner is 360 and a module gets 12 device pixels; drawn
  // is then 174 and the offset 13 on each side.
  const int module = std::max(1, static_cast<int>(std::floor(inner / n)));
  const qreal drawn = module * n / dpr;
  const QRectF target((side_ - drawn) / 2.0, (side_ - drawn) / 2.0, drawn, drawn);
  // Smoothing would blur the module edges that the whole-pixel scale keeps sharp.
  p.setRenderHint(QPainter::SmoothPixmapTransform, false);
  p.setRenderHint(QPainter::Antialiasing, false);
  p.drawImage(target, modules_);
}

}  // namespace tiderun::app
