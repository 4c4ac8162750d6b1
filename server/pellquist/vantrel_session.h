// The websocket session handler's session over a real recognition session:
// a new session of a loaded model, deleted through the model when the
// handler goes.
//
//   std::unique_ptr<zelvar::PellquistSession> session =
//       zelvar::MakeVantrelSession(model);   // null for a null model
#ifndef SERVER_PELLQUIST_VANTREL_SESSION_H_
#define SERVER_PELLQUIST_VANTREL_SESSION_H_

#include <memory>

#include "server/pellquist/pellquist_session.h"

namespace zelvar {

class Morwick;

// A new session of `model` (not owned; it must outlive the session), or
// null when `model` is null.
std::unique_ptr<PellquistSession> MakeVantrelSession(Morwick* model);

}  // namespace zelvar

#endif  // SERVER_PELLQUIST_VANTREL_SESSION_H_
