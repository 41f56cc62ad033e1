#include "zvp_device_tree.h"

#include <strings.h>
#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "zvp_clock.h"
#include "zvp_status.h"

namespace {

// Bus calls run outside the tree's lock (a start can take virtual seconds);
// a bus in use is counted, and a detach waits on the clock until nobody uses it.
struct tree_state {
    std::mutex m;
    std::condition_variable cv;
    struct attached {
        zvp_device_bus* bus;
        int users;
    };
    std::vector<attached> buses;
    struct fault {
        uint32_t n = 0;
        int32_t error = ERROR_SUCCESS;
    };
    std::array<fault, ZVP_DEVTREE_FAULT_COUNT> faults{};
    uint32_t reenumerations = 0;
};

tree_state& tree() {
    static tree_state t;
    return t;
}

int32_t take_fault(zvp_devtree_fault_point p) {
    tree_state& t = tree();
    std::lock_guard g(t.m);
    auto& f = t.faults[p];
    if (f.n == 0) return ERROR_SUCCESS;
    --f.n;
    return f.error;
}

bool same_guid(const zvp_guid& a, const zvp_guid& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Holds a bus in use for one call; empty when the bus is no longer attached.
class bus_use {
public:
    explicit bus_use(zvp_device_bus* bus) {
        tree_state& t = tree();
        std::lock_guard g(t.m);
        for (auto& a : t.buses)
            if (a.bus == bus) {
                ++a.users;
                bus_ = bus;
            }
    }
    ~bus_use() {
        if (!bus_) return;
        tree_state& t = tree();
        std::lock_guard g(t.m);
        for (auto& a : t.buses)
            if (a.bus == bus_) --a.users;
        zvp_clock_notify_all(t.cv);
    }
    bus_use(const bus_use&) = delete;
    bus_use& operator=(const bus_use&) = delete;
    zvp_device_bus* get() const { return bus_; }

private:
    zvp_device_bus* bus_ = nullptr;
};

std::vector<zvp_device_bus*> attached_buses() {
    tree_state& t = tree();
    std::lock_guard g(t.m);
    std::vector<zvp_device_bus*> out;
    for (auto& a : t.buses) out.push_back(a.bus);
    return out;
}

}  // namespace

struct zvp_devinfo_set {
    struct entry {
        zvp_device_bus* bus;
        std::string instance_id;
        zvp_dics_state pending = static_cast<zvp_dics_state>(0);  // set by the parameters step
    };
    std::vector<entry> entries;
};

void zvp_devtree_attach(zvp_device_bus* bus) {
    tree_state& t = tree();
    std::lock_guard g(t.m);
    t.buses.push_back({bus, 0});
}

void zvp_devtree_detach(zvp_device_bus* bus) {
    tree_state& t = tree();
    std::unique_lock lk(t.m);
    zvp_clock_wait_until(lk, t.cv, ZVP_NO_DEADLINE, [&] {
        for (auto& a : t.buses)
            if (a.bus == bus && a.users > 0) return false;
        return true;
    });
    std::erase_if(t.buses, [&](const tree_state::attached& a) { return a.bus == bus; });
}

int32_t zvp_devtree_class_guid_from_name(const char* class_name, zvp_guid* out) {
    if (!class_name || !out) return ERROR_INVALID_PARAMETER;
    if (int32_t e = take_fault(ZVP_DEVTREE_FAULT_CLASS_GUID)) return e;
    if (strcasecmp(class_name, "Biometric") != 0) return ERROR_INVALID_DATA;
    *out = ZVP_GUID_DEVCLASS_BIOMETRIC;
    return ERROR_SUCCESS;
}

zvp_devinfo_set* zvp_devtree_get_class_devices(const zvp_guid& class_guid) {
    auto* set = new zvp_devinfo_set;
    for (zvp_device_bus* b : attached_buses()) {
        bus_use use(b);
        if (!use.get() || !same_guid(b->class_guid(), class_guid)) continue;
        for (std::string& id : b->present()) set->entries.push_back({b, std::move(id), {}});
    }
    return set;
}

void zvp_devtree_destroy_list(zvp_devinfo_set* set) { delete set; }

int32_t zvp_devtree_instance_id(zvp_devinfo_set* set, uint32_t index, std::string* out) {
    if (!set || !out) return ERROR_INVALID_PARAMETER;
    if (index >= set->entries.size()) return ERROR_NO_MORE_ITEMS;
    *out = set->entries[index].instance_id;
    return ERROR_SUCCESS;
}

int32_t zvp_devtree_node_status(zvp_devinfo_set* set, uint32_t index, zvp_devnode_state* out) {
    if (!set || !out || index >= set->entries.size()) return ERROR_INVALID_PARAMETER;
    if (int32_t e = take_fault(ZVP_DEVTREE_FAULT_NODE_STATUS)) return e;
    const auto& e = set->entries[index];
    bus_use use(e.bus);
    if (!use.get() || !e.bus->node_state(e.instance_id, out)) return ERROR_FILE_NOT_FOUND;
    return ERROR_SUCCESS;
}

int32_t zvp_devtree_set_property_change(zvp_devinfo_set* set, uint32_t index, zvp_dics_state state) {
    if (!set || index >= set->entries.size()) return ERROR_INVALID_PARAMETER;
    if (state != ZVP_DICS_ENABLE && state != ZVP_DICS_DISABLE) return ERROR_INVALID_PARAMETER;
    if (int32_t e = take_fault(ZVP_DEVTREE_FAULT_INSTALL_PARAMS)) return e;
    set->entries[index].pending = state;
    return ERROR_SUCCESS;
}

int32_t zvp_devtree_call_class_installer(zvp_devinfo_set* set, uint32_t index) {
    if (!set || index >= set->entries.size()) return ERROR_INVALID_PARAMETER;
    auto& e = set->entries[index];
    if (e.pending == 0) return ERROR_INVALID_PARAMETER;
    if (int32_t f = take_fault(ZVP_DEVTREE_FAULT_CHANGE_STATE)) return f;
    bus_use use(e.bus);
    if (!use.get()) return ERROR_FILE_NOT_FOUND;
    return e.bus->set_enabled(e.instance_id, e.pending == ZVP_DICS_ENABLE);
}

int32_t zvp_devtree_locate_root(uint32_t* root) {
    if (!root) return ERROR_INVALID_PARAMETER;
    if (int32_t e = take_fault(ZVP_DEVTREE_FAULT_LOCATE_ROOT)) return e;
    *root = 1;
    return ERROR_SUCCESS;
}

int32_t zvp_devtree_reenumerate(uint32_t root) {
    if (root != 1) return ERROR_INVALID_PARAMETER;
    if (int32_t e = take_fault(ZVP_DEVTREE_FAULT_REENUMERATE)) return e;
    {
        tree_state& t = tree();
        std::lock_guard g(t.m);
        ++t.reenumerations;
    }
    for (zvp_device_bus* b : attached_buses()) {
        bus_use use(b);
        if (use.get()) b->reenumerate();
    }
    return ERROR_SUCCESS;
}

void zvp_devtree_fault(zvp_devtree_fault_point point, uint32_t n, int32_t error) {
    if (point >= ZVP_DEVTREE_FAULT_COUNT) return;
    tree_state& t = tree();
    std::lock_guard g(t.m);
    t.faults[point] = {n, error};
}

uint32_t zvp_devtree_reenumerations() {
    tree_state& t = tree();
    std::lock_guard g(t.m);
    return t.reenumerations;
}

// Buses belong to their owners (fixtures detach their own); only the faults
// and counters go.
void zvp_devtree_reset() {
    tree_state& t = tree();
    std::lock_guard g(t.m);
    t.faults = {};
    t.reenumerations = 0;
}
