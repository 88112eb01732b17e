// The stop page: confirms stopping a session.
//
// Built and owned by MenuBarView; it keeps its widgets for its whole life and
// sync() brings them up to the model's state. Main thread.
#pragma once

#include <QWidget>

#include "app/model/app_model.h"

namespace tiderun::app {

class MenuBarView;
class PillButton;

class StopPage : public QWidget {
  Q_OBJECT
 public:
  explicit StopPage(MenuBarView* view);
  void sync(const AppModel& model);

 private:
  MenuBarView* view_;
  PillButton* cancel_;
  PillButton* stop_;
};

}  // namespace tiderun::app
