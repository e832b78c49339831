// A fixed table of slots addressed by first + slot, shared by all threads.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>

namespace ko::frame {

// Creating and freeing take the caller's named lock around reserve/fill/release;
// using a handle only copies its object out under a short local lock, so a
// handle closed by one thread while another still uses it stays alive until
// that use ends.
template <typename T, int N>
class SlotTable {
public:
    explicit SlotTable(int32_t first) : first_(first) {}

    // The slot index reserved, or -1 when the table is full.
    int reserve() {
        std::lock_guard lk(m_);
        for (int i = 0; i < N; ++i) {
            if (!used_[i]) {
                used_[i] = true;
                return i;
            }
        }
        return -1;
    }
    void fill(int slot, std::shared_ptr<T> object) {
        std::lock_guard lk(m_);
        objects_[slot] = std::move(object);
    }
    void unreserve(int slot) {
        std::lock_guard lk(m_);
        objects_[slot].reset();
        used_[slot] = false;
    }
    std::shared_ptr<T> get(int32_t handle) const {
        int slot = handle - first_;
        if (slot < 0 || slot >= N) return nullptr;
        std::lock_guard lk(m_);
        return objects_[slot];
    }
    // Empties the slot and hands back what it held.
    std::shared_ptr<T> take(int32_t handle) {
        int slot = handle - first_;
        if (slot < 0 || slot >= N) return nullptr;
        std::lock_guard lk(m_);
        if (!objects_[slot]) return nullptr;
        used_[slot] = false;
        return std::move(objects_[slot]);
    }
    void clear() {
        std::array<std::shared_ptr<T>, N> old;
        {
            std::lock_guard lk(m_);
            for (int i = 0; i < N; ++i) {
                old[i] = std::move(objects_[i]);
                used_[i] = false;
            }
        }
    }
    int32_t handleOf(int slot) const { return first_ + slot; }

private:
    int32_t first_;
    mutable std::mutex m_;
    std::array<std::shared_ptr<T>, N> objects_{};
    std::array<bool, N> used_{};
};

}  // namespace ko::frame
