/*
 * Captures stderr around one alert and checks its text and severity letter.
 */
#include "server/framework/send_email.h"

#include <string>

#include <gtest/gtest.h>

namespace zelvar {
namespace {

TEST(SendEmailTest, AlertIsOneErrorLine) {
  ::testing::internal::CaptureStderr();
  SendEmail("Receive empty binary data on connection: 0x1f");
  const std::string log = ::testing::internal::GetCapturedStderr();
  // Searches rather than compares, since the logger puts its own prefix before the message.
  EXPECT_NE(log.find("alert: Receive empty binary data on connection: 0x1f"),
            std::string::npos)
      << log;
  EXPECT_EQ(log[0], 'E') << log;  // the ERROR prefix
}

}  // namespace
}  // namespace zelvar
