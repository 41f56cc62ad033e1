// Process-wide state of the command vocabulary, shared by every device the
// process serves.
#include <cstring>
#include <mutex>

#include "zv_cmd_exchange.h"
#include "zv_cmd_func.h"

namespace {

std::mutex g_version_lock;
zv_version_info_t g_version{};
std::atomic<uint32_t> g_led_breathing{0};  // 0 constant light at start-up

}  // namespace

void zv_cmd_update_version_block(const std::function<void(zv_version_info_t&)>& change) {
    std::lock_guard<std::mutex> g(g_version_lock);
    change(g_version);
}

zv_version_info_t zv_GetVersionBlock() {
    std::lock_guard<std::mutex> g(g_version_lock);
    return g_version;
}

std::atomic<uint32_t>& zv_cmd_led_breathing_state() { return g_led_breathing; }

uint32_t zv_GetLedBreathingState() { return g_led_breathing.load(); }

void zv_cmd_state_reset_for_testing() {
    {
        std::lock_guard<std::mutex> g(g_version_lock);
        std::memset(&g_version, 0, sizeof g_version);
    }
    g_led_breathing.store(0);
}
