#include "zvp_device_tree.h"

#include <fcntl.h>
#include <pthread.h>
#include <strings.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <random>

#include "zvp_clock.h"
#include "zvp_devtree_files.h"
#include "zvp_named_event.h"
#include "zvp_status.h"
#include "zvp_sync.h"

using namespace zvp_devtree_files;

namespace {

struct publication;

// Bus calls run outside the tree's lock (a start can take virtual seconds);
// a bus in use is counted, and a detach waits on the clock until nobody uses it.
struct tree_state {
    std::mutex m;
    std::condition_variable cv;
    struct attached {
        zvp_device_bus* bus;
        int users;
        pid_t pid;                         // a forked child's copy of its parent's bus is not its own
        std::shared_ptr<publication> pub;  // null when the bus could not be shared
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

// Holding the tree's lock across fork() keeps a child from inheriting it
// locked; the child's condition variable is made afresh (it would count the
// parent's waiters).
const int g_fork_hook = pthread_atfork([] { tree().m.lock(); }, [] { tree().m.unlock(); },
                                       [] {
                                           new (&tree().cv) std::condition_variable();
                                           tree().m.unlock();
                                       });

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
            if (a.bus == bus && a.pid == getpid()) {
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
    for (auto& a : t.buses)
        if (a.pid == getpid()) out.push_back(a.bus);
    return out;
}

}  // namespace

namespace {

// This process's share of one attached bus: its liveness lock, its
// published node files and the server thread that runs other processes'
// requests on the bus.
struct publication {
    zvp_device_bus* bus = nullptr;
    std::string dir, key;
    int lock_fd = -1;
    zvp_named_event* doorbell = nullptr;
    zvp_named_event* stop = nullptr;
    zvp_thread* server = nullptr;
    std::mutex m;                    // one publication of the nodes at a time
    std::vector<std::string> files;  // node files written, under m
};

std::shared_ptr<publication> publication_of(zvp_device_bus* bus) {
    tree_state& t = tree();
    std::lock_guard g(t.m);
    for (auto& a : t.buses)
        if (a.bus == bus && a.pid == getpid()) return a.pub;
    return nullptr;
}

std::vector<std::string> own_keys() {
    tree_state& t = tree();
    std::lock_guard g(t.m);
    std::vector<std::string> out;
    for (auto& a : t.buses)
        if (a.pub && a.pid == getpid()) out.push_back(a.pub->key);
    return out;
}

// Writes the bus's nodes as they are now and removes those that left. The
// snapshot and the writes happen under the publication's lock, so an older
// snapshot never overwrites a newer one.
void publish(zvp_device_bus* bus) {
    std::shared_ptr<publication> p = publication_of(bus);
    if (!p) return;
    std::lock_guard g(p->m);
    std::vector<std::string> files;
    {
        bus_use use(bus);
        if (!use.get()) return;
        const std::string cls = guid_text(bus->class_guid());
        for (const std::string& id : bus->present()) {
            zvp_devnode_state st;
            if (!bus->node_state(id, &st)) continue;
            char text[256];
            std::snprintf(text, sizeof text, "id=%s\nclass=%s\nstatus=%u\nproblem=%u\n", id.c_str(), cls.c_str(),
                          st.status, st.problem);
            const std::string file = "node." + p->key + "." + file_part(id);
            write_whole(p->dir + "/" + file, text);
            files.push_back(file);
        }
    }
    for (const std::string& old : p->files)
        if (std::find(files.begin(), files.end(), old) == files.end()) unlink((p->dir + "/" + old).c_str());
    p->files = std::move(files);
}

int32_t run_enable(zvp_device_bus* bus, const std::string& id, bool enabled) {
    int32_t result = ERROR_FILE_NOT_FOUND;
    {
        bus_use use(bus);
        if (use.get()) result = bus->set_enabled(id, enabled);
    }
    publish(bus);
    return result;
}

void run_reenumerate(zvp_device_bus* bus) {
    {
        bus_use use(bus);
        if (use.get()) bus->reenumerate();
    }
    publish(bus);
}

int32_t run_request(zvp_device_bus* bus, const std::string& text) {
    const std::string op = field(text, "op");
    if (op == "disable" || op == "enable") return run_enable(bus, field(text, "id"), op == "enable");
    if (op != "reenumerate") return ERROR_INVALID_PARAMETER;
    run_reenumerate(bus);
    return ERROR_SUCCESS;
}

// Claims each waiting request (a rename: a requester that gave up removed
// it first, or finds it gone and knows it may still run), runs it, answers.
void serve_requests(publication& p) {
    const std::string prefix = "req." + p.key + ".";
    for (const std::string& f : files_with_prefix(p.dir, prefix)) {
        const std::string tag = f.substr(prefix.size());
        const std::string work = p.dir + "/work." + p.key + "." + tag;
        if (rename((p.dir + "/" + f).c_str(), work.c_str()) != 0) continue;
        std::string text;
        const int32_t result = read_whole(work, &text) ? run_request(p.bus, text) : ERROR_INVALID_DATA;
        // No reply event: the requester gave up or died; nobody to answer.
        if (zvp_named_event* reply = zvp_named_event_open(reply_name(tag).c_str())) {
            write_whole(p.dir + "/rep." + p.key + "." + tag, "result=" + std::to_string(result) + "\n");
            zvp_named_event_set(reply);
            zvp_named_event_close(reply);
        }
        unlink(work.c_str());
    }
}

std::string fresh_key() {
    static std::atomic<uint32_t> n{0};
    std::random_device rd;
    char key[64];
    std::snprintf(key, sizeof key, "%d.%u.%08x", static_cast<int>(getpid()), ++n, rd());
    return key;
}

void stop_publication(publication& p) {
    if (p.server) {
        zvp_named_event_set(p.stop);
        zvp_thread_close(p.server);
    }
    zvp_named_event_close(p.doorbell);
    zvp_named_event_close(p.stop);
    if (!p.dir.empty()) remove_key_files(p.dir, p.key);
    if (p.lock_fd >= 0) close(p.lock_fd);  // the lock goes last: the files are gone first
}

// The liveness file is locked under a temporary name, then renamed: nobody
// ever sees it unlocked while this process lives. Null when the root cannot
// take it (the bus then stays private to the process).
std::shared_ptr<publication> start_publication(zvp_device_bus* bus) {
    auto p = std::make_shared<publication>();
    p->bus = bus;
    p->dir = shared_folder();
    p->key = fresh_key();
    const std::string lock = p->dir + "/host." + p->key;
    p->lock_fd = open((lock + ".tmp").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (p->lock_fd < 0 || flock(p->lock_fd, LOCK_EX) != 0 || rename((lock + ".tmp").c_str(), lock.c_str()) != 0) {
        if (p->lock_fd >= 0) close(p->lock_fd);
        unlink((lock + ".tmp").c_str());
        return nullptr;
    }
    p->doorbell = zvp_named_event_create(doorbell_name(p->key).c_str(), false, false);
    p->stop = zvp_named_event_create(nullptr, true, false);
    if (!p->doorbell || !p->stop) {
        stop_publication(*p);
        return nullptr;
    }
    publication* raw = p.get();
    p->server = zvp_thread_start([raw] {
        zvp_named_event* events[2] = {raw->stop, raw->doorbell};
        while (zvp_named_event_wait_any(events, 2, ZVP_INFINITE) == ZVP_WAIT_OBJECT_0 + 1) serve_requests(*raw);
    });
    return p;
}

}  // namespace

struct zvp_devinfo_set {
    struct entry {
        zvp_device_bus* bus;  // null for a node of another process
        std::string instance_id;
        zvp_dics_state pending = static_cast<zvp_dics_state>(0);  // set by the parameters step
        std::string remote_key;                                   // the publisher of a node of another process
    };
    std::vector<entry> entries;
};

void zvp_devtree_attach(zvp_device_bus* bus) {
    std::shared_ptr<publication> pub = start_publication(bus);
    {
        tree_state& t = tree();
        std::lock_guard g(t.m);
        t.buses.push_back({bus, 0, getpid(), pub});
    }
    publish(bus);
}

// The server thread ends first (a request it runs finishes), then the
// detach waits for local users, and the published files go.
void zvp_devtree_detach(zvp_device_bus* bus) {
    std::shared_ptr<publication> pub = publication_of(bus);
    if (pub && pub->server) {
        zvp_named_event_set(pub->stop);
        zvp_thread_close(pub->server);
        pub->server = nullptr;
    }
    tree_state& t = tree();
    std::unique_lock lk(t.m);
    zvp_clock_wait_until(lk, t.cv, ZVP_NO_DEADLINE, [&] {
        for (auto& a : t.buses)
            if (a.bus == bus && a.pid == getpid() && a.users > 0) return false;
        return true;
    });
    std::erase_if(t.buses, [&](const tree_state::attached& a) { return a.bus == bus && a.pid == getpid(); });
    lk.unlock();
    if (pub) stop_publication(*pub);
}

void zvp_devtree_publish(zvp_device_bus* bus) { publish(bus); }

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
        for (std::string& id : b->present()) set->entries.push_back({b, std::move(id), {}, {}});
    }
    for (auto& [key, id] : remote_nodes(class_guid, own_keys())) set->entries.push_back({nullptr, id, {}, key});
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
    if (!e.bus) return remote_node_status(e.remote_key, e.instance_id, out);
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
    const bool enable = e.pending == ZVP_DICS_ENABLE;
    if (!e.bus)
        return remote_request(e.remote_key,
                              std::string("op=") + (enable ? "enable" : "disable") + "\nid=" + e.instance_id + "\n");
    return run_enable(e.bus, e.instance_id, enable);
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
    for (zvp_device_bus* b : attached_buses()) run_reenumerate(b);
    // Other processes' hosts: one that went away meanwhile has nothing to
    // re-enumerate; one that does not answer fails the call.
    return remote_reenumerate(shared_folder(), own_keys());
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
