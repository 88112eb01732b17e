// The shortcuts page: the global keys to create a terminal and to close or
// rename the focused session.
//
// Built and owned by MenuBarView; it keeps its widgets for its whole life and
// sync() brings them up to the model's state. Main thread.
#pragma once

#include <QWidget>

#include "app/model/app_model.h"

namespace tiderun::app {

class MenuBarView;
class MenuLabel;

class ShortcutsPage : public QWidget {
  Q_OBJECT
 public:
  explicit ShortcutsPage(MenuBarView* view);
  void sync(const AppModel& model);

 private:
  MenuBarView* view_;
  MenuLabel* closeKeys_;
  MenuLabel* renameKeys_;
};

}  // namespace tiderun::app
