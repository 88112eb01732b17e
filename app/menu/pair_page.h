// The pairing page: the offer's QR code, the claims waiting for approval and
// the paired devices. The lists are rebuilt only when their records change.
//
// Built and owned by MenuBarView; it keeps its widgets for its whole life and
// sync() brings them up to the model's state. Main thread.
#pragma once

#include <QWidget>
#include <vector>

#include "app/model/app_model.h"
#include "kit/records.h"

class QVBoxLayout;

namespace tiderun::app {

class MenuBarView;
class MenuLabel;
class PillButton;
class QRCodeView;

class PairPage : public QWidget {
  Q_OBJECT
 public:
  explicit PairPage(MenuBarView* view);
  void sync(const AppModel& model);

 private:
  void rebuildClaims(const AppModel& model);
  void rebuildDevices(const AppModel& model);
  MenuBarView* view_;
  PillButton* generate_;
  QWidget* offerBox_;
  QRCodeView* qr_;
  MenuLabel* noOffer_;
  QWidget* claims_;
  QVBoxLayout* claimsLayout_;
  QWidget* devices_;
  QVBoxLayout* devicesLayout_;
  std::vector<kit::PairingClaim> shownClaims_;
  std::vector<kit::PairedDevice> shownDevices_;
  bool built_ = false;
};

}  // namespace tiderun::app
