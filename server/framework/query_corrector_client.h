// The client of the query-correction service. The system has no such
// service: nothing is a POI or music query, and no correction changes a
// text. The Correct* operations return whether they rewrote the text.
#ifndef SERVER_FRAMEWORK_QUERY_CORRECTOR_CLIENT_H_
#define SERVER_FRAMEWORK_QUERY_CORRECTOR_CLIENT_H_

#include <string>

namespace zelvar {

class QueryCorrectorClient {
 public:
  QueryCorrectorClient() = default;

  bool IsPoi(const std::string& text) const { return false; }
  bool IsMusic(const std::string& text) const { return false; }

  bool CorrectPoi(const std::string& province, const std::string& city,
                  float latitude, float longitude, const std::string& user_id,
                  const std::string& msg_id, const std::string& appkey,
                  std::string* text) {
    return false;
  }
  bool CorrectMusic(const std::string& user_id, const std::string& msg_id,
                    const std::string& appkey, std::string* text) {
    return false;
  }
  bool CorrectQuery(const std::string& appkey, const std::string& context,
                    std::string* text) {
    return false;
  }
};

}  // namespace zelvar

#endif  // SERVER_FRAMEWORK_QUERY_CORRECTOR_CLIENT_H_
