/*
 * Loads a model, finalises its graph and fills a pool with interpreters that all share that graph.
 */
#include "nimra/core/model_session.h"

#include <unistd.h>

#include "nimra/utils/logging.h"

namespace zelvar {
namespace nimra {

ModelSession::ModelSession(const std::string& path, int32_t pool_size)
    : graph_(path), pool_size_(pool_size) {
  Init();
}

ModelSession::ModelSession(std::istream& in, int32_t pool_size)
    : graph_(in), pool_size_(pool_size) {
  Init();
}

// The interpreters point at graph_, so the pool is released before the graph goes.
ModelSession::~ModelSession() { pool_.reset(); }

void ModelSession::Init() {
  // A pool of no interpreter would make every Pop wait for ever.
  NIMRA_CHECK(pool_size_ == -1 || pool_size_ > 0)
      << "Pool size " << pool_size_ << " is neither -1 nor 1 or more.";
  // Has to precede the pool: the Interpreter constructor ends the process on an unfinalised graph.
  graph_.Finalize(true);
  if (pool_size_ == -1) {
    pool_size_ = static_cast<int32_t>(sysconf(_SC_NPROCESSORS_ONLN));
  }
  pool_ = std::make_shared<utils::Pool<Interpreter>>();
  for (int32_t i = 0; i < pool_size_; ++i) {
    pool_->Push(std::make_shared<Interpreter>(&graph_));
  }
}

}  // namespace nimra
}  // namespace zelvar
