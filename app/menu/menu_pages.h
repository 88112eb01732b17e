// The parts of the menu window: header, banner and the six pages.
//
// Built and owned by MenuBarView; each part keeps its widgets for its whole
// life and sync() brings them up to the model's state, so a refresh never
// takes the focus out of the rename field or resets a hover. Lists (sessions,
// claims, devices) are rebuilt only when their records change. Main thread.
#pragma once

#include <QLineEdit>
#include <QWidget>
#include <vector>

#include "app/model/app_model.h"
#include "kit/records.h"

class QComboBox;
class QVBoxLayout;
class QScrollArea;

namespace tiderun::app {

class MenuBarView;
class MenuLabel;
class StatusDot;
class Spinner;
class SymbolButton;
class CompactActionRow;
class PillButton;
class BackButton;
class ToggleSwitch;
class QRCodeView;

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

// The error banner: dot, text with the technical words in Chinese, copy and
// close buttons. Hidden when there is no error text.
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
