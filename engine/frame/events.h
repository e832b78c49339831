// The engine event table, for modules that wait without tracing.
#pragma once
#include <cstdint>

namespace ko::frame {

constexpr int32_t kFirstEventHandle = 201;
constexpr int kEventSlots = 32;

int32_t createEvent(int32_t* handle);
int32_t setEvent(int32_t handle, int32_t on);
// 0 when the event is (or becomes) set within ms, 1 when the time ran out, 22 for a bad handle.
int32_t waitEvent(int32_t handle, uint32_t ms);
int32_t closeEvent(int32_t handle);

}  // namespace ko::frame
