// The settings page: theme, terminal, agent hooks and what the daemon reports
// about itself.
//
// Built and owned by MenuBarView; it keeps its widgets for its whole life and
// sync() brings them up to the model's state. Main thread.
#pragma once

#include <QWidget>
#include <vector>

#include "app/model/app_model.h"
#include "kit/records.h"

class QComboBox;

namespace tiderun::app {

class MenuBarView;
class MenuLabel;
class ToggleSwitch;

class SettingsPage : public QWidget {
  Q_OBJECT
 public:
  explicit SettingsPage(MenuBarView* view);
  void sync(const AppModel& model);

 private:
  MenuBarView* view_;
  QComboBox* theme_;
  QComboBox* terminal_;
  ToggleSwitch* claude_;
  ToggleSwitch* codex_;
  MenuLabel* engine_;
  MenuLabel* source_;
  MenuLabel* version_;
  MenuLabel* relay_;
  QWidget* engineWarning_;
  QWidget* relayWarning_;
  std::vector<kit::TerminalDescriptor> shownTerminals_;
};

}  // namespace tiderun::app
