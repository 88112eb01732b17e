// The menu's top line: spinner, status dot, status text and the re-check
// button.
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
class Spinner;
class SymbolButton;

class MenuHeader : public QWidget {
  Q_OBJECT
 public:
  explicit MenuHeader(MenuBarView* view);
  void sync(const AppModel& model);

 private:
  MenuBarView* view_;
  Spinner* spinner_;
  StatusDot* dot_;
  MenuLabel* status_;
  SymbolButton* recheck_;
};

}  // namespace tiderun::app
