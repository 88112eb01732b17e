// The error banner: dot, text with the technical words in Chinese, copy and
// close buttons. Hidden when there is no error text.
//
// Built and owned by MenuBarView; it keeps its widgets for its whole life and
// sync() brings them up to the model's state. Main thread.
#pragma once

#include <QWidget>

#include "app/model/app_model.h"

namespace tiderun::app {

class MenuBarView;
class MenuLabel;
class StatusDot;

class MenuBanner : public QWidget {
  Q_OBJECT
 public:
  explicit MenuBanner(MenuBarView* view);
  void sync(const AppModel& model);
  // The text as received (what the copy button copies).
  const QString& rawText() const { return raw_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  MenuBarView* view_;
  QString raw_;
  StatusDot* dot_;
  MenuLabel* text_;
};

}  // namespace tiderun::app
