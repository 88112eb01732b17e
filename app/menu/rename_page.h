// The rename page: the name field, its counter, cancel and save. A refresh
// never takes the focus out of the field.
//
// Built and owned by MenuBarView; it keeps its widgets for its whole life and
// sync() brings them up to the model's state. Main thread.
#pragma once

#include <QLineEdit>
#include <QWidget>

#include "app/model/app_model.h"

namespace tiderun::app {

class MenuBarView;
class MenuLabel;
class PillButton;

class RenamePage : public QWidget {
  Q_OBJECT
 public:
  explicit RenamePage(MenuBarView* view);
  void sync(const AppModel& model);
  QLineEdit* field() const { return field_; }

 private:
  MenuBarView* view_;
  QLineEdit* field_;
  MenuLabel* counter_;
  PillButton* cancel_;
  PillButton* save_;
};

}  // namespace tiderun::app
