// The files and requests through which the device tree is shared between
// the processes of one system root (internal to the tree).
//
// The driver host and the service are separate processes. Every attached bus
// publishes its nodes under <root>/.devtree/, and serves disable, enable and
// re-enumeration requests from other processes:
//   host.<key>      the bus's liveness file. Its process holds an exclusive
//                   flock on it while the bus is attached; the lock goes with
//                   the process, so a reader that can take a shared lock
//                   knows the publisher died. Made under a temporary name,
//                   locked, then renamed, so it is never seen unlocked while
//                   its owner lives. Keys hold the pid, a counter and random
//                   bits and are never reused.
//   node.<key>.<id> one node: instance id, class, status bits, problem code.
//                   Replaced whole (write a temporary file, rename), so a
//                   reader sees the old or the new record, never a mix.
//   req.<key>.<tag> a request ("disable", "enable", "reenumerate"). The host
//                   claims it by renaming it to work.<key>.<tag>, carries it
//                   out, answers in rep.<key>.<tag> and sets the requester's
//                   named event; the doorbell is the named event of the key.
// A process that died mid-way:
//   - the host, before or after it claimed a request: the requester's bounded
//     wait ends and, finding the host gone, it reports ERROR_FILE_NOT_FOUND
//     (a live host that did not answer in time gives ERROR_TIMEOUT). The
//     host's nodes vanish from the tree at once (its lock is gone), and the
//     first reader that finds them removes every file of the key.
//   - the host between a state change and its publication: the nodes vanish
//     as above; a started flag is never read from a dead host.
//   - the requester, after it rang: the request still runs (it was asked
//     for); the host finds no reply event and answers nobody.
// Two requesters at once (two service instances): each request has its own
// files and reply event; the host runs requests one at a time in its server
// thread, in the order of their names, and every requester gets the result
// of its own. Nothing orders the two requesters' requests against each other:
// a disable of one can land between the disable and the enable of the other,
// exactly as two local callers of the bus interleave.
// A child forked from a host process shares its host locks until it exits;
// buses attached in a parent are not this process's own in a forked child.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "zvp_device_tree.h"

namespace zvp_devtree_files {

// How long a request to another process waits for its answer, on the clock.
inline constexpr uint32_t kRemoteReplyMs = 5000;

// <root>/.devtree, made when missing.
std::string shared_folder();
// An instance identifier as part of a file name.
std::string file_part(std::string s);
// Replaces path whole: a reader sees the old or the new contents.
bool write_whole(const std::string& path, const std::string& text);
bool read_whole(const std::string& path, std::string* out);
// The value of a "name=value" line; empty when missing.
std::string field(const std::string& text, const char* name);
std::string guid_text(const zvp_guid& g);
// Names starting with prefix, sorted; files being written (".tmp") only when asked.
std::vector<std::string> files_with_prefix(const std::string& dir, const std::string& prefix,
                                           bool with_temporaries = false);
// False once the publisher of key died (or removed its bus).
bool host_alive(const std::string& dir, const std::string& key);
// Every file of a publisher that is gone.
void remove_key_files(const std::string& dir, const std::string& key);
std::string doorbell_name(const std::string& key);
std::string reply_name(const std::string& tag);

// The live nodes of the class published by others than the own keys, as
// (key, instance id); the files of publishers found dead are removed.
std::vector<std::pair<std::string, std::string>> remote_nodes(const zvp_guid& class_guid,
                                                              const std::vector<std::string>& own_keys);
// A remote node's status; ERROR_FILE_NOT_FOUND when it or its publisher is gone.
int32_t remote_node_status(const std::string& key, const std::string& instance_id, zvp_devnode_state* out);
// Asks the publisher of key to run a request and waits (bounded, on the
// clock) for its answer. A host that is gone gives ERROR_FILE_NOT_FOUND, one
// that lives but did not answer in time ERROR_TIMEOUT; after a time-out the
// request was either withdrawn unrun or claimed and may still run.
int32_t remote_request(const std::string& key, const std::string& text);
// Re-enumerates every live publisher but the own keys; the first failure
// other than a publisher that went away meanwhile.
int32_t remote_reenumerate(const std::string& dir, const std::vector<std::string>& own_keys);

}  // namespace zvp_devtree_files
