/*
 * Serves lookups and updates from one mutex-guarded map; an update swaps in a new shared pointer
 * and leaves the old context untouched.
 */
#include "server/framework/app_context.h"

#include <utility>

#include "server/framework/process_instance.h"

namespace zelvar {

AppContextCache* AppContextCache::GetInstance() {
  return ProcessInstance<AppContextCache>::Get();
}

std::shared_ptr<const AppContext> AppContextCache::GetAppContext(
    const std::string& appkey) const {
  MutexLock lock(&mutex_);
  auto it = contexts_.find(appkey);
  if (it == contexts_.end()) return nullptr;
  return it->second;
}

void AppContextCache::SetAppContext(const std::string& appkey,
                                    std::vector<uint16_t> ids) {
  // Built before the lock is taken, so readers wait only for the map update.
  auto context = std::make_shared<const AppContext>(std::move(ids));
  MutexLock lock(&mutex_);
  contexts_[appkey] = std::move(context);
}

}  // namespace zelvar
