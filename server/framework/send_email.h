// Alerts for the operator. The server sends no mail: an alert is written to
// the log at ERROR, where the operator's log monitoring picks it up.
#ifndef SERVER_FRAMEWORK_SEND_EMAIL_H_
#define SERVER_FRAMEWORK_SEND_EMAIL_H_

#include <string>

namespace zelvar {

// Logs ERROR "alert: " + text.
void SendEmail(const std::string& text);

}  // namespace zelvar

#endif  // SERVER_FRAMEWORK_SEND_EMAIL_H_
