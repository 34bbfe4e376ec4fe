// The keys added most recently, at most a fixed number of them: adding one beyond the limit forgets the oldest. What
// a peer can make the program remember (ids and handles barred after it failed them) stays bounded this way, however
// many the peer names.
#pragma once

#include <cstddef>
#include <deque>
#include <unordered_set>

namespace qv {

template <class Key>
class RecentSet {
public:
    explicit RecentSet(size_t limit) : limit_(limit) {}

    bool Contains(const Key& key) const { return keys_.count(key) != 0; }
    // Adds the key as the newest; false, and nothing changes, when it is there already (or the limit is 0).
    bool Add(const Key& key) {
        if (limit_ == 0 || !keys_.insert(key).second) {
            return false;
        }
        order_.push_back(key);
        if (order_.size() > limit_) {
            keys_.erase(order_.front());
            order_.pop_front();
        }
        return true;
    }
    size_t Size() const { return order_.size(); }

private:
    size_t limit_;
    std::unordered_set<Key> keys_;
    std::deque<Key> order_;  // oldest first
};

}  // namespace qv
