// The app's relay.env reader: whatever the file in the state directory holds,
// the daemon's environment is built without crashing, a file that is not
// UTF-8 changes nothing, and every pair read ends up in the environment with
// its last value.
#include <QHash>
#include <QStringDecoder>
#include <cstdlib>

#include "app/host_launcher.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tiderun;
  static const app::HostPlaces places{
      .contents = QString::fromStdString(fuzz::ScratchDir() + "/Contents"),
      .stateDirectory = QString::fromStdString(fuzz::ScratchDir()),
      .socketPath = QString::fromStdString(fuzz::ScratchDir() + "/daemon.sock"),
  };
  static const QProcessEnvironment base = QProcessEnvironment::systemEnvironment();
  fuzz::WriteFileOrDie(places.localRelayEnv().toStdString(), fuzz::AsText(data, size));
  QProcessEnvironment env = app::HostLauncher::hostEnvironment(places);

  auto decoder = QStringDecoder(QStringDecoder::Utf8);
  QString text = decoder(QByteArrayView(data, static_cast<qsizetype>(size)));
  if (decoder.hasError()) {
    if (env != base) std::abort();
    return 0;
  }
  QHash<QString, QString> last;
  for (const auto& [key, value] : app::HostLauncher::parseRelayEnv(text)) {
    if (key.contains('=') || key.contains('\n') || value.contains('\n')) std::abort();
    last.insert(key, value);
  }
  for (auto it = last.cbegin(); it != last.cend(); ++it) {
    if (env.value(it.key(), QStringLiteral("\x01unset")) != it.value()) std::abort();
  }
  return 0;
}
