// Cost of one metadata save: Store::Update of one record with 20 and with 200
// records in the file, beside a bare write+fsync+rename of a file of the same
// size (and the same plus the directory flush the store also does), measured
// in the same run on the same file system. The encoding alone is shown too, as
// it is the part that grows with the number of records.
//
// Usage: store_bench [iterations] [directory]   (defaults: 300, a new temporary)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bench/measure.h"
#include "base/files.h"
#include "base/json.h"
#include "host/model/records.h"
#include "host/store/store.h"

namespace {

using tiderun::Json;
using tiderun::model::TerminalSession;

using tiderun::bench::Figures;
using tiderun::bench::MeasureInterleaved;

// A file of `n` active records (active ones are never pruned at open), the
// way the daemon writes them.
std::string MetadataText(int n) {
  Json sessions = Json::array();
  for (int i = 0; i < n; ++i) {
    TerminalSession s;
    s.SessionID = "00000000-0000-4000-8000-" + std::to_string(100000000000 + i);
    s.DisplayName = "Terminal " + std::to_string(i + 1);
    s.Version = 1;
    s.MacDeviceID = "11111111-2222-4333-8444-555555555555";
    s.TmuxSessionName = "tr_" + std::string(32, 'a');
    s.TerminalBundleID = "com.example.terminal";
    s.AgentID = "generic";
    s.LifecycleState = "active";
    s.ActivityState = "idle";
    s.CreatedAtMs = 1700000000000 + i;
    s.UpdatedAtMs = s.CreatedAtMs;
    sessions.push_back(tiderun::model::ToJson(s));
  }
  Json j = Json::object();
  j["schemaVersion"] = 1;
  j["macDeviceId"] = "11111111-2222-4333-8444-555555555555";
  j["sessions"] = sessions;
  return tiderun::DumpJsonIndented(j, 2) + "\n";
}

void Die(const char* what) {
  std::perror(what);
  std::exit(1);
}

void BareSave(const std::string& dir, const std::string& text, bool sync_dir) {
  std::string tmp = tiderun::JoinPath(dir, ".baseline.tmp");
  std::string dst = tiderun::JoinPath(dir, "baseline.json");
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) Die("open");
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) Die("write");
  if (fsync(fd) != 0) Die("fsync");
  if (close(fd) != 0) Die("close");
  if (rename(tmp.c_str(), dst.c_str()) != 0) Die("rename");
  if (sync_dir) tiderun::SyncDirectory(dir);
}

void Print(const char* what, int records, size_t bytes, Figures f) {
  std::printf("%-34s %4d records %7zu bytes  median %9.1f us  p99 %9.1f us\n", what, records, bytes,
              f.median_us, f.p99_us);
}

}  // namespace

int main(int argc, char** argv) {
  int iterations = argc > 1 ? std::atoi(argv[1]) : 300;
  if (iterations < 1) iterations = 1;
  tiderun::TempDir temp;
  std::string dir = argc > 2 ? argv[2] : temp.path();
  std::printf("store_bench: %d iterations per figure in %s\n", iterations, dir.c_str());

  for (int records : {20, 200}) {
    std::string path = tiderun::JoinPath(dir, "metadata-" + std::to_string(records) + ".json");
    std::string text = MetadataText(records);
    if (!tiderun::WriteFileAtomic(path, text)) Die("seed metadata");
    auto store = tiderun::store::Store::Open(path);
    if (!store) {
      std::fprintf(stderr, "open: %s\n", store.error().text().c_str());
      return 1;
    }
    std::vector<TerminalSession> sessions = (*store)->List();

    auto update = [&](int i) {
      TerminalSession s = sessions[static_cast<size_t>(i) % sessions.size()];
      s.UpdatedAtMs += i + 1;
      return (*store)->Update(s).has_value();
    };
    // The CPU part of a save: building and printing the JSON image.
    auto encode = [&](int) {
      Json list = Json::array();
      for (const auto& s : sessions) list.push_back(tiderun::model::ToJson(s));
      Json j = Json::object();
      j["schemaVersion"] = 1;
      j["sessions"] = std::move(list);
      return !tiderun::DumpJsonIndented(j, 2).empty();
    };
    auto bare = [&](int) {
      BareSave(dir, text, false);
      return true;
    };
    auto bare_dir = [&](int) {
      BareSave(dir, text, true);
      return true;
    };
    std::vector<Figures> f = MeasureInterleaved(iterations, {update, encode, bare, bare_dir});
    size_t bytes = tiderun::ReadFile(path).value_or("").size();

    Print("Store::Update (whole-file save)", records, bytes, f[0]);
    Print("  of which encoding (no I/O)", records, bytes, f[1]);
    Print("baseline write+fsync+rename", records, text.size(), f[2]);
    Print("baseline ... + directory fsync", records, text.size(), f[3]);
  }
  return 0;
}
