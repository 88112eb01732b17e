/*
 * Keeps approval requests in a locked table from filing until a decision, an expiry or a
 * cancellation ends them. Create files a shared record, Wait sleeps on that record, and Respond or
 * a cancellation writes the decision into it and wakes the sleepers. Waiters keep their own
 * reference to the record, so an entry can leave the table without losing its decision. Whoever
 * ends a request copies it under the mutex and passes the copy to Report after unlocking.
 */
#include "host/remote/approvals.h"

#include <vector>

#include "base/ids.h"
#include "proto/ed25519.h"

namespace tiderun::remote {
namespace {

// Expiry is judged on the steady clock, which wall-clock changes do not move; the Unix time is
// only for the expiry sent to and signed by the device.
LeaseTime SystemNow() {
  return LeaseTime{
      .monotonic = std::chrono::steady_clock::now(),
      .unix_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count(),
  };
}

Result<std::string> RandomApprovalID() { return RandomHex(16); }

constexpr size_t kSummaryLimit = 300;

// The first `limit` code points of valid UTF-8 text, plus "…" when it had
// more.
std::string CutCodePoints(const std::string& text, size_t limit) {
  // Counts lead bytes, so a cut falls between code points. With limit 300, 301 two-byte characters
  // (602 bytes) are cut at byte 600, where the 301st begins; exactly 300 come back whole.
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // continuation byte
    if (count == limit) return text.substr(0, i) + "…";
    ++count;
  }
  return text;
}

}  // namespace

// The comparison is exact and case-sensitive, so "Allow" is refused.
bool IsApprovalDecision(const std::string& d) {
  return d == kDecisionAllow || d == kDecisionDeny || d == kDecisionLocal ||
         d == kDecisionAllowAlways;
}

// DeviceID and ExpiresAt are left out; a steady-clock time has no meaning outside this host.
Json ToJson(const ApprovalRequest& r) {
  Json out = Json::object();
  out["requestId"] = r.RequestID;
  out["sessionId"] = r.SessionID;
  out["nonce"] = r.Nonce;
  out["agent"] = r.Agent;
  out["toolName"] = r.ToolName;
  out["summary"] = r.Summary;
  out["expiresAtMs"] = r.ExpiresAtMs;
  return out;
}

std::string SummarizeToolCall(const Json* tool_input, const std::string& tool_name) {
  if (tool_input == nullptr) return tool_name;
  if (tool_input->is_object()) {
    // A missing, non-string or empty command falls through to the JSON text, so the device still
    // sees what was asked.
    if (const Json* command = FindMember(*tool_input, "command");
        command != nullptr && command->is_string() && !command->get<std::string>().empty()) {
      return CutCodePoints(command->get<std::string>(), kSummaryLimit);
    }
  }
  return CutCodePoints(DumpJson(*tool_input), kSummaryLimit);
}

// An empty clock or id source is replaced by the default here, so later code calls both unchecked.
// The callback may stay empty, and Report tests for that.
ApprovalManager::ApprovalManager(Clock clock, IdSource ids, DecisionCallback on_decision)
    : clock_(clock ? std::move(clock) : Clock(SystemNow)),
      ids_(ids ? std::move(ids) : IdSource(RandomApprovalID)),
      on_decision_(std::move(on_decision)),
      shared_(std::make_shared<Shared>()) {}

ApprovalManager::~ApprovalManager() = default;

Result<ApprovalRequest> ApprovalManager::Create(const std::string& session_id,
                                                const std::string& device_id,
                                                const std::string& agent,
                                                const std::string& tool_name,
                                                const std::string& summary,
                                                std::chrono::milliseconds wait) {
  // Both draws happen before anything is filed, so a failure of either leaves the table unchanged.
  auto id = ids_();
  if (!id) return Fail(id.error());
  auto nonce = ids_();
  if (!nonce) return Fail(nonce.error());
  // One reading feeds both expiry fields, which keeps them on the same instant: a wait of 45 s
  // adds 45,000 to each clock's milliseconds.
  LeaseTime now = clock_();
  auto record = std::make_shared<Record>();
  record->request = ApprovalRequest{
      .RequestID = "apr_" + *id,
      .SessionID = session_id,
      .DeviceID = device_id,
      .Nonce = "apr_" + *nonce,
      .Agent = agent,
      .ToolName = tool_name,
      .Summary = summary,
      .ExpiresAt = now.monotonic + wait,
      .ExpiresAtMs = now.unix_ms + wait.count(),
  };
  MutexLock lock(shared_->mu);
  shared_->pending[record->request.RequestID] = record;
  return record->request;
}

ApprovalOutcome ApprovalManager::Wait(const Context& ctx, const std::string& request_id) {
  // This reference keeps the record alive after another thread erases its table entry.
  std::shared_ptr<Record> record;
  {
    MutexLock lock(shared_->mu);
    auto it = shared_->pending.find(request_id);
    if (it != shared_->pending.end()) record = it->second;
  }
  if (!record) {
    return {kDecisionDeny, Error(kApprovalNotFound, kApprovalNotFoundKind)};
  }

  // A cancelled context wakes the wait; the callback may run after the wait
  // has ended, so it holds the shared state, not the manager.
  std::weak_ptr<Shared> weak = shared_;
  Context::Registration on_cancel = ctx.OnCancel([weak] {
    if (auto shared = weak.lock()) {
      // Taking the mutex before notifying closes the gap between a waiter's ctx.Done() check and
      // its sleep; without it the wake-up could fall in between and be lost.
      MutexLock lock(shared->mu);
      shared->cv.NotifyAll();
    }
  });

  MutexLock lock(shared_->mu);
  ++shared_->waiting;
  while (true) {
    // The decision is tested before the context and the clock, so an answer accepted in time wins
    // even if the waiter wakes after the expiry.
    if (record->decision) {
      --shared_->waiting;
      auto it = shared_->pending.find(request_id);
      // A cancellation may have removed the entry already, and another waiter on the same id may
      // have too. Comparing the record ensures that only this request's entry is erased.
      if (it != shared_->pending.end() && it->second == record) shared_->pending.erase(it);
      return {*record->decision, std::nullopt};
    }
    // Both endings discard under the same lock that saw no decision, so an
    // answer accepted meanwhile is never lost.
    if (ctx.Done()) {
      --shared_->waiting;
      auto discarded = DiscardLocked(request_id);
      lock.Unlock();
      if (discarded) Report(*discarded, kReasonCanceled);
      return {kDecisionLocal, ctx.Err()};
    }
    LeaseTime now = clock_();
    if (now.monotonic >= record->request.ExpiresAt) {
      --shared_->waiting;
      auto discarded = DiscardLocked(request_id);
      lock.Unlock();
      if (discarded) Report(*discarded, kReasonExpired);
      return {kDecisionLocal, Error(kApprovalExpired, kApprovalExpiredKind)};
    }
    // The time left is measured on clock_ but slept on the real steady clock. A replaced clock
    // that jumps therefore needs Poke.
    auto wake = std::chrono::steady_clock::now() + (record->request.ExpiresAt - now.monotonic);
    if (auto deadline = ctx.Deadline(); deadline && *deadline < wake) wake = *deadline;
    shared_->cv.WaitUntil(lock, wake);
  }
}

Status ApprovalManager::Respond(const std::string& request_id, const std::string& device_id,
                                const std::string& decision, const std::string& public_key,
                                const std::string& signature) {
  if (!IsApprovalDecision(decision)) {
    return Fail(kApprovalDecisionInvalid, kApprovalDecisionInvalidKind);
  }
  ApprovalRequest answered;
  {
    MutexLock lock(shared_->mu);
    auto it = shared_->pending.find(request_id);
    if (it == shared_->pending.end()) {
      return Fail(kApprovalNotFound, kApprovalNotFoundKind);
    }
    // The reference is valid only while the mutex is held and the entry stays in the table.
    Record& record = *it->second;
    if (record.consumed) return Fail(kApprovalConsumed, kApprovalConsumedKind);
    // Strictly later than the expiry is refused, so an answer at that exact instant counts,
    // provided no waiter has ended the request first.
    if (clock_().monotonic > record.request.ExpiresAt) {
      shared_->pending.erase(it);
      return Fail(kApprovalExpired, kApprovalExpiredKind);
    }
    if (record.request.DeviceID != device_id) {
      return Fail(kNotController, kLeaseNotHeldKind);
    }
    // The message is rebuilt from the stored request, not from anything else the caller sent, so
    // the signature must match what was filed.
    std::string message =
        e2ee::ApprovalMessage(record.request.RequestID, record.request.Nonce, decision,
                              record.request.ExpiresAtMs, device_id);
    if (public_key.size() != e2ee::kEd25519KeySize ||
        !e2ee::Ed25519Verify(public_key, message, signature)) {
      return Fail(kApprovalSignatureInvalid, kApprovalSignatureInvalidKind);
    }
    record.consumed = true;
    if (!record.decision) record.decision = decision;
    answered = record.request;
    // Waiters for different requests share one condition variable; waking just one could pick the
    // wrong one.
    shared_->cv.NotifyAll();
  }
  Report(answered, decision);
  return {};
}

std::optional<ApprovalRequest> ApprovalManager::PendingFor(const std::string& device_id) {
  MutexLock lock(shared_->mu);
  auto now = clock_().monotonic;
  const Record* first = nullptr;
  for (const auto& [id, record] : shared_->pending) {
    if (record->consumed || record->request.DeviceID != device_id) continue;
    if (now > record->request.ExpiresAt) continue;
    // The strict comparison leaves ties with the smaller id, since the map is ordered by id.
    if (first == nullptr || record->request.ExpiresAt < first->request.ExpiresAt) {
      first = record.get();
    }
  }
  if (first == nullptr) return std::nullopt;
  return first->request;
}

std::optional<ApprovalRequest> ApprovalManager::DiscardLocked(const std::string& request_id) {
  auto it = shared_->pending.find(request_id);
  if (it == shared_->pending.end()) return std::nullopt;
  std::shared_ptr<Record> record = it->second;
  shared_->pending.erase(it);
  // Notifying before the decision is set works because the caller holds the mutex: no waiter can
  // look at the record until it is released.
  shared_->cv.NotifyAll();
  // An answered request keeps its answer for its waiter and was reported.
  if (record->consumed) return std::nullopt;
  record->consumed = true;
  if (!record->decision) record->decision = kDecisionDeny;
  return record->request;
}

template <typename Match>
void ApprovalManager::CancelMatching(Match match) {
  // Ids are collected first because discarding erases from the map being walked. A request
  // answered or removed between the two steps makes DiscardLocked return nothing, so it is not
  // reported again.
  std::vector<std::string> ids;
  {
    MutexLock lock(shared_->mu);
    for (const auto& [id, record] : shared_->pending) {
      if (match(record->request)) ids.push_back(id);
    }
  }
  for (const auto& id : ids) {
    std::optional<ApprovalRequest> discarded;
    {
      MutexLock lock(shared_->mu);
      discarded = DiscardLocked(id);
    }
    if (discarded) Report(*discarded, kReasonCanceled);
  }
}

void ApprovalManager::CancelSession(const std::string& session_id) {
  CancelMatching([&](const ApprovalRequest& r) { return r.SessionID == session_id; });
}

void ApprovalManager::CancelDevice(const std::string& device_id) {
  CancelMatching([&](const ApprovalRequest& r) { return r.DeviceID == device_id; });
}

void ApprovalManager::Poke() {
  MutexLock lock(shared_->mu);
  shared_->cv.NotifyAll();
}

int ApprovalManager::waiting() {
  MutexLock lock(shared_->mu);
  return shared_->waiting;
}

size_t ApprovalManager::size() {
  MutexLock lock(shared_->mu);
  return shared_->pending.size();
}

void ApprovalManager::Report(const ApprovalRequest& r, const std::string& decision) const {
  if (on_decision_) on_decision_(r.RequestID, r.SessionID, r.DeviceID, r.ToolName, decision);
}

}  // namespace tiderun::remote
