// A USB bus in the device tree: the readers plugged into one driver host.
// Plugging a function adds and starts a device for it in the host; each
// plugged function the bus enumerated is one node of the host driver's device class, with an
// instance identifier "USB\VID_xxxx&PID_xxxx\<serial>". Its status and
// problem code follow the host's state:
//   started                                   DN_STARTED, no problem
//   disabled through the tree                 problem 22
//   start (prepare, D0 entry) failed          problem 10
//   device add failed                         problem 31
//   no driver loaded in the host              problem 37
//   forced by a test (force_problem)          that problem
// A disable stops the device in the host, an enable starts it (adding it
// first when the host has none on the function). A re-enumeration adds and
// starts the functions that are plugged in and have no device.
//
// The host is driven from one thread at a time: while the bus is attached,
// the test or tool drives the host only through the bus (or while no tree
// call can run). Bus calls are serialised by a lock that waits on the clock.
// The tree shares the nodes with the other processes of the system root
// (zvp_device_tree.h): the bus publishes them after each plug, unplug and
// forced problem, the tree after each change it makes. A change made to the
// host behind the bus's back is seen elsewhere only at the next of these.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "zvp_device_tree.h"
#include "zvp_status.h"

class zvp_driver_host;
class zvp_usb_function;

class zvp_usb_bus final : public zvp_device_bus {
public:
    // Attaches itself to the device tree; the host outlives the bus.
    explicit zvp_usb_bus(zvp_driver_host& host);
    ~zvp_usb_bus() override;  // detaches
    zvp_usb_bus(const zvp_usb_bus&) = delete;
    zvp_usb_bus& operator=(const zvp_usb_bus&) = delete;

    // Plugs the function in: a node appears and, when add is set, the host
    // adds and starts a device for it (the add's or start's status). Without
    // add the function waits for a re-enumeration. Returns the node's id.
    std::string plug(zvp_usb_function* fn, bool add = true, NTSTATUS* status = nullptr);
    // Unplugs: the device is surprise-removed and the node goes away.
    void unplug(zvp_usb_function* fn);

    // Test switches of a node. A stop veto keeps the device started through a
    // disable (a driver that does not let go); the disable still succeeds.
    void veto_stop(const std::string& instance_id, bool on);
    // The node reports this problem until its next bring-up (43: the device
    // failed after its start; 28: no driver installed).
    void force_problem(const std::string& instance_id, uint32_t problem);

    // What the tree did to the nodes, in order, at the clock's tick.
    struct change {
        std::string what;  // "disable", "enable", "reenumerate"
        std::string instance_id;
        uint64_t tick_ms;
    };
    std::vector<change> history();

    zvp_guid class_guid() override;
    std::vector<std::string> present() override;
    bool node_state(const std::string& instance_id, zvp_devnode_state* out) override;
    int32_t set_enabled(const std::string& instance_id, bool enabled) override;
    void reenumerate() override;

private:
    struct node {
        zvp_usb_function* fn;
        std::string id;
        bool enumerated = false;  // present in the tree (an add was tried)
        bool disabled = false;
        bool veto_stop = false;
        uint32_t problem = 0;  // last failure seen by the bus (10, 31, 43)
    };
    class busy_scope;
    node* find(const std::string& instance_id);
    NTSTATUS bring_up(node& n);
    zvp_devnode_state state_of(const node& n);

    zvp_driver_host& host_;
    std::mutex m_;
    std::condition_variable cv_;
    bool busy_ = false;
    uint32_t next_serial_ = 1;
    std::vector<node> nodes_;
    std::vector<change> history_;
};
