/*
 * Builds the failures that carry a payload and words each kind for the user; the factories alone
 * pair a kind with its payload, as the constructor is private, and the text relies on that
 * pairing.
 */
#include "kit/errors.h"

namespace tiderun::kit {

HostClientError HostClientError::connectionFailed(std::string reason) {
  HostClientError e(Kind::connectionFailed);
  e.payload_ = std::move(reason);
  return e;
}

HostClientError HostClientError::decodingFailed(std::string reason) {
  HostClientError e(Kind::decodingFailed);
  e.payload_ = std::move(reason);
  return e;
}

HostClientError HostClientError::requestFailed(HostAPIError error) {
  HostClientError e(Kind::requestFailed);
  e.payload_ = std::move(error);
  return e;
}

const std::string& HostClientError::reason() const {
  // Static, so that the returned reference stays valid after the call when the payload holds no
  // text.
  static const std::string kNone;
  const auto* text = std::get_if<std::string>(&payload_);
  return text ? *text : kNone;
}

std::string HostClientError::description() const {
  switch (kind_) {
    case Kind::connectionFailed:
      return "无法连接 Lumenfold 本机服务：" + reason();
    case Kind::decodingFailed:
      return "Lumenfold 本机服务响应异常：" + reason();
    case Kind::requestFailed:
      return apiError()->message;
    case Kind::socketPathTooLong:
      return "本机服务连接路径过长";
    case Kind::disconnected:
      return "Lumenfold 本机服务连接已断开";
    case Kind::responseIDMismatch:
      return "Lumenfold 本机服务响应编号不匹配";
    case Kind::missingResult:
      return "Lumenfold 本机服务返回内容不完整";
    case Kind::responseTooLarge:
      return "Lumenfold 本机服务返回内容过大";
    case Kind::timedOut:
      // The daemon may have acted before the time-out hit, so the text does not claim a failure.
      return "操作可能已完成，请刷新";
  }
  return {};
}

}  // namespace tiderun::kit
