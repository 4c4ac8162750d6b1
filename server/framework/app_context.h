// Application contexts: for a client application key, the word ids that are
// put in front of every utterance's context ids. The server program fills
// the process-wide cache; handlers look contexts up by the START's appkey.
//
//   zelvar::AppContextCache::GetInstance()->SetAppContext("key", {3, 7});
//   auto context = zelvar::AppContextCache::GetInstance()->GetAppContext(key);
//   if (context != nullptr) ids = context->Get();
#ifndef SERVER_FRAMEWORK_APP_CONTEXT_H_
#define SERVER_FRAMEWORK_APP_CONTEXT_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"

namespace zelvar {

class AppContext {
 public:
  explicit AppContext(std::vector<uint16_t> ids) : ids_(std::move(ids)) {}
  const std::vector<uint16_t>& Get() const { return ids_; }

 private:
  std::vector<uint16_t> ids_;
};

class AppContextCache {
 public:
  // The process-wide cache, made empty on first use (a base::AtExitManager
  // must exist) and deleted by the at-exit manager.
  static AppContextCache* GetInstance();

  AppContextCache() = default;
  AppContextCache(const AppContextCache&) = delete;
  AppContextCache& operator=(const AppContextCache&) = delete;

  // The context of `appkey`, or null when none was set. A context that is
  // replaced stays valid for those who hold it.
  std::shared_ptr<const AppContext> GetAppContext(
      const std::string& appkey) const;

  // Sets (or replaces) the context of `appkey`.
  void SetAppContext(const std::string& appkey, std::vector<uint16_t> ids);

 private:
  mutable Mutex mutex_;
  std::map<std::string, std::shared_ptr<const AppContext>> contexts_;
};

}  // namespace zelvar

#endif  // SERVER_FRAMEWORK_APP_CONTEXT_H_
