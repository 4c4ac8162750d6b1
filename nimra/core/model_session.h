// One engine model as the model classes embed it: the graph loaded from a
// path or a stream and finalised, and a pool of interpreters over it that
// callers borrow with Pop and give back by releasing the handle. No
// interpreter is prepared here; callers prepare and reset the ones they pop.
#ifndef NIMRA_CORE_MODEL_SESSION_H_
#define NIMRA_CORE_MODEL_SESSION_H_

#include <cstdint>
#include <istream>
#include <memory>
#include <string>

#include "nimra/core/graph.h"
#include "nimra/core/interpreter.h"
#include "nimra/utils/pool.h"

namespace zelvar {
namespace nimra {

class ModelSession {
 public:
  // pool_size interpreters; -1 means one per online processor. Any other
  // size below 1 ends the process.
  ModelSession(const std::string& path, int32_t pool_size);
  ModelSession(std::istream& in, int32_t pool_size);
  // Releases the pool (idle interpreters go unless a handle still holds
  // the pool), then the graph.
  ~ModelSession();
  ModelSession(const ModelSession&) = delete;
  ModelSession& operator=(const ModelSession&) = delete;

  Graph* graph() { return &graph_; }
  int32_t pool_size() const { return pool_size_; }
  const std::shared_ptr<utils::Pool<Interpreter>>& pool() const {
    return pool_;
  }

 private:
  void Init();

  Graph graph_;
  int32_t pool_size_;
  std::shared_ptr<utils::Pool<Interpreter>> pool_;
};

}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_CORE_MODEL_SESSION_H_
