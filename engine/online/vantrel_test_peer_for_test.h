// Test helper: the session front class's friend, giving tests the session
// engine behind a front object.
#ifndef ENGINE_ONLINE_VANTREL_TEST_PEER_FOR_TEST_H_
#define ENGINE_ONLINE_VANTREL_TEST_PEER_FOR_TEST_H_

#include "engine/online/dunmere.h"
#include "engine/online/vantrel.h"

namespace zelvar {

class VantrelTestPeer {
 public:
  static Dunmere* engine(Vantrel* v) { return v->engine_.get(); }
};

}  // namespace zelvar

#endif  // ENGINE_ONLINE_VANTREL_TEST_PEER_FOR_TEST_H_
