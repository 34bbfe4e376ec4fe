#pragma once

#include <cstddef>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

// A keyed table of shared values. Copying a registry shares its values with the copy, so a value changed in
// place through one is seen through the other, while later registrations and removals stay local. A value lives
// as long as some registry (or caller) still holds it.
template <typename K, typename V>
class SimpleRegistry {
public:
    using ValuePtr = std::shared_ptr<V>;

    SimpleRegistry() = default;
    SimpleRegistry(const SimpleRegistry&) = default;
    SimpleRegistry(SimpleRegistry&&) noexcept = default;
    SimpleRegistry& operator=(const SimpleRegistry&) = default;
    SimpleRegistry& operator=(SimpleRegistry&&) noexcept = default;
    virtual ~SimpleRegistry() = default;

    // Returning true keeps the registered value and drops the incoming one.
    virtual bool VetoReplacement(const ValuePtr& /*existing*/, const ValuePtr& /*incoming*/) { return false; }
    virtual void OnRegistered(const ValuePtr& /*value*/) {}

    // Registers value under key and returns the value it replaced (null when there was none or on a veto).
    ValuePtr Register(const K& key, ValuePtr value) {
        ValuePtr previous;
        auto it = table_.find(key);
        if (it != table_.end()) {
            if (VetoReplacement(it->second, value)) {
                return nullptr;
            }
            previous = std::move(it->second);
            table_.erase(it);
        }
        auto inserted = table_.emplace(key, std::move(value)).first;
        OnRegistered(inserted->second);
        return previous;
    }

    ValuePtr Find(const K& key) const {
        auto it = table_.find(key);
        return it == table_.end() ? nullptr : it->second;
    }

    ValuePtr Remove(const K& key) {
        auto it = table_.find(key);
        if (it == table_.end()) {
            return nullptr;
        }
        ValuePtr value = std::move(it->second);
        table_.erase(it);
        return value;
    }

    // The values in the table's own (unspecified) order.
    std::vector<ValuePtr> GetValues() const {
        std::vector<ValuePtr> values;
        values.reserve(table_.size());
        for (const auto& entry : table_) {
            values.push_back(entry.second);
        }
        return values;
    }

    std::size_t Size() const { return table_.size(); }
    bool Empty() const { return table_.empty(); }

private:
    std::unordered_map<K, ValuePtr> table_;
};
