// The home page: the create row, the sessions list and the rows to the other
// pages. The sessions list is rebuilt only when the sessions change.
//
// Built and owned by MenuBarView; it keeps its widgets for its whole life and
// sync() brings them up to the model's state. Main thread.
#pragma once

#include <QWidget>
#include <vector>

#include "app/model/app_model.h"
#include "kit/records.h"

class QVBoxLayout;
class QScrollArea;

namespace tiderun::app {

class MenuBarView;
class MenuLabel;
class CompactActionRow;

class HomePage : public QWidget {
  Q_OBJECT
 public:
  explicit HomePage(MenuBarView* view);
  void sync(const AppModel& model);

 private:
  void rebuildSessions(const AppModel& model);
  MenuBarView* view_;
  CompactActionRow* create_;
  MenuLabel* tmuxMissing_;
  MenuLabel* fallbackNote_;
  MenuLabel* closeHint_;
  MenuLabel* count_;
  QScrollArea* scroll_;
  QWidget* list_;
  QVBoxLayout* listLayout_;
  MenuLabel* empty_;
  CompactActionRow* pairing_;
  CompactActionRow* settings_;
  CompactActionRow* quit_;
  std::vector<kit::TerminalSession> shownSessions_;
  std::vector<kit::TerminalDescriptor> shownTerminals_;
  bool built_ = false;
};

}  // namespace tiderun::app
