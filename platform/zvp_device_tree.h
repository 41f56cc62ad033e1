// The plug-and-play device tree: device classes by name, the present device
// nodes of a class with their instance identifiers, node status and problem
// codes, a property change that disables or enables a node, and the
// re-enumeration of the whole tree.
//
// Nodes come from buses attached to the tree (zvp_usb_bus puts the devices of
// a driver host on it). An attached bus is also shared with the other
// processes of the system root: its nodes (instance id, class, status,
// problem) are published there, and a disable, enable or re-enumeration from
// another process reaches the bus through its process's server thread. A
// process sees its own buses directly and the nodes of live publishers in
// other processes; the nodes of a publisher that died are gone. A request
// to another process waits at most a few seconds on the clock:
// ERROR_FILE_NOT_FOUND when the publisher is gone, ERROR_TIMEOUT when it
// lives but did not answer.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "zvp_eventlog.h"

// {53D29EF7-377C-4D14-864B-EB3A85769359}, the biometric device class.
inline constexpr zvp_guid ZVP_GUID_DEVCLASS_BIOMETRIC = {
    0x53D29EF7, 0x377C, 0x4D14, {0x86, 0x4B, 0xEB, 0x3A, 0x85, 0x76, 0x93, 0x59}};

// Node status bits and problem codes, as the configuration manager reports them.
inline constexpr uint32_t ZVP_DN_DRIVER_LOADED = 0x00000002;
inline constexpr uint32_t ZVP_DN_STARTED = 0x00000008;
inline constexpr uint32_t ZVP_DN_HAS_PROBLEM = 0x00000400;
inline constexpr uint32_t ZVP_CM_PROB_FAILED_START = 10;
inline constexpr uint32_t ZVP_CM_PROB_DISABLED = 22;
inline constexpr uint32_t ZVP_CM_PROB_FAILED_INSTALL = 28;
inline constexpr uint32_t ZVP_CM_PROB_FAILED_ADD = 31;
inline constexpr uint32_t ZVP_CM_PROB_FAILED_DRIVER_ENTRY = 37;
inline constexpr uint32_t ZVP_CM_PROB_FAILED_POST_START = 43;

// What a bus reports for one node.
struct zvp_devnode_state {
    uint32_t status = 0;   // ZVP_DN_* bits
    uint32_t problem = 0;  // 0 when the node has none
};

// A source of device nodes. Every call may come from any thread; a bus
// serialises its own calls.
class zvp_device_bus {
public:
    virtual ~zvp_device_bus() = default;
    virtual zvp_guid class_guid() = 0;
    // Instance identifiers of the nodes present now.
    virtual std::vector<std::string> present() = 0;
    // False when the node is not present (any more).
    virtual bool node_state(const std::string& instance_id, zvp_devnode_state* out) = 0;
    // Disables (stops) or enables (starts) the node; a system error code.
    virtual int32_t set_enabled(const std::string& instance_id, bool enabled) = 0;
    // Brings up what is plugged in and not added yet.
    virtual void reenumerate() = 0;
};

// Attaches a bus (the caller keeps it and detaches it before destroying it).
void zvp_devtree_attach(zvp_device_bus* bus);
void zvp_devtree_detach(zvp_device_bus* bus);
// Shares the bus's nodes as they are now with other processes. The tree does
// it after its own calls; a bus calls it after it changed on its own (a
// plug, an unplug), outside its own lock.
void zvp_devtree_publish(zvp_device_bus* bus);

// Class GUIDs for a class name ("Biometric"); ERROR_INVALID_DATA when unknown.
int32_t zvp_devtree_class_guid_from_name(const char* class_name, zvp_guid* out);

// A snapshot of the present nodes of a class (a device information set).
struct zvp_devinfo_set;
zvp_devinfo_set* zvp_devtree_get_class_devices(const zvp_guid& class_guid);
void zvp_devtree_destroy_list(zvp_devinfo_set* set);
// The index-th node's instance identifier; ERROR_NO_MORE_ITEMS past the end.
int32_t zvp_devtree_instance_id(zvp_devinfo_set* set, uint32_t index, std::string* out);
// The node's status and problem now; ERROR_FILE_NOT_FOUND when it left.
int32_t zvp_devtree_node_status(zvp_devinfo_set* set, uint32_t index, zvp_devnode_state* out);

// The property change, in two steps as the class installer takes it: the
// parameters (enable (1) or disable (2), global scope) are set on the
// node's entry in the set, then the installer applies them.
enum zvp_dics_state : uint32_t { ZVP_DICS_ENABLE = 1, ZVP_DICS_DISABLE = 2 };
int32_t zvp_devtree_set_property_change(zvp_devinfo_set* set, uint32_t index, zvp_dics_state state);
// ERROR_INVALID_PARAMETER when no parameters were set on the entry.
int32_t zvp_devtree_call_class_installer(zvp_devinfo_set* set, uint32_t index);

// Locates the root node and re-enumerates the tree below it.
int32_t zvp_devtree_locate_root(uint32_t* root);
int32_t zvp_devtree_reenumerate(uint32_t root);

// Fault injection for tests, per call kind: the next n calls fail with error.
enum zvp_devtree_fault_point : uint8_t {
    ZVP_DEVTREE_FAULT_CLASS_GUID,
    ZVP_DEVTREE_FAULT_NODE_STATUS,
    ZVP_DEVTREE_FAULT_INSTALL_PARAMS,
    ZVP_DEVTREE_FAULT_CHANGE_STATE,
    ZVP_DEVTREE_FAULT_LOCATE_ROOT,
    ZVP_DEVTREE_FAULT_REENUMERATE,
    ZVP_DEVTREE_FAULT_COUNT
};
void zvp_devtree_fault(zvp_devtree_fault_point point, uint32_t n, int32_t error);
// Root re-enumerations so far (tests).
uint32_t zvp_devtree_reenumerations();
void zvp_devtree_reset();
