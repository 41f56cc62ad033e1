// The registry: a table of keys and values, kept in memory or in one file
// under the system root.
//
// The file store is re-read on every call and every change is written to a
// temporary file and renamed over the store under an exclusive flock, so
// several processes see each other's writes and a reader never sees half a
// store. Readers need no lock: a rename is atomic. A call that changes
// nothing (creating a key that exists, setting a value to what it holds)
// writes nothing, so a program that only reads leaves the store untouched.
// A process that dies before the rename leaves at most a stale .tmp file,
// which the next writer truncates.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string_view>
#include <vector>

#include "zvp_files.h"
#include "zvp_internal.h"
#include "zvp_registry.h"
#include "zvp_status.h"
#include "zvp_testing.h"

namespace {

struct reg_value {
    std::string name;  // as first written
    uint32_t type;
    std::vector<uint8_t> data;
};

struct reg_key {
    std::string path;                         // as first created
    std::map<std::string, reg_value> values;  // by lower-case name
};

// Keys by id: the hive number, a colon, the lower-case path ("1:system\\x").
using reg_store = std::map<std::string, reg_key>;

std::mutex g_m;  // serialises every call of the process
bool g_memory = false;
reg_store g_mem;
int32_t g_fault_open = 0;

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Drops empty components, so "\a\\b\" and "a\b" name the same key.
std::string normalize(const std::string& subkey) {
    std::string out, part;
    std::istringstream in(subkey);
    while (std::getline(in, part, '\\'))
        if (!part.empty()) out += (out.empty() ? "" : "\\") + part;
    return out;
}

std::string key_id(zvp_reg_hive hive, const std::string& path) {
    return std::to_string(static_cast<uint32_t>(hive)) + ":" + lower(path);
}

// ---------------------------------------------------------------------------
// File store. One line per key ("K <hex id> <hex path>") followed by one line
// per value ("V <type> <hex name> <hex data>"); hex keeps any byte safe.

std::string hex(const void* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s = n ? "" : "-";
    for (size_t i = 0; i < n; ++i) {
        uint8_t b = static_cast<const uint8_t*>(p)[i];
        s += d[b >> 4];
        s += d[b & 15];
    }
    return s;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Two characters per byte, as strtol reads them in base 16: two hex digits,
// or a sign and one digit ("+f" is 0x0f, "-1" is 0xff). "-" is no bytes.
bool unhex(std::string_view s, std::string& out) {
    out.clear();
    if (s == "-") return true;
    if (s.size() % 2) return false;
    out.reserve(s.size() / 2);
    for (size_t i = 0; i < s.size(); i += 2) {
        const int low = hex_digit(s[i + 1]);
        const int high = s[i] == '+' || s[i] == '-' ? 0 : hex_digit(s[i]);
        if (low < 0 || high < 0) return false;
        const int v = high * 16 + low;
        out += static_cast<char>(s[i] == '-' ? -v : v);
    }
    return true;
}

std::string store_dir() { return zvp_system_root() + "/registry"; }
std::string store_path() { return store_dir() + "/registry.dat"; }

// Words of one line of the store, split at the C locale's white space. It
// reads what stream extraction read before it, so every store that loaded
// still loads: a number may carry a sign (a negative one wraps), stops at
// its first non-digit, and words after the last field are ignored.
class line_scanner {
public:
    explicit line_scanner(std::string_view line) : rest_(line) {}
    bool word(std::string_view* w) {
        skip_space();
        size_t n = 0;
        while (n < rest_.size() && !space(rest_[n])) ++n;
        if (n == 0) return false;
        *w = rest_.substr(0, n);
        rest_.remove_prefix(n);
        return true;
    }
    // Decimal, at most 32 bits.
    bool number(uint32_t* v) {
        skip_space();
        size_t i = 0;
        const bool negative = !rest_.empty() && rest_[0] == '-';
        if (!rest_.empty() && (rest_[0] == '+' || rest_[0] == '-')) ++i;
        const size_t first = i;
        uint64_t r = 0;
        for (; i < rest_.size() && rest_[i] >= '0' && rest_[i] <= '9'; ++i)
            r = std::min<uint64_t>(r * 10 + static_cast<uint64_t>(rest_[i] - '0'), uint64_t{UINT32_MAX} + 1);
        if (i == first || r > UINT32_MAX) return false;
        rest_.remove_prefix(i);
        *v = negative ? 0u - static_cast<uint32_t>(r) : static_cast<uint32_t>(r);
        return true;
    }

private:
    static bool space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
    void skip_space() {
        size_t n = 0;
        while (n < rest_.size() && space(rest_[n])) ++n;
        rest_.remove_prefix(n);
    }
    std::string_view rest_;
};

// Reads the file store's text; a line that is neither a key nor a value of
// the key above it makes the whole store invalid. Lines end at '\n'; a last
// line without one counts.
int32_t parse(std::string_view text, reg_store& store) {
    store.clear();
    reg_key* cur = nullptr;
    std::string first, second;
    for (size_t pos = 0; pos < text.size();) {
        const size_t nl = text.find('\n', pos);
        line_scanner ls(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
        std::string_view kind, a, b;
        uint32_t type = 0;
        if (!ls.word(&kind)) return ERROR_INVALID_DATA;
        if (kind == "K" && ls.word(&a) && ls.word(&b) && unhex(a, first) && unhex(b, second)) {
            cur = &store[first];
            cur->path = second;
        } else if (kind == "V" && cur && ls.number(&type) && ls.word(&a) && ls.word(&b) && unhex(a, first) &&
                   unhex(b, second)) {
            cur->values[lower(first)] = {first, type, std::vector<uint8_t>(second.begin(), second.end())};
        } else {
            return ERROR_INVALID_DATA;
        }
    }
    return ERROR_SUCCESS;
}

int32_t load(reg_store& store) {
    store.clear();
    std::ifstream in(store_path(), std::ios::binary);
    if (!in) return ERROR_SUCCESS;  // no store yet: an empty registry
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return parse(text, store);
}

std::string serialize(const reg_store& store) {
    std::string out;
    for (auto& [id, key] : store) {
        out += "K " + hex(id.data(), id.size()) + ' ' + hex(key.path.data(), key.path.size()) + '\n';
        for (auto& [ln, v] : key.values)
            out += "V " + std::to_string(v.type) + ' ' + hex(v.name.data(), v.name.size()) + ' ' +
                   hex(v.data.data(), v.data.size()) + '\n';
    }
    return out;
}

int32_t save(const reg_store& store) {
    std::string text = serialize(store), tmp = store_path() + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return zvp_error_from_errno(errno);
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
    int err = errno;
    close(fd);
    if (!ok || rename(tmp.c_str(), store_path().c_str()) != 0) {
        unlink(tmp.c_str());
        return ok ? zvp_error_from_errno(errno) : zvp_error_from_errno(err);
    }
    return ERROR_SUCCESS;
}

// What an operation on the store did: its result, and whether it changed
// the store (only then is the file written).
struct store_op_result {
    int32_t rc;
    bool changed;
};
using store_op = std::function<store_op_result(reg_store&)>;

// An operation that only reads.
store_op reading(const std::function<int32_t(reg_store&)>& op) {
    return [op](reg_store& s) { return store_op_result{op(s), false}; };
}

// Runs op on the current store. A change (changes = true, op succeeded and
// reported a change) is written back; for the file store the whole
// read-modify-write runs under an exclusive flock so writers in other
// processes do not lose each other's changes.
int32_t with_store(bool changes, const store_op& op) {
    std::lock_guard g(g_m);
    if (g_memory) return op(g_mem).rc;
    int lock_fd = -1;
    if (changes) {
        mkdir(store_dir().c_str(), 0700);
        lock_fd = open((store_dir() + "/registry.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (lock_fd < 0) return zvp_error_from_errno(errno);
        flock(lock_fd, LOCK_EX);
    }
    reg_store store;
    int32_t rc = load(store);
    bool changed = false;
    if (rc == ERROR_SUCCESS) {
        const store_op_result r = op(store);
        rc = r.rc;
        changed = r.changed;
    }
    if (rc == ERROR_SUCCESS && changes && changed) rc = save(store);
    if (lock_fd >= 0) close(lock_fd);  // releases the flock
    return rc;
}

bool valid_hive(zvp_reg_hive hive) { return hive == ZVP_HKEY_LOCAL_MACHINE || hive == ZVP_HKEY_CURRENT_USER; }

int32_t take_open_fault() {
    std::lock_guard g(g_m);
    int32_t f = g_fault_open;
    g_fault_open = 0;
    return f;
}

}  // namespace

struct zvp_reg_key {
    std::string id;
    uint32_t access;
};

int32_t zvp_reg_open_key(zvp_reg_hive hive, const std::string& subkey, uint32_t access, zvp_reg_key** key) {
    if (!key) return ERROR_INVALID_PARAMETER;
    *key = nullptr;
    if (!valid_hive(hive)) return ERROR_INVALID_HANDLE;
    if (int32_t f = take_open_fault()) return f;
    std::string path = normalize(subkey), id = key_id(hive, path);
    int32_t rc =
        path.empty() ? ERROR_SUCCESS : with_store(false, reading([&](reg_store& s) {
                                                      return s.count(id) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
                                                  }));
    if (rc == ERROR_SUCCESS) *key = new zvp_reg_key{id, access};
    return rc;
}

// Creates the key and every missing parent; opens it when it exists.
int32_t zvp_reg_create_key(zvp_reg_hive hive, const std::string& subkey, uint32_t access, zvp_reg_key** key) {
    if (!key) return ERROR_INVALID_PARAMETER;
    *key = nullptr;
    if (!valid_hive(hive)) return ERROR_INVALID_HANDLE;
    if (int32_t f = take_open_fault()) return f;
    std::string path = normalize(subkey);
    int32_t rc = path.empty() ? ERROR_SUCCESS : with_store(true, [&](reg_store& s) {
        bool created = false;
        for (size_t i = 0; i <= path.size(); ++i) {
            if (i < path.size() && path[i] != '\\') continue;
            reg_key& k = s[key_id(hive, path.substr(0, i))];
            if (k.path.empty()) {
                k.path = path.substr(0, i);
                created = true;
            }
        }
        return store_op_result{ERROR_SUCCESS, created};
    });
    if (rc == ERROR_SUCCESS) *key = new zvp_reg_key{key_id(hive, path), access};
    return rc;
}

void zvp_reg_close_key(zvp_reg_key* key) { delete key; }

int32_t zvp_reg_query_value(zvp_reg_key* key, const std::string& name, uint32_t* type, void* data, uint32_t* size) {
    if (!key) return ERROR_INVALID_HANDLE;
    if (data && !size) return ERROR_INVALID_PARAMETER;
    if (!(key->access & ZVP_KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
    return with_store(false, reading([&](reg_store& s) {
                          auto k = s.find(key->id);
                          if (k == s.end()) return ERROR_FILE_NOT_FOUND;
                          auto v = k->second.values.find(lower(name));
                          if (v == k->second.values.end()) return ERROR_FILE_NOT_FOUND;
                          uint32_t need = static_cast<uint32_t>(v->second.data.size());
                          if (type) *type = v->second.type;
                          if (data && *size < need) {
                              *size = need;
                              return ERROR_MORE_DATA;
                          }
                          if (data && need) std::memcpy(data, v->second.data.data(), need);
                          if (size) *size = need;
                          return ERROR_SUCCESS;
                      }));
}

// Any type with any bytes is stored as given; REG_SZ data carries its terminator.
int32_t zvp_reg_set_value(zvp_reg_key* key, const std::string& name, uint32_t type, const void* data, uint32_t size) {
    if (!key) return ERROR_INVALID_HANDLE;
    if (size && !data) return ERROR_INVALID_PARAMETER;
    if (!(key->access & ZVP_KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
    return with_store(true, [&](reg_store& s) {
        auto k = s.find(key->id);
        if (k == s.end()) {
            // The hive root exists without an entry of its own.
            if (key->id.back() != ':') return store_op_result{ERROR_FILE_NOT_FOUND, false};
            k = s.emplace(key->id, reg_key{}).first;
        }
        const uint8_t* p = static_cast<const uint8_t*>(data);
        reg_value next{name, type, std::vector<uint8_t>(p, p + size)};
        auto& values = k->second.values;
        auto held = values.find(lower(name));
        // The value as it is already stored: nothing to write.
        if (held != values.end() && held->second.name == next.name && held->second.type == next.type &&
            held->second.data == next.data)
            return store_op_result{ERROR_SUCCESS, false};
        values[lower(name)] = std::move(next);
        return store_op_result{ERROR_SUCCESS, true};
    });
}

int32_t zvp_reg_delete_value(zvp_reg_key* key, const std::string& name) {
    if (!key) return ERROR_INVALID_HANDLE;
    if (!(key->access & ZVP_KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
    return with_store(true, [&](reg_store& s) {
        auto k = s.find(key->id);
        if (k == s.end() || k->second.values.erase(lower(name)) == 0)
            return store_op_result{ERROR_FILE_NOT_FOUND, false};
        return store_op_result{ERROR_SUCCESS, true};
    });
}

void zvp_reg_use_memory_store(bool on) {
    std::lock_guard g(g_m);
    g_memory = on;
}

void zvp_reg_fault_next_open(int32_t error) {
    std::lock_guard g(g_m);
    g_fault_open = error;
}

void zvp_registry_reset() {
    std::lock_guard g(g_m);
    g_memory = false;
    g_mem.clear();
    g_fault_open = 0;
}

int32_t zvp_reg_parse_store_for_testing(const std::string& text, std::string* canonical) {
    reg_store store;
    const int32_t rc = parse(text, store);
    if (rc == ERROR_SUCCESS && canonical) *canonical = serialize(store);
    return rc;
}
