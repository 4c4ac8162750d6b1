// The post-processor chain: each final result of a session passes through
// one chain of processors that may rewrite its text, record a score or stop
// the chain. A processor owns its successor, so destroying the head destroys
// the chain. The model builds the chain (PostProcessorFactory) and lends it
// to its sessions.
//
//   std::unique_ptr<PostProcessor> head = PostProcessorFactory::Create(config);
//   if (head != nullptr) head->RunChain(&result);
#ifndef ENGINE_INTERFACE_POST_PROCESSOR_H_
#define ENGINE_INTERFACE_POST_PROCESSOR_H_

#include <memory>
#include <string>

#include "base/log_lite.h"

namespace zelvar {

struct DecoderResult;
class PostProcessorConfig;

class PostProcessor {
 public:
  virtual ~PostProcessor() = default;

  // Reads the processor's own part of the configuration; nothing here.
  virtual void Init(const PostProcessorConfig& config);
  // Works on one result; false stops the chain.
  virtual bool Process(DecoderResult* result) = 0;
  // Works on one text; false stops the chain. Here: unchanged, true.
  virtual bool Process(std::string* text);

  // Runs this processor and its successors on the result until one answers
  // false. A null result ends the process.
  void RunChain(DecoderResult* result) {
    CHECK_NOTNULL(result);
    for (PostProcessor* p = this; p != nullptr; p = p->next_.get()) {
      if (!p->Process(result)) return;
    }
  }

  std::unique_ptr<PostProcessor> next_;  // the successor; null at the tail
};

}  // namespace zelvar

#endif  // ENGINE_INTERFACE_POST_PROCESSOR_H_
