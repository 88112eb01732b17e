// The pairing QR code, drawn from libqrencode's modules.
//
// Shown on the pair page for pairingPayload(offer). The code is made with
// correction level L from the payload's UTF-8 bytes and drawn without
// smoothing on a white rounded square (10-pixel margin, 12-pixel corners),
// each module a whole number of device pixels so the code stays crisp at any
// scale. When no code can be made, the red text "二维码生成失败" shows
// instead. Main thread.
#pragma once

#include <QImage>
#include <QString>
#include <QWidget>

namespace tiderun::app {

// The code's modules, one pixel each (black on white); a null image when the
// payload cannot be encoded.
QImage qrCodeImage(const QString& payload);

class QRCodeView : public QWidget {
  Q_OBJECT
 public:
  // `side`: the square's edge in pixels.
  explicit QRCodeView(int side, QWidget* parent = nullptr);
  void setPayload(const QString& payload);
  const QString& payload() const { return payload_; }
  // False when the payload gave no code (the failure text is shown).
  bool hasCode() const { return !modules_.isNull(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int side_;
  QString payload_;
  QImage modules_;
};

}  // namespace tiderun::app
