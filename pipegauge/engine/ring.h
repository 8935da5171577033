// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace pipegauge {

// A first-in first-out queue in one block of memory that is reused as the
// front is taken off and the back put on, so that a stream of transfers that
// each put one element on and take one off allocates nothing once it runs.
// It grows (to twice its capacity) only when it is full, so a queue that
// never holds more than it was reserved for never allocates after reserve().
// Elements are indexed from the front, as in a deque.
template <class T> class Ring {
public:
    // Room for at least `count` elements without growing.
    void reserve(size_t count) {
        if (count > slots_.size())
            regrow(count);
    }

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    size_t capacity() const { return slots_.size(); }

    T& operator[](size_t index) { return slots_[(head_ + index) & mask_]; }
    const T& operator[](size_t index) const { return slots_[(head_ + index) & mask_]; }
    T& front() { return (*this)[0]; }
    const T& front() const { return (*this)[0]; }
    T& back() { return (*this)[size_ - 1]; }

    void push_back(const T& value) {
        if (size_ == slots_.size())
            regrow(size_ + 1);
        slots_[(head_ + size_) & mask_] = value;
        ++size_;
    }
    void pop_front() {
        slots_[head_] = T{};
        head_ = (head_ + 1) & mask_;
        --size_;
    }
    void pop_back() {
        --size_;
        slots_[(head_ + size_) & mask_] = T{};
    }

private:
    // A power of two at least `count` (and twice the present capacity when
    // full), the elements moved to its start in order.
    void regrow(size_t count) {
        size_t capacity = slots_.empty() ? 8 : slots_.size() * 2;
        while (capacity < count)
            capacity *= 2;
        std::vector<T> grown(capacity);
        for (size_t i = 0; i < size_; ++i)
            grown[i] = std::move((*this)[i]);
        slots_ = std::move(grown);
        head_ = 0;
        mask_ = capacity - 1;
    }

    std::vector<T> slots_;
    size_t head_ = 0;
    size_t size_ = 0;
    size_t mask_ = 0;
};

} // namespace pipegauge
