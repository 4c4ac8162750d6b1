// The contact grammar of one user as the websocket handlers cache it, and
// the recency cache that holds such entries by user id. The server program
// creates one cache and one mutex for all handlers; every access holds the
// mutex.
//
//   zelvar::MRUCache<std::string, std::unique_ptr<zelvar::UserInfo>> cache(n);
//   cache.Put(user_id, std::move(info));   // replaces the user's entry
//   auto it = cache.Get(user_id);          // a hit becomes the newest
#ifndef SERVER_PELLQUIST_USER_INFO_H_
#define SERVER_PELLQUIST_USER_INFO_H_

#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <utility>

#include "base/openfst.h"
#include "util/mru_cache.h"

namespace zelvar {

struct UserInfo {
  // The compiled contact grammar.
  std::shared_ptr<fst::VectorFst<fst::StdArc>> fst;
  // Only the words the compilation added beyond the shared word table, each
  // with the key it got there.
  std::shared_ptr<fst::SymbolTable> symbols;
  // When the grammar was compiled, in seconds (time(nullptr)).
  time_t timestamp = 0;
};

// The map template of MRUCache: an ordered map.
template <class KeyType, class ValueType, class CompareType>
struct MRUCacheStdMap {
  typedef std::map<KeyType, ValueType, CompareType> Type;
};

// A recency cache over an ordered map. Capacity 0 means no limit.
template <class KeyType, class PayloadType,
          class CompareType = std::less<KeyType>>
class MRUCache
    : public MRUCacheBase<KeyType, PayloadType, CompareType, MRUCacheStdMap> {
  typedef MRUCacheBase<KeyType, PayloadType, CompareType, MRUCacheStdMap>
      Base;

 public:
  explicit MRUCache(size_t max_size) : Base(max_size) {}

  // Removes an entry of the same key, then inserts the pair as the newest
  // entry, evicting from the oldest down to capacity - 1 first.
  typename Base::iterator Put(const KeyType& key, PayloadType payload) {
    Base::Erase(key);
    return Base::Put(key, std::move(payload));
  }
};

}  // namespace zelvar

#endif  // SERVER_PELLQUIST_USER_INFO_H_
