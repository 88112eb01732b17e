// Strict reading of the daemon's JSON into the kit's records. Internal to the
// kit: records.cpp and host_client.cpp use it, the app sees only decode<T>.
//
// Reading walks the value and throws DecodeFailure at the first member that
// does not fit; decodeWith catches it, so no exception leaves the kit. The text
// names the member by its path so a "response is malformed" message says where.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

// The record readers, defined in records.cpp.
namespace tiderun::kit {
struct HostStatus;
struct TerminalDescriptor;
struct TerminalSession;
struct AgentNotice;
struct Snapshot;
struct CreateSessionResult;
struct AttachResult;
struct StopResult;
struct RenameResult;
struct PairingOffer;
struct PairingClaim;
struct PairedDevice;
struct EmptyResult;
struct OperationResult;
struct DefaultTerminalResult;
struct AgentHooksStatus;
struct RevokeControlResult;
struct HostAPIError;
}  // namespace tiderun::kit

namespace tiderun::kit::detail {
using nlohmann::json;
void readValue(const json& v, const std::string& path, HostStatus& out);
void readValue(const json& v, const std::string& path, TerminalDescriptor& out);
void readValue(const json& v, const std::string& path, TerminalSession& out);
void readValue(const json& v, const std::string& path, AgentNotice& out);
void readValue(const json& v, const std::string& path, Snapshot& out);
void readValue(const json& v, const std::string& path, CreateSessionResult& out);
void readValue(const json& v, const std::string& path, AttachResult& out);
void readValue(const json& v, const std::string& path, StopResult& out);
void readValue(const json& v, const std::string& path, RenameResult& out);
void readValue(const json& v, const std::string& path, PairingOffer& out);
void readValue(const json& v, const std::string& path, PairingClaim& out);
void readValue(const json& v, const std::string& path, PairedDevice& out);
void readValue(const json& v, const std::string& path, EmptyResult& out);
void readValue(const json& v, const std::string& path, OperationResult& out);
void readValue(const json& v, const std::string& path, DefaultTerminalResult& out);
void readValue(const json& v, const std::string& path, AgentHooksStatus& out);
void readValue(const json& v, const std::string& path, RevokeControlResult& out);
void readValue(const json& v, const std::string& path, HostAPIError& out);  // host_client.cpp
}  // namespace tiderun::kit::detail

namespace tiderun::kit::detail {

using nlohmann::json;

struct DecodeFailure {
  std::string text;
};

[[noreturn]] void failAt(const std::string& path, const std::string& what);

void readValue(const json& v, const std::string& path, std::string& out);
void readValue(const json& v, const std::string& path, bool& out);
void readValue(const json& v, const std::string& path, int64_t& out);
void readValue(const json& v, const std::string& path, uint64_t& out);
void readValue(const json& v, const std::string& path, int32_t& out);

template <class T>
void readValue(const json& v, const std::string& path, std::vector<T>& out) {
  if (!v.is_array()) failAt(path, "expected an array, found " + std::string(v.type_name()));
  out.clear();
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    T item{};
    readValue(v[i], path + "[" + std::to_string(i) + "]", item);
    out.push_back(std::move(item));
  }
}

// One JSON object; members are looked up by their exact names.
class ObjectReader {
 public:
  ObjectReader(const json& v, std::string path) : v_(v), path_(std::move(path)) {
    if (!v.is_object()) failAt(path_, "expected an object, found " + std::string(v.type_name()));
  }

  template <class T>
  void required(const char* key, T& out) const {
    auto it = v_.find(key);
    if (it == v_.end()) failAt(member(key), "required member is missing");
    readValue(*it, member(key), out);
  }

  // Missing or null leaves `out` empty.
  template <class T>
  void optional(const char* key, std::optional<T>& out) const {
    out.reset();
    auto it = v_.find(key);
    if (it == v_.end() || it->is_null()) return;
    T value{};
    readValue(*it, member(key), value);
    out = std::move(value);
  }

  // Missing or null leaves `out` as it is (an empty list).
  template <class T>
  void defaulted(const char* key, T& out) const {
    auto it = v_.find(key);
    if (it == v_.end() || it->is_null()) return;
    readValue(*it, member(key), out);
  }

 private:
  std::string member(const char* key) const { return path_.empty() ? key : path_ + "." + key; }
  const json& v_;
  std::string path_;
};

template <class T>
std::expected<T, std::string> decodeWith(const json& v, const std::string& path = "") {
  try {
    T out{};
    readValue(v, path, out);
    return out;
  } catch (const DecodeFailure& failure) {
    return std::unexpected(failure.text);
  }
}

}  // namespace tiderun::kit::detail
