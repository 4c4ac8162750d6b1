/*
 * Passes alert text to the ERROR log behind a fixed prefix.
 */
#include "server/framework/send_email.h"

#include "base/log_lite.h"

namespace zelvar {

void SendEmail(const std::string& text) { LOG("ERROR") << "alert: " << text; }

}  // namespace zelvar
